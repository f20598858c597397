// Supervision of the background service by the desktop program: the host
// state and its watch, the inbox through which commands, environment
// switches and the end of an event stream reach the supervisor, the record
// shared with the start-at-login branch, the event follower, the supervisor
// itself and the host loop that falls back to the desktop program's own
// background work.
//
// A service that the supervisor would stop to put one of the window's
// environment and version in its place is left to end the work it is in the
// middle of (a sync lease it holds): the start waits, says so, and a Stop
// from the user ends the wait by stopping that service.
//
// A service of another environment is stopped only after the window has
// been told so: the sentence naming both environments is kept for the page
// (which takes it once, at its start or when the state changes) before the
// stop is asked for.
//
// The host loop runs on one thread of its own; the event follower of a
// connected service runs on another. Every wait of the supervisor ends on a
// command, an environment switch, the end of the stream or its deadline, and
// the mutexes here are held only for short reads and writes, never across a
// wait or a request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core_events/core_events.hpp"
#include "daemon/client.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/login_start.hpp"
#include "daemon/records.hpp"
#include "db/enums.hpp"

namespace app_lib::daemon {

enum class HostCommand : std::uint8_t { Start, Stop };
std::string_view host_command_name(HostCommand command);

// The current HostState with a version that every change advances.
class HostStateWatch {
  public:
    explicit HostStateWatch(HostState initial = HostStarting{}) : state_(std::move(initial)) {}

    // Publishes a changed state (logged) and wakes the readers; an equal one changes nothing.
    bool set(const HostState& state);
    // Stores without comparing or logging (the start-up after a failed host).
    void replace(HostState state);
    HostState snapshot() const;
    // Waits for a version newer than `seen`; none once the watch is closed.
    std::optional<std::pair<std::uint64_t, HostState>> wait_newer(std::uint64_t seen) const;
    std::uint64_t version() const;
    void close();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    HostState state_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
};

bool set_host_state(HostStateWatch& watch, const HostState& state);

// Where the supervisor waits: the command queue (unbounded), the environment
// watch and a plain wake-up for the end of an event stream, under one mutex.
class HostInbox {
  public:
    explicit HostInbox(db::KsefEnvironment environment) : environment_(environment) {}

    // False when the supervision has ended (the receiving end is closed).
    bool send(HostCommand command);
    void close_commands();
    void close_receiver();
    void publish_environment(db::KsefEnvironment environment);
    void close_environment();
    void wake();

    // The environment, marked seen.
    db::KsefEnvironment take_environment();

    struct Event {
        enum class Kind : std::uint8_t {
            Command,
            CommandsClosed,
            EnvironmentChanged,
            EnvironmentClosed,
            Woken,
            TimedOut
        };
        Kind kind;
        HostCommand command = HostCommand::Start;
    };
    // The first of: a queued command, an unseen environment, a wake-up, the
    // deadline. Commands are taken only when `commands` is set, an environment
    // change only when `environment` is set.
    Event wait(std::optional<std::chrono::steady_clock::time_point> deadline, bool commands, bool environment);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<HostCommand> commands_;
    bool commands_closed_ = false;
    bool receiver_closed_ = false;
    db::KsefEnvironment environment_;
    std::uint64_t environment_version_ = 0;
    std::uint64_t environment_seen_ = 0;
    bool environment_closed_ = false;
    std::uint64_t wakes_ = 0;
    std::uint64_t wakes_seen_ = 0;
};

// Why the background process is unavailable when no console program stands
// beside the window, in the words of what the user can do about it; the log
// names the program.
inline constexpr const char* missing_console_program_text =
    "w folderze programu brakuje części, która wykonuje pracę w tle. Zainstaluj program ponownie.";

// ---- the record shared with the start-at-login branch

enum class LoginEntryState : std::uint8_t { Untouched, Repaired, Abandoned };

inline constexpr const char* repair_notice_text =
    "Proces pracy w tle nie uruchomił się ze wpisu startowego, więc Tolvka zainstalowała wpis ponownie. Proces już "
    "działa.";
std::string abandon_notice_text(std::string_view reason);
// What the window tells before it stops the service of `service` to work on `window`.
std::string environment_stop_notice_text(db::KsefEnvironment service, db::KsefEnvironment window);

class HostShared {
  public:
    void set_repair_notice();
    void confirm_repair_notice();
    void clear_host_notice();
    std::optional<std::string> host_notice() const;
    bool abandon_login_entry(std::string notice);
    // The told stop of a service of another environment, kept until the page takes it.
    void tell_environment_stop(std::string notice);
    std::optional<std::string> take_environment_stop();

    LoginEntryState login_entry_state() const;
    // Untouched → Repaired (true); any other state stays (false).
    bool begin_repair();
    void set_repair_unconfirmed();
    bool repair_unconfirmed() const;
    std::uint8_t login_task_ends() const;
    void note_login_task_end();
    void reset_login_task_ends();
    // Two ends or more: reset and true.
    bool take_repeated_task_ends();

    // Held while a repair of the entry is decided and made, and by the mode switch.
    std::mutex entry_lock;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> notice_;
    std::optional<std::string> environment_stop_;
    bool repair_unconfirmed_ = false;
    LoginEntryState state_ = LoginEntryState::Untouched;
    std::uint8_t login_task_ends_ = 0;
};

// ---- the event follower

using RecoveryNoticeCallback = std::function<void(const SendingRecoveredPayload&)>;

// Passes one event of the service to the sink under its registered name;
// an unknown name is logged and dropped.
void map_daemon_event(core_events::EventSink& sink, const SseEvent& event);

// Collects the notice the service keeps, then follows the stream to its end.
// `on_open` receives the open stream (so another thread can close it).
Result<void> forward_recovery_notice(const DaemonClient& client, core_events::EventSink& sink,
                                     const RecoveryNoticeCallback& on_notice,
                                     const std::function<void(DaemonEventStream*)>& on_open = {});

// forward_recovery_notice on a thread of its own.
class EventFollower {
  public:
    EventFollower(DaemonClient client, core_events::EventSinkPtr sink, RecoveryNoticeCallback on_notice,
                  std::function<void()> on_end);
    ~EventFollower();
    EventFollower(const EventFollower&) = delete;
    EventFollower& operator=(const EventFollower&) = delete;

    bool finished() const;
    // Waits at most `limit` for the end.
    bool wait_finished(std::chrono::milliseconds limit);
    // The follower's result; only after finished().
    Result<void> result() const;
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// ---- the supervisor and the host loop

// Stops the desktop program's own background work: true when it ended within the limit.
using InAppWork = std::function<bool(std::chrono::milliseconds limit)>;

struct HostTiming {
    std::chrono::milliseconds pause{5'000};
    std::chrono::milliseconds ready_wait{10'000};
    std::chrono::milliseconds stop_wait{40'000};
    std::chrono::milliseconds stream_after_stop{2'000};
    std::chrono::milliseconds entry_wait{10'000};
    std::chrono::seconds lasting_connection{60};
    std::chrono::milliseconds login_check{5'000};
    std::chrono::seconds login_patience{180};
    std::chrono::milliseconds hand_back{30'000};
    // The same wait when the desktop program closes: its exit stays within 8 s.
    std::chrono::milliseconds exit_wait{5'000};
};

struct HostContext {
    std::filesystem::path data_dir;
    std::string app_version;
    std::optional<std::filesystem::path> cli_path;
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    // Requested when the supervision must end at once: it cuts short the wait
    // for the start-at-login entry's service.
    std::stop_token stop;
    core_events::EventSinkPtr events;
    // Mode always with an installed entry (it stores its own notice when it cannot tell).
    std::function<bool()> uses_login_entry = [] { return false; };
    std::shared_ptr<LoginStartBackend> backend;
    std::shared_ptr<HostShared> shared = std::make_shared<HostShared>();
    std::uint32_t own_pid = 0;
    std::optional<std::string> disabled_reason;
    std::function<InAppWork()> start_in_app_work;
    RecoveryNoticeCallback on_recovery_notice;
    HostTiming timing;
};

struct SupervisorFinal {
    HostState state;
};
struct SupervisorWaitForLoginEntry {
    std::string text;
};
struct SupervisorShutdown {};
using SupervisorOutcome = std::variant<SupervisorFinal, SupervisorWaitForLoginEntry, SupervisorShutdown>;

struct DaemonCompatible {};
struct DaemonMismatch {
    std::string text;
};
struct DaemonNoService {};
struct DaemonFinishing {
    std::string text;
};
using DaemonCompat = std::variant<DaemonCompatible, DaemonMismatch, DaemonNoService, DaemonFinishing>;

DaemonCompat check_daemon_compat(const std::optional<DaemonStatus>& status, db::KsefEnvironment environment,
                                 std::string_view app_version);
HostState stop_outcome(bool stopped, std::uint32_t pid);

SupervisorOutcome supervise_daemon(const HostContext& context, HostInbox& inbox, HostStateWatch& watch);
void run_daemon_host(const HostContext& context, HostInbox& inbox, HostStateWatch& watch);

} // namespace app_lib::daemon
