#include "ksef/sync/months.hpp"

namespace app_lib::ksef::sync {

util::SysTime add_calendar_months(util::SysTime at, int count) {
    using namespace std::chrono;
    const auto day_point = floor<days>(at);
    const auto time_of_day = at - day_point;
    year_month_day moved = year_month_day{day_point} + months{count};
    if (!moved.ok()) moved = year_month_day_last{moved.year(), month_day_last{moved.month()}};
    return sys_days{moved} + time_of_day;
}

std::string sync_timestamp(util::SysTime at) {
    return util::rfc3339(std::chrono::floor<std::chrono::seconds>(at), util::SecondsFormat::Secs, util::UtcSuffix::Z);
}

} // namespace app_lib::ksef::sync
