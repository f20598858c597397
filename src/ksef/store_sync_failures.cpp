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

} // namespace app_lib::ksef
