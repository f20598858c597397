/*
 * Offers a stop flag that can be read, waited on or given listeners, and shortens a status report
 * into a summary that can be written as JSON. The flag's mutex orders setting against waiting and
 * registering, so neither misses the change. The summary is built first, from the report and the
 * caller's time, and the JSON step then copies it key by key, with null for an absent text.
 */
#include "daemon/control.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace app_lib::daemon {

void StopFlag::set() {
    std::vector<std::function<void()>> listeners;
    {
        // The flag changes under the mutex that waiters hold while they test it; otherwise one
        // could test, miss the notification and sleep on. A second call finds true and returns, so
        // no listener runs twice.
        std::lock_guard lock(mutex_);
        if (set_.exchange(true, std::memory_order_acq_rel)) return;
        listeners.swap(listeners_);
    }
    changed_.notify_all();
    // Run with the mutex released, so a listener may itself call on_set() or a wait without a
    // deadlock.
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
        // Tested under the lock that set() swaps the list under: a listener is either listed
        // before the swap or sees the flag and runs on its caller's thread.
        if (!is_set()) {
            listeners_.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

} // namespace app_lib::daemon

namespace app_lib::daemon {

CompanySummary summarize_company(const CompanyStatus& company, util::SysTime now) {
    CompanySummary summary{
        company.id,  company.name, company.background, company.last_successful_sync_at, company.last_background_sync_at,
        std::nullopt};
    // A remaining time becomes a fixed moment: 90 seconds at 12:00:00Z gives 12:01:30Z.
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
