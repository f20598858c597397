// The daily budget of white-list queries, kept in "whitelist-quota.json" in
// the data directory: the local date and the counts of search and check
// requests allowed on it. Automatic work may use 90 searches and 4000
// checks a day, a user's checks 100 and 5000; after the service itself
// reports its daily limit both counts are set to the user limits, so no
// query of either kind leaves again before the date changes.
//
// Every read-modify-write of the file runs under a process-wide mutex and
// an advisory lock (flock) on the sibling file "whitelist-quota.json.lock",
// so the desktop program and the background service never both spend the
// last free request. Each process also remembers the last counts it stored
// per data directory and takes the larger of those and the file's, so a
// deleted file does not reset the day. The quota never fails its caller:
// unreadable or unwritable files are logged and the request is judged on
// what is known.
#pragma once

#include <filesystem>
#include <string_view>

#include "whitelist/client.hpp"

namespace app_lib::whitelist {

inline constexpr std::string_view quota_file_name = "whitelist-quota.json";

enum class QuotaKind { Search, Check };
enum class StartedBy { Automatic, User };

struct QuotaLimits {
    std::uint32_t search = 0;
    std::uint32_t check = 0;
};
inline constexpr QuotaLimits automatic_limits{90, 4000};
inline constexpr QuotaLimits user_limits{100, 5000};

// True: the request may be sent and has been counted for `today` ("%Y-%m-%d").
bool try_consume_whitelist_quota(const std::filesystem::path& data_dir, std::string_view today, QuotaKind kind,
                                 StartedBy started_by);
// The service reported its daily limit: nothing more today.
void mark_whitelist_quota_exhausted(const std::filesystem::path& data_dir, std::string_view today);

// "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.", kind RateLimited.
Error whitelist_daily_limit_text();

} // namespace app_lib::whitelist
