// The link rows between invoices, as replies and backups carry them: a
// correcting invoice to the invoice it corrects, a settlement invoice to
// each advance invoice it settles, and the backup member that holds both
// lists ("invoice_links.json").
//
// The readers keep every text as received: the advance invoice's VAT summary
// stays the JSON text it was stored as, and dates are not checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace app_lib::db::models {

// One row of `invoice_correction_links`.
struct InvoiceCorrectionLink {
    std::int64_t id = 0;
    std::int64_t correction_invoice_id = 0;
    std::optional<std::int64_t> original_invoice_id; // none when the corrected invoice is not stored here
    std::string original_invoice_number;
    std::string original_issue_date;
    std::optional<std::string> original_ksef_number;
    std::string created_at;
    friend bool operator==(const InvoiceCorrectionLink&, const InvoiceCorrectionLink&) = default;
};

// One row of `invoice_advance_links`, with a snapshot of the advance invoice
// as it stood when the link was made.
struct InvoiceAdvanceLink {
    std::int64_t id = 0;
    std::int64_t settlement_invoice_id = 0;
    std::int64_t advance_invoice_id = 0;
    // Compact JSON text [{"gross":…,"net":…,"vat":…,"vat_rate":"…"}], held unparsed.
    std::string advance_vat_summary;
    std::string advance_invoice_number;
    std::optional<std::string> advance_ksef_number;
    // Not a column: filled only when the links of an advance invoice are loaded.
    std::optional<std::string> settlement_invoice_number;
    double advance_net_total = 0;
    double advance_vat_total = 0;
    double advance_gross_total = 0;
    std::string created_at;
    friend bool operator==(const InvoiceAdvanceLink&, const InvoiceAdvanceLink&) = default;
};

// The backup member "invoice_links.json".
struct InvoiceLinkExport {
    std::vector<InvoiceAdvanceLink> advance_links;
    std::vector<InvoiceCorrectionLink> correction_links;
    friend bool operator==(const InvoiceLinkExport&, const InvoiceLinkExport&) = default;
};

const records::RecordDesc& describe(const InvoiceCorrectionLink*);
const records::RecordDesc& describe(const InvoiceAdvanceLink*);
const records::RecordDesc& describe(const InvoiceLinkExport*);

} // namespace app_lib::db::models
