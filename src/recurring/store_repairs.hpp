// One-off repairs of stored schedules run at the program's open.
#pragma once

#include <cstdint>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

// Schedules paying by "other" with neither a description nor an "other"
// entry of their company pay by transfer (no method); the rows changed.
Result<std::int64_t> clear_undescribed_other_payment(db::Connection& connection);

} // namespace app_lib::recurring
