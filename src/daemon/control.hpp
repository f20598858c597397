// The service's control records: the watched stop flags, the request slot
// through which POST "/sync-now" and POST "/send-now" hand work to the
// background loop, and the short summary of a status report.
//
// A `StopFlag` only ever goes from false to true; readers read it without
// waiting, waiters wake when it is set, and listeners registered before the
// set are called once, on the setting thread (the event streams use that to
// wake their waits). `BackgroundRequests` keeps its two locks apart: lock A
// guards the reported deferrals, lock B the pending requests; no code holds
// both, and neither is held across a wait.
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

// A pending request of one kind: none, every served company, or some companies.
struct AllCompanies {
    friend bool operator==(const AllCompanies&, const AllCompanies&) = default;
};
using CompanyRequest = std::variant<std::monostate, AllCompanies, std::set<std::int64_t>>;

// Adds an incoming request to a pending one.
void merge_company_request(CompanyRequest& pending, const CompanyRequest& incoming);

class BackgroundRequests {
  public:
    // HTTP side.
    void request_company_sync(std::optional<std::int64_t> company_id);
    void request_company_send(std::optional<std::int64_t> company_id);

    // Background-loop side.
    bool mark_sync_deferral_reported(std::int64_t company_id);
    bool unmark_sync_deferral(std::int64_t company_id);
    void retain_sync_deferrals(const std::function<bool(std::int64_t)>& keep);
    void merge_back_requests(const CompanyRequest& sync, const CompanyRequest& send);
    // Takes both pending requests, leaving none.
    std::pair<CompanyRequest, CompanyRequest> take_requests();
    // Waits for a wake-up or the time; a wake-up with nobody waiting is kept for the next wait.
    bool wait_for_wake(std::chrono::nanoseconds timeout);
    // The same, also ended by a stop; a time too long for the clock waits for a wake-up or the stop only.
    bool wait_for_wake(std::chrono::nanoseconds timeout, const std::stop_token& stop);

    // Copies for inspection.
    CompanyRequest pending_sync() const;
    CompanyRequest pending_send() const;
    std::set<std::int64_t> reported_sync_deferrals() const;

  private:
    void wake();

    mutable std::mutex lock_a_;
    std::set<std::int64_t> reported_sync_deferrals_;

    std::mutex wake_mutex_;
    std::condition_variable_any wake_cv_;
    bool wake_permit_ = false;

    mutable std::mutex lock_b_;
    CompanyRequest pending_sync_;
    CompanyRequest pending_send_;
};

} // namespace app_lib::daemon

namespace app_lib::daemon {

// ---- the short form of a status for people and agents

struct CompanySummary {
    std::int64_t id = 0;
    std::string name;
    bool background = false;
    std::optional<std::string> last_sync;               // the latest subject sync time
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
