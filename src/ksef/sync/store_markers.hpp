// How far the synchronisation with KSeF has got, per company and subject
// type: the statements over `ksef_sync_state`.
//
// Invariants: every write is an insert-or-update on (company, subject type),
// so a row comes into being with the first marker written for the pair;
// `oldest_synced_date` only ever moves back in time; the permanent-storage
// high-water mark advances only with a package that was not truncated and
// carries a date; `total_synced_count` is a running total. Each operation is
// one auto-commit statement on a pooled connection; a database error is
// logged at ERROR with its context and returned as "context: cause".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::sync {

using core_events::SubjectType;

Result<std::optional<std::string>> read_last_sync_at(const db::Pool& pool, std::int64_t company_id,
                                                     SubjectType subject_type);
Result<std::optional<std::string>> read_oldest_synced_date(const db::Pool& pool, std::int64_t company_id,
                                                           SubjectType subject_type);
// The effective high-water mark: `last_permanent_storage_date` of a truncated
// export, else `permanent_storage_hwm_date`; none without a row or with the
// chosen column NULL (logged at WARN).
Result<std::optional<std::string>> read_sync_markers(const db::Pool& pool, std::int64_t company_id,
                                                     SubjectType subject_type);
// Moves the marker to exactly the value given, forwards or backwards.
Result<void> store_last_sync_at(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                std::string_view value);
// A value that is not older than the stored one leaves the row as it is.
Result<void> store_oldest_synced_date(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                      std::string_view value);
// After one export package: the storage date it reached (also none), whether
// KSeF truncated it, the documents it counted and its reference.
Result<void> upsert_sync_markers(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                 const std::optional<std::string>& storage_date, bool truncated,
                                 std::int64_t synced_count, std::string_view export_reference);

// The read and the write of `last_sync_at` on a connection the caller holds
// (inside its own transaction); the error is the database's, not logged.
Result<std::optional<std::string>> read_last_sync_at_on(db::Connection& connection, std::int64_t company_id,
                                                        SubjectType subject_type);
Result<void> store_last_sync_at_on(db::Connection& connection, std::int64_t company_id, SubjectType subject_type,
                                   std::string_view value);

// Columns company_id, subject_type, last_sync_at of every row, by company
// and subject type; read by `reader`.
template <class Reader> auto select_sync_stamps(db::Connection& connection, Reader&& reader) {
    return connection.query_all(
        "SELECT company_id, subject_type, last_sync_at FROM ksef_sync_state ORDER BY company_id, subject_type",
        std::forward<Reader>(reader));
}

} // namespace app_lib::ksef::sync
