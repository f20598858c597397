/*
 * Looks up whether a wanted id is already taken in a table.
 */
#include "db/row_ids.hpp"

#include <fmt/format.h>

namespace app_lib::db {

Result<std::optional<std::int64_t>> free_row_id(Connection& connection, std::string_view table,
                                                std::optional<std::int64_t> id) {
    // With no id wanted there is nothing to look up, and none is passed on.
    if (!id) return id;
    const auto taken = TRY(connection.query_optional(
        fmt::format("SELECT 1 FROM {} WHERE id = ?", table),
        [](const Row& row) { return row.get_first<std::int64_t>(); }, *id));
    if (taken) return std::optional<std::int64_t>{};
    return id;
}

} // namespace app_lib::db
