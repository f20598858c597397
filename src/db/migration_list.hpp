// The fixed, ordered list of schema migrations of an environment database.
//
// The list is part of the file format: databases record in `_migrations` the
// names they have applied, so names, order and texts never change once
// released; a schema change is a new entry at the end.
#pragma once

#include <span>
#include <string_view>

namespace app_lib::db {

struct Migration {
    std::string_view name; // "001_initial": three digits, an underscore, words
    std::string_view sql;  // one or more statements separated by semicolons
};

// The migrations, in the order of application.
std::span<const Migration> migration_list();

} // namespace app_lib::db
