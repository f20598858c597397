/*
 * Builds and runs the SQL that moves a document between KSeF statuses, and the reads that the send
 * queue and the recovery of cut-off sends start from. Most statements are formatted once into a
 * function-local static, with fixed statuses written in as literals and the caller's values left
 * as "?", bound in the order they appear. Statements over a list of ids keep one "{}" that
 * db::query_in_chunks fills. Where a transition depends on the current status, the test sits in
 * the WHERE clause, so the check and the write are one step and the count of changed rows tells
 * the caller whether it happened.
 */
#include "invoices/store_status.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "db/in_chunks.hpp"

namespace app_lib::invoices::store {

namespace {

using db::KsefStatus;
using db::sql_literal;
using Ids = std::vector<std::int64_t>;

// Built on the first call, so the static statements below can use it in whatever order they are
// themselves first built.
const std::string& sending() {
    static const std::string text = sql_literal(KsefStatus::Sending);
    return text;
}

// An UPDATE whose "{}" stands for the ids' placeholders, the leading values bound first.
template <class... Leading>
Result<void> update_in_chunks(db::Connection& connection, std::string_view sql, const Ids& ids,
                              const Leading&... leading) {
    // An UPDATE yields no rows, so the row callback has nothing to do. The number of rows changed
    // is not passed on: callers learn of failure, but not how many ids still met the condition.
    return db::query_in_chunks(
        connection, sql, ids, [](const db::Row&) -> Result<void> { return {}; }, leading...);
}

} // namespace

// A compare-and-set. When two sends both read a document as `ready_to_send`, the first changes one
// row and the second, finding `sending`, changes none; the caller has to treat 0 as "not mine" and
// send nothing.
Result<std::int64_t> take_for_sending(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      db::KsefStatus from, std::string_view xml) {
    // A row whose xml_content is NULL does not match, because `NULL = ?` is not true in SQL: a
    // document without stored XML cannot be taken.
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_send_error = NULL, updated_at = datetime('now') WHERE "
                    "id = ? AND company_id = ? AND ksef_status = ? AND xml_content = ?",
                    sending());
    return connection.execute(sql, id, company_id, db::to_text(from), xml);
}

// The status the row had before is not tested. Every column listed is overwritten, so an optional
// left empty in `accepted` replaces a value stored earlier, unlike the reference in
// `mark_pending`.
Result<std::int64_t> mark_accepted(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const AcceptedColumns& accepted) {
    static const std::string sql = fmt::format(
        "UPDATE invoices SET ksef_status = {}, ksef_reference_number = ?, ksef_number = ?, qr_code_url = ?, "
        "verification_code = ?, upo_timestamp = ?, upo_xml = ?, ksef_send_error = NULL, updated_at = datetime('now') "
        "WHERE id = ? AND company_id = ?",
        sql_literal(KsefStatus::Accepted));
    // Values bind by position: the six columns in the order of the SET list, then the two keys.
    // Reordering the SQL means reordering this call.
    return connection.execute(sql, accepted.reference_number, accepted.ksef_number, accepted.qr_code_url,
                              accepted.verification_code, accepted.upo_timestamp, accepted.upo_xml, id, company_id);
}

// Two statements rather than one, so that a rejection without a reference leaves the stored
// ksef_reference_number as it was instead of erasing it.
Result<std::int64_t> mark_rejected(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   const std::optional<std::string>& reference, std::string_view reason) {
    static const std::string with_reference =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_reference_number = ?, ksef_send_error = ?, "
                    "updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                    sql_literal(KsefStatus::Rejected));
    static const std::string without_reference =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_send_error = ?, updated_at = datetime('now') WHERE id "
                    "= ? AND company_id = ?",
                    sql_literal(KsefStatus::Rejected));
    if (reference) return connection.execute(with_reference, *reference, reason, id, company_id);
    return connection.execute(without_reference, reason, id, company_id);
}

// The two optionals behave differently. With "A" stored, a call without a reference keeps "A"
// through COALESCE and a call with "B" writes "B"; a call without an error, however, erases the
// stored error.
Result<std::int64_t> mark_pending(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                  const std::optional<std::string>& reference,
                                  const std::optional<std::string>& error) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_reference_number = COALESCE(?, "
                    "ksef_reference_number), ksef_send_error = ?, updated_at = datetime('now') WHERE id = ? AND "
                    "company_id = ?",
                    sql_literal(KsefStatus::Pending));
    return connection.execute(sql, reference, error, id, company_id);
}

// Does not test the current status, so the caller must already know that the document may return
// to the queue. `requeue_from_sending` is the conditional form, and it leaves the reference in
// place.
Result<std::int64_t> requeue(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                             std::string_view reason) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_reference_number = NULL, ksef_send_error = ?, "
                    "updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                    sql_literal(KsefStatus::ReadyToSend));
    return connection.execute(sql, reason, id, company_id);
}

Result<std::int64_t> unqueue_to_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                      std::string_view reason) {
    // The first literal is the new status, the last the one the row must still have. A document
    // that a send has taken meanwhile is in `sending`, does not match and stays with that send.
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_send_error = ?, updated_at = datetime('now') WHERE id "
                    "= ? AND company_id = ? AND ksef_status = {}",
                    sql_literal(KsefStatus::Draft), sql_literal(KsefStatus::ReadyToSend));
    return connection.execute(sql, reason, id, company_id);
}

// The target status comes from the caller, so it is bound as text and no statement is formatted
// beforehand. The row's current status is not tested; an absent reason clears the stored one.
Result<std::int64_t> return_unsent(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                   db::KsefStatus back, std::optional<std::string_view> reason) {
    return connection.execute("UPDATE invoices SET ksef_status = ?, ksef_send_error = ?, updated_at = datetime('now') "
                              "WHERE id = ? AND company_id = ?",
                              db::to_text(back), reason, id, company_id);
}

Result<bool> visit_noted_send(db::Connection& connection, std::int64_t id, const RowVisitor& visit) {
    // The LEFT JOIN keeps two cases apart: an invoice without a noted send still gives a row, with
    // NULL in the first two columns, while a missing invoice gives none. The lookup is by id
    // alone, without a company.
    auto statement = TRY(connection.prepare(
        "SELECT p.session_reference_number, p.invoice_reference_number, i.updated_at FROM invoices i LEFT JOIN "
        "ksef_pending_sends p ON p.invoice_id = i.id WHERE i.id = ?"));
    TRY(statement.bind(1, id));
    // One step is enough: `visit` runs at most once, and its error is returned in place of true.
    if (!TRY(statement.step())) return false;
    TRY(visit(statement.row()));
    return true;
}

// The status test makes a repeated approval harmless: the first call changes one row, the second
// finds `ready_to_send` and changes none.
Result<std::int64_t> approve_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_send_error = NULL, updated_at = datetime('now') WHERE "
                    "id = ? AND company_id = ? AND ksef_status = {}",
                    sql_literal(KsefStatus::ReadyToSend), sql_literal(KsefStatus::Draft));
    return connection.execute(sql, id, company_id);
}

Result<std::int64_t> withdraw_approval(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    // ksef_send_error is not in the SET list, so an error text on the row survives the withdrawal,
    // whereas `approve_draft` clears it.
    static const std::string sql = fmt::format(
        "UPDATE invoices SET ksef_status = {}, updated_at = datetime('now') WHERE id = ? AND company_id = ? "
        "AND ksef_status = {}",
        sql_literal(KsefStatus::Draft), sql_literal(KsefStatus::ReadyToSend));
    return connection.execute(sql, id, company_id);
}

// Works from any status, so the decision whether a document may be reset lies with the caller.
Result<std::int64_t> reset_to_draft(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                    bool keep_document) {
    // The first "?" is the flag `keep_document`, not a column value: true writes xml_content back
    // to itself, false sets it to NULL. It must therefore stay the first value bound.
    static const std::string sql = fmt::format(
        "UPDATE invoices SET ksef_status = {}, xml_content = CASE WHEN ? THEN xml_content ELSE NULL END, "
        "ksef_send_error = NULL, ksef_reference_number = NULL, ksef_number = NULL, qr_code_url = NULL, "
        "verification_code = NULL, upo_timestamp = NULL, upo_xml = NULL, updated_at = datetime('now') WHERE id = ? "
        "AND company_id = ?",
        sql_literal(KsefStatus::Draft));
    return connection.execute(sql, keep_document, id, company_id);
}

Result<void> visit_issued_invoices_in(db::Connection& connection, std::int64_t company_id, db::KsefStatus status,
                                      const RowVisitor& visit) {
    // Rows come in the order they were created, not by issue date. An error from `visit` ends the
    // loop and is returned, leaving the remaining rows unread.
    auto statement = TRY(
        connection.prepare("SELECT id, invoice_number, issue_date FROM invoices WHERE ksef_status = ? AND direction = "
                           "'issued' AND company_id = ? AND document_kind = 'invoice' ORDER BY created_at ASC"));
    TRY(statement.bind_all(db::to_text(status), company_id));
    while (TRY(statement.step())) TRY(visit(statement.row()));
    return {};
}

Result<std::vector<MissingUpo>> invoices_missing_upo(db::Connection& connection, std::int64_t company_id) {
    // COALESCE treats a NULL and an empty ksef_number alike, as nothing to ask a UPO for. An empty
    // upo_timestamp is what marks the UPO as lacking; upo_xml is not looked at. An accepted
    // invoice needs no reference number here, while a synced one without it is left out.
    static const std::string sql = fmt::format(
        "SELECT id, ksef_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = "
        "'invoice' AND COALESCE(ksef_number, '') != '' AND upo_timestamp IS NULL AND (ksef_status = {} OR "
        "(ksef_status = {} AND ksef_reference_number IS NOT NULL)) ORDER BY id",
        sql_literal(KsefStatus::Accepted), sql_literal(KsefStatus::Synced));
    return connection.query_all(
        sql,
        [](const db::Row& row) -> Result<MissingUpo> {
            // Fields are read by position, so the SELECT must keep id first and ksef_number
            // second. The WHERE clause has already ruled out a NULL number.
            return MissingUpo{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::string>(1))};
        },
        company_id);
}

// Covers every company in the database. The SELECT is still open while `visit` runs, and SQLite
// does not define whether a row changed meanwhile still turns up, so a caller does better to
// collect ids here and write afterwards.
Result<void> visit_sending_invoices(db::Connection& connection, const RowVisitor& visit) {
    static const std::string sql =
        fmt::format("SELECT id, company_id, direction FROM invoices WHERE ksef_status = {} AND document_kind = {} "
                    "ORDER BY company_id, id",
                    sending(), sql_literal(db::DocumentKind::Invoice));
    auto statement = TRY(connection.prepare(sql));
    while (TRY(statement.step())) TRY(visit(statement.row()));
    return {};
}

// The target status is chosen row by row. Of ids 4 (received, `sending`), 5 (issued, `sending`)
// and 6 (already accepted), 4 becomes `local`, 5 becomes `draft` and 6 is not touched.
Result<void> revert_sending(db::Connection& connection, const Ids& ids, std::string_view reason) {
    // Braces doubled: the "{}" is left for the placeholders.
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = CASE WHEN direction = {} THEN {} ELSE {} END, "
                    "ksef_send_error = ?, updated_at = datetime('now') WHERE ksef_status = {} AND id IN ({{}})",
                    sql_literal(db::Direction::Received), sql_literal(KsefStatus::Local),
                    sql_literal(KsefStatus::Draft), sending());
    return update_in_chunks(connection, sql, ids, reason);
}

// Returns the text as stored, without turning it into a KsefStatus, so a value the enum does not
// know can still be shown.
Result<std::optional<std::string>> read_status_text(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT ksef_status FROM invoices WHERE id = ?", [](const db::Row& row) { return row.get_at<std::string>(0); },
        id);
}

// updated_at is left alone, so adding a reason does not disturb the time that `take_for_sending`
// wrote and that `visit_sending_documents` reads.
Result<void> set_reason_while_sending(db::Connection& connection, const Ids& ids, std::string_view reason) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_send_error = ? WHERE ksef_status = {} AND id IN ({{}})", sending());
    return update_in_chunks(connection, sql, ids, reason);
}

// Comparing with `interim` keeps a newer error from being overwritten: if another send has written
// its own text since, the row no longer matches. The reason is bound before `interim`, as the SET
// clause precedes the WHERE clause.
Result<void> set_reason_while_queued(db::Connection& connection, const Ids& ids, std::string_view reason,
                                     std::string_view interim) {
    static const std::string sql = fmt::format(
        "UPDATE invoices SET ksef_send_error = ? WHERE ksef_status = {} AND ksef_send_error = ? AND id IN ({{}})",
        sql_literal(KsefStatus::ReadyToSend));
    return update_in_chunks(connection, sql, ids, reason, interim);
}

// What `ids` means depends on `by`: invoice ids for RecoveredBy::Ids, company ids otherwise.
// Passing the wrong kind gives no error, just other rows.
Result<void> visit_recovered_documents(db::Connection& connection, RecoveredBy by, const Ids& ids,
                                       const RowVisitor& visit) {
    static const std::string by_ids = "i.id IN";
    static const std::string sending_of_companies =
        fmt::format("i.ksef_status = {} AND i.document_kind = {} AND i.company_id IN", sending(),
                    sql_literal(db::DocumentKind::Invoice));
    // Formatted on each call because the condition varies; the doubled braces come out as the "{}"
    // for the placeholders. The inner JOIN drops an invoice whose company has no company_config
    // row. ORDER BY sorts within one statement, so a list split into chunks comes out ordered
    // chunk by chunk.
    const std::string sql = fmt::format("SELECT i.id, i.invoice_number, i.ksef_status, i.company_id, c.company_name "
                                        "FROM invoices i JOIN company_config c ON c.id = i.company_id WHERE {} ({{}}) "
                                        "ORDER BY i.id",
                                        by == RecoveredBy::Ids ? by_ids : sending_of_companies);
    return db::query_in_chunks(connection, sql, ids, visit);
}

// The status is tested again here, so an id that left `sending` since the list was made is skipped
// without notice. No order is promised.
Result<void> visit_sending_documents(db::Connection& connection, const Ids& ids, const RowVisitor& visit) {
    static const std::string sql = fmt::format(
        "SELECT id, updated_at, xml_content, ksef_send_error FROM invoices WHERE ksef_status = {} AND id IN ({{}})",
        sending());
    return db::query_in_chunks(connection, sql, ids, visit);
}

// Conditional on `sending`, so 0 means the document has moved on and must not be treated as
// queued. There is no company filter; the id has to come from a trustworthy read.
Result<std::int64_t> requeue_from_sending(db::Connection& connection, std::int64_t id, std::string_view reason) {
    static const std::string sql =
        fmt::format("UPDATE invoices SET ksef_status = {}, ksef_send_error = ?, updated_at = datetime('now') WHERE id "
                    "= ? AND ksef_status = {}",
                    sql_literal(KsefStatus::ReadyToSend), sending());
    return connection.execute(sql, reason, id);
}

} // namespace app_lib::invoices::store
