/*
 * Upserts one row per company into two tables and reads the rows back. The four outcome writers
 * share the company's row in `ksef_sync_attempts`: whichever comes first creates it, and a later
 * one updates just the columns it names. A success therefore does not clear an older failure, and
 * a reader has to compare the moments to learn which came last.
 */
#include "ksef/store_sync_failures.hpp"

#include <limits>

namespace app_lib::ksef {

namespace {

// A stored code that is no small integer (written past the program) says
// no cause: the reason stands alone.
std::optional<int> sqlite_code_of(const Result<std::optional<std::int64_t>>& read) {
    // The order matters: the read, then the optional, then the value. The range is tested before
    // the cast, since 4294967301 would otherwise narrow to 5 and pass for a real SQLite code. An
    // unreadable value, null and -1 all give none.
    if (!read || !*read || **read < 0 || **read > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(**read);
}

} // namespace

Result<void> replace_last_sync_failures(db::Connection& connection, std::int64_t company_id,
                                        std::string_view failures_json) {
    // `datetime('now')` writes "YYYY-MM-DD HH:MM:SS" with no zone mark, unlike the moments in
    // `ksef_sync_attempts`, which the caller supplies as text.
    TRY(connection.execute("INSERT INTO ksef_last_sync_failures (company_id, synced_at, failures_json) VALUES (?, "
                           "datetime('now'), ?) ON CONFLICT(company_id) DO UPDATE SET synced_at = "
                           "excluded.synced_at, failures_json = excluded.failures_json",
                           company_id, failures_json));
    return {};
}

Result<std::optional<StoredSyncFailures>> select_last_sync_failures(db::Connection& connection,
                                                                    std::int64_t company_id) {
    // The columns are read by position, so the SELECT list must keep the order of the fields in
    // StoredSyncFailures.
    return connection.query_optional(
        "SELECT synced_at, failures_json FROM ksef_last_sync_failures WHERE company_id = ?",
        [](const db::Row& r) -> Result<StoredSyncFailures> {
            return StoredSyncFailures{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1))};
        },
        company_id);
}

// Touches `succeeded_at` alone; `failed_at` and `failure` from an earlier run stay in the row.
Result<void> store_sync_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET succeeded_at = excluded.succeeded_at",
                           company_id, at));
    return {};
}

Result<void> store_sync_failed(db::Connection& connection, std::int64_t company_id, std::string_view at,
                               std::string_view reason, std::optional<int> sqlite_code) {
    // The three failure columns are replaced together, so the code of an earlier failure cannot
    // remain beside a newer reason.
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, failed_at, failure, failure_sqlite_code) "
                           "VALUES (?, ?, ?, ?) ON CONFLICT(company_id) DO UPDATE SET failed_at = excluded.failed_at, "
                           "failure = excluded.failure, failure_sqlite_code = excluded.failure_sqlite_code",
                           company_id, at, reason, sqlite_code));
    return {};
}

// May create the company's row before any synchronisation has ended, which leaves its sync columns
// unset.
Result<void> store_login_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, login_succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET login_succeeded_at = excluded.login_succeeded_at",
                           company_id, at));
    return {};
}

// Independent of the sync and login moments, which an existing row keeps.
Result<void> store_send_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, send_succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET send_succeeded_at = excluded.send_succeeded_at",
                           company_id, at));
    return {};
}

Result<std::vector<StoredSyncAttempts>> select_sync_attempts(db::Connection& connection) {
    return connection.query_all(
        "SELECT company_id, succeeded_at, failed_at, failure, failure_sqlite_code, login_succeeded_at, "
        "send_succeeded_at FROM ksef_sync_attempts ORDER BY company_id",
        [](const db::Row& r) -> Result<StoredSyncAttempts> {
            // The SELECT order, these indexes and the struct's field order must change together.
            // Text columns are read as optional because a row may hold just one outcome. The code
            // goes through sqlite_code_of instead of TRY, so one bad code does not fail the list
            // for all companies.
            return StoredSyncAttempts{TRY(r.get_at<std::int64_t>(0)),
                                      TRY(r.get_at<std::optional<std::string>>(1)),
                                      TRY(r.get_at<std::optional<std::string>>(2)),
                                      TRY(r.get_at<std::optional<std::string>>(3)),
                                      sqlite_code_of(r.get_at<std::optional<std::int64_t>>(4)),
                                      TRY(r.get_at<std::optional<std::string>>(5)),
                                      TRY(r.get_at<std::optional<std::string>>(6))};
        });
}

} // namespace app_lib::ksef
