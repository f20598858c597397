// The fixed, ordered list of schema migrations of an environment database.
//
// The list is part of the file format: databases record in `_migrations` the
// names they have applied, so names, order and texts never change once
// released; a schema change is a new entry at the end.
#pragma once

#include <span>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::db {

class Connection;

struct Migration {
    std::string_view name; // "001_initial": three digits, an underscore, words
    std::string_view sql;  // one or more statements separated by semicolons
    // Work that SQL alone cannot say, run after `sql` in the same transaction.
    Result<void> (*step)(Connection&) = nullptr;
};

// Whether the migration may rebuild a table (create a copy, move its rows
// and rename the copy): its SQL does, or it has a step, which may. Such a
// run needs disk space for the copy.
bool rebuilds_tables(const Migration& migration);

// The migrations, in the order of application.
std::span<const Migration> migration_list();

} // namespace app_lib::db
