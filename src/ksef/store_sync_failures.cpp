#include "ksef/store_sync_failures.hpp"

namespace app_lib::ksef {

Result<void> replace_last_sync_failures(db::Connection& connection, std::int64_t company_id,
                                        std::string_view failures_json) {
    TRY(connection.execute("INSERT INTO ksef_last_sync_failures (company_id, synced_at, failures_json) VALUES (?, "
                           "datetime('now'), ?) ON CONFLICT(company_id) DO UPDATE SET synced_at = "
                           "excluded.synced_at, failures_json = excluded.failures_json",
                           company_id, failures_json));
    return {};
}

Result<std::optional<StoredSyncFailures>> select_last_sync_failures(db::Connection& connection,
                                                                    std::int64_t company_id) {
    return connection.query_optional(
        "SELECT synced_at, failures_json FROM ksef_last_sync_failures WHERE company_id = ?",
        [](const db::Row& r) -> Result<StoredSyncFailures> {
            return StoredSyncFailures{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1))};
        },
        company_id);
}

Result<void> store_sync_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET succeeded_at = excluded.succeeded_at",
                           company_id, at));
    return {};
}

Result<void> store_sync_failed(db::Connection& connection, std::int64_t company_id, std::string_view at,
                               std::string_view reason) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, failed_at, failure) VALUES (?, ?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET failed_at = excluded.failed_at, failure = "
                           "excluded.failure",
                           company_id, at, reason));
    return {};
}

Result<void> store_login_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, login_succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET login_succeeded_at = excluded.login_succeeded_at",
                           company_id, at));
    return {};
}

Result<void> store_send_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at) {
    TRY(connection.execute("INSERT INTO ksef_sync_attempts (company_id, send_succeeded_at) VALUES (?, ?) ON "
                           "CONFLICT(company_id) DO UPDATE SET send_succeeded_at = excluded.send_succeeded_at",
                           company_id, at));
    return {};
}

Result<std::vector<StoredSyncAttempts>> select_sync_attempts(db::Connection& connection) {
    return connection.query_all(
        "SELECT company_id, succeeded_at, failed_at, failure, login_succeeded_at, send_succeeded_at FROM "
        "ksef_sync_attempts ORDER BY company_id",
        [](const db::Row& r) -> Result<StoredSyncAttempts> {
            return StoredSyncAttempts{TRY(r.get_at<std::int64_t>(0)),
                                      TRY(r.get_at<std::optional<std::string>>(1)),
                                      TRY(r.get_at<std::optional<std::string>>(2)),
                                      TRY(r.get_at<std::optional<std::string>>(3)),
                                      TRY(r.get_at<std::optional<std::string>>(4)),
                                      TRY(r.get_at<std::optional<std::string>>(5))};
        });
}

} // namespace app_lib::ksef
