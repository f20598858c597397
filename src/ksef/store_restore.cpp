/*
 * Clears a company's synchronisation rows and puts archived ones back. The deletions should come
 * first: a row left behind could still hold an archived id, and insert_restored_sync_state would
 * then have to give out a new one. Each function runs a single step and leaves commit or rollback
 * to the caller.
 */
#include "ksef/store_restore.hpp"

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/row_ids.hpp"

namespace app_lib::ksef {

namespace {

using S = RestoredSyncState;
using db::column;
// Ties each field to its column, and both the SQL text and the bound values come from this list. A
// field added to RestoredSyncState is not restored until it is listed here. `id` and `company_id`
// are absent because they are bound separately.
constexpr std::array sync_state_columns{
    column<&S::subject_type>("subject_type"),
    column<&S::permanent_storage_hwm_date>("permanent_storage_hwm_date"),
    column<&S::last_permanent_storage_date>("last_permanent_storage_date"),
    column<&S::last_sync_at>("last_sync_at"),
    column<&S::last_export_reference>("last_export_reference"),
    column<&S::is_truncated>("is_truncated"),
    column<&S::total_synced_count>("total_synced_count"),
    column<&S::created_at>("created_at"),
    column<&S::updated_at>("updated_at"),
};

} // namespace

// This and the three deletions below return 0, not an error, when the company has no rows.
Result<std::int64_t> delete_company_synced_numbers(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_synced_numbers WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_company_sync_state(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_sync_state WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_company_last_sync_failures(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_last_sync_failures WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_company_send_queue_blockers(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_send_queue_blockers WHERE company_id = ?", company_id);
}

Result<std::int64_t> insert_restored_sync_state(db::Connection& connection, std::int64_t company_id,
                                                std::int64_t archived_id, const RestoredSyncState& row) {
    const std::span<const db::Column<S>> columns(sync_state_columns);
    // Built once, on the first call, which works because the list is constant. Nine listed columns
    // make eleven values: the id first, the nine fields, the company last. insert_keeping_id gets
    // the values in that same order.
    static const std::string sql = fmt::format("INSERT INTO ksef_sync_state (id, {}, company_id) VALUES (?, {}, ?)",
                                               db::column_names(columns), db::column_placeholders(columns));
    return db::insert_keeping_id(connection, "ksef_sync_state", archived_id, sql, columns, row, company_id);
}

Result<void> insert_restored_synced_number(db::Connection& connection, std::int64_t company_id,
                                           std::string_view ksef_number, std::string_view synced_at) {
    // A row that would break a unique key is skipped, and the caller gets the same success as for
    // an insert.
    TRY(connection.execute(
        "INSERT OR IGNORE INTO ksef_synced_numbers (company_id, ksef_number, synced_at) VALUES (?, ?, ?)", company_id,
        ksef_number, synced_at));
    return {};
}

} // namespace app_lib::ksef
