// The request slot of the automatic sync loop: pending sync-now and send-now
// requests, the marks of requests that already received a deferral notice,
// and the wake-up signal. One slot per background task set; the service's
// "/sync-now" and "/send-now" handlers post into the same object.
//
// `BackgroundRequests` keeps its two locks apart: lock A guards the reported
// deferrals, lock B the pending requests; no code holds both, and neither is
// held across a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <variant>

namespace app_lib::background {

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

    // Whether a sync-now or send-now waits to be taken.
    bool has_pending() const;
    // Whether a send-now waits to be taken.
    bool has_pending_send() const;
    // Takes a pending sync-now of the company alone (one naming it among
    // others), for a run of it that takes the order as its own; false when
    // none names it.
    bool take_company_sync(std::int64_t company_id);

    // Told of every request that names a company (the loop makes its work
    // that stands before it give way); empty: none.
    enum class Kind : std::uint8_t { Sync, Send };
    void set_request_hook(std::function<void(std::int64_t company_id, Kind kind)> hook);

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

    std::mutex hook_mutex_;
    std::function<void(std::int64_t, Kind)> request_hook_;
    void tell_hook(std::optional<std::int64_t> company_id, Kind kind);
};

// Ends when a request was posted (also one posted before the wait began),
// when the duration has elapsed, or at a stop.
void wait_for_request_or_timeout(BackgroundRequests& requests, std::chrono::nanoseconds duration,
                                 const std::stop_token& shutdown);

} // namespace app_lib::background
