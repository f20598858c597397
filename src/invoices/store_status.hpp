// The store's KSeF status transitions of one document: what a send, its
// answer, a reset and the queue's checks write into `ksef_status` and the
// columns that go with it. Each answers the number of rows changed; the
// conditional ones change nothing when the status moved on meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// A send takes the document: `sending`, the last error cleared; only while it
// still stands in `from` with the stored document `xml` that the send read,
// so a document withdrawn, edited or taken by another send since is left as
// it is (no row changed).
Result<std::int64_t> take_for_sending(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      db::KsefStatus from, std::string_view xml);

// What KSeF's acceptance leaves on the document.
struct AcceptedColumns {
    std::string reference_number;
    std::string ksef_number;
    std::optional<std::string> qr_code_url;
    std::optional<std::string> verification_code;
    std::optional<std::string> upo_timestamp;
    std::optional<std::string> upo_xml;
};
Result<std::int64_t> mark_accepted(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const AcceptedColumns& accepted);
// `rejected` with the reason; with the reference KSeF gave, where it gave one.
Result<std::int64_t> mark_rejected(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const std::optional<std::string>& reference, std::string_view reason);
// `pending`; a reference replaces the stored one, the error is written as given.
Result<std::int64_t> mark_pending(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                  const std::optional<std::string>& reference, const std::optional<std::string>& error);
// Back in the queue (`ready_to_send`) with the reason, the reference cleared.
Result<std::int64_t> requeue(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                             std::string_view reason);
// A queued document goes back to `draft` with the reason; only while still queued.
Result<std::int64_t> unqueue_to_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      std::string_view reason);
// Back to `draft` or `ready_to_send` with the reason (none: no reason): the send never reached KSeF.
Result<std::int64_t> return_unsent(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   db::KsefStatus back, std::optional<std::string_view> reason);
// Columns session_reference_number, invoice_reference_number (NULL when no
// send is noted) and the document's updated_at; false without the document.
Result<bool> visit_noted_send(db::Connection& connection, std::int64_t id, const RowVisitor& visit);
// A draft is approved for sending (`ready_to_send`, the last error cleared); only while a draft.
Result<std::int64_t> approve_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// An approved document goes back to `draft`; only while still queued.
Result<std::int64_t> withdraw_approval(db::Connection& connection, std::int64_t id, std::int64_t company_id);
// Everything a send left is cleared and the document is a draft again; the
// stored document is kept when `keep_document`.
Result<std::int64_t> reset_to_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                    bool keep_document);

// ---- the send queue

// Columns id, invoice_number, issue_date: the company's issued invoices in the
// status, oldest first.
Result<void> visit_issued_invoices_in(db::Connection& connection, std::int64_t company_id, db::KsefStatus status,
                                      const RowVisitor& visit);
// Accepted invoices this program sent (a synchronisation keeps their
// reference number when it marks them synced) that still lack their UPO.
struct MissingUpo {
    std::int64_t id = 0;
    std::string ksef_number;
};
Result<std::vector<MissingUpo>> invoices_missing_upo(db::Connection& connection, std::int64_t company_id);

// ---- what a cut-off send left in `sending`

// Columns 0-2: id, company_id, direction; of the invoices in `sending`, by company and id.
Result<void> visit_sending_invoices(db::Connection& connection, const RowVisitor& visit);
// Those of `ids` still in `sending` go back to `local` (received) or `draft`
// with the reason; the recovery passes received documents only: they never
// go to KSeF, so nothing is lost by it.
Result<void> revert_sending(db::Connection& connection, const std::vector<std::int64_t>& ids, std::string_view reason);
// The stored status text of any document; none when it has no row.
Result<std::optional<std::string>> read_status_text(db::Connection& connection, std::int64_t id);
// The reason on those of `ids` that stay in `sending`.
Result<void> set_reason_while_sending(db::Connection& connection, const std::vector<std::int64_t>& ids,
                                      std::string_view reason);
// The reason on those of `ids` queued again whose error is still the interim text.
Result<void> set_reason_while_queued(db::Connection& connection, const std::vector<std::int64_t>& ids,
                                     std::string_view reason, std::string_view interim);
// Which documents a recovery names: those of the ids, or the invoices in
// `sending` of the companies of the ids.
enum class RecoveredBy { Ids, SendingOfCompanies };
// Columns 0-4: id, invoice_number, ksef_status, company_id, company_name; by id.
Result<void> visit_recovered_documents(db::Connection& connection, RecoveredBy by, const std::vector<std::int64_t>& ids,
                                       const RowVisitor& visit);
// Columns 0-3: id, updated_at, xml_content, ksef_send_error; of those of `ids` in `sending`.
Result<void> visit_sending_documents(db::Connection& connection, const std::vector<std::int64_t>& ids,
                                     const RowVisitor& visit);
// From `sending` back to the queue with the reason.
Result<std::int64_t> requeue_from_sending(db::Connection& connection, std::int64_t id, std::string_view reason);

} // namespace app_lib::invoices::store
