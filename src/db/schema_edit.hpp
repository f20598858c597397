// Changes to a table's definition that leave every stored row as it is,
// made in place instead of by a rebuild.
//
// A rebuild (create a copy, move every row, drop the old table) costs a full
// write of the table, twice with the write-ahead log, and leaves the old
// table's pages free in the file: on a database of years of invoices, many
// seconds and half as much disk again. Where a change only rewrites a CHECK
// into an equivalent form, the stored definition is edited instead, as
// SQLite describes for changes that do not touch the on-disk content: in the
// caller's transaction, with the schema version raised so that every other
// connection reads the new definition. A definition is edited only after a
// scratch database has accepted it with the same columns.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// The CREATE TABLE text with every `column IN ('a', 'b', 'c', ...)` of three
// or more texts inside a CHECK written as `(column = 'a' OR column = 'b' OR
// ...)`; shorter lists and everything else as it was.
std::string check_lists_as_comparisons(std::string_view create_table_sql);

// Replaces the stored definition of `table` by `create_table_sql`, which
// must describe the same columns. Within the connection's open transaction.
Result<void> redefine_table_in_place(Connection& connection, std::string_view table, std::string_view create_table_sql);

} // namespace app_lib::db
