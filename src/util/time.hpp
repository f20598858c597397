// Time and date helpers.
//
// Stored timestamps are UTC; "today" is the machine's local calendar date.
// Everything that asks for the current time goes through `now()`, so a test
// can pin the clock with `ScopedClock`. Reading the clock is safe from any
// thread while a test swaps or moves it; a swapped-in clock must outlive the
// threads that may still read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::util {

using SysTime = std::chrono::system_clock::time_point;
using Date = std::chrono::year_month_day;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SysTime now() const = 0;
};

SysTime now();
// The machine's local calendar date (the TZ environment variable applies).
Date today_local();
// The local calendar date of an instant.
Date local_date(SysTime instant);
Date utc_date(SysTime instant);

// Replaces the process clock while alive (tests only). Scopes nest and end in
// reverse order.
class ScopedClock {
  public:
    explicit ScopedClock(const Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    const Clock* previous_;
};

// A clock that stands still until moved.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(SysTime at) : at_(at) {}
    SysTime now() const override { return at_.load(); }
    void set(SysTime at) { at_.store(at); }
    void advance(std::chrono::nanoseconds by) {
        const auto step = std::chrono::duration_cast<SysTime::duration>(by);
        SysTime at = at_.load();
        while (!at_.compare_exchange_weak(at, at + step)) {
        }
    }

  private:
    std::atomic<SysTime> at_;
};

// "%Y-%m-%d"
std::string format_date(Date date);
// Exactly "YYYY-MM-DD" naming a real day; anything else is none.
std::optional<Date> parse_date(std::string_view text);

enum class SecondsFormat { Secs, Millis, Micros, Nanos, AutoSi };
enum class UtcSuffix { Z, PlusZero };
// RFC 3339 in UTC, e.g. "2026-12-17T06:05:04Z" or "2026-12-17T06:05:04.123456+00:00".
// AutoSi writes no fraction for whole seconds and otherwise 3, 6 or 9 digits.
std::string rfc3339(SysTime instant, SecondsFormat format = SecondsFormat::AutoSi,
                    UtcSuffix suffix = UtcSuffix::PlusZero);
// Reads an RFC 3339 time stamp with any offset ("Z", "+01:00", fraction optional).
std::optional<SysTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in UTC: the form of SQLite's datetime('now').
std::string sqlite_datetime(SysTime instant);

// The local time of an instant as people read it, to the minute (a started
// minute counts whole, so the time is never before the instant): "11:42",
// with the day "18.12 11:42" when it is not today.
std::string local_clock_time(SysTime instant);

} // namespace app_lib::util
