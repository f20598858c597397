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
