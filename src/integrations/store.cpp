/*
 * Moves outbox rows through their life: inserted as due, claimed for a time, then deleted or put
 * back with a later due time. The functions open no transaction, so an insert stands or falls with
 * the one its caller holds. Claiming and `next_dispatch_at` share one rule, that a row is free
 * once both its due time and its claim have passed, so the moment reported by the second is when
 * the first can succeed. Changing the rule in one means changing it in the other.
 */
#include "integrations/store.hpp"

#include <algorithm>

namespace app_lib::integrations::store {

namespace {

// The skipped targets as two bound texts: a target skipped, or a text that
// matches none (never an empty view, which would bind as NULL).
std::pair<std::string_view, std::string_view> skipped_texts(std::span<const db::DispatchTarget> skipped) {
    // Skipping only the webhook binds its text and "-"; skipping nothing binds "-" twice and holds
    // back no row.
    std::string_view first = "-", second = "-";
    if (!skipped.empty()) first = db::to_text(skipped[0]);
    if (skipped.size() > 1) second = db::to_text(skipped[1]);
    return {first, second};
}

} // namespace

// The fixed three-digit fraction is what makes text order match time order: without it "10:00:00Z"
// would sort after "10:00:00.500Z", because "." comes before "Z".
std::string outbox_time(util::SysTime at) { return util::rfc3339(at, util::SecondsFormat::Millis, util::UtcSuffix::Z); }

Result<void> queue_dispatches(db::Connection& connection, std::int64_t invoice_id,
                              std::span<const db::DispatchTarget> targets, std::string_view announced_at,
                              util::SysTime now) {
    // All rows of one invoice share this due time. The first failing insert ends the call and
    // leaves rows already inserted to the caller's transaction; an empty target list writes
    // nothing.
    const std::string due = outbox_time(now);
    for (const db::DispatchTarget target : targets)
        TRY(connection.execute(
            "INSERT INTO integration_outbox (invoice_id, target, announced_at, due_at) VALUES (?, ?, ?, ?)", invoice_id,
            db::to_text(target), announced_at, due));
    return {};
}

Result<std::optional<ClaimedDispatch>> claim_due_dispatch(db::Connection& connection, util::SysTime now,
                                                          util::SysTime until,
                                                          std::span<const db::DispatchTarget> skipped) {
    // The comparisons include equality, so a claim that ends at exactly this moment no longer
    // protects its row.
    const std::string at = outbox_time(now);
    const auto [first, second] = skipped_texts(skipped);
    // Looked for first with a read, which waits for no writer: most looks find nothing.
    const bool due = TRY(connection.query_scalar<std::int64_t>(
                         "SELECT EXISTS (SELECT 1 FROM integration_outbox WHERE due_at <= ? AND (claimed_until IS "
                         "NULL OR claimed_until <= ?) AND target NOT IN (?, ?))",
                         at, at, first, second)) != 0;
    if (!due) return std::nullopt;
    // One statement: the row is chosen and claimed at once, so two
    // processes never take the same one.
    auto claimed = TRY(connection.query_optional(
        "UPDATE integration_outbox SET claimed_until = ? WHERE id = (SELECT id FROM integration_outbox WHERE "
        "due_at <= ? AND (claimed_until IS NULL OR claimed_until <= ?) AND target NOT IN (?, ?) ORDER BY id LIMIT 1) "
        "RETURNING id, invoice_id, target, announced_at, attempts",
        [](const db::Row& row) -> Result<ClaimedDispatch> {
            ClaimedDispatch out;
            // The column indexes follow the order of the RETURNING list.
            out.id = TRY(row.get_at<std::int64_t>(0));
            out.invoice_id = TRY(row.get_at<std::int64_t>(1));
            out.target = TRY(db::decode_column_text<db::DispatchTarget>(TRY(row.get_at<std::string>(2))));
            out.announced_at = TRY(row.get_at<std::string>(3));
            out.attempts = TRY(row.get_at<std::int64_t>(4));
            return out;
        },
        outbox_time(until), at, at, first, second));
    // Another process may have taken the row between the look and the claim; that is an ordinary
    // empty result, not an error.
    if (!claimed) return std::nullopt;
    auto invoice = TRY(connection.query_optional(
        "SELECT i.ksef_number, i.xml_content FROM integration_outbox o JOIN invoices i ON i.id = o.invoice_id "
        "WHERE o.id = ?",
        [](const db::Row& row) -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
            return std::pair{TRY(row.get_at<std::optional<std::string>>(0)),
                             TRY(row.get_at<std::optional<std::string>>(1))};
        },
        claimed->id));
    // When the join finds no invoice both fields stay empty, which tells the dispatcher that there
    // is nothing to announce.
    if (invoice) std::tie(claimed->ksef_number, claimed->xml_content) = std::move(*invoice);
    return claimed;
}

Result<void> delete_dispatch(db::Connection& connection, std::int64_t id) {
    TRY(connection.execute("DELETE FROM integration_outbox WHERE id = ?", id));
    return {};
}

Result<void> reschedule_dispatch(db::Connection& connection, std::int64_t id, std::int64_t attempts, util::SysTime due,
                                 std::string_view error) {
    // The count is stored as given, so the caller adds the failure. The claim has to be cleared: a
    // row claimed until 10:01:00 and rescheduled for 10:00:31 would otherwise stay blocked for 29
    // s more.
    TRY(connection.execute("UPDATE integration_outbox SET attempts = ?, due_at = ?, last_error = ?, claimed_until = "
                           "NULL WHERE id = ?",
                           attempts, outbox_time(due), error, id));
    return {};
}

Result<std::optional<util::SysTime>> next_dispatch_at(db::Connection& connection,
                                                      std::span<const db::DispatchTarget> skipped) {
    const auto [first, second] = skipped_texts(skipped);
    // An unclaimed row has NULL in `claimed_until`, which fails the comparison and falls to
    // `due_at`. MIN over no rows is NULL and becomes an empty result.
    auto text = TRY(connection.query_scalar<std::optional<std::string>>(
        "SELECT MIN(CASE WHEN claimed_until > due_at THEN claimed_until ELSE due_at END) FROM integration_outbox "
        "WHERE target NOT IN (?, ?)",
        first, second));
    if (!text) return std::nullopt;
    auto at = util::parse_rfc3339(*text);
    if (!at) return fail(fmt::format("integration_outbox: unreadable time {}", *text));
    return *at;
}

} // namespace app_lib::integrations::store
