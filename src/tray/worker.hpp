// The tray's worker: everything the tray does off the icon's thread.
//
// Three tasks share one `TrayShared`: the status task fetches GET "/status"
// every 60 s and whenever the refresh signal is raised (and once more a
// second later), half a second after an invoice of a send has moved on (one
// fetch for all that moved meanwhile), never two fetches less than a second
// apart, and posts the view again when a rate-limit line changes with the
// clock; the events task
// follows GET "/events" and reopens it 5 s after any failure; the menu-action
// task carries out "sync-now" and "stop" one at a time in the order chosen.
// A stream that falls silent tells of a service that stopped answering: the
// view says so by that cause until the service answers again.
// Every attempt reads "daemon.json" afresh. `run` returns the program's exit
// code when the followed process has ended (0) or a task has ended (1); the
// worker's destructor stops and joins its tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tray/view.hpp"

namespace app_lib::daemon {
class DaemonEventStream;
}

namespace tolvka_tray {

// The unbounded channel from the menu to the worker.
class ActionChannel {
  public:
    // A send to a closed channel is dropped.
    void send(TrayAction action);
    void close();
    // The next action; none once the channel is closed and empty.
    std::optional<TrayAction> receive(std::stop_token stop);

  private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<TrayAction> queue_;
    bool closed_ = false;
};

struct WorkerTiming {
    std::chrono::milliseconds status_period{60'000};
    std::chrono::milliseconds events_retry{5'000};
    std::chrono::milliseconds parent_check{5'000};
    std::chrono::milliseconds request_timeout{10'000};
    // A fetch asked for by an event is followed by one more after this pause.
    std::chrono::milliseconds follow_up{1'000};
    // The pause before a fetch asked for by an invoice of a send: the events
    // that come meanwhile are answered by the same fetch.
    std::chrono::milliseconds send_gather{500};
    // The least time between the starts of two fetches.
    std::chrono::milliseconds refresh_gap{1'000};
    // An event stream silent this long (the service writes a keep-alive
    // every second) belongs to a service that does not answer; the stream
    // is opened again after the shorter pause, so that the service's return
    // is seen within seconds.
    std::chrono::milliseconds events_silence{3'000};
    std::chrono::milliseconds events_retry_unanswered{1'000};
};

struct FollowedProcess {
    std::uint32_t pid = 0;
    std::function<bool()> alive;
};

class TrayWorker {
  public:
    TrayWorker(std::shared_ptr<TrayShared> shared, FollowedProcess parent, std::shared_ptr<ActionChannel> actions,
               WorkerTiming timing = {});
    ~TrayWorker();
    TrayWorker(const TrayWorker&) = delete;
    TrayWorker& operator=(const TrayWorker&) = delete;

    // Starts the tasks and waits for the first end; logs it and returns the exit code.
    int run();

  private:
    void poll_daemon_status(std::stop_token stop);
    void follow_daemon_events(std::stop_token stop);
    void run_menu_actions(std::stop_token stop);
    void raise_refresh();
    void raise_refresh_soon();
    void task_ended(const char* name, std::string outcome);
    bool sleep_for(std::stop_token stop, std::chrono::milliseconds pause);

    std::shared_ptr<TrayShared> shared_;
    FollowedProcess parent_;
    std::shared_ptr<ActionChannel> actions_;
    WorkerTiming timing_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool refresh_permit_ = false;
    // When the fetch that `raise_refresh_soon` asked for is due.
    std::optional<std::chrono::steady_clock::time_point> refresh_due_;
    std::optional<std::string> ended_; // "zadanie … zakończyło się: …"
    std::shared_ptr<app_lib::daemon::DaemonEventStream> stream_;

    std::jthread status_task_;
    std::jthread events_task_;
    std::jthread actions_task_;
};

} // namespace tolvka_tray
