#include "ksef/sync/months.hpp"

#include <algorithm>

namespace app_lib::ksef::sync {

util::SysTime add_calendar_months(util::SysTime at, int count) {
    using namespace std::chrono;
    const auto day_point = floor<days>(at);
    const auto time_of_day = at - day_point;
    year_month_day moved = year_month_day{day_point} + months{count};
    if (!moved.ok()) moved = year_month_day_last{moved.year(), month_day_last{moved.month()}};
    return sys_days{moved} + time_of_day;
}

util::SysTime three_months_range_start(util::SysTime now, util::SysTime to) {
    auto earliest = add_calendar_months(to, -3);
    // `to`'s day is one the month three back lacks: no moment of that month's
    // last day reaches `to` in three months, the next day's first one does.
    if (add_calendar_months(earliest, 3) < to)
        earliest = std::chrono::floor<std::chrono::days>(earliest) + std::chrono::days{1};
    return std::max(add_calendar_months(now, -3), earliest);
}

std::string sync_timestamp(util::SysTime at) {
    return util::rfc3339(std::chrono::floor<std::chrono::seconds>(at), util::SecondsFormat::Secs, util::UtcSuffix::Z);
}

} // namespace app_lib::ksef::sync
