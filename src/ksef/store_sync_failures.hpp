// The `ksef_last_sync_failures` table: one row per company, the failures of
// its last synchronisation that gave a result, as their JSON list. The row
// is replaced whole; its time is the database's own clock, in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace app_lib::ksef
