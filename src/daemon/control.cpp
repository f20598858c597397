#include "daemon/control.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace app_lib::daemon {

void StopFlag::set() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        if (set_.exchange(true, std::memory_order_acq_rel)) return;
        listeners.swap(listeners_);
    }
    changed_.notify_all();
    for (auto& listener : listeners) listener();
}

bool StopFlag::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return is_set(); });
}

void StopFlag::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return is_set(); });
}

void StopFlag::on_set(std::function<void()> listener) {
    {
        std::lock_guard lock(mutex_);
        if (!is_set()) {
            listeners_.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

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
        std::lock_guard lock(lock_a_);
        if (company_id)
            reported_sync_deferrals_.erase(*company_id);
        else
            reported_sync_deferrals_.clear();
    }
    wake();
}

void BackgroundRequests::request_company_send(std::optional<std::int64_t> company_id) {
    {
        std::lock_guard lock(lock_b_);
        merge_company_request(pending_send_, request_for(company_id));
    }
    wake();
}

bool BackgroundRequests::mark_sync_deferral_reported(std::int64_t company_id) {
    std::lock_guard lock(lock_a_);
    return reported_sync_deferrals_.insert(company_id).second;
}

bool BackgroundRequests::unmark_sync_deferral(std::int64_t company_id) {
    std::lock_guard lock(lock_a_);
    return reported_sync_deferrals_.erase(company_id) > 0;
}

void BackgroundRequests::retain_sync_deferrals(const std::function<bool(std::int64_t)>& keep) {
    std::lock_guard lock(lock_a_);
    std::erase_if(reported_sync_deferrals_, [&](std::int64_t id) { return !keep(id); });
}

void BackgroundRequests::merge_back_requests(const CompanyRequest& sync, const CompanyRequest& send) {
    std::lock_guard lock(lock_b_);
    merge_company_request(pending_sync_, sync);
    merge_company_request(pending_send_, send);
}

std::pair<CompanyRequest, CompanyRequest> BackgroundRequests::take_requests() {
    std::lock_guard lock(lock_b_);
    return {std::exchange(pending_sync_, std::monostate{}), std::exchange(pending_send_, std::monostate{})};
}

bool BackgroundRequests::wait_for_wake(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(wake_mutex_);
    const bool woken = wake_cv_.wait_for(lock, timeout, [&] { return wake_permit_; });
    wake_permit_ = false;
    return woken;
}

bool BackgroundRequests::wait_for_wake(std::chrono::nanoseconds timeout, const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    std::unique_lock lock(wake_mutex_);
    bool woken = false;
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
        wake_permit_ = true;
    }
    wake_cv_.notify_one();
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

} // namespace app_lib::daemon

namespace app_lib::daemon {

CompanySummary summarize_company(const CompanyStatus& company, util::SysTime now) {
    CompanySummary summary{company.id,  company.name, company.background, std::nullopt, company.last_background_sync_at,
                           std::nullopt};
    for (const auto& subject : company.last_sync_at)
        if (subject.last_sync_at && (!summary.last_sync || *subject.last_sync_at > *summary.last_sync))
            summary.last_sync = subject.last_sync_at;
    if (company.rate_limited_for_secs)
        summary.rate_limited_until = util::rfc3339(now + std::chrono::seconds(*company.rate_limited_for_secs),
                                                   util::SecondsFormat::AutoSi, util::UtcSuffix::Z);
    return summary;
}

DaemonSummary summarize_daemon_status(const DaemonStatus& status, util::SysTime now) {
    DaemonSummary summary;
    summary.running = true;
    summary.shutting_down = status.shutting_down;
    summary.version = status.version;
    summary.pid = status.pid;
    summary.environment = status.environment;
    summary.started_at = status.started_at;
    summary.standalone = !status.parent_pid;
    for (const auto& company : status.companies) summary.companies.push_back(summarize_company(company, now));
    return summary;
}

nlohmann::ordered_json summary_to_value(const DaemonSummary& summary) {
    auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json companies = nlohmann::ordered_json::array();
    for (const auto& company : summary.companies) {
        nlohmann::ordered_json value;
        value["id"] = company.id;
        value["name"] = company.name;
        value["background"] = company.background;
        value["last_sync"] = optional_text(company.last_sync);
        value["last_background_sync_at"] = optional_text(company.last_background_sync_at);
        value["rate_limited_until"] = optional_text(company.rate_limited_until);
        companies.push_back(std::move(value));
    }
    nlohmann::ordered_json value;
    value["running"] = summary.running;
    value["shutting_down"] = summary.shutting_down;
    value["version"] = summary.version;
    value["pid"] = summary.pid;
    value["environment"] = db::to_text(summary.environment);
    value["started_at"] = summary.started_at;
    value["standalone"] = summary.standalone;
    value["companies"] = std::move(companies);
    return value;
}

} // namespace app_lib::daemon
