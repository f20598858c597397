#include "db/models/invoice_links.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;

const records::RecordDesc& describe(const InvoiceCorrectionLink*) {
    using R = InvoiceCorrectionLink;
    static const records::RecordDesc desc("InvoiceCorrectionLink",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::correction_invoice_id>("correction_invoice_id"),
                                              field<&R::original_invoice_id>("original_invoice_id", optional),
                                              field<&R::original_invoice_number>("original_invoice_number"),
                                              field<&R::original_issue_date>("original_issue_date"),
                                              field<&R::original_ksef_number>("original_ksef_number", optional),
                                              field<&R::created_at>("created_at"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const InvoiceAdvanceLink*) {
    using R = InvoiceAdvanceLink;
    static const records::RecordDesc desc(
        "InvoiceAdvanceLink", {
                                  field<&R::id>("id"),
                                  field<&R::settlement_invoice_id>("settlement_invoice_id"),
                                  field<&R::advance_invoice_id>("advance_invoice_id"),
                                  field<&R::advance_vat_summary>("advance_vat_summary"),
                                  field<&R::advance_invoice_number>("advance_invoice_number"),
                                  field<&R::advance_ksef_number>("advance_ksef_number", optional),
                                  field<&R::settlement_invoice_number>("settlement_invoice_number", optional),
                                  field<&R::advance_net_total>("advance_net_total"),
                                  field<&R::advance_vat_total>("advance_vat_total"),
                                  field<&R::advance_gross_total>("advance_gross_total"),
                                  field<&R::created_at>("created_at"),
                              });
    return desc;
}

const records::RecordDesc& describe(const InvoiceLinkExport*) {
    using R = InvoiceLinkExport;
    static const records::RecordDesc desc("InvoiceLinkExport", {
                                                                   field<&R::advance_links>("advance_links"),
                                                                   field<&R::correction_links>("correction_links"),
                                                               });
    return desc;
}

} // namespace app_lib::db::models
