/*
 * Keeps one process-wide clock behind an atomic pointer and converts instants to and from the text
 * forms of dates and times. now() asks whichever clock the pointer names, and ScopedClock swaps
 * that pointer for the length of a scope. The calendar day comes either from the machine's time
 * zone or straight from UTC. The parsers check length and separators before they convert any
 * digits, and answer none for text they refuse, while the formatters share format_date for the
 * day.
 */
#include "util/time.hpp"

#include <ctime>

#include <fmt/core.h>

namespace app_lib::util {

namespace {

class SystemClock final : public Clock {
  public:
    SysTime now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock system_clock_instance;
std::atomic<const Clock*> current_clock = &system_clock_instance;

// False for an empty view too, so a field that passes holds at least one digit.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Expects digits only and checks neither that nor overflow: callers run all_digits first and pass
// at most four characters.
int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

} // namespace

SysTime now() { return current_clock.load()->now(); }

Date local_date(SysTime instant) {
    std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    localtime_r(&t, &local);
    // std::tm counts years from 1900 and months from 0, so December 2026 arrives as 126 and 11.
    return Date{std::chrono::year{local.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

Date utc_date(SysTime instant) { return Date{std::chrono::floor<std::chrono::days>(instant)}; }

Date today_local() { return local_date(now()); }

// Keeps the address, not a copy, so the clock must outlive the scope. The exchange remembers the
// clock in force before, which is why nested scopes must end in reverse order.
ScopedClock::ScopedClock(const Clock& clock) : previous_(current_clock.exchange(&clock)) {}
ScopedClock::~ScopedClock() { current_clock.store(previous_); }

std::string format_date(Date date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<Date> parse_date(std::string_view text) {
    // The length test comes first, so the fixed indexes and the substr calls below stay inside the
    // text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    Date date{std::chrono::year{to_int(y)}, std::chrono::month{static_cast<unsigned>(to_int(m))},
              std::chrono::day{static_cast<unsigned>(to_int(d))}};
    // year_month_day takes any field values unchecked; ok() is what turns away 2026-02-30 or month
    // 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::string rfc3339(SysTime instant, SecondsFormat format, UtcSuffix suffix) {
    using namespace std::chrono;
    auto ns_total = time_point_cast<nanoseconds>(instant);
    // floor rounds towards the past even before 1970, so the time of day below is never negative.
    auto day_start = floor<days>(ns_total);
    Date date{day_start};
    hh_mm_ss<nanoseconds> tod{ns_total - day_start};
    long long nanos = tod.subseconds().count();

    std::string fraction;
    switch (format) {
    case SecondsFormat::Secs: break;
    case SecondsFormat::Millis: fraction = fmt::format(".{:03}", nanos / 1'000'000); break;
    case SecondsFormat::Micros: fraction = fmt::format(".{:06}", nanos / 1'000); break;
    case SecondsFormat::Nanos: fraction = fmt::format(".{:09}", nanos); break;
    // Picks the shortest of the three widths that loses nothing: 120,000,000 ns gives ".120",
    // 123,456,000 ns gives ".123456".
    case SecondsFormat::AutoSi:
        if (nanos == 0) break;
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1'000);
        else
            fraction = fmt::format(".{:09}", nanos);
        break;
    }
    return fmt::format("{}T{:02}:{:02}:{:02}{}{}", format_date(date), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count(), fraction, suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::optional<SysTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    // The shortest accepted form is 20 characters, "YYYY-MM-DDTHH:MM:SSZ"; this also covers the
    // fixed positions read up to index 18.
    if (text.size() < 20) return std::nullopt;
    auto date = parse_date(text.substr(0, 10));
    if (!date) return std::nullopt;
    char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (text[13] != ':' || text[16] != ':') return std::nullopt;
    auto hh = text.substr(11, 2), mm = text.substr(14, 2), ss = text.substr(17, 2);
    if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
    int h = to_int(hh), m = to_int(mm), s = to_int(ss);
    // Second 60, a leap second, is accepted and carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (h > 23 || m > 59 || s > 60) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are read but dropped, which cuts the fraction to nanoseconds
            // without rounding and keeps the sum from overflowing.
            if (digits < 9) {
                nanos = nanos * 10 + (text[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight more
        // steps make it 500,000,000.
        for (; digits < 9; ++digits) nanos *= 10;
    }
    // A time without a zone is refused, not taken as UTC or local.
    if (pos >= text.size()) return std::nullopt;
    long long offset_seconds = 0;
    std::string_view zone = text.substr(pos);
    if (zone == "Z" || zone == "z") {
        offset_seconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
               all_digits(zone.substr(1, 2)) && all_digits(zone.substr(4, 2))) {
        offset_seconds = to_int(zone.substr(1, 2)) * 3600LL + to_int(zone.substr(4, 2)) * 60LL;
        if (zone[0] == '-') offset_seconds = -offset_seconds;
    } else {
        return std::nullopt;
    }
    sys_days day{*date};
    // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+01:00 is
    // 11:00 UTC.
    auto instant = day + hours{h} + minutes{m} + seconds{s} + nanoseconds{nanos} - seconds{offset_seconds};
    return time_point_cast<SysTime::duration>(instant);
}

std::string sqlite_datetime(SysTime instant) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(instant);
    auto day_start = floor<days>(secs);
    hh_mm_ss<seconds> tod{secs - day_start};
    return fmt::format("{} {:02}:{:02}:{:02}", format_date(Date{day_start}), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count());
}

std::string local_clock_time(SysTime instant) {
    const SysTime minute = std::chrono::ceil<std::chrono::minutes>(instant);
    std::time_t t = std::chrono::system_clock::to_time_t(minute);
    std::tm local{};
    localtime_r(&t, &local);
    const std::string clock = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
    // Takes the day from the rounded minute, not from the instant: 23:59:30 today shows as 00:00
    // and so needs tomorrow's date in front.
    const Date day = local_date(minute);
    if (day == today_local()) return clock;
    return fmt::format("{:02}.{:02} {}", static_cast<unsigned>(day.day()), static_cast<unsigned>(day.month()), clock);
}

} // namespace app_lib::util
