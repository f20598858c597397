// The service's control records: the watched stop flags, the request slot
// through which POST "/sync-now" and POST "/send-now" hand work to the
// background loop (background/requests), and the short summary of a status
// report.
//
// A `StopFlag` only ever goes from false to true; readers read it without
// waiting, waiters wake when it is set, and listeners registered before the
// set are called once, on the setting thread (the event streams use that to
// wake their waits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "background/requests.hpp"
#include "daemon/records.hpp"
#include "util/time.hpp"

namespace app_lib::daemon {

class StopFlag {
  public:
    bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
    void set();
    // Whether the flag was set within the time.
    bool wait_for(std::chrono::nanoseconds timeout) const;
    void wait() const;
    // Called once when the flag is set (at once when it already is).
    void on_set(std::function<void()> listener);

  private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::function<void()>> listeners_;
};

// The request slot lives with the background loop that takes from it.
using background::AllCompanies;
using background::BackgroundRequests;
using background::CompanyRequest;
using background::merge_company_request;

} // namespace app_lib::daemon

namespace app_lib::daemon {

// ---- the short form of a status for people and agents

struct CompanySummary {
    std::int64_t id = 0;
    std::string name;
    bool background = false;
    std::optional<std::string> last_sync;               // the last successful synchronisation, by any program
    std::optional<std::string> last_background_sync_at; // as stored
    std::optional<std::string> rate_limited_until;      // UTC, "Z"
    friend bool operator==(const CompanySummary&, const CompanySummary&) = default;
};

struct DaemonSummary {
    bool running = true;
    bool shutting_down = false;
    std::string version;
    std::uint32_t pid = 0;
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    std::string started_at;
    bool standalone = false; // the service follows no parent
    std::vector<CompanySummary> companies;
    friend bool operator==(const DaemonSummary&, const DaemonSummary&) = default;
};

CompanySummary summarize_company(const CompanyStatus& company, util::SysTime now);
DaemonSummary summarize_daemon_status(const DaemonStatus& status, util::SysTime now);
// Keys in declaration order.
nlohmann::ordered_json summary_to_value(const DaemonSummary& summary);

} // namespace app_lib::daemon
