// Polish statutory public holidays and business-day arithmetic.
//
// A business day is Monday to Friday and not one of the 13 public holidays of
// its own year. Recurring schedules use these to move an issue date.
#pragma once

#include <array>
#include <chrono>

namespace app_lib::polish_holidays {

using Date = std::chrono::year_month_day;

// Anonymous Gregorian algorithm (Meeus/Jones/Butcher).
Date easter_sunday(int year);
// The 13 holidays: nine fixed dates, then Easter Sunday, Easter Monday,
// Pentecost Sunday and Corpus Christi.
std::array<Date, 13> polish_holidays_of_year(int year);
bool is_business_day(Date date);
// The date itself when it is a business day, else the first business day after it.
Date roll_to_business_day(Date date);
// The day of month clamped to the month (0 counts as 1), optionally rolled.
Date compute_occurrence_date(int year, unsigned month, unsigned day_of_month, bool prefer_business_day);
Date last_day_of_month(int year, unsigned month);

} // namespace app_lib::polish_holidays
