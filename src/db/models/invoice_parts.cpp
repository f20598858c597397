#include "db/models/invoice_parts.hpp"

namespace app_lib::db::models {

using records::field;

const records::RecordDesc& describe(const PaymentAdjustment*) {
    using R = PaymentAdjustment;
    static const records::RecordDesc desc("PaymentAdjustment", {
                                                                   field<&R::kind>("kind"),
                                                                   field<&R::amount>("amount"),
                                                                   field<&R::reason>("reason"),
                                                                   field<&R::origin>("origin", records::with_default),
                                                               });
    return desc;
}

const records::RecordDesc& describe(const InvoiceOrderLine*) {
    using R = InvoiceOrderLine;
    using records::optional;
    using records::with_default;
    static const records::RecordDesc desc("InvoiceOrderLine",
                                          {
                                              field<&R::line_number>("line_number"),
                                              field<&R::uu_id>("uu_id", optional),
                                              field<&R::name>("name", optional),
                                              field<&R::index>("index", optional),
                                              field<&R::gtin>("gtin", optional),
                                              field<&R::pkwiu>("pkwiu", optional),
                                              field<&R::cn_code>("cn_code", optional),
                                              field<&R::pkob>("pkob", optional),
                                              field<&R::unit>("unit", optional),
                                              field<&R::quantity>("quantity", optional),
                                              field<&R::unit_net_price>("unit_net_price", optional),
                                              field<&R::net_amount>("net_amount", optional),
                                              field<&R::vat_amount>("vat_amount", optional),
                                              field<&R::vat_rate>("vat_rate", optional),
                                              field<&R::oss_rate>("oss_rate", optional),
                                              field<&R::annex_15>("annex_15", with_default),
                                              field<&R::gtu_code>("gtu_code", optional),
                                              field<&R::procedure>("procedure", optional),
                                              field<&R::excise_amount>("excise_amount", optional),
                                              field<&R::is_before_correction>("is_before_correction", with_default),
                                          });
    return desc;
}

const records::RecordDesc& describe(const InvoiceOrder*) {
    using R = InvoiceOrder;
    static const records::RecordDesc desc("InvoiceOrder", {
                                                              field<&R::value>("value"),
                                                              field<&R::lines>("lines", records::with_default),
                                                          });
    return desc;
}

const records::RecordDesc& describe(const ExchangeRateInfo*) {
    using R = ExchangeRateInfo;
    static const records::RecordDesc desc("ExchangeRateInfo", {
                                                                  field<&R::rate>("rate"),
                                                                  field<&R::date>("date"),
                                                                  field<&R::table_no>("table_no", records::optional),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const CorrectedInvoiceRefPayload*) {
    using R = CorrectedInvoiceRefPayload;
    static const records::RecordDesc desc("CorrectedInvoiceRefPayload",
                                          {
                                              field<&R::invoice_number>("invoice_number"),
                                              field<&R::issue_date>("issue_date"),
                                              field<&R::ksef_number>("ksef_number", records::optional_default_absent),
                                          });
    return desc;
}

} // namespace app_lib::db::models
