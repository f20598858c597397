#include "db/models/invoice_mappings.hpp"

#include "db/validation.hpp"

namespace app_lib::db::models {

namespace {

// Stored and template lines share the payload's fields; the create path
// computes amounts and numbers anew, and the gross price is never carried.
template <class Line> CreateInvoiceLinePayload line_payload(const Line& l, std::optional<bool> is_before_correction) {
    return {.name = l.name,
            .pkwiu = l.pkwiu,
            .gtu_code = l.gtu_code,
            .unit = l.unit,
            .quantity = l.quantity,
            .unit_net_price = l.unit_net_price,
            .calc_mode = l.calc_mode,
            .unit_gross_price = std::nullopt,
            .vat_rate = l.vat_rate,
            .discount_percent = l.discount_percent,
            .cn_code = l.cn_code,
            .description = l.description,
            .vat_exemption_reason_type = l.vat_exemption_reason_type,
            .vat_exemption_reason = l.vat_exemption_reason,
            .deposit_per_unit = l.deposit_per_unit,
            .is_before_correction = is_before_correction};
}

} // namespace

std::vector<CreateInvoiceLinePayload> invoice_lines_to_line_payloads(const std::vector<InvoiceLineItem>& lines) {
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(line_payload(l, l.is_before_correction));
    return out;
}

void copy_buyer(CreateInvoicePayload& p, const ContractorSnapshot& s) {
    p.contractor_name = s.name;
    p.contractor_short_name = s.short_name;
    p.contractor_nip = s.nip;
    p.contractor_tax_id_type = s.tax_id_type;
    p.contractor_tax_id_value = s.tax_id_value;
    p.contractor_street = s.street;
    p.contractor_building_number = s.building_number;
    p.contractor_apartment_number = s.apartment_number;
    p.contractor_postal_code = s.postal_code;
    p.contractor_city = s.city;
    p.contractor_country_code = s.country_code;
    p.contractor_address_line1 = s.address_line1;
    p.contractor_address_line2 = s.address_line2;
    p.contractor_is_jst = s.is_jst;
    p.contractor_is_gv = s.is_gv;
}

std::vector<CreateInvoiceBankAccountPayload>
bank_snapshots_to_payloads(const std::vector<BankAccountSnapshot>& accounts) {
    std::vector<CreateInvoiceBankAccountPayload> out;
    out.reserve(accounts.size());
    for (const auto& a : accounts) {
        out.push_back({.bank_account_id = std::nullopt,
                       .kind = a.kind,
                       .account_name = a.account_name,
                       .account_number = a.account_number,
                       .iban = a.iban,
                       .swift = a.swift,
                       .bank_name = a.bank_name,
                       .opis_rachunku = a.opis_rachunku,
                       .currency_code = a.currency_code,
                       .identifier = a.identifier});
    }
    return out;
}

std::vector<AdditionalSubjectPayload> additional_subjects_to_payloads(const std::vector<AdditionalSubject>& subjects) {
    std::vector<AdditionalSubjectPayload> out;
    out.reserve(subjects.size());
    for (const auto& s : subjects) out.push_back(additional_subject_payload(s));
    return out;
}

std::vector<CreateInvoiceLinePayload> template_lines_to_line_payloads(const std::vector<TemplateLineItem>& lines) {
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(line_payload(l, std::nullopt));
    return out;
}

std::vector<TemplateLineItem> invoice_lines_to_template_lines(const std::vector<InvoiceLineItem>& lines) {
    std::vector<TemplateLineItem> out;
    out.reserve(lines.size());
    for (const auto& l : lines)
        out.push_back({.name = l.name,
                       .pkwiu = l.pkwiu,
                       .gtu_code = l.gtu_code,
                       .unit = l.unit,
                       .quantity = l.quantity,
                       .unit_net_price = l.unit_net_price,
                       .vat_rate = l.vat_rate,
                       .discount_percent = l.discount_percent,
                       .cn_code = l.cn_code,
                       .description = l.description,
                       .vat_exemption_reason_type = l.vat_exemption_reason_type,
                       .vat_exemption_reason = l.vat_exemption_reason,
                       .deposit_per_unit = l.deposit_per_unit,
                       .calc_mode = l.calc_mode});
    return out;
}

std::vector<std::string> corrected_invoice_labels(const std::vector<InvoiceCorrectionLink>& links) {
    std::vector<std::string> out;
    out.reserve(links.size());
    for (const auto& link : links) {
        std::string label = link.original_invoice_number + " (" + link.original_issue_date + ")";
        if (link.original_ksef_number) label += ", KSeF: " + *link.original_ksef_number;
        out.push_back(std::move(label));
    }
    return out;
}

ContractorSnapshot contractor_snapshot_from_row(const Contractor& c) {
    ContractorSnapshot snapshot{.name = c.name,
                                .short_name = c.short_name,
                                .nip = c.nip,
                                .tax_id_type = c.tax_id_type,
                                .tax_id_value = c.tax_id_value,
                                .street = c.street,
                                .building_number = c.building_number,
                                .apartment_number = c.apartment_number,
                                .postal_code = c.postal_code,
                                .city = c.city,
                                .country_code = c.country_code,
                                .is_jst = c.is_jst,
                                .is_gv = c.is_gv,
                                .address_line1 = c.address_line1,
                                .address_line2 = c.address_line2};
    normalize_nip_from_tax_id(snapshot);
    return snapshot;
}

BankAccountSnapshot bank_account_snapshot_from_row(const BankAccount& a) {
    auto unless_empty = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text;
    };
    auto present = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    std::optional<std::string> opis;
    if (a.kind == "other")
        opis = present(a.description);
    else if (a.send_opis_rachunku && !a.account_name.empty())
        opis = a.account_name;
    return {.kind = a.kind,
            .account_name = a.account_name,
            .account_number = unless_empty(a.account_number),
            .iban = unless_empty(a.iban),
            .swift = present(a.swift),
            .bank_name = present(a.bank_name),
            .opis_rachunku = std::move(opis),
            .currency_code = unless_empty(a.currency_code),
            .identifier = present(a.identifier)};
}

std::string key_value_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "[";
    for (const auto& [key, value] : pairs) {
        if (out.size() > 1) out += ',';
        out += "{\"key\":";
        records::append_json_string(out, key);
        out += ",\"value\":";
        records::append_json_string(out, value);
        out += '}';
    }
    out += ']';
    return out;
}

} // namespace app_lib::db::models
