#include "db/models/invoice_mappings.hpp"

namespace app_lib::db::models {

std::vector<CreateInvoiceLinePayload> invoice_lines_to_line_payloads(const std::vector<InvoiceLineItem>& lines) {
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (const auto& l : lines) {
        out.push_back({.name = l.name,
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
                       .is_before_correction = l.is_before_correction});
    }
    return out;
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
    for (const auto& s : subjects) {
        out.push_back({.contractor_id = s.contractor_id,
                       .name = s.name,
                       .short_name = s.short_name,
                       .nip = s.nip,
                       .tax_id_type = s.tax_id_type,
                       .tax_id_value = s.tax_id_value,
                       .country_code = s.country_code,
                       .street = s.street,
                       .building_number = s.building_number,
                       .apartment_number = s.apartment_number,
                       .postal_code = s.postal_code,
                       .city = s.city,
                       .address_line1 = s.address_line1,
                       .address_line2 = s.address_line2,
                       .rola = s.rola,
                       .rola_inna = s.rola_inna,
                       .opis_roli = s.opis_roli,
                       .udzial = s.udzial,
                       .nr_klienta = s.nr_klienta});
    }
    return out;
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
