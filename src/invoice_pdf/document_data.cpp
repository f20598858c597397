/*
 * Builds the JSON object from which an invoice PDF is rendered: labels, texts already formatted in
 * the chosen language, and flags that say which blocks to show. build_pdf_data first obtains one
 * ParsedFaInvoice through pdf_document and then fills the object block by block, with the helpers
 * above it supplying the title, parties, payment rows, VAT in PLN and amount due. The flag
 * "stated" runs through all of it: when set, values come from what the document itself states,
 * otherwise some come from the stored invoice, its snapshots and its exchange rates. The first
 * step that fails ends the build with its error, while gaps that can still be printed are only
 * logged.
 */
#include "invoice_pdf/document_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "fa3/fa_helpers.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/document_labels.hpp"
#include "invoice_pdf/document_sections.hpp"
#include "invoice_pdf/formatting.hpp"
#include "invoice_pdf/pdf_document.hpp"
#include "invoice_pdf/pdf_lists.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace app_lib::invoice_pdf {

namespace {

using db::models::BankAccountSnapshot;
using db::models::CompanyConfig;
using db::models::Invoice;
using db::models::InvoiceVatSummary;
using ksef::xml_parser::ParsedFaInvoice;
using ksef::xml_parser::ParsedFaParty;
using nlohmann::json;

// Absent and empty count alike; a text of spaces only still counts as text.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// Describes the seller or the buyer. foreign_party speaks of the whole document and not of this
// party: with a foreign buyer, a Polish seller gets its country name printed too.
json party_object(const ParsedFaParty* party, const std::optional<std::string>& client_number, bool foreign_party,
                  PdfLanguage language) {
    // The keys written below exist from the start with empty values, so an invoice without a buyer
    // yields the same shape of object.
    json object{{"name", ""},   {"street", ""}, {"city_line", ""}, {"country", ""},
                {"tax_id", ""}, {"email", ""},  {"phone", ""},     {"extra_lines", json::array()}};
    if (!party) return object;
    const auto& details = party->details;
    // The flag is false here because the country has a key of its own in this object. The
    // additional subjects have no such key and pass foreign_party instead.
    const auto lines = address_lines(details.address, false, language);
    object["name"] = party->name;
    // An address may give no line or just one; a missing line becomes an empty text, and the
    // vector is not read past its end.
    object["street"] = lines.empty() ? "" : lines[0];
    object["city_line"] = lines.size() < 2 ? "" : lines[1];
    // The country of the address wins; the party's own code is used only when there is no address
    // at all.
    const auto country = details.address ? details.address->country_code : party->country_code;
    object["country"] = foreign_party ? country_name(country, language) : std::string();
    object["tax_id"] = tax_id_text(party->tax_id_type, party->tax_id_value, details.id_country);
    object["email"] = fmt::format("{}", fmt::join(details.emails, ", "));
    object["phone"] = fmt::format("{}", fmt::join(details.phones, ", "));
    auto extra = json::array();
    // The client number comes first among the extra lines, before the party's other details.
    if (client_number)
        extra.push_back(fmt::format("{}: {}", pdf_document_labels(language).client_number_label, *client_number));
    for (auto& line : party_detail_lines(details, foreign_party, language)) extra.push_back(std::move(line));
    object["extra_lines"] = std::move(extra);
    return object;
}

// A pro-forma is titled as such whatever its invoice type. The returned view points into the label
// table, not into a temporary.
std::string_view title_of(const Invoice& invoice, db::InvoiceType type, bool has_margin_procedure,
                          const PdfLabels& labels) {
    if (invoice.document_kind == db::DocumentKind::Proforma) return labels.title_proforma;
    switch (type) {
    // A plain VAT type that carries a margin procedure takes the margin title, the same as the
    // Margin type.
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
    // Reached only by a value outside the cases above, such as a number cast to the enum.
    return labels.title_vat;
}

// The payment entries a stored invoice prints: its bank accounts with their
// IBAN and the other payment channels.
json stored_payment_details(const db::models::InvoiceWithDetails& details, PdfLanguage language) {
    const auto& labels = pdf_labels(language);
    const auto& invoice = details.invoice;
    auto rows = json::array();
    // The due date comes first, before the accounts.
    if (invoice.due_date) rows.push_back(detail_row(labels.due_date_label, *invoice.due_date, true));
    for (const BankAccountSnapshot& entry : details.bank_accounts) {
        // An entry of kind "other" is a payment channel that is not a bank account: its name
        // serves as the label and its identifier as the value. It is skipped only when both are
        // empty.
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
        // A snapshot with neither number is dropped as a whole, its bank name and SWIFT included,
        // since those say nothing without an account to pay into.
        if (!has_text(entry.account_number) && !has_text(entry.iban)) {
            log::warn(generator_log_target,
                      "Bank account snapshot '{}' has no account_number or iban; skipping snapshot details in PDF",
                      entry.account_name);
            continue;
        }
        // A factor's account is recognised by its reserved account name and gets a label of its
        // own. Only the account number row uses that label; the IBAN row keeps the general one.
        const std::string_view number_label = entry.account_name == ksef::xml_parser::factor_account_name
                                                  ? pdf_document_labels(language).factor_account_label
                                                  : labels.account_number_label;
        // Both numbers are printed when both are stored. use_iban only decides which of the two
        // rows carries the true flag.
        if (has_text(entry.account_number))
            rows.push_back(detail_row(number_label, format_account_number(*entry.account_number), !invoice.use_iban));
        if (has_text(entry.iban))
            rows.push_back(detail_row(iban_row_label, format_account_number(*entry.iban), invoice.use_iban));
        if (entry.bank_name) rows.push_back(detail_row(bank_row_label, *entry.bank_name, false));
        if (entry.swift) rows.push_back(detail_row(swift_row_label, *entry.swift, false));
        if (entry.opis_rachunku)
            rows.push_back(detail_row(labels.account_description_label, *entry.opis_rachunku, false));
    }
    // Split payment belongs to the invoice and not to one account, so it is added once, after the
    // loop.
    if (invoice.is_split_payment)
        rows.push_back(detail_row(labels.split_payment_label, std::string(labels.yes_label), true));
    return rows;
}

// Lines at each LF; a CR before it is dropped; a final LF adds no line.
std::vector<std::string> extra_text_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        // Without a further LF, feed is npos and substr takes all that is left.
        std::string_view line = text.substr(0, feed);
        // Only a CR directly before an LF goes; one at the very end of a text without a final LF
        // stays.
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (feed == std::string_view::npos) break;
        // Steps over the LF itself. If nothing follows, the loop ends, which is why a final LF
        // adds no line.
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// The summary rows in the order of the rates: 23, 22, 8, 7, 5, 4, 3, OSS,
// the 0% variants, exempt, reverse charge, not taxed, margin.
std::vector<InvoiceVatSummary> sorted_by_rate(std::vector<InvoiceVatSummary> rows) {
    static constexpr std::array<std::string_view, 18> order{"23", "22",  "8",  "7",    "5",     "4",
                                                            "3",  "OSS", "0",  "0 KR", "0 WDT", "0 EX",
                                                            "zw", "oo",  "np", "np I", "np II", "MARZA"};
    auto rank = [](const InvoiceVatSummary& row) {
        // A rate missing from the list gets rank 18, the position of end(), and so sorts after the
        // known ones.
        return static_cast<std::size_t>(std::ranges::find(order, row.vat_rate) - order.begin());
    };
    // A stable sort keeps rows of equal rank, repeated or unknown rates among them, in the order
    // they came in.
    std::ranges::stable_sort(rows, [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return rows;
}

// VAT in PLN for the summary table. amounts runs parallel to the rows it was computed from, so
// those rows must not be reordered or filtered afterwards. It may be empty when enabled is false.
struct VatPln {
    bool enabled = false;
    std::vector<std::optional<double>> amounts; // one per summary row
};

// The position in this array is the bucket number that vat_rate_bucket returns, so the order must
// not change.
constexpr std::array<std::string_view, 4> vat_pln_fields{"P_14_1W", "P_14_2W", "P_14_3W", "P_14_4W"};

// The FA(3) field of VAT in PLN that a row's rate belongs to, if any.
std::optional<std::size_t> vat_pln_field(std::string_view rate) {
    auto bucket = invoice_xml::vat_rate_bucket(rate);
    // Buckets outside 0 to 3, and rates without a bucket, have no PLN field and get no amount.
    if (bucket && *bucket >= 0 && *bucket < 4) return static_cast<std::size_t>(*bucket);
    return std::nullopt;
}

// A document states its VAT in PLN per field; the last row of a field
// takes the rest of the stated amount.
VatPln stated_vat_in_pln(const ParsedFaInvoice& document, const std::vector<InvoiceVatSummary>& rows) {
    VatPln result;
    // For a PLN invoice a second column would only repeat the VAT, so the result stays disabled
    // with no amounts.
    if (document.currency_code == "PLN") return result;
    result.amounts.assign(rows.size(), std::nullopt);
    for (std::size_t field = 0; field < vat_pln_fields.size(); ++field) {
        auto stated = document.totals.find(vat_pln_fields[field]);
        if (stated == document.totals.end()) continue;
        // Counts down from the last row; the test i-- > 0 lets an unsigned index reach 0 without
        // wrapping round.
        for (std::size_t i = rows.size(); i-- > 0;)
            if (vat_pln_field(rows[i].vat_rate) == field) {
                result.amounts[i] = stated->second;
                // The column is switched on only once a stated amount has found a row.
                result.enabled = true;
                break;
            }
    }
    return result;
}

// Per FA(3) field the rows' PLN amounts add up to the field's rounded total:
// the last row of a field takes the rounding difference.
Result<VatPln> vat_in_pln(const Invoice& invoice, const std::vector<InvoiceVatSummary>& rows) {
    VatPln result;
    std::vector<std::optional<std::size_t>> field_of(rows.size());
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        field_of[i] = vat_pln_field(rows[i].vat_rate);
        any = any || field_of[i].has_value();
    }
    // Conversion needs a foreign currency, a VAT rate and at least one row that belongs to a PLN
    // field. Otherwise the column is left out, which is no error.
    if (invoice.currency_code == "PLN" || !any || !invoice.vat_exchange_rate) return result;
    const double rate = *invoice.vat_exchange_rate;
    result.enabled = true;
    result.amounts.assign(rows.size(), std::nullopt);
    for (std::size_t field = 0; field < vat_pln_fields.size(); ++field) {
        double sum = 0;
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (field_of[i] == field) {
                members.push_back(i);
                sum += rows[i].vat_amount;
            }
        if (members.empty()) continue;
        // The sum is converted first and rounded once; this is the figure that the rows of the
        // field have to meet.
        const double total = util::round2(sum * rate);
        // An infinite or undefined product stops the build with the invoice, field, sum and rate
        // named, before it can be split among the rows.
        if (!std::isfinite(total))
            return fail(fmt::format("Nieprawidłowa wartość kwoty VAT w PLN (faktura id={}, pole {}): vat_amount={}, "
                                    "kurs={} \u2014 wynik nie jest liczbą skończoną",
                                    invoice.id, vat_pln_fields[field], db::plain_decimal(sum),
                                    db::plain_decimal(rate)));
        double given = 0;
        for (std::size_t k = 0; k < members.size(); ++k) {
            const auto i = members[k];
            // Only the last member takes the difference. A field with a single row gets the whole
            // total, since nothing has been given out yet.
            const double amount =
                k + 1 < members.size() ? util::round2(rows[i].vat_amount * rate) : util::round2(total - given);
            result.amounts[i] = amount;
            given += amount;
        }
    }
    return result;
}

// The figure and wording of the amount box. label is a view into the label tables, and where
// owed_to_buyer is set the amount has been turned positive.
struct AmountDue {
    std::string_view label;
    double amount = 0;
    bool owed_to_buyer = false; // a refund or an overpayment: nothing for the buyer to pay
};

// What the amount box says. An advance invoice states the payment it got.
// Any other states its amount due: DoZaplaty when written, else the gross
// total with the charges and deductions (the reader's amount due); an
// overpayment to settle or, for a correction that lowers the total, the
// amount to refund. A document paid in part that writes no DoZaplaty states
// no remainder, so the box names its figure the total owed.
AmountDue amount_due_of(const ParsedFaInvoice& d, const PdfLabels& labels, const PdfDocumentLabels& more) {
    if (d.invoice_type == db::InvoiceType::Advance) return {more.advance_received_label, d.gross_total};
    // The stated or computed amount due comes first, the gross total only when there is none.
    double amount = d.amount_due.value_or(d.gross_total);
    // Only the mark "2", after trimming, counts here, and it is then treated like a fully paid
    // invoice.
    const bool paid_in_parts = d.payment.partial_payment_mark && util::trim(*d.payment.partial_payment_mark) == "2";
    if (d.is_paid || paid_in_parts) {
        // A paid invoice often has 0 left to pay. For a gross of 123.00 the box then reads paid
        // 123.00 and not paid 0.00.
        if (d.amount_due && *d.amount_due == 0) amount = d.gross_total;
        // The sign is dropped, so a settled correction of -50.00 reads 50.00; owed_to_buyer stays
        // false.
        return {labels.paid_label, std::fabs(amount)};
    }
    // Tested before the sign; the literal 0.0 also keeps a negative zero from being printed.
    if (amount == 0) return {labels.amount_due_label, 0.0};
    // What a correction lowers is given back; an overpayment of another document is settled.
    if (amount < 0)
        return {d.amount_due && !db::is_correcting(d.invoice_type) ? labels.overpayment_label : more.refund_label,
                -amount, true};
    if (!d.payment.partial_payments.empty() && !d.stated_to_pay) return {more.total_due_label, amount};
    return {labels.amount_due_label, amount};
}

json label_value(std::string_view label, std::string value) {
    return json{{"label", label}, {"value", std::move(value)}};
}

} // namespace

// "PL 12 3456 7890" becomes "PL12 3456 7890" and "1234567" becomes "12 3456 7". Letters in front
// are kept and not counted: the first group is two digits, the rest go in fours. Text that is
// already grouped comes out the same, because whitespace is removed first.
std::string format_account_number(std::string_view text) {
    const std::string cleaned = util::remove_whitespace(text);
    if (cleaned.empty()) return cleaned;
    std::size_t prefix = 0;
    while (prefix < cleaned.size() &&
           ((cleaned[prefix] >= 'A' && cleaned[prefix] <= 'Z') || (cleaned[prefix] >= 'a' && cleaned[prefix] <= 'z')))
        ++prefix;
    const std::string_view rest = std::string_view(cleaned).substr(prefix);
    // Fewer than three characters after the letters leave nothing to group.
    if (rest.size() < 3) return cleaned;
    std::string out = cleaned.substr(0, prefix);
    out.append(rest.substr(0, 2));
    // substr stops at the end of the text, so the last group may be shorter than four.
    for (std::size_t i = 2; i < rest.size(); i += 4) out.append(" ").append(rest.substr(i, 4));
    return out;
}

// Fills the object from top to bottom; each TRY returns the first error at once and the partly
// filled object is dropped. Texts and labels are set even where their block is off, and the has_
// and is_ flags tell which blocks apply.
Result<json> build_pdf_data(const db::models::InvoiceWithDetails& details, const CompanyConfig& company,
                            const PdfRenderOptions& options) {
    const Invoice& invoice = details.invoice;
    const PdfLanguage language = options.language;
    const PdfLabels& labels = pdf_labels(language);
    const PdfDocumentLabels& more = pdf_document_labels(language);
    const bool issued = invoice.direction == db::Direction::Issued;
    const bool proforma = invoice.document_kind == db::DocumentKind::Proforma;

    const PdfDocument source = pdf_document(details, company);
    // A reference into source, which therefore has to live until the end of the function.
    const ParsedFaInvoice& d = source.fa;
    const bool stated = source.stated;

    // One foreign party, be it seller, buyer or additional subject, makes the whole document print
    // country names.
    bool foreign_party = db::is_foreign_country_code(d.seller.country_code) ||
                         (d.buyer && db::is_foreign_country_code(d.buyer->country_code));
    for (const auto& subject : d.additional_subjects)
        foreign_party = foreign_party || db::is_foreign_country_code(subject.country_code);

    json data = json::object();
    data["app_version"] = app_lib::version;
    data["lang"] = pdf_language_code(language);
    data["page_label"] = more.page_label;
    data["page_of_label"] = more.page_of_label;

    // A blank stored procedure is no procedure: titling a plain VAT invoice
    // as a margin invoice on account of an empty column would misstate it.
    const bool has_margin_procedure = d.margin_procedure_type && !util::is_blank(*d.margin_procedure_type);
    std::string margin_text;
    if (has_margin_procedure) {
        const auto& code = *d.margin_procedure_type;
        // An unknown procedure code is logged as an error but printed as it stands, so the
        // annotation is not lost without a trace.
        if (auto name = margin_procedure_name(code, language)) {
            margin_text = *name;
        } else {
            log::error(generator_log_target,
                       "Nieznana procedura marży '{}' \u2014 adnotacja PDF bez tłumaczenia zamiast wymaganej prawem "
                       "treści",
                       code);
            margin_text = code;
        }
    } else if (d.invoice_type == db::InvoiceType::Margin) {
        log::error(generator_log_target,
                   "Invoice {}: invoice_type = Margin but margin_procedure_type is empty \u2014 PDF prints the margin "
                   "title without the procedure annotation",
                   invoice.id);
    }
    // A collective correction has a title of its own that goes before the title by type, except on
    // a pro-forma.
    data["title"] = invoice.document_kind != db::DocumentKind::Proforma && is_collective_correction(d)
                        ? more.title_collective_correction
                        : title_of(invoice, d.invoice_type, has_margin_procedure, labels);
    data["subtitle"] = fmt::format("{}: {}", labels.invoice_no_label, d.invoice_number);
    data["margin_procedure_text"] = margin_text;
    data["is_proforma"] = proforma;
    data["proforma_disclaimer"] = labels.proforma_disclaimer;
    // A pro-forma is never marked as a draft, even if its KSeF status says so.
    data["is_draft"] = invoice.ksef_status == db::KsefStatus::Draft && !proforma;
    data["draft_banner"] = labels.draft_banner;
    data["draft_page_mark"] = more.draft_page_mark;
    // A cancelled pro-forma says so on every page and asks for no payment.
    const bool cancelled = proforma && invoice.proforma_status == db::ProformaStatus::Cancelled;
    data["is_cancelled"] = cancelled;
    data["cancelled_page_mark"] = more.cancelled_page_mark;

    // Correction.
    const bool correction = db::is_correcting(d.invoice_type);
    // One text for each corrected invoice: number, date in brackets and, if known, the KSeF
    // number. Missing parts stay blank. The list is joined with "; " and printed only for a
    // correction.
    std::vector<std::string> originals;
    for (const auto& ref : d.corrected_invoice_refs) {
        std::string text = fmt::format("{} ({})", ref.invoice_number.value_or(""), ref.issue_date.value_or(""));
        if (ref.ksef_number) text += ", KSeF: " + *ref.ksef_number;
        originals.push_back(std::move(text));
    }
    data["is_correction"] = correction;
    data["correction_original_label"] = labels.correction_original_label;
    data["correction_original_text"] = correction ? fmt::format("{}", fmt::join(originals, "; ")) : std::string();
    data["correction_reason_label"] = labels.correction_reason_label;
    data["correction_reason"] = correction ? text_or_empty(d.correction_reason) : std::string();
    data["correction_type_label"] = labels.correction_type_label;
    // Stays empty when the type is absent or is none of the three known values.
    std::string_view correction_type_text;
    if (d.correction_type == "1")
        correction_type_text = labels.correction_type_1_text;
    else if (d.correction_type == "2")
        correction_type_text = labels.correction_type_2_text;
    else if (d.correction_type == "3")
        correction_type_text = labels.correction_type_3_text;
    data["correction_type_text"] = correction_type_text;

    // Amount due: the first step that can fail.
    const auto due = amount_due_of(d, labels, more);
    data["amount_due_text"] =
        cancelled ? std::string()
                  : fmt::format("{}: {} {}", due.label, TRY(format_amount(due.amount, language)), d.currency_code);
    // Of our own documents, whom a refund is owed to; the document is no instruction to pay.
    const bool refund = !stated && due.owed_to_buyer;
    data["amount_due_note"] = refund && d.buyer && !d.buyer->name.empty()
                                  ? fmt::format("{}: {}", more.refund_recipient_label, d.buyer->name)
                                  : std::string();

    // Every item as the document states it, those of 0 too, and every sum
    // and amount it states of the settlement.
    data["payment_adjustments"] = TRY(payment_adjustments_to_pdf_json(d.stated_adjustments, language));
    data["adjustments_label"] = labels.adjustments_label;
    data["adjustments_header"] = json::array({labels.adjustment_reason_label, labels.adjustment_amount_label});
    auto adjustment_totals = json::array();
    if (d.charges_total)
        adjustment_totals.push_back(
            json{{"reason", more.charges_total_label}, {"amount", TRY(format_amount(*d.charges_total, language))}});
    // The deduction sign is put before the formatted amount, which sets this total apart from the
    // charges total above.
    if (d.deductions_total)
        adjustment_totals.push_back(
            json{{"reason", more.deductions_total_label},
                 {"amount", std::string(deduction_sign) + TRY(format_amount(*d.deductions_total, language))}});
    if (d.stated_to_pay)
        adjustment_totals.push_back(
            json{{"reason", labels.amount_due_label}, {"amount", TRY(format_amount(*d.stated_to_pay, language))}});
    if (d.stated_to_settle)
        adjustment_totals.push_back(
            json{{"reason", labels.overpayment_label}, {"amount", TRY(format_amount(*d.stated_to_settle, language))}});
    // DoZaplaty alone is the amount box's.
    data["has_payment_adjustments"] =
        !d.stated_adjustments.empty() || d.charges_total || d.deductions_total || d.stated_to_settle;
    data["adjustments_totals"] = std::move(adjustment_totals);

    // The rows' exchange rate and its amount in PLN; a document states its own rates.
    std::string amount_pln_text;
    // Guards each later use of exchange_rate_info: where this is true the optional holds a value,
    // so it may be dereferenced.
    const bool rows_rate = !stated && invoice.exchange_rate_info && invoice.currency_code != "PLN";
    if (rows_rate && !cancelled) {
        const double rate = invoice.exchange_rate_info->rate;
        // Rounded before formatting: 10.01 at a rate of 4.3217 is 43.260217, shown as 43.26. For a
        // refund due.amount is already positive.
        const double pln = util::round2(due.amount * rate);
        amount_pln_text = fmt::format("({} PLN {} {} PLN/{})", TRY(format_amount(pln, language)), labels.at_rate_label,
                                      TRY(format_exchange_rate(rate, language)), invoice.currency_code);
    }
    data["amount_due_pln_text"] = amount_pln_text;

    // Parties.
    if (!stated && !issued && !details.contractor_snapshot)
        return fail(
            fmt::format("Faktura otrzymana '{}' nie ma kontrahenta (sprzedawcy) \u2014 nie można wygenerować PDF",
                        invoice.invoice_number));
    // A received invoice without a contractor has no seller and fails above. An issued one lacks
    // only its buyer data, so it is still printed, with a warning.
    if (!stated && issued && !details.contractor_snapshot)
        log::warn(generator_log_target, "Issued invoice '{}' has no contractor \u2014 buyer data will be empty in PDF",
                  invoice.invoice_number);
    // A copy, because contacts may be added to it while the parsed document stays unchanged.
    ParsedFaParty seller = d.seller;
    // Our own contacts stand beside a document we issued that states none.
    if (issued && seller.details.emails.empty() && seller.details.phones.empty()) {
        if (has_text(company.email)) seller.details.emails.push_back(*company.email);
        if (has_text(company.phone)) seller.details.phones.push_back(*company.phone);
    }
    data["seller_label"] = labels.seller_label;
    data["buyer_label"] = labels.buyer_label;
    data["seller"] = party_object(&seller, std::nullopt, foreign_party, language);
    // The client number belongs to the buyer only. Without a buyer the function gets a null
    // pointer and returns its empty object.
    data["buyer"] = party_object(d.buyer ? &*d.buyer : nullptr, d.client_number, foreign_party, language);
    const bool is_jst = d.buyer && d.buyer->is_jst;
    const bool is_gv = d.buyer && d.buyer->is_gv;
    data["has_buyer_flags"] = is_jst || is_gv;
    std::string flags;
    if (is_jst) flags = fmt::format("{}: {}", labels.jst_flag_label, labels.flag_yes_label);
    if (is_gv) {
        // The separator is needed only when both flags are set.
        if (!flags.empty()) flags += "   \u00b7   ";
        flags += fmt::format("{}: {}", labels.gv_flag_label, labels.flag_yes_label);
    }
    data["buyer_flags_text"] = flags;
    auto subjects = additional_subjects_to_pdf_json(d.additional_subjects, foreign_party, language);
    // The authorised subject joins the same list as the additional subjects, under the keys set
    // below, and so counts for has_additional_subjects as well.
    if (d.authorized_subject) {
        const auto& authorized = *d.authorized_subject;
        auto extra = json::array();
        if (authorized.party.eori) extra.push_back("EORI: " + *authorized.party.eori);
        for (const auto& email : authorized.emails) extra.push_back(email);
        for (const auto& phone : authorized.phones) extra.push_back("tel. " + phone);
        if (authorized.correspondence_address)
            extra.push_back(fmt::format(
                "{}: {}", more.correspondence_label,
                fmt::join(address_lines(authorized.correspondence_address, foreign_party, language), ", ")));
        std::string role(more.authorized_label);
        // A role that has no known text is printed as the document gives it.
        if (authorized.role)
            role += ": " + std::string(authorized_role_text(util::trim(*authorized.role)).value_or(*authorized.role));
        // Only an identifier named NIP is shown; with another kind or none the field stays empty.
        const auto& id = authorized.party.tax_id;
        subjects.push_back(json{
            {"rola_text", std::move(role)},
            {"name", authorized.party.name},
            {"tax_id", id && id->name == "NIP" ? "NIP: " + id->value : std::string()},
            {"address",
             fmt::format("{}", fmt::join(address_lines(authorized.party.address, foreign_party, language), ", "))},
            {"extra_lines", std::move(extra)},
        });
    }
    data["has_additional_subjects"] = !subjects.empty();
    data["additional_subjects_label"] = labels.additional_subjects_label;
    data["additional_subjects"] = std::move(subjects);

    // Dates and payment terms.
    const bool advance =
        d.invoice_type == db::InvoiceType::Advance || d.invoice_type == db::InvoiceType::AdvanceCorrecting;
    data["issue_date_label"] = labels.issue_date_label;
    data["issue_date"] = d.issue_date;
    data["sale_date_label"] = advance ? more.payment_received_date_label : labels.sale_date_label;
    data["sale_date"] = text_or_empty(d.sale_date);
    auto meta_left = json::array();
    if (d.issue_place) meta_left.push_back(label_value(more.issue_place_label, *d.issue_place));
    // One end of the period is enough; the other side of the dash then stays blank.
    if (d.period_start || d.period_end)
        meta_left.push_back(label_value(
            more.period_label, fmt::format("{} \u2013 {}", d.period_start.value_or(""), d.period_end.value_or(""))));
    if (!d.wz_numbers.empty())
        meta_left.push_back(label_value(more.wz_label, fmt::format("{}", fmt::join(d.wz_numbers, ", "))));
    // Supply dates stated line by line (P_6A) stand in their lines only: a
    // date of one line is no sale date of the invoice.
    data["meta_left_extra"] = std::move(meta_left);
    data["payment_method_label"] = labels.payment_method_label;
    std::string method_text;
    if (d.payment_method) {
        if (auto name = payment_method_name(*d.payment_method, language)) {
            method_text = *name;
        } else {
            // An unknown payment method does not stop the PDF: its raw value is printed and a
            // warning logged.
            log::warn(generator_log_target, "Nieznana forma płatności '{}' \u2014 etykieta PDF bez tłumaczenia",
                      *d.payment_method);
            method_text = *d.payment_method;
        }
    }
    data["payment_method_text"] = method_text;
    data["currency_label"] = labels.currency_label;
    data["currency_code"] = d.currency_code;
    data["has_exchange_rate"] = rows_rate;
    data["exchange_rate_label"] = labels.exchange_rate_label;
    data["exchange_rate_date_label"] = labels.exchange_rate_date_label;
    data["exchange_rate_date_text"] = rows_rate ? invoice.exchange_rate_info->date : std::string();
    data["exchange_rate_table_no_label"] = labels.exchange_rate_table_no_label;
    data["exchange_rate_table_no_text"] =
        rows_rate ? text_or_empty(invoice.exchange_rate_info->table_no) : std::string();
    auto meta_right = json::array();
    // The return type is spelled out because TRY returns an error from the lambda, not from
    // build_pdf_data; the callers pass it on with a TRY of their own.
    auto rate_text = [&](double rate) -> Result<std::string> {
        const auto text = TRY(format_exchange_rate(rate, language));
        // For a PLN document "1 PLN = 4.25 PLN" would make no sense, so the rate stands alone.
        return d.currency_code == "PLN" ? text : fmt::format("1 {} = {} PLN", d.currency_code, text);
    };
    if (stated) {
        // The rate stated for an advance goes first, whatever the currency. The general VAT rate
        // counts only for a document that is not in PLN.
        const auto vat_rate = d.advance_vat_exchange_rate ? d.advance_vat_exchange_rate
                              : d.currency_code != "PLN"  ? d.vat_exchange_rate
                                                          : std::nullopt;
        if (vat_rate) meta_right.push_back(label_value(more.vat_rate_exchange_label, TRY(rate_text(*vat_rate))));
    }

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
    // Nothing is to be paid on a cancelled pro-forma or a refund: no term, no account to pay into.
    const bool nothing_to_pay = cancelled || refund;
    // The conditional evaluates one branch only, so stated payment details cannot fail the build
    // when there is nothing to pay.
    auto payment_rows = nothing_to_pay ? json::array()
                        : stated       ? TRY(stated_payment_details(d, language))
                                       : stored_payment_details(details, language);
    // Has to be set before payment_rows is moved into the object, since it asks whether the rows
    // are empty.
    data["has_payment_info"] =
        !nothing_to_pay &&
        (stated ? !payment_rows.empty()
                : invoice.due_date.has_value() || !details.bank_accounts.empty() || invoice.is_split_payment);
    data["payment_info_label"] = labels.payment_info_label;
    data["payment_details"] = std::move(payment_rows);
    // The optional carries three states: absent means no payment code, false a code with the plain
    // caption, true a code whose caption asks the payer to enter the amount.
    data["has_payment_qr"] = options.payment_qr_amount_overflow.has_value();
    data["payment_qr_caption"] = options.payment_qr_amount_overflow.value_or(false)
                                     ? labels.scan_and_enter_amount_caption
                                     : labels.scan_to_pay_caption;
    data["is_paid"] = d.is_paid;

    // Annotations and notes.
    const auto annotations = annotation_lines(d, language);
    data["is_split_payment"] = d.is_split_payment;
    data["is_cash_accounting"] = d.is_cash_accounting;
    data["is_self_billing"] = d.is_self_billing;
    data["is_reverse_charge"] = d.is_reverse_charge;
    // Either one of the four flags or a further annotation line is enough to open the block.
    data["has_annotations"] =
        d.is_split_payment || d.is_cash_accounting || d.is_self_billing || d.is_reverse_charge || !annotations.empty();
    data["annotations_label"] = labels.annotations_label;
    data["split_payment_text"] = labels.split_payment_text;
    data["cash_accounting_text"] = labels.cash_accounting_text;
    data["self_billing_text"] = labels.self_billing_text;
    data["reverse_charge_text"] = labels.reverse_charge_text;
    data["annotation_lines"] = annotations;
    data["notes_label"] = labels.notes_label;
    // Stored notes are used only for an invoice that is not stated. A stated document takes its
    // first additional description with the key "Uwagi", and later ones are ignored.
    std::optional<std::string> notes = stated ? std::nullopt : invoice.notes;
    if (stated)
        for (const auto& description : d.additional_descriptions)
            if (description.key == "Uwagi") {
                notes = description.value;
                break;
            }
    data["notes"] = text_or_empty(notes);

    // Items and totals.
    auto items =
        TRY(line_items_to_pdf_json(d.line_items, stated ? nullptr : &details.line_items, d.currency_code, language));
    data["items_header"] = std::move(items.header);
    data["items_keys"] = std::move(items.keys);
    data["has_discount"] = items.has_discount;
    // A document of totals alone (an advance invoice of an order) has no table.
    data["has_line_items"] = !stated || !d.line_items.empty();
    data["line_items"] = std::move(items.rows);

    // Sorting comes before the PLN amounts: both functions pick the last row of a field by
    // position, and their amounts are matched to the rows by index.
    const auto vat_rows = sorted_by_rate(d.vat_summary);
    const auto pln = stated ? stated_vat_in_pln(d, vat_rows) : TRY(vat_in_pln(invoice, vat_rows));
    data["has_vat_summary"] = !vat_rows.empty();
    auto vat_header = json::array({labels.col_vat_rate, labels.col_net, vat_column_header});
    // The PLN column goes between VAT and gross. The same flag is handed to
    // vat_summary_to_pdf_json so that header and rows agree on the columns.
    if (pln.enabled) vat_header.push_back(labels.col_vat_pln);
    vat_header.push_back(labels.col_gross);
    data["vat_header"] = std::move(vat_header);
    data["vat_summary"] = TRY(vat_summary_to_pdf_json(vat_rows, language, pln.enabled, pln.amounts));
    data["has_vat_pln"] = pln.enabled;
    std::string vat_total_pln;
    if (pln.enabled) {
        // Rows without a PLN amount are left out. For a stored invoice the sum equals the rounded
        // totals of its fields, because their last rows took up the differences.
        double sum = 0;
        for (const auto& amount_pln : pln.amounts)
            if (amount_pln) sum += *amount_pln;
        vat_total_pln = TRY(format_amount(sum, language));
    }
    data["vat_total_pln"] = vat_total_pln;
    // A rate of the parties' own stands among the dates; the VAT is in złoty at this one.
    if (!stated && invoice.currency_code != "PLN" && invoice.vat_exchange_rate &&
        (!rows_rate || *invoice.vat_exchange_rate != invoice.exchange_rate_info->rate))
        meta_right.push_back(label_value(more.vat_rate_exchange_label, TRY(rate_text(*invoice.vat_exchange_rate))));
    // Stored only now, since the VAT rate can be added in two places: near the dates for a stated
    // document, or just above for a stored one whose VAT rate differs from its own rate. At 4.30
    // against 4.25 the line appears, at equal rates it does not.
    data["meta_right_extra"] = std::move(meta_right);
    data["exchange_rate_text"] =
        rows_rate ? fmt::format("1 {} = {} PLN", invoice.currency_code,
                                TRY(format_exchange_rate(invoice.exchange_rate_info->rate, language)))
                  : std::string();
    data["total_label"] = labels.total_label;
    data["net_total"] = TRY(format_amount(d.net_total, language));
    data["vat_total"] = TRY(format_amount(d.vat_total, language));
    data["gross_total"] = TRY(format_amount(d.gross_total, language));

    // What a document states besides.
    data["correction_lines"] = TRY(correction_lines(d, language));
    data["sections_summary"] = TRY(summary_sections(d, language));
    data["sections_terms"] = TRY(terms_sections(d, language));
    data["sections_closing"] = closing_sections(d, language);

    // KSeF verification.
    const bool accepted = options.qr_mode == KsefQrMode::Accepted;
    data["has_qr_code"] = options.qr_mode != KsefQrMode::None;
    // The mode with a certificate counts as offline too, and has_certificate_qr then tells the two
    // apart.
    data["is_offline_qr"] =
        options.qr_mode == KsefQrMode::Offline || options.qr_mode == KsefQrMode::OfflineWithCertificate;
    data["has_certificate_qr"] = options.qr_mode == KsefQrMode::OfflineWithCertificate;
    data["ksef_label"] = accepted ? labels.ksef_label : "";
    // Accepted mode alone is not enough: without a stored number the text stays empty, and the
    // verification code below follows the same rule.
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
