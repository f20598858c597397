#include "fa3/import_mappings.hpp"

#include "invoice_rules/payment_adjustments.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_xml {

using namespace db::models;
using ksef::xml_parser::TaxIdType;

std::vector<PaymentAdjustment>
map_xml_payment_adjustments(const std::vector<ksef::xml_parser::ParsedFaAdjustment>& items) {
    std::vector<PaymentAdjustment> out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.push_back({.kind = item.kind,
                       .amount = item.amount,
                       .reason = util::collapse_whitespace(item.reason),
                       .origin = item.origin});
    return out;
}

std::vector<AdditionalSubjectPayload>
map_xml_additional_subjects(const std::vector<ksef::xml_parser::ParsedFaSubject>& subjects) {
    std::vector<AdditionalSubjectPayload> out;
    out.reserve(subjects.size());
    for (const auto& s : subjects) {
        out.push_back({.contractor_id = std::nullopt,
                       .name = s.name,
                       .short_name = std::nullopt,
                       .nip = s.tax_id_type == TaxIdType::Nip ? s.tax_id_value : std::nullopt,
                       .tax_id_type = std::string(ksef::xml_parser::tax_id_type_text(s.tax_id_type)),
                       .tax_id_value = s.tax_id_value,
                       .country_code = s.country_code,
                       .street = s.street,
                       .building_number = s.building_number,
                       .apartment_number = s.apartment_number,
                       .postal_code = s.postal_code,
                       .city = s.city,
                       .address_line1 = s.address_line1,
                       .address_line2 = s.address_line2,
                       .rola = s.rola.value_or(1),
                       .rola_inna = s.rola_inna,
                       .opis_roli = s.opis_roli,
                       .udzial = s.udzial,
                       .nr_klienta = s.nr_klienta});
    }
    return out;
}

std::vector<CreateInvoiceLinePayload> map_xml_line_items(const std::vector<ksef::xml_parser::ParsedFaLine>& lines) {
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (const auto& l : lines) {
        CreateInvoiceLinePayload line{.name = l.name,
                                      .pkwiu = l.pkwiu,
                                      .gtu_code = l.gtu_code,
                                      .unit = l.unit,
                                      .quantity = l.quantity,
                                      .unit_net_price = l.unit_net_price,
                                      .calc_mode = std::nullopt,
                                      .unit_gross_price = std::nullopt,
                                      .vat_rate = l.vat_rate,
                                      .discount_percent = std::nullopt,
                                      .cn_code = l.cn_code,
                                      .description = std::nullopt,
                                      .vat_exemption_reason_type = std::nullopt,
                                      .vat_exemption_reason = std::nullopt,
                                      .deposit_per_unit = std::nullopt,
                                      .is_before_correction = l.is_before_correction};
        // A line priced gross (P_9B / P_11A without P_11) stays gross.
        if (!l.has_net_amount && (l.has_gross_amount || l.unit_gross_price != 0)) {
            line.calc_mode = "w_stu";
            line.unit_net_price = 0;
            if (l.unit_gross_price != 0 && l.quantity > 0) line.unit_gross_price = l.unit_gross_price;
        }
        // P_10 is the discount on the unit price, kept as its share of that price.
        if (l.discount && *l.discount != 0 && l.has_unit_net_price && l.unit_net_price > 0)
            line.discount_percent = *l.discount / l.unit_net_price * 100.0;
        out.push_back(std::move(line));
    }
    return out;
}

} // namespace app_lib::invoice_xml
