// Calendar-month steps and the timestamp form of the sync markers.
#pragma once

#include <string>

#include "util/time.hpp"

namespace app_lib::ksef::sync {

// The same time of day `count` calendar months later (earlier when negative);
// a day the target month lacks becomes its last day.
util::SysTime add_calendar_months(util::SysTime at, int count);

// The start of a range that ends at `to` and looks back three calendar
// months from `now`, as one export: `now` three months back, unless that day
// was cut to its month's last (on 31 December, 30 September), when KSeF's
// limit of three calendar months counted from the start would not reach
// `to`; then the earliest start whose three months reach it.
util::SysTime three_months_range_start(util::SysTime now, util::SysTime to);

// "%Y-%m-%dT%H:%M:%SZ", UTC, fraction dropped.
std::string sync_timestamp(util::SysTime at);

} // namespace app_lib::ksef::sync
