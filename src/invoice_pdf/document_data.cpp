#include "invoice_pdf/document_data.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/models/invoice_mappings.hpp"
#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/formatting.hpp"
#include "invoice_pdf/pdf_lists.hpp"
#include "invoice_xml/builder.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace app_lib::invoice_pdf {

namespace {

using db::models::BankAccountSnapshot;
using db::models::CompanyConfig;
using db::models::ContractorSnapshot;
using db::models::Invoice;
using nlohmann::json;

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

struct AddressPair {
    std::string line1;
    std::string line2;
};

template <class Party>
AddressPair address_of(const Party& party, std::string_view street, std::string_view building,
                       const std::optional<std::string>& apartment, std::string_view postal, std::string_view city) {
    if (auto lines = db::models::foreign_address_lines(party))
        return {std::string(lines->line1), lines->line2 ? std::string(*lines->line2) : std::string()};
    std::optional<std::string_view> apartment_view;
    if (apartment) apartment_view = *apartment;
    auto [line1, line2] = format_foreign_address(party.country_code, street, building, apartment_view, postal, city);
    return {std::move(line1), std::move(line2)};
}

json party_object(std::string name, AddressPair address, std::string country, std::string tax_id, std::string email,
                  std::string phone) {
    return json{{"name", std::move(name)},       {"street", std::move(address.line1)},
                {"city_line", std::move(address.line2)}, {"country", std::move(country)},
                {"tax_id", std::move(tax_id)},   {"email", std::move(email)},
                {"phone", std::move(phone)}};
}

json company_party(const CompanyConfig& company, bool foreign_party, bool issued, PdfLanguage language) {
    const auto address = address_of(company, company.street, company.building_number, company.apartment_number,
                                     company.postal_code, company.city);
    const bool has_pl_prefix =
        company.nip.size() >= 2 && util::to_upper_ascii(std::string_view(company.nip).substr(0, 2)) == "PL";
    std::string tax_id = (issued && foreign_party && !has_pl_prefix) ? "NIP: PL" + company.nip : "NIP: " + company.nip;
    return party_object(company.company_name, address,
                        foreign_party ? country_name(company.country_code, language) : std::string(),
                        std::move(tax_id), text_or_empty(company.email), text_or_empty(company.phone));
}

std::string snapshot_tax_id(const ContractorSnapshot& snapshot) {
    const auto& type = snapshot.tax_id_type;
    if (type.empty() || type == "NONE" || !has_text(snapshot.tax_id_value)) return "";
    std::string_view word = type;
    if (type == "OTHER")
        word = "Inny";
    else if (type == "VAT_EU")
        word = "VAT UE";
    return fmt::format("{}: {}", word, *snapshot.tax_id_value);
}

json snapshot_party(const ContractorSnapshot& snapshot, bool foreign_party, PdfLanguage language) {
    const auto address = address_of(snapshot, text_or_empty(snapshot.street), text_or_empty(snapshot.building_number),
                                    snapshot.apartment_number, text_or_empty(snapshot.postal_code), text_or_empty(snapshot.city));
    return party_object(snapshot.name, address,
                        foreign_party ? country_name(snapshot.country_code, language) : std::string(),
                        snapshot_tax_id(snapshot), "", "");
}

std::string_view title_of(const Invoice& invoice, bool has_margin_procedure, const PdfLabels& labels) {
    if (invoice.document_kind == db::DocumentKind::Proforma) return labels.title_proforma;
    switch (invoice.invoice_type) {
    case db::InvoiceType::Vat: return has_margin_procedure ? labels.title_margin : labels.title_vat;
    case db::InvoiceType::VatCorrecting: return labels.title_vat_correcting;
    case db::InvoiceType::Advance: return labels.title_advance;
    case db::InvoiceType::AdvanceCorrecting: return labels.title_advance_correcting;
    case db::InvoiceType::Settlement: return labels.title_settlement;
    case db::InvoiceType::SettlementCorrecting: return labels.title_settlement_correcting;
    case db::InvoiceType::Margin: return labels.title_margin;
    case db::InvoiceType::Rr: return labels.title_rr;
    case db::InvoiceType::Simplified: return labels.title_simplified;
    }
    return labels.title_vat;
}

bool is_correction(db::InvoiceType type) {
    return type == db::InvoiceType::VatCorrecting || type == db::InvoiceType::AdvanceCorrecting ||
           type == db::InvoiceType::SettlementCorrecting;
}

json detail_row(std::string_view label, std::string value, bool bold) {
    return json{{"label", label}, {"value", std::move(value)}, {"bold", bold}};
}

json payment_details(const db::models::InvoiceWithDetails& details, const PdfLabels& labels) {
    const auto& invoice = details.invoice;
    auto rows = json::array();
    if (invoice.due_date) rows.push_back(detail_row(labels.due_date_label, *invoice.due_date, true));
    for (const BankAccountSnapshot& entry : details.bank_accounts) {
        if (entry.kind == "other") {
            if (entry.account_name.empty() && !has_text(entry.identifier)) {
                log::warn(generator_log_target,
                          "Other-payment snapshot has neither a name nor an identifier; skipping in PDF");
                continue;
            }
            rows.push_back(detail_row(entry.account_name, text_or_empty(entry.identifier), true));
            if (entry.opis_rachunku) rows.push_back(detail_row(labels.description_label, *entry.opis_rachunku, false));
            continue;
        }
        if (!has_text(entry.account_number) && !has_text(entry.iban)) {
            log::warn(generator_log_target,
                      "Bank account snapshot '{}' has no account_number or iban; skipping snapshot details in PDF",
                      entry.account_name);
            continue;
        }
        if (has_text(entry.account_number))
            rows.push_back(detail_row(labels.account_number_label, format_account_number(*entry.account_number),
                                      !invoice.use_iban));
        if (has_text(entry.iban))
            rows.push_back(detail_row(iban_row_label, format_account_number(*entry.iban), invoice.use_iban));
        if (entry.bank_name) rows.push_back(detail_row(bank_row_label, *entry.bank_name, false));
        if (entry.swift) rows.push_back(detail_row(swift_row_label, *entry.swift, false));
        if (entry.opis_rachunku)
            rows.push_back(detail_row(labels.account_description_label, *entry.opis_rachunku, false));
    }
    if (invoice.is_split_payment) rows.push_back(detail_row(labels.split_payment_label, std::string(labels.yes_label), true));
    return rows;
}

// Lines at each LF; a CR before it is dropped; a final LF adds no line.
std::vector<std::string> extra_text_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

struct VatPln {
    bool enabled = false;
    std::vector<std::optional<double>> amounts; // one per summary row
};

// Per FA(3) field the rows' PLN amounts add up to the field's rounded total:
// the last row of a field takes the rounding difference.
Result<VatPln> vat_in_pln(const Invoice& invoice, const std::vector<db::models::InvoiceVatSummary>& rows) {
    static constexpr std::array<std::string_view, 4> fields{"P_14_1W", "P_14_2W", "P_14_3W", "P_14_4W"};
    VatPln result;
    std::vector<int> field_of(rows.size(), -1);
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto bucket = invoice_xml::vat_rate_bucket(rows[i].vat_rate);
        if (bucket && *bucket >= 0 && *bucket < 4) {
            field_of[i] = *bucket;
            any = true;
        }
    }
    if (invoice.currency_code == "PLN" || !any || !invoice.vat_exchange_rate) return result;
    const double rate = *invoice.vat_exchange_rate;
    result.enabled = true;
    result.amounts.assign(rows.size(), std::nullopt);
    for (int field = 0; field < 4; ++field) {
        double sum = 0;
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (field_of[i] == field) {
                members.push_back(i);
                sum += rows[i].vat_amount;
            }
        if (members.empty()) continue;
        const double total = util::round2(sum * rate);
        if (!std::isfinite(total))
            return fail(fmt::format("Nieprawidłowa wartość kwoty VAT w PLN (faktura id={}, pole {}): vat_amount={}, "
                                    "kurs={} \u2014 wynik nie jest liczbą skończoną",
                                    invoice.id, fields[static_cast<std::size_t>(field)], db::plain_decimal(sum),
                                    db::plain_decimal(rate)));
        double given = 0;
        for (std::size_t k = 0; k < members.size(); ++k) {
            const auto i = members[k];
            const double amount =
                k + 1 < members.size() ? util::round2(rows[i].vat_amount * rate) : util::round2(total - given);
            result.amounts[i] = amount;
            given += amount;
        }
    }
    return result;
}

} // namespace

std::string format_account_number(std::string_view text) {
    const std::string cleaned = util::remove_whitespace(text);
    if (cleaned.empty()) return cleaned;
    std::size_t prefix = 0;
    while (prefix < cleaned.size() &&
           ((cleaned[prefix] >= 'A' && cleaned[prefix] <= 'Z') || (cleaned[prefix] >= 'a' && cleaned[prefix] <= 'z')))
        ++prefix;
    const std::string_view rest = std::string_view(cleaned).substr(prefix);
    if (rest.size() < 3) return cleaned;
    std::string out = cleaned.substr(0, prefix);
    out.append(rest.substr(0, 2));
    for (std::size_t i = 2; i < rest.size(); i += 4) out.append(" ").append(rest.substr(i, 4));
    return out;
}

Result<json> build_pdf_data(const db::models::InvoiceWithDetails& details, const CompanyConfig& company,
                            const PdfRenderOptions& options) {
    const Invoice& invoice = details.invoice;
    const PdfLanguage language = options.language;
    const PdfLabels& labels = pdf_labels(language);
    const bool issued = invoice.direction == db::Direction::Issued;
    const bool proforma = invoice.document_kind == db::DocumentKind::Proforma;

    bool foreign_party = db::is_foreign_country_code(company.country_code) ||
                         (details.contractor_snapshot && db::is_foreign_country_code(details.contractor_snapshot->country_code));
    for (const auto& subject : details.additional_subjects)
        foreign_party = foreign_party || db::is_foreign_country_code(subject.country_code);

    json data = json::object();
    data["app_version"] = app_lib::version;
    data["lang"] = pdf_language_code(language);

    // A blank stored procedure is no procedure: titling a plain VAT invoice
    // as a margin invoice on account of an empty column would misstate it.
    const bool has_margin_procedure =
        invoice.margin_procedure_type && !util::is_blank(*invoice.margin_procedure_type);
    std::string margin_text;
    if (has_margin_procedure) {
        const auto& code = *invoice.margin_procedure_type;
        if (auto name = margin_procedure_name(code, language)) {
            margin_text = *name;
        } else {
            log::error(generator_log_target,
                       "Nieznana procedura marży '{}' \u2014 adnotacja PDF bez tłumaczenia zamiast wymaganej prawem "
                       "treści",
                       code);
            margin_text = code;
        }
    } else if (invoice.invoice_type == db::InvoiceType::Margin) {
        log::error(generator_log_target,
                   "Invoice {}: invoice_type = Margin but margin_procedure_type is empty \u2014 PDF prints the margin "
                   "title without the procedure annotation",
                   invoice.id);
    }
    data["title"] = title_of(invoice, has_margin_procedure, labels);
    data["subtitle"] = fmt::format("{}: {}", labels.invoice_no_label, invoice.invoice_number);
    data["margin_procedure_text"] = margin_text;
    data["is_proforma"] = proforma;
    data["proforma_disclaimer"] = labels.proforma_disclaimer;
    data["is_draft"] = invoice.ksef_status == db::KsefStatus::Draft && !proforma;
    data["draft_banner"] = labels.draft_banner;

    // Correction.
    const bool correction = is_correction(invoice.invoice_type);
    const std::string original_text =
        correction ? fmt::format("{}", fmt::join(db::models::corrected_invoice_labels(details.correction_links), "; "))
                   : std::string();
    data["is_correction"] = correction;
    data["correction_original_label"] = labels.correction_original_label;
    data["correction_original_text"] = original_text;
    data["correction_reason_label"] = labels.correction_reason_label;
    data["correction_reason"] = correction ? text_or_empty(invoice.correction_reason) : std::string();
    data["correction_type_label"] = labels.correction_type_label;
    std::string_view correction_type_text;
    if (invoice.correction_type == "1")
        correction_type_text = labels.correction_type_1_text;
    else if (invoice.correction_type == "2")
        correction_type_text = labels.correction_type_2_text;
    else if (invoice.correction_type == "3")
        correction_type_text = labels.correction_type_3_text;
    data["correction_type_text"] = correction_type_text;

    // Amount due: the first step that can fail.
    double amount = invoice.gross_total;
    std::string_view amount_label = labels.amount_due_label;
    if (invoice.amount_due) {
        amount = *invoice.amount_due;
        if (amount < 0) {
            amount_label = labels.overpayment_label;
            amount = -amount;
        }
    }
    if (invoice.is_paid) amount_label = labels.paid_label;
    data["amount_due_text"] =
        fmt::format("{}: {} {}", amount_label, TRY(format_amount(amount, language)), invoice.currency_code);

    data["has_payment_adjustments"] = !details.payment_adjustments.empty();
    data["payment_adjustments"] = TRY(payment_adjustments_to_pdf_json(details.payment_adjustments, language));
    data["adjustments_label"] = labels.adjustments_label;
    data["adjustments_header"] = json::array({labels.adjustment_reason_label, labels.adjustment_amount_label});

    std::string amount_pln_text;
    if (invoice.exchange_rate_info && invoice.currency_code != "PLN") {
        const double rate = invoice.exchange_rate_info->rate;
        const double pln = util::round2(amount * rate);
        amount_pln_text = fmt::format("({} PLN {} {} PLN/{})", TRY(format_amount(pln, language)), labels.at_rate_label,
                                      TRY(format_exchange_rate(rate, language)), invoice.currency_code);
    }
    data["amount_due_pln_text"] = amount_pln_text;

    // Parties.
    json contractor;
    if (details.contractor_snapshot) {
        contractor = snapshot_party(*details.contractor_snapshot, foreign_party, language);
    } else if (issued) {
        log::warn(generator_log_target, "Issued invoice '{}' has no contractor \u2014 buyer data will be empty in PDF",
                  invoice.invoice_number);
        contractor = party_object("", {}, "", "", "", "");
    } else {
        return fail(fmt::format(
            "Faktura otrzymana '{}' nie ma kontrahenta (sprzedawcy) \u2014 nie można wygenerować PDF",
            invoice.invoice_number));
    }
    json own = company_party(company, foreign_party, issued, language);
    data["seller_label"] = labels.seller_label;
    data["buyer_label"] = labels.buyer_label;
    data["seller"] = issued ? own : contractor;
    data["buyer"] = issued ? std::move(contractor) : std::move(own);
    data["has_buyer_flags"] = invoice.contractor_is_jst || invoice.contractor_is_gv;
    std::string flags;
    if (invoice.contractor_is_jst) flags = fmt::format("{}: {}", labels.jst_flag_label, labels.flag_yes_label);
    if (invoice.contractor_is_gv) {
        if (!flags.empty()) flags += "   \u00b7   ";
        flags += fmt::format("{}: {}", labels.gv_flag_label, labels.flag_yes_label);
    }
    data["buyer_flags_text"] = flags;
    data["has_additional_subjects"] = !details.additional_subjects.empty();
    data["additional_subjects_label"] = labels.additional_subjects_label;
    data["additional_subjects"] = additional_subjects_to_pdf_json(details.additional_subjects, foreign_party, language);

    // Dates and payment terms.
    data["issue_date_label"] = labels.issue_date_label;
    data["issue_date"] = invoice.issue_date;
    data["sale_date_label"] = labels.sale_date_label;
    data["sale_date"] = text_or_empty(invoice.sale_date);
    data["payment_method_label"] = labels.payment_method_label;
    std::string method_text;
    if (invoice.payment_method) {
        if (auto name = payment_method_name(*invoice.payment_method, language)) {
            method_text = *name;
        } else {
            log::warn(generator_log_target, "Nieznana forma płatności '{}' \u2014 etykieta PDF bez tłumaczenia",
                      *invoice.payment_method);
            method_text = *invoice.payment_method;
        }
    }
    data["payment_method_text"] = method_text;
    data["currency_label"] = labels.currency_label;
    data["currency_code"] = invoice.currency_code;
    data["has_exchange_rate"] = invoice.exchange_rate_info.has_value();
    data["exchange_rate_label"] = labels.exchange_rate_label;
    data["exchange_rate_date_label"] = labels.exchange_rate_date_label;
    data["exchange_rate_date_text"] = invoice.exchange_rate_info ? invoice.exchange_rate_info->date : std::string();
    data["exchange_rate_table_no_label"] = labels.exchange_rate_table_no_label;
    data["exchange_rate_table_no_text"] =
        invoice.exchange_rate_info ? text_or_empty(invoice.exchange_rate_info->table_no) : std::string();

    // Branding.
    const bool has_logo = issued && options.logo.has_value();
    data["has_logo"] = has_logo;
    data["logo_filename"] = has_logo ? (*options.logo == LogoFormat::Svg ? "logo.svg" : "logo.png") : "";
    auto extra_lines = json::array();
    if (issued && company.invoice_extra_text)
        for (auto& line : extra_text_lines(*company.invoice_extra_text)) extra_lines.push_back(std::move(line));
    data["has_invoice_extra_text"] = !extra_lines.empty();
    data["invoice_extra_text_lines"] = std::move(extra_lines);

    // Payment information.
    data["has_payment_info"] = invoice.due_date.has_value() || !details.bank_accounts.empty() || invoice.is_split_payment;
    data["payment_info_label"] = labels.payment_info_label;
    data["payment_details"] = payment_details(details, labels);
    data["has_payment_qr"] = options.payment_qr_amount_overflow.has_value();
    data["payment_qr_caption"] = options.payment_qr_amount_overflow.value_or(false)
                                     ? labels.scan_and_enter_amount_caption
                                     : labels.scan_to_pay_caption;
    data["is_paid"] = invoice.is_paid;

    // Annotations and notes.
    data["is_split_payment"] = invoice.is_split_payment;
    data["is_cash_accounting"] = invoice.is_cash_accounting;
    data["is_self_billing"] = invoice.is_self_billing;
    data["is_reverse_charge"] = invoice.is_reverse_charge;
    data["has_annotations"] =
        invoice.is_split_payment || invoice.is_cash_accounting || invoice.is_self_billing || invoice.is_reverse_charge;
    data["annotations_label"] = labels.annotations_label;
    data["split_payment_text"] = labels.split_payment_text;
    data["cash_accounting_text"] = labels.cash_accounting_text;
    data["self_billing_text"] = labels.self_billing_text;
    data["reverse_charge_text"] = labels.reverse_charge_text;
    data["notes_label"] = labels.notes_label;
    data["notes"] = text_or_empty(invoice.notes);

    // Items and totals.
    bool has_discount = false;
    for (const auto& line : details.line_items)
        has_discount = has_discount || (line.discount_percent && *line.discount_percent != 0);
    auto items_header = json::array({labels.col_line_number, labels.col_name, labels.col_unit, labels.col_quantity,
                                     labels.col_unit_net_price});
    if (has_discount) items_header.push_back(labels.col_discount);
    for (auto text : {labels.col_net, vat_column_header, labels.col_vat_amount, labels.col_gross})
        items_header.push_back(text);
    data["items_header"] = std::move(items_header);
    data["has_discount"] = has_discount;
    data["line_items"] = TRY(line_items_to_pdf_json(details.line_items, labels, language, invoice, has_discount));

    const auto pln = TRY(vat_in_pln(invoice, details.vat_summary));
    data["has_vat_summary"] = !details.vat_summary.empty();
    auto vat_header = json::array({labels.col_vat_rate, labels.col_net, vat_column_header});
    if (pln.enabled) vat_header.push_back(labels.col_vat_pln);
    vat_header.push_back(labels.col_gross);
    data["vat_header"] = std::move(vat_header);
    data["vat_summary"] = TRY(vat_summary_to_pdf_json(details.vat_summary, language, pln.enabled, pln.amounts));
    data["has_vat_pln"] = pln.enabled;
    std::string vat_total_pln;
    if (pln.enabled) {
        double sum = 0;
        for (const auto& amount_pln : pln.amounts)
            if (amount_pln) sum += *amount_pln;
        vat_total_pln = TRY(format_amount(sum, language));
    }
    data["vat_total_pln"] = vat_total_pln;
    data["exchange_rate_text"] =
        invoice.exchange_rate_info
            ? fmt::format("1 {} = {} PLN", invoice.currency_code,
                          TRY(format_exchange_rate(invoice.exchange_rate_info->rate, language)))
            : std::string();
    data["total_label"] = labels.total_label;
    data["net_total"] = TRY(format_amount(invoice.net_total, language));
    data["vat_total"] = TRY(format_amount(invoice.vat_total, language));
    data["gross_total"] = TRY(format_amount(invoice.gross_total, language));

    // KSeF verification.
    const bool accepted = options.qr_mode == KsefQrMode::Accepted;
    data["has_qr_code"] = options.qr_mode != KsefQrMode::None;
    data["is_offline_qr"] =
        options.qr_mode == KsefQrMode::Offline || options.qr_mode == KsefQrMode::OfflineWithCertificate;
    data["has_certificate_qr"] = options.qr_mode == KsefQrMode::OfflineWithCertificate;
    data["ksef_label"] = accepted ? labels.ksef_label : "";
    data["ksef_number_text"] = accepted && invoice.ksef_number
                                   ? fmt::format("{}: {}", labels.ksef_number_label, *invoice.ksef_number)
                                   : std::string();
    data["verification_code_text"] =
        accepted && invoice.verification_code
            ? fmt::format("{}: {}", labels.verification_code_label, *invoice.verification_code)
            : std::string();
    return data;
}

} // namespace app_lib::invoice_pdf
