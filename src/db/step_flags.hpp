// One-off steps of the program's own (repairs and back-fills run at the open)
// remembered in `_migrations` beside the migrations: a step whose name
// stands there has finished and is not run again.
#pragma once

#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// Whether the step's name stands in `_migrations`.
Result<bool> step_recorded(Connection& connection, std::string_view name);
// Records the step; a name recorded already is the database's UNIQUE failure.
Result<void> record_step(Connection& connection, std::string_view name);
// Records the step unless it is recorded already.
Result<void> record_step_if_absent(Connection& connection, std::string_view name);

} // namespace app_lib::db
