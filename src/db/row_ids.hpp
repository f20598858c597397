// Identifiers of rows copied in from elsewhere (a backup restored into a
// database that may hold other companies' rows): a copied row keeps its own
// id while no row of its table holds it, else the database gives it a new
// one, and the copier follows its links to that id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// The id while no row of `table` holds it, else none: the insert then takes a
// new id. `table` is a store's own table name, never outside input.
Result<std::optional<std::int64_t>> free_row_id(Connection& connection, std::string_view table,
                                                std::optional<std::int64_t> id);

// Runs `sql`, an INSERT into `table` whose first parameter is the row's id,
// with the id `free_row_id` gives, the row's columns after it and `tail`
// last; the id the row got.
template <class Row, class... Tail>
Result<std::int64_t> insert_keeping_id(Connection& connection, std::string_view table, std::optional<std::int64_t> id,
                                       std::string_view sql, std::span<const Column<Row>> columns, const Row& row,
                                       const Tail&... tail) {
    const auto kept = TRY(free_row_id(connection, table, id));
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, kept));
    const int next = TRY(bind_columns(statement, 2, columns, row));
    TRY(bind_values(statement, next, tail...));
    TRY(run_statement(connection, statement));
    return connection.last_insert_rowid();
}

} // namespace app_lib::db
