/*
 * Checks the date arithmetic that moves a day off weekends and Polish holidays, from Easter
 * through the yearly holiday list to the final occurrence date. The functions get fixed dates and
 * use no fixture, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "recurring/polish_holidays.hpp"

using namespace std::chrono;
namespace ph = app_lib::polish_holidays;

TEST(PolishHolidays, EasterSunday) {
    EXPECT_EQ(ph::easter_sunday(2024), year_month_day(2024y / 3 / 31));
    EXPECT_EQ(ph::easter_sunday(2025), year_month_day(2025y / 4 / 20));
    EXPECT_EQ(ph::easter_sunday(2026), year_month_day(2026y / 4 / 5));
    EXPECT_EQ(ph::easter_sunday(2038), year_month_day(2038y / 4 / 25)); // latest possible date
    EXPECT_EQ(ph::easter_sunday(2285), year_month_day(2285y / 3 / 22)); // earliest possible date
}

// The list is not in date order: the movable days come last, at 9 to 12. For 2025 they are Easter
// on April 20 and the days 1, 49 and 60 days after it.
TEST(PolishHolidays, ThirteenInOrder) {
    auto h = ph::polish_holidays_of_year(2025);
    EXPECT_EQ(h[0], year_month_day(2025y / 1 / 1));
    EXPECT_EQ(h[8], year_month_day(2025y / 12 / 26));
    EXPECT_EQ(h[9], year_month_day(2025y / 4 / 20));
    EXPECT_EQ(h[10], year_month_day(2025y / 4 / 21));
    EXPECT_EQ(h[11], year_month_day(2025y / 6 / 8));
    EXPECT_EQ(h[12], year_month_day(2025y / 6 / 19));
}

TEST(PolishHolidays, RollToBusinessDay) {
    struct Case {
        year_month_day in, out;
    };
    // One roll may cross several days off: 2025-11-01 is a Saturday, the 2nd a Sunday, so the
    // result is the 3rd.
    const Case cases[] = {
        {2025y / 11 / 1, 2025y / 11 / 3},   // Saturday and All Saints
        {2025y / 12 / 26, 2025y / 12 / 29}, // Second Day of Christmas on a Friday
        {2025y / 12 / 31, 2025y / 12 / 31}, // ordinary Wednesday
        {2026y / 1 / 1, 2026y / 1 / 2},     // New Year into the next year's list
        {2025y / 6 / 19, 2025y / 6 / 20},   // Corpus Christi
        {2026y / 4 / 6, 2026y / 4 / 7},     // Easter Monday
        {2025y / 12 / 24, 2025y / 12 / 24}, // Christmas Eve is a business day
        {2027y / 12 / 25, 2027y / 12 / 27}, // Saturday holiday, Sunday holiday
        {2026y / 1 / 3, 2026y / 1 / 5},     // weekend before Epiphany (Tuesday)
    };
    for (const auto& c : cases)
        EXPECT_EQ(ph::roll_to_business_day(c.in), c.out)
            << static_cast<int>(c.in.year()) << "-" << static_cast<unsigned>(c.in.month()) << "-"
            << static_cast<unsigned>(c.in.day());
}

TEST(PolishHolidays, OccurrenceDateClampsAndRolls) {
    EXPECT_EQ(ph::compute_occurrence_date(2025, 2, 31, false), year_month_day(2025y / 2 / 28));
    EXPECT_EQ(ph::compute_occurrence_date(2024, 2, 31, false), year_month_day(2024y / 2 / 29));
    // Day 0 is raised to 1, and with the flag false the date stays on the May 1 holiday. With
    // true, Saturday May 3 moves to Monday the 5th.
    EXPECT_EQ(ph::compute_occurrence_date(2025, 5, 0, false), year_month_day(2025y / 5 / 1));
    EXPECT_EQ(ph::compute_occurrence_date(2025, 5, 3, true), year_month_day(2025y / 5 / 5));
    EXPECT_EQ(ph::compute_occurrence_date(2025, 12, 31, false), year_month_day(2025y / 12 / 31));
    EXPECT_EQ(ph::last_day_of_month(2025, 12), year_month_day(2025y / 12 / 31));
}
