/*
 * Posts to a running background service that this process has written to the database, and gathers
 * a burst of writes into one post. note_write only raises a flag under the mutex; the thread in
 * run wakes on it, waits out the gathering time, clears the flag and calls send_, by default
 * notify_daemon_data_changed. aim has to come first: a write noted without a target is dropped.
 */
#include "daemon/data_changed.hpp"

#include <nlohmann/json.hpp>

#include "daemon/client.hpp"
#include "util/log.hpp"

namespace app_lib::daemon {

namespace {
constexpr std::string_view control_target = "app_lib::daemon::control";
}

void notify_daemon_data_changed(const std::filesystem::path& data_dir, db::KsefEnvironment environment) {
    const auto info = find_daemon(data_dir);
    if (!info) return;
    const auto client = daemon_client_from_info(*info, daemon_http_client());
    if (!client) return;
    if (!*client) {
        log::debug(control_target, "Powiadomienie demona o zapisie pominięte: {}",
                   daemon_error_display(client->error()));
        return;
    }
    nlohmann::json body = nlohmann::json::object();
    body["environment"] = std::string(db::to_text(environment));
    auto sent = call_daemon(daemon_post(**client, "/data-changed", body, daemon_data_changed_timeout));
    if (!sent)
        log::debug(control_target, "Powiadomienie demona o zapisie pominięte: {}", daemon_error_display(sent.error()));
}

WriteNotices::WriteNotices(std::chrono::milliseconds gather, Send send)
    : gather_(gather), send_(std::move(send)), thread_([this](std::stop_token stop) { run(stop); }) {}

WriteNotices::~WriteNotices() {
    // The stop cuts short both waits in run; a notice still being gathered is then dropped.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void WriteNotices::aim(Target target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
}

void WriteNotices::note_write() {
    {
        std::lock_guard lock(mutex_);
        if (!target_ || pending_) return;
        pending_ = true;
    }
    changed_.notify_all();
}

void WriteNotices::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return pending_; })) {
        // The rest of a burst (a transaction's statements, a list of edits) joins this notice.
        changed_.wait_for(lock, stop, gather_, [] { return false; });
        if (stop.stop_requested()) return;
        // Cleared before the send, so a write made while it runs raises a notice of its own.
        pending_ = false;
        const Target target = *target_;
        // Unlocked for the send, so note_write does not wait for the network.
        lock.unlock();
        send_(target.data_dir, target.environment());
        lock.lock();
    }
}

} // namespace app_lib::daemon
