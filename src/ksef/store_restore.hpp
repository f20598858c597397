// The KSeF tables' part of a backup's restore: removing a company's
// synchronisation state, failure notes and queue blockers before it, and
// inserting the archived synchronisation state. Everything runs on the
// caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// ---- a company's rows; each answers the rows deleted

Result<std::int64_t> delete_company_synced_numbers(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_sync_state(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_last_sync_failures(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_send_queue_blockers(db::Connection& connection, std::int64_t company_id);

// ---- archived rows

// One subject type's synchronisation state.
struct RestoredSyncState {
    std::string subject_type;
    std::optional<std::string> permanent_storage_hwm_date;
    std::optional<std::string> last_permanent_storage_date;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_export_reference;
    bool is_truncated = false;
    std::int64_t total_synced_count = 0;
    std::string created_at;
    std::string updated_at;
};
// Kept under the archived id while no row holds it, else under a new one; the id the row got.
Result<std::int64_t> insert_restored_sync_state(db::Connection& connection, std::int64_t company_id,
                                                std::int64_t archived_id, const RestoredSyncState& row);
// A KSeF number the company has synchronised; one recorded already stays as it is.
Result<void> insert_restored_synced_number(db::Connection& connection, std::int64_t company_id,
                                           std::string_view ksef_number, std::string_view synced_at);

} // namespace app_lib::ksef
