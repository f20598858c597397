#include "fa3/import_mappings.hpp"

#include <cmath>

#include "invoice_rules/payment_adjustments.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_xml {

using namespace db::models;
using ksef::xml_parser::TaxIdType;

namespace {

// The unit price with the fewest decimals (two to the eight a FA(3) unit
// price holds) whose product with `quantity` rounds to `value`.
double price_giving(double value, double quantity) {
    const double exact = value / quantity;
    for (int decimals = 2; decimals < 8; ++decimals) {
        const double scale = std::pow(10.0, decimals);
        const double price = std::round(exact * scale) / scale;
        if (util::to_grosze(price * quantity) == util::to_grosze(value)) return price;
    }
    return std::round(exact * 1e8) / 1e8;
}

} // namespace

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
        // A line that states its value but no quantity is one unit of it.
        const bool no_quantity = l.quantity == 0;
        if ((l.has_net_amount || l.has_gross_amount) && no_quantity) line.quantity = 1;
        // A line that states its value (P_11) but no unit price gets the price that gives it.
        const bool price_from_value = l.has_net_amount && (!l.has_unit_net_price || no_quantity) && l.net_amount != 0;
        if (price_from_value) line.unit_net_price = price_giving(l.net_amount, line.quantity);
        // A line priced gross (P_9B / P_11A without P_11) stays gross; a gross
        // value without a gross unit price gives that price in the same way.
        if (!l.has_net_amount && (l.has_gross_amount || l.unit_gross_price != 0)) {
            line.calc_mode = "w_stu";
            line.unit_net_price = 0;
            if (l.has_gross_amount && l.declared_gross_amount != 0 && (l.unit_gross_price == 0 || no_quantity))
                line.unit_gross_price = price_giving(l.declared_gross_amount, line.quantity);
            else if (l.unit_gross_price != 0 && line.quantity > 0)
                line.unit_gross_price = l.unit_gross_price;
        }
        // P_10 is the discount on the unit price, kept as its share of that price.
        if (l.discount && *l.discount != 0 && l.has_unit_net_price && !price_from_value && l.unit_net_price > 0)
            line.discount_percent = *l.discount / l.unit_net_price * 100.0;
        out.push_back(std::move(line));
    }
    return out;
}

} // namespace app_lib::invoice_xml
