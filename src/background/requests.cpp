/*
 * Collects sync and send requests posted from other threads until the background loop takes them,
 * and wakes that loop. Posting merges the request into its pending slot, tells the hook when a
 * company is named, then sets a wake permit. The loop takes both slots in one step and can merge
 * back what it did not carry out. Pending requests, deferral marks, the wake permit and the hook
 * each have a mutex of their own, taken one after another and not nested by these methods.
 */
#include "background/requests.hpp"

namespace app_lib::background {

// AllCompanies absorbs everything and sets are united: {3} merged with {5} gives {3, 5}, and any
// later AllCompanies replaces that set.
void merge_company_request(CompanyRequest& pending, const CompanyRequest& incoming) {
    if (std::holds_alternative<std::monostate>(incoming)) return;
    if (std::holds_alternative<AllCompanies>(pending)) return;
    if (std::holds_alternative<AllCompanies>(incoming)) {
        pending = AllCompanies{};
        return;
    }
    const auto& ids = std::get<std::set<std::int64_t>>(incoming);
    if (auto* set = std::get_if<std::set<std::int64_t>>(&pending))
        set->insert(ids.begin(), ids.end());
    else
        pending = ids;
}

namespace {
CompanyRequest request_for(std::optional<std::int64_t> company_id) {
    if (!company_id) return AllCompanies{};
    return std::set<std::int64_t>{*company_id};
}
} // namespace

void BackgroundRequests::request_company_sync(std::optional<std::int64_t> company_id) {
    {
        std::lock_guard lock(lock_b_);
        merge_company_request(pending_sync_, request_for(company_id));
    }
    {
        // A new request clears the company's deferral mark, so mark_sync_deferral_reported returns
        // true for it once more; a request for all companies clears every mark.
        std::lock_guard lock(lock_a_);
        if (company_id)
            reported_sync_deferrals_.erase(*company_id);
        else
            reported_sync_deferrals_.clear();
    }
    tell_hook(company_id, Kind::Sync);
    // Waking comes last, so a loop that wakes finds the request already stored.
    wake();
}

void BackgroundRequests::request_company_send(std::optional<std::int64_t> company_id) {
    {
        std::lock_guard lock(lock_b_);
        merge_company_request(pending_send_, request_for(company_id));
    }
    tell_hook(company_id, Kind::Send);
    wake();
}

void BackgroundRequests::set_request_hook(std::function<void(std::int64_t, Kind)> hook) {
    std::lock_guard lock(hook_mutex_);
    request_hook_ = std::move(hook);
}

void BackgroundRequests::tell_hook(std::optional<std::int64_t> company_id, Kind kind) {
    if (!company_id) return;
    std::lock_guard lock(hook_mutex_);
    // The hook runs with hook_mutex_ held, so it must not call set_request_hook or post a request
    // that names a company: either would lock the same mutex again.
    if (request_hook_) request_hook_(*company_id, kind);
}

bool BackgroundRequests::mark_sync_deferral_reported(std::int64_t company_id) {
    std::lock_guard lock(lock_a_);
    // True only for the first mark since the last clearing, which lets a caller report a deferral
    // once.
    return reported_sync_deferrals_.insert(company_id).second;
}

bool BackgroundRequests::unmark_sync_deferral(std::int64_t company_id) {
    std::lock_guard lock(lock_a_);
    return reported_sync_deferrals_.erase(company_id) > 0;
}

void BackgroundRequests::retain_sync_deferrals(const std::function<bool(std::int64_t)>& keep) {
    std::lock_guard lock(lock_a_);
    // keep is called under lock_a_, so it must not call back into the deferral methods.
    std::erase_if(reported_sync_deferrals_, [&](std::int64_t id) { return !keep(id); });
}

void BackgroundRequests::merge_back_requests(const CompanyRequest& sync, const CompanyRequest& send) {
    std::lock_guard lock(lock_b_);
    merge_company_request(pending_sync_, sync);
    merge_company_request(pending_send_, send);
}

std::pair<CompanyRequest, CompanyRequest> BackgroundRequests::take_requests() {
    std::lock_guard lock(lock_b_);
    // Both slots are emptied under one lock, so a request posted meanwhile is either in the
    // returned pair or still pending, never lost.
    return {std::exchange(pending_sync_, std::monostate{}), std::exchange(pending_send_, std::monostate{})};
}

bool BackgroundRequests::wait_for_wake(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(wake_mutex_);
    const bool woken = wake_cv_.wait_for(lock, timeout, [&] { return wake_permit_; });
    // The permit is a flag, not a counter: three posts before a wait end one wait, and the next
    // one sleeps again.
    wake_permit_ = false;
    return woken;
}

bool BackgroundRequests::wait_for_wake(std::chrono::nanoseconds timeout, const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    std::unique_lock lock(wake_mutex_);
    bool woken = false;
    // Adding a very long timeout to now would overflow the clock, so a timeout such as
    // nanoseconds::max() takes the branch without a deadline.
    if (timeout < std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now))
        woken = wake_cv_.wait_until(lock, stop, now + std::chrono::duration_cast<Clock::duration>(timeout),
                                    [&] { return wake_permit_; });
    else
        woken = wake_cv_.wait(lock, stop, [&] { return wake_permit_; });
    wake_permit_ = false;
    return woken;
}

void BackgroundRequests::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        // Set under the mutex, so a waiter cannot miss it between checking the permit and going to
        // sleep.
        wake_permit_ = true;
    }
    wake_cv_.notify_one();
}

bool BackgroundRequests::has_pending() const {
    std::lock_guard lock(lock_b_);
    return !std::holds_alternative<std::monostate>(pending_sync_) ||
           !std::holds_alternative<std::monostate>(pending_send_);
}

bool BackgroundRequests::has_pending_send() const {
    std::lock_guard lock(lock_b_);
    return !std::holds_alternative<std::monostate>(pending_send_);
}

bool BackgroundRequests::take_company_sync(std::int64_t company_id) {
    std::lock_guard lock(lock_b_);
    auto* ids = std::get_if<std::set<std::int64_t>>(&pending_sync_);
    // A pending AllCompanies is no set, so it gives false and stays for the loop.
    if (!ids || ids->erase(company_id) == 0) return false;
    // An empty set would still count as pending in has_pending, so the slot goes back to none.
    if (ids->empty()) pending_sync_ = std::monostate{};
    return true;
}

CompanyRequest BackgroundRequests::pending_sync() const {
    std::lock_guard lock(lock_b_);
    return pending_sync_;
}

CompanyRequest BackgroundRequests::pending_send() const {
    std::lock_guard lock(lock_b_);
    return pending_send_;
}

std::set<std::int64_t> BackgroundRequests::reported_sync_deferrals() const {
    std::lock_guard lock(lock_a_);
    return reported_sync_deferrals_;
}

void wait_for_request_or_timeout(BackgroundRequests& requests, std::chrono::nanoseconds duration,
                                 const std::stop_token& shutdown) {
    (void)requests.wait_for_wake(duration, shutdown);
}

} // namespace app_lib::background
