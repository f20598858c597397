/*
 * Works out the Polish public holidays of a year and uses them to test and move dates. The movable
 * feasts are day offsets from a computed Easter; the business-day test builds that table for the
 * year of its date, and rolling repeats the test day by day.
 */
#include "recurring/polish_holidays.hpp"

#include <algorithm>
#include <cassert>

namespace app_lib::polish_holidays {

using namespace std::chrono;

Date easter_sunday(int year) {
    int a = year % 19;
    int century = year / 100;
    int k = year % 100;
    int f = (century + 8) / 25;
    int g = (century - f + 1) / 3;
    int h = (19 * a + century - century / 4 - g + 15) % 30;
    int l = (32 + 2 * (century % 4) + 2 * (k / 4) - h - (k % 4)) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    // Month and day are packed into n: for 2024, h is 4, l is 5 and m is 0, so n is 123, giving
    // month 3 and day 30 + 1, 31 March.
    int n = h + l - 7 * m + 114;
    Date easter{std::chrono::year{year}, month{static_cast<unsigned>(n / 31)}, day{static_cast<unsigned>(n % 31 + 1)}};
    assert(easter.ok() && "Easter algorithm produced invalid date");
    return easter;
}

std::array<Date, 13> polish_holidays_of_year(int y) {
    const std::chrono::year yr{y};
    const sys_days easter{easter_sunday(y)};
    return {
        Date{yr, January, day{1}},   Date{yr, January, day{6}},
        Date{yr, May, day{1}},       Date{yr, May, day{3}},
        Date{yr, August, day{15}},   Date{yr, November, day{1}},
        Date{yr, November, day{11}}, Date{yr, December, day{25}},
        Date{yr, December, day{26}}, Date{easter},
        Date{easter + days{1}},      Date{easter + days{49}},
        Date{easter + days{60}},
    };
}

bool is_business_day(Date date) {
    weekday wd{sys_days{date}};
    if (wd == Saturday || wd == Sunday) return false;
    auto holidays = polish_holidays_of_year(static_cast<int>(date.year()));
    return std::find(holidays.begin(), holidays.end(), date) == holidays.end();
}

Date roll_to_business_day(Date date) {
    // The result can leave the month: 31 October 2026 is a Saturday and 1 November a Sunday, so it
    // becomes 2 November.
    sys_days d{date};
    while (!is_business_day(Date{d})) d += days{1};
    return Date{d};
}

Date last_day_of_month(int y, unsigned m) {
    Date last{std::chrono::year{y} / month{m} / std::chrono::last};
    assert(last.ok() && "last_day_of_month: invalid date");
    return last;
}

Date compute_occurrence_date(int y, unsigned m, unsigned day_of_month, bool prefer_business_day) {
    unsigned last = static_cast<unsigned>(last_day_of_month(y, m).day());
    // Day 31 becomes 30 in April and 28 in February 2025.
    unsigned d = std::clamp(day_of_month, 1u, last);
    Date date{std::chrono::year{y}, month{m}, day{d}};
    assert(date.ok() && "compute_occurrence_date produced invalid date");
    return prefer_business_day ? roll_to_business_day(date) : date;
}

} // namespace app_lib::polish_holidays
