// Databases as users bring them to an update: whatever schema the file stands
// at, every table filled with rows like those years of work leave behind.
//
// The filler reads the schema from the file itself (columns, their types and
// defaults, CHECK lists, keys and references), so it follows every migration
// without being told of it: a new table or column is filled the day it is
// written. Values come from the column's CHECK list where it has one, from
// the rows of the table it refers to, and otherwise from its name and type
// (dates, amounts, NIPs, account numbers, KSeF numbers, FA(3) documents and
// UPOs, JSON lists). A row that a key or a CHECK of its own still refuses is
// left out, so keyed tables hold as many rows as their keys allow.
//
// No test framework here: the benchmarks fill their databases with it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace test_support {

struct UserDataOptions {
    // Rows of every table with no narrower bound of its own; an invoice has
    // two lines.
    int rows = 2000;
    // Invoices (and their VAT summaries) when they are to be more than that.
    int invoices = 0;
    // The stored FA(3) document of the sent and received invoices, and their UPO.
    std::string invoice_xml;
    std::string upo_xml;
};

// Fills every table of the file but SQLite's own and `_migrations`, in one
// transaction: two companies, their registers, templates and schedules,
// invoices of every kind, direction and state with their child rows, and the
// last invoice deleted again, so that the id sequence stands ahead of the
// largest id. The one-off steps of the program's start count as done, as
// they are for a user who has worked with the older version. Returns the
// rows written per table.
app_lib::Result<std::map<std::string, std::int64_t>> fill_user_data(app_lib::db::Connection& connection,
                                                                    const UserDataOptions& options);

// The last migration of the newest release: the schema users bring to this
// version's update.
inline constexpr std::string_view last_release_migration = "087_ksef_cancelled_sends";

// How many entries of the program's migration list stand up to and including
// the named one (numbers were skipped, so a number is no count). Throws
// std::invalid_argument for a name the list does not hold.
std::size_t migrations_through(std::string_view name);

// The CHECK clauses of a CREATE TABLE text as written, each from its opening
// parenthesis, in the order they stand (no pragma reports them).
std::vector<std::string> check_clauses(std::string_view create_table_sql);

// One table's rows: the column names, and each row's values as SQLite quotes
// them (so that a number stored as text differs from the number), in
// SQLite's order of those texts.
struct TableRows {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const TableRows&) const = default;
};

// Every table of the file, `sqlite_sequence` among them.
app_lib::Result<std::map<std::string, TableRows>> read_all_rows(app_lib::db::Connection& connection);

// The same rows with only those of the given columns that the table has, in
// their order, sorted again.
TableRows project(const TableRows& table, const std::vector<std::string>& columns);

} // namespace test_support
