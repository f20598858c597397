// Calendar-month steps and the timestamp form of the sync markers.
#pragma once

#include <string>

#include "util/time.hpp"

namespace app_lib::ksef::sync {

// The same time of day `count` calendar months later (earlier when negative);
// a day the target month lacks becomes its last day.
util::SysTime add_calendar_months(util::SysTime at, int count);

// "%Y-%m-%dT%H:%M:%SZ", UTC, fraction dropped.
std::string sync_timestamp(util::SysTime at);

} // namespace app_lib::ksef::sync
