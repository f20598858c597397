// The links of a settlement invoice to the advance invoices it settles and
// of a correcting invoice to the invoices it corrects: the rules by which a
// link may be made, writing and reading the two link tables, and the two
// lists of the invoices the user may pick.
//
// Every link row carries a snapshot of the linked invoice taken when the row
// was written (an advance invoice's number, KSeF number, totals and VAT
// summary; a corrected invoice's number, issue date and KSeF number). Rows are
// never updated: they are written with their settling or correcting invoice
// inside its write transaction, rewritten whole on each edit of it and
// removed with it, so a later change of the linked invoice reaches the
// snapshot only at the next save. The inserts check every linked invoice
// again, whatever the candidate lists offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view settlement_links_log_target = "app_lib::commands::invoices::settlement_links";

// An advance invoice that a settlement invoice may settle.
struct AdvanceInvoiceForSettlement {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::vector<db::models::InvoiceVatSummary> vat_summary; // ascending text order of the rate
    friend bool operator==(const AdvanceInvoiceForSettlement&, const AdvanceInvoiceForSettlement&) = default;
};

// An invoice that a correcting invoice may correct; the status and the type
// are the stored texts.
struct CorrectableInvoice {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> ksef_number;
    std::string ksef_status;
    std::string invoice_type;
    double net_total = 0;
    double gross_total = 0;
    std::string currency_code;
    friend bool operator==(const CorrectableInvoice&, const CorrectableInvoice&) = default;
};

const records::RecordDesc& describe(const AdvanceInvoiceForSettlement*);
const records::RecordDesc& describe(const CorrectableInvoice*);

// ---- reading

Result<db::PooledConnection> acquire_pool_connection(const db::Pool& pool);
// The links of a settlement invoice, oldest first.
Result<std::vector<db::models::InvoiceAdvanceLink>> select_advance_links(db::Connection& connection,
                                                                         std::int64_t settlement_invoice_id);
// The links naming an advance invoice, each with its settlement invoice's number.
Result<std::vector<db::models::InvoiceAdvanceLink>> select_settlement_links(db::Connection& connection,
                                                                            std::int64_t advance_invoice_id);
Result<std::vector<db::models::InvoiceCorrectionLink>> select_correction_links(db::Connection& connection,
                                                                               std::int64_t correction_invoice_id);
Result<std::vector<db::models::InvoiceAdvanceLink>> load_advance_links(const db::Pool& pool,
                                                                       std::int64_t settlement_invoice_id);
Result<std::vector<db::models::InvoiceCorrectionLink>> load_correction_links(const db::Pool& pool,
                                                                             std::int64_t correction_invoice_id);

// Columns by name; `advance_ksef_number` and `settlement_invoice_number` are
// read leniently (a WARN record and none when unreadable or not selected).
Result<db::models::InvoiceAdvanceLink> read_invoice_advance_link_row(const db::Row& row);
Result<db::models::InvoiceCorrectionLink> read_invoice_correction_link_row(const db::Row& row);

// ---- writing, on the caller's open transaction

// The snapshot of an advance invoice that a settlement invoice may link.
struct LinkableAdvance {
    std::string invoice_number;
    std::optional<std::string> ksef_number;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    std::string currency_code;
};
// Reads the advance invoice and checks what it is itself: of the active
// company, an issued ADVANCE, accepted or synchronised by KSeF.
Result<LinkableAdvance> read_linkable_advance(db::Connection& connection, std::int64_t advance_invoice_id,
                                              std::int64_t company_id);

// Each id must name an advance invoice that read_linkable_advance accepts, of
// the settlement's buyer (its register contractor or its NIP), that no other
// settlement links; the settlement's row must be written already. Refusals
// are Invalid on `advance_invoice_ids`.
Result<void> insert_advance_links(db::Connection& transaction, const std::vector<std::int64_t>& advance_invoice_ids,
                                  std::int64_t settlement_invoice_id, std::int64_t company_id);
// An advance invoice is settled once, by a settlement of its own buyer:
// refused (as `insert_advance_links` refuses it) when it is not made for the
// buyer the stored settlement names, when a settlement other than
// `settlement_invoice_id` links it already, or when no invoice has the id.
// For a link written apart from its settlement's save, as a backup's restore
// writes it.
Result<void> check_advance_settled_once(db::Connection& connection, std::int64_t advance_invoice_id,
                                        std::int64_t settlement_invoice_id);
// Each id must name a stored invoice of the active company, of the correcting
// invoice's direction, not itself a correction, and sent to KSeF.
Result<void> insert_correction_links(db::Connection& transaction, const std::vector<std::int64_t>& original_invoice_ids,
                                     std::int64_t correction_invoice_id, std::int64_t company_id,
                                     db::Direction direction);
// Corrected invoices that are not stored here; a repeated number and date adds nothing.
Result<void> insert_external_correction_ref(db::Connection& transaction,
                                            const std::vector<db::models::CorrectedInvoiceRefPayload>& refs,
                                            std::int64_t correction_invoice_id);

// ---- the candidate lists the user picks linked invoices from

// The contractor a candidate list is limited to: the id wins over the NIP.
struct ContractorFilter {
    std::optional<std::int64_t> id;
    std::string nip;
};

// "Wymagany contractor_id lub contractor_nip" without either; `trim_nip` trims the NIP.
Result<ContractorFilter> choose_contractor_filter(const std::optional<std::int64_t>& contractor_id,
                                                  const std::optional<std::string>& contractor_nip, bool trim_nip);
// Whether a new settlement of `buyer` may take the advance invoice, judged as
// insert_advance_links judges it: its refusal (Invalid) when not.
Result<void> check_settleable_advance(db::Connection& connection, std::int64_t advance_invoice_id,
                                      std::int64_t company_id, const ContractorFilter& buyer);
// The advance invoices that insert_advance_links would take for a settlement
// of the contractor, judged as it judges them; the excluded settlement's own
// links do not count.
Result<std::vector<AdvanceInvoiceForSettlement>>
list_advance_invoices_for_settlement(const db::Pool& pool, std::int64_t company_id, const ContractorFilter& filter,
                                     const std::optional<std::int64_t>& exclude_settlement_id);
// Invoices of the contractor in the direction that are no corrections and were sent to KSeF.
Result<std::vector<CorrectableInvoice>> list_correctable_invoices(const db::Pool& pool, std::int64_t company_id,
                                                                  const ContractorFilter& filter,
                                                                  db::Direction direction);

} // namespace app_lib::invoices
