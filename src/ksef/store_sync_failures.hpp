// The `ksef_last_sync_failures` table: one row per company, the failures of
// its last synchronisation that gave a result, as their JSON list. The row
// is replaced whole; its time is the database's own clock, in UTC.
//
// The `ksef_sync_attempts` table: per company, the moment its last
// synchronisation succeeded and the moment and reason of the last one that
// failed (with the SQLite code of the storage failure the reason tells, when
// it tells one), and the moments KSeF last took a login of the company and last
// accepted one of its invoices, whichever program did them (UTC, RFC 3339).
// Each outcome leaves the others standing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// Replaces the company's row, stamped now.
Result<void> replace_last_sync_failures(db::Connection& connection, std::int64_t company_id,
                                        std::string_view failures_json);

struct StoredSyncFailures {
    std::string synced_at;
    std::string failures_json;
};
// The company's row, or none.
Result<std::optional<StoredSyncFailures>> select_last_sync_failures(db::Connection& connection,
                                                                    std::int64_t company_id);

Result<void> store_sync_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at);
Result<void> store_sync_failed(db::Connection& connection, std::int64_t company_id, std::string_view at,
                               std::string_view reason, std::optional<int> sqlite_code);
Result<void> store_login_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at);
Result<void> store_send_succeeded(db::Connection& connection, std::int64_t company_id, std::string_view at);

struct StoredSyncAttempts {
    std::int64_t company_id = 0;
    std::optional<std::string> succeeded_at;
    std::optional<std::string> failed_at;
    std::optional<std::string> failure;
    // A stored code that does not read as one counts as none.
    std::optional<int> failure_sqlite_code;
    std::optional<std::string> login_succeeded_at;
    std::optional<std::string> send_succeeded_at;
};
// Every company's row, by company id.
Result<std::vector<StoredSyncAttempts>> select_sync_attempts(db::Connection& connection);

} // namespace app_lib::ksef
