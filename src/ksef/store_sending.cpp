/*
 * Hands single SQL statements to the caller's connection and passes the result or error straight
 * back, so grouping them into a transaction is up to the caller. The counter and the blocker
 * change by upserts with RETURNING, which write and report the stored row in one step. Rate-limit
 * instants are compared as text, so `now` and `until` must come in the same fixed-width UTC form
 * or the comparisons stop following time.
 */
#include "ksef/store_sending.hpp"

namespace app_lib::ksef {

Result<std::int64_t> remember_pending_send(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                                           std::string_view session_reference_number,
                                           std::string_view invoice_reference_number) {
    return connection.execute("INSERT OR REPLACE INTO ksef_pending_sends (invoice_id, company_id, "
                              "session_reference_number, invoice_reference_number) VALUES (?, ?, ?, ?)",
                              invoice_id, company_id, session_reference_number, invoice_reference_number);
}

Result<std::int64_t> delete_pending_send(db::Connection& connection, std::int64_t invoice_id) {
    return connection.execute("DELETE FROM ksef_pending_sends WHERE invoice_id = ?", invoice_id);
}

// The first call inserts 1; a second one hits the conflict and returns 1 + 1 = 2. After
// delete_cancelled_sends the count starts at 1 again.
Result<std::int64_t> count_cancelled_send(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_one(
        "INSERT INTO ksef_cancelled_sends (invoice_id, cancellations) VALUES (?, 1) ON CONFLICT(invoice_id) DO UPDATE "
        "SET cancellations = cancellations + 1 RETURNING cancellations",
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, invoice_id);
}

Result<std::int64_t> delete_cancelled_sends(db::Connection& connection, std::int64_t invoice_id) {
    return connection.execute("DELETE FROM ksef_cancelled_sends WHERE invoice_id = ?", invoice_id);
}

namespace {

// Reads by column name, so both the SELECT and the RETURNING list that use it must yield
// `recorded_at` and `reason`.
Result<core_events::SendQueueBlocker> read_blocker_row(const db::Row& row) {
    return core_events::SendQueueBlocker{TRY(row.get<std::string>("recorded_at")), TRY(row.get<std::string>("reason"))};
}

} // namespace

Result<std::optional<core_events::SendQueueBlocker>> select_send_queue_blocker(db::Connection& connection,
                                                                               std::int64_t company_id) {
    return connection.query_optional("SELECT recorded_at, reason FROM ksef_send_queue_blockers WHERE company_id = ?",
                                     read_blocker_row, company_id);
}

Result<std::optional<core_events::SendQueueBlocker>>
upsert_send_queue_blocker(db::Connection& connection, std::int64_t company_id, std::string_view reason) {
    // `excluded` is the row the INSERT tried to add, so a second blocker replaces both the time
    // and the reason of the first.
    return connection.query_optional(
        "INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (?, datetime('now'), ?) ON "
        "CONFLICT(company_id) DO UPDATE SET recorded_at = excluded.recorded_at, reason = excluded.reason RETURNING "
        "recorded_at, reason",
        read_blocker_row, company_id, reason);
}

Result<std::int64_t> delete_send_queue_blocker(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_send_queue_blockers WHERE company_id = ?", company_id);
}

Result<std::int64_t> prune_rate_limits(db::Connection& connection, std::string_view now) {
    // `<=` here pairs with the strict `>` in select_rate_limits: a block until exactly `now`
    // counts as ended in both.
    return connection.execute("DELETE FROM ksef_rate_limits WHERE blocked_until <= ?", now);
}

Result<std::int64_t> upsert_rate_limit(db::Connection& connection, std::int64_t company_id, std::string_view until) {
    constexpr std::string_view well_formed =
        "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z";
    // Unqualified `blocked_until` is the stored value. With 10:05 stored and 10:03 given on the
    // same day, 10:05 stays. The GLOB test comes first because malformed text such as "x" sorts
    // after any digit and would otherwise outlast every real instant.
    return connection.execute(
        "INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (?, ?) ON CONFLICT(company_id) DO "
        "UPDATE SET blocked_until = CASE WHEN blocked_until GLOB ? AND blocked_until > excluded.blocked_until "
        "THEN blocked_until ELSE excluded.blocked_until END",
        company_id, until, well_formed);
}

Result<std::vector<std::pair<std::int64_t, std::string>>>
select_rate_limits(db::Connection& connection, const std::vector<std::int64_t>& company_ids, std::string_view now) {
    // Just the question marks are joined into the SQL, "?, ?" for two ids; the ids themselves are
    // bound. No ids give `IN ()`, which SQLite accepts and which matches nothing.
    std::string placeholders;
    for (std::size_t i = 0; i < company_ids.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
    auto statement = TRY(connection.prepare("SELECT company_id, blocked_until FROM ksef_rate_limits WHERE company_id "
                                            "IN (" +
                                            placeholders + ") AND blocked_until > ?"));
    // Parameters count from 1 and `now` takes the last place: ids 7 and 9 go to 1 and 2, `now` to
    // 3.
    int index = 0;
    for (const auto id : company_ids) TRY(statement.bind(++index, id));
    TRY(statement.bind(++index, now));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // Companies without a running block are absent from the result, and the rows come in no
    // promised order. An error midway discards the rows read so far.
    while (TRY(statement.step()))
        rows.emplace_back(TRY(statement.row().get_at<std::int64_t>(0)), TRY(statement.row().get_at<std::string>(1)));
    return rows;
}

} // namespace app_lib::ksef
