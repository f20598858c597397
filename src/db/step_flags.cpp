/*
 * Looks up and inserts step names in `_migrations` on the caller's connection; no transaction is
 * opened here, so a record commits or rolls back with the one the caller holds.
 */
#include "db/step_flags.hpp"

namespace app_lib::db {

Result<bool> step_recorded(Connection& connection, std::string_view name) {
    const auto row = TRY(connection.query_optional(
        "SELECT 1 FROM _migrations WHERE name = ?", [](const Row& row) { return row.get_first<std::int64_t>(); },
        name));
    return row.has_value();
}

Result<void> record_step(Connection& connection, std::string_view name) {
    TRY(connection.execute("INSERT INTO _migrations (name) VALUES (?)", name));
    return {};
}

Result<void> record_step_if_absent(Connection& connection, std::string_view name) {
    // A duplicate name becomes a success with zero rows changed.
    TRY(connection.execute("INSERT OR IGNORE INTO _migrations (name) VALUES (?)", name));
    return {};
}

} // namespace app_lib::db
