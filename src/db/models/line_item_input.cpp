/*
 * Ties each JSON key of a console invoice line to the `CliLineItemInput` member that holds it, in
 * one table. The mode beside a key says how it may be missing: `quantity` has none and so must be
 * given, `deposit_per_unit` keeps absent and null apart, and the rest may be left out.
 */
#include "db/models/line_item_input.hpp"

namespace app_lib::db::models {

const records::RecordDesc& describe(const CliLineItemInput*) {
    using R = CliLineItemInput;
    using records::field;
    using records::optional;
    // Built by the first call and kept until the program ends, so the reference handed out stays
    // valid; the initialisation runs once even when threads arrive together.
    static const records::RecordDesc desc(
        "CliLineItemInput", {
                                field<&R::product_id>("product_id", optional),
                                field<&R::quantity>("quantity"),
                                field<&R::name>("name", optional),
                                field<&R::unit_net_price>("unit_net_price", optional),
                                field<&R::unit_gross_price>("unit_gross_price", optional),
                                field<&R::calc_mode>("calc_mode", optional),
                                field<&R::vat_rate>("vat_rate", optional),
                                field<&R::unit>("unit", optional),
                                field<&R::pkwiu>("pkwiu", optional),
                                field<&R::gtu_code>("gtu_code", optional),
                                field<&R::cn_code>("cn_code", optional),
                                field<&R::discount_percent>("discount_percent", optional),
                                field<&R::description>("description", optional),
                                field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                                field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                                field<&R::deposit_per_unit>("deposit_per_unit", records::three_state),
                            });
    return desc;
}

} // namespace app_lib::db::models
