// The schedules' reference to the invoice each made last, as other areas
// re-point it when that invoice is merged into another.
#pragma once

#include <cstdint>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

// Schedules that last made `removed` name `kept` instead; the rows changed.
Result<std::int64_t> repoint_last_generated_invoice(db::Connection& connection, std::int64_t kept,
                                                    std::int64_t removed);

} // namespace app_lib::recurring
