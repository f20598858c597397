#include "tray/worker.hpp"

#include <algorithm>
#include <exception>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/client.hpp"

namespace tolvka_tray {

namespace daemon = app_lib::daemon;
namespace log = app_lib::log;

namespace {

constexpr std::string_view no_port_text = "brak portu w daemon.json";

// The service named by "daemon.json", read afresh: none when the file is
// missing or invalid, its process has ended, it lacks the port or the token,
// or the HTTP client cannot be built.
std::optional<daemon::DaemonClient> connect_daemon_client(const std::filesystem::path& data_dir) {
    auto info = daemon::find_daemon(data_dir);
    if (!info) return std::nullopt;
    auto client = daemon::daemon_client_from_info(*info, daemon::daemon_http_client());
    if (!client) return std::nullopt;
    if (!*client) {
        log::warn("app_lib::daemon::client", "Nie udało się zbudować klienta HTTP demona: {}",
                  daemon::daemon_error_display(client->error()));
        return std::nullopt;
    }
    return **std::move(client);
}

void write_line(const std::optional<LogLine>& line) {
    if (line) log::emit(line->level, log_target, "{}", line->message);
}

} // namespace

void ActionChannel::send(TrayAction action) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(action);
    }
    ready_.notify_one();
}

void ActionChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<TrayAction> ActionChannel::receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    const TrayAction action = queue_.front();
    queue_.pop_front();
    return action;
}

TrayWorker::TrayWorker(std::shared_ptr<TrayShared> shared, FollowedProcess parent,
                       std::shared_ptr<ActionChannel> actions, WorkerTiming timing)
    : shared_(std::move(shared)), parent_(std::move(parent)), actions_(std::move(actions)), timing_(timing) {}

TrayWorker::~TrayWorker() {
    for (auto* task : {&status_task_, &events_task_, &actions_task_}) task->request_stop();
    {
        std::lock_guard lock(mutex_);
        if (stream_) stream_->close();
    }
    changed_.notify_all();
    // The jthreads join as they are destroyed.
}

bool TrayWorker::sleep_for(std::stop_token stop, std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

void TrayWorker::raise_refresh() {
    {
        std::lock_guard lock(mutex_);
        refresh_permit_ = true;
    }
    changed_.notify_all();
}

void TrayWorker::raise_refresh_soon() {
    {
        std::lock_guard lock(mutex_);
        if (refresh_due_) return; // the fetch already due answers this event too
        refresh_due_ = std::chrono::steady_clock::now() + timing_.send_gather;
    }
    changed_.notify_all();
}

void TrayWorker::task_ended(const char* name, std::string outcome) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) ended_ = fmt::format("zadanie {} zakończyło się: {}", name, outcome);
    }
    changed_.notify_all();
}

int TrayWorker::run() {
    // A task that throws has failed; its end, like a return, ends the program.
    auto guarded = [this](const char* name, void (TrayWorker::*body)(std::stop_token)) {
        return [this, name, body](std::stop_token stop) {
            try {
                (this->*body)(stop);
                if (!stop.stop_requested()) task_ended(name, "ok");
            } catch (const std::exception& e) {
                task_ended(name, e.what());
            }
        };
    };
    status_task_ = std::jthread(guarded("statusu", &TrayWorker::poll_daemon_status));
    events_task_ = std::jthread(guarded("zdarzeń", &TrayWorker::follow_daemon_events));
    actions_task_ = std::jthread(guarded("akcji menu", &TrayWorker::run_menu_actions));

    std::unique_lock lock(mutex_);
    while (true) {
        if (ended_) {
            log::error(log_target, "{}", *ended_);
            return 1;
        }
        lock.unlock();
        const bool alive = parent_.alive();
        lock.lock();
        if (!alive) {
            log::info(log_target, "demon (PID {}) zakończył pracę; zamykam ikonę", parent_.pid);
            return 0;
        }
        changed_.wait_for(lock, timing_.parent_check, [this] { return ended_.has_value(); });
    }
}

void TrayWorker::poll_daemon_status(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();
    // The second fetch after a refresh; max() while none is due. (A plain time
    // point rather than an optional: GCC 12 at -O1 warns that an empty optional
    // may be read here.)
    constexpr auto no_follow_up = Clock::time_point::max();
    auto follow_up = no_follow_up;
    // Fetches start at least `refresh_gap` apart, however many events ask
    // for them: a storm of events costs one fetch a gap.
    auto earliest_fetch = Clock::time_point::min();
    while (true) {
        {
            std::unique_lock lock(mutex_);
            while (true) {
                const auto now = Clock::now();
                auto fetch_at =
                    refresh_permit_ ? now : std::min({next_tick, follow_up, refresh_due_.value_or(next_tick)});
                fetch_at = std::max(fetch_at, earliest_fetch);
                // A rate-limit line changes with the clock: the view is posted
                // again when it does, without asking the service.
                auto wake = fetch_at;
                if (const auto view_change = shared_->next_view_change()) wake = std::min(wake, now + *view_change);
                const auto due_before = refresh_due_;
                const bool permit_before = refresh_permit_;
                changed_.wait_until(lock, stop, wake,
                                    [&] { return refresh_permit_ != permit_before || refresh_due_ != due_before; });
                if (stop.stop_requested()) return;
                const auto woke = Clock::now();
                if (woke >= fetch_at &&
                    (refresh_permit_ || woke >= next_tick || (follow_up != no_follow_up && woke >= follow_up) ||
                     (refresh_due_ && woke >= *refresh_due_)))
                    break;
                // A new request or wake-up time, nothing to show yet.
                if (refresh_permit_ != permit_before || refresh_due_ != due_before) continue;
                lock.unlock();
                shared_->post_tray_view();
                lock.lock();
            }
            const auto now = Clock::now();
            if (refresh_permit_ || refresh_due_) {
                // The service rebuilds its status after the event that asked for
                // this fetch, and may answer it from the reading before: one more
                // fetch shortly after catches the new one.
                follow_up = now + timing_.follow_up;
            } else if (follow_up != no_follow_up && now >= follow_up) {
                follow_up = no_follow_up;
            }
            // This fetch starts after every event recorded so far, and answers them all.
            refresh_permit_ = false;
            refresh_due_.reset();
            if (now >= next_tick) next_tick = now + timing_.status_period;
            earliest_fetch = now + timing_.refresh_gap;
        }
        std::expected<daemon::DaemonStatus, std::string> result = std::unexpected(std::string(no_port_text));
        std::optional<std::string> told;
        if (auto client = connect_daemon_client(shared_->data_dir())) {
            auto request = daemon::daemon_get(*client, "/status");
            request.timeout = timing_.request_timeout;
            auto response = daemon::call_daemon(request);
            if (!response) {
                result = std::unexpected(daemon::daemon_error_display(response.error()));
                told = unavailable_cause(response.error());
            } else if (auto status = daemon::read_daemon_status(std::string_view(response->body))) {
                result = *std::move(status);
            } else {
                result = std::unexpected(daemon::daemon_error_display(daemon::daemon_connection_error(
                    fmt::format("niepoprawna odpowiedź /status: {}", status.error().text()))));
                told = "odpowiedź pracy w tle nie dała się odczytać";
            }
        }
        write_line(shared_->record_status_result(result, std::move(told)));
        shared_->post_tray_view();
    }
}

void TrayWorker::follow_daemon_events(std::stop_token stop) {
    std::optional<std::string> reported;
    while (!stop.stop_requested()) {
        std::string failure;
        // The failure of a service that is there, which the view tells.
        std::optional<app_lib::Error> failed;
        if (auto client = connect_daemon_client(shared_->data_dir()); !client) {
            failure = no_port_text;
        } else if (auto opened = daemon::open_daemon_event_stream(*client); !opened) {
            failure = daemon::daemon_error_display(opened.error());
            failed = opened.error();
        } else {
            std::shared_ptr<daemon::DaemonEventStream> stream = std::move(*opened);
            {
                std::lock_guard lock(mutex_);
                if (stop.stop_requested()) return;
                stream_ = stream;
            }
            reported.reset();
            raise_refresh();
            while (true) {
                auto event = daemon::next_daemon_event(*stream, timing_.events_silence);
                if (!event) {
                    failure = daemon::daemon_error_display(event.error());
                    failed = event.error();
                    break;
                }
                if (!*event) {
                    failure = "demon zamknął strumień zdarzeń";
                    break;
                }
                switch (shared_->record_daemon_event((*event)->event, (*event)->data)) {
                case StatusRefresh::AtOnce: raise_refresh(); break;
                case StatusRefresh::Soon: raise_refresh_soon(); break;
                case StatusRefresh::None: shared_->post_tray_view(); break;
                }
            }
            std::lock_guard lock(mutex_);
            stream_.reset();
        }
        if (stop.stop_requested()) return;
        // A service that is there but did not answer in time is asked again soon: its answer ends the wait.
        const bool unanswered = failed && failed->kind == app_lib::ErrorKind::Network;
        const auto pause = unanswered ? timing_.events_retry_unanswered : timing_.events_retry;
        if (!reported || *reported != failure) {
            log::warn(log_target, "strumień zdarzeń: {}; ponawiam co {} s", failure,
                      std::chrono::duration_cast<std::chrono::seconds>(pause).count());
            reported = failure;
        }
        shared_->reset_tray_state(failed ? unavailable_cause(*failed) : std::nullopt);
        shared_->post_tray_view();
        if (!sleep_for(stop, pause)) return;
    }
}

void TrayWorker::run_menu_actions(std::stop_token stop) {
    while (auto action = actions_->receive(stop)) {
        const bool sync = *action == TrayAction::SyncNow;
        app_lib::Result<void> outcome = std::unexpected(daemon::daemon_not_running());
        if (auto client = connect_daemon_client(shared_->data_dir())) {
            if (!sync) log::info(log_target, "Zatrzymaj pracę w tle: POST /shutdown");
            auto request = daemon::daemon_post(*client, sync ? "/sync-now" : "/shutdown", nlohmann::json::object(),
                                               timing_.request_timeout);
            // The service stops after this answer: a connection kept open for
            // reuse would only hold one of its request threads while it waits
            // for its requests to end.
            if (!sync) request.request.headers.push_back({"Connection", "close"});
            auto response = daemon::call_daemon(request);
            if (response) {
                outcome = {};
            } else {
                outcome = std::unexpected(response.error());
                log::warn(log_target, "{}: {}", sync ? "Synchronizuj teraz" : "Zatrzymaj pracę w tle",
                          daemon::daemon_error_display(response.error()));
            }
        }
        shared_->record_action_result(*action, outcome);
        shared_->post_tray_view();
    }
}

} // namespace tolvka_tray
