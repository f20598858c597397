/*
 * Reads and writes the progress columns of one `ksef_sync_state` row, chosen by company and
 * subject type. Functions taking a pool acquire a connection inside a lambda and run it through a
 * shared wrapper that logs the error with a Polish context. The two `_on` functions hold the SQL
 * for `last_sync_at` and run on a connection passed in, so the pooled versions only add
 * acquisition and logging. The marker that reading returns depends on the truncation flag stored
 * by the last package, so the read and the upsert must agree on what the two date columns mean.
 */
#include "ksef/sync/store_markers.hpp"

#include "records/record.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::sync {

namespace {

// Runs `fn` and, on failure, logs the error and returns it with `context` added. A `TRY` inside
// the lambda returns from the lambda, so a failed acquire passes through here as well as a failed
// statement. The return type is that of `fn`, which is why the lambdas spell out their `Result`
// type.
template <class Fn> auto marker_logged(std::string_view context, Fn&& fn) -> decltype(fn()) {
    auto result = fn();
    if (!result) return std::unexpected(util::log_error_with_context(result.error(), context));
    return result;
}

// `sql` must have two placeholders, company first and subject type second, and give a nullable
// text as its first column.
Result<std::optional<std::string>> read_text_marker(const db::Pool& pool, std::int64_t company_id,
                                                    SubjectType subject_type, std::string_view sql,
                                                    std::string_view context) {
    return marker_logged(context, [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        auto row = TRY(connection->query_optional(
            sql, [](const db::Row& r) { return r.get_first<std::optional<std::string>>(); }, company_id,
            records::enum_text(subject_type)));
        // A missing row and a NULL column both end as an empty optional, so the caller cannot tell
        // them apart.
        if (!row) return std::nullopt;
        return std::move(*row);
    });
}

// `values` are bound in the order given and must match the placeholders of `sql` one for one.
Result<void> write_marker(const db::Pool& pool, std::string_view context, std::string_view sql, auto... values) {
    return marker_logged(context, [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        TRY(connection->execute(sql, values...));
        return {};
    });
}

} // namespace

Result<std::optional<std::string>> read_last_sync_at(const db::Pool& pool, std::int64_t company_id,
                                                     SubjectType subject_type) {
    return marker_logged("Błąd odczytu last_sync_at", [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        // The called function does not log, so the wrapper around this lambda is the single place
        // where the error is reported.
        return read_last_sync_at_on(*connection, company_id, subject_type);
    });
}

Result<std::optional<std::string>> read_last_sync_at_on(db::Connection& connection, std::int64_t company_id,
                                                        SubjectType subject_type) {
    auto row = TRY(connection.query_optional(
        "SELECT last_sync_at FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?",
        [](const db::Row& r) { return r.get_first<std::optional<std::string>>(); }, company_id,
        records::enum_text(subject_type)));
    if (!row) return std::nullopt;
    return std::move(*row);
}

Result<std::optional<std::string>> read_sync_markers(const db::Pool& pool, std::int64_t company_id,
                                                     SubjectType subject_type) {
    struct Row {
        std::optional<std::string> hwm;
        bool truncated = false;
        std::optional<std::string> last;
    };
    // Two layers come back: the `Result` tells whether the query worked, the optional inside it
    // whether the pair has a row. They are checked in that order below.
    auto row = marker_logged("Błąd odczytu stanu synchronizacji", [&]() -> Result<std::optional<Row>> {
        auto connection = TRY(pool->acquire());
        return connection->query_optional(
            "SELECT permanent_storage_hwm_date, is_truncated, last_permanent_storage_date\n"
            "         FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?",
            [](const db::Row& r) -> Result<Row> {
                // Columns are read by position, so a change to the order in the SELECT must be
                // made here too. Any non-zero integer counts as truncated.
                return Row{TRY(r.get_at<std::optional<std::string>>(0)), TRY(r.get_at<std::int64_t>(1)) != 0,
                           TRY(r.get_at<std::optional<std::string>>(2))};
            },
            company_id, records::enum_text(subject_type));
    });
    if (!row) return fail(row.error());
    if (!*row) return std::nullopt;
    const auto& [hwm, truncated, last] = **row;
    // With high-water mark A and last date B, a truncated row gives B and a complete one gives A.
    // There is no fallback from one column to the other: a truncated row whose last date is NULL
    // gives none, even when A is set.
    const auto& chosen = truncated ? last : hwm;
    // Only an existing row with a NULL in the chosen column warns; a pair without a row has
    // already returned silently above.
    if (!chosen)
        log::warn("app_lib::ksef::sync::markers",
                  "Sync state for {} (company {}): {} is NULL — will restart from initial lookback date",
                  records::enum_text(subject_type), company_id,
                  truncated ? "last_permanent_storage_date" : "permanent_storage_hwm_date");
    return chosen;
}

Result<std::optional<std::string>> read_oldest_synced_date(const db::Pool& pool, std::int64_t company_id,
                                                           SubjectType subject_type) {
    return read_text_marker(pool, company_id, subject_type,
                            "SELECT oldest_synced_date FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?",
                            "Błąd odczytu oldest_synced_date");
}

Result<void> store_last_sync_at(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                std::string_view value) {
    return marker_logged("Nie udało się zaktualizować last_sync_at", [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return store_last_sync_at_on(*connection, company_id, subject_type, value);
    });
}

Result<void> store_last_sync_at_on(db::Connection& connection, std::int64_t company_id, SubjectType subject_type,
                                   std::string_view value) {
    // `created_at` is set by the insert alone and survives later updates. The conflict clause
    // needs a unique key on exactly these two columns.
    TRY(connection.execute(
        "INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at, created_at, updated_at) "
        "VALUES (?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(company_id, subject_type) DO UPDATE SET "
        "last_sync_at = excluded.last_sync_at, updated_at = datetime('now')",
        company_id, records::enum_text(subject_type), value));
    return {};
}

Result<void> store_oldest_synced_date(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                      std::string_view value) {
    // The WHERE belongs to the update: a stored value that is older or equal keeps the whole row,
    // `updated_at` included, and the call still succeeds. The dates are compared as text, so
    // callers must pass one format whose text order is also its time order.
    return write_marker(
        pool, "Nie udało się zaktualizować oldest_synced_date",
        "INSERT INTO ksef_sync_state (company_id, subject_type, oldest_synced_date, created_at, updated_at) "
        "VALUES (?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(company_id, subject_type) DO UPDATE SET "
        "oldest_synced_date = excluded.oldest_synced_date, updated_at = datetime('now') "
        "WHERE ksef_sync_state.oldest_synced_date IS NULL "
        "OR ksef_sync_state.oldest_synced_date > excluded.oldest_synced_date",
        company_id, records::enum_text(subject_type), value);
}

Result<void> upsert_sync_markers(const db::Pool& pool, std::int64_t company_id, SubjectType subject_type,
                                 const std::optional<std::string>& storage_date, bool truncated,
                                 std::int64_t synced_count, std::string_view export_reference) {
    // On an existing row, a complete package with a date sets the high-water mark to it, while one
    // without a date keeps the old mark through COALESCE. A truncated package keeps the mark too.
    // The last date is overwritten in each case, even with NULL. The count is added: 40 stored and
    // 15 passed give 55, so passing the same package twice counts it twice.
    return write_marker(
        pool, "Nie udało się zaktualizować stanu synchronizacji",
        "INSERT INTO ksef_sync_state (company_id, subject_type, permanent_storage_hwm_date, "
        "last_permanent_storage_date, is_truncated, total_synced_count, last_export_reference, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now')) "
        "ON CONFLICT(company_id, subject_type) DO UPDATE SET "
        "permanent_storage_hwm_date = CASE WHEN excluded.is_truncated = 0 "
        "THEN COALESCE(excluded.last_permanent_storage_date, ksef_sync_state.permanent_storage_hwm_date) "
        "ELSE ksef_sync_state.permanent_storage_hwm_date END, "
        "last_permanent_storage_date = excluded.last_permanent_storage_date, "
        "is_truncated = excluded.is_truncated, "
        "total_synced_count = ksef_sync_state.total_synced_count + excluded.total_synced_count, "
        "last_export_reference = excluded.last_export_reference, updated_at = datetime('now')",
        company_id, records::enum_text(subject_type), storage_date, storage_date, truncated, synced_count,
        export_reference);
}

} // namespace app_lib::ksef::sync
