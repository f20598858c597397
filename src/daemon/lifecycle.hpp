// Starting, finding and stopping the background service: its command line,
// a spawned service with the thread that reaps it, a start through the
// start-at-login entry's job, the wait until a service has really gone (port
// closed and its descriptor gone or naming an ended process), and a stop that
// asks politely and then ends the process by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/login_start.hpp"
#include "db/enums.hpp"
#include "util/background.hpp"
#include "util/result.hpp"

namespace app_lib::daemon {

inline constexpr int daemon_exit_data_dir_locked = 5;

std::vector<std::string> build_daemon_args(db::KsefEnvironment environment, bool follow_parent,
                                           std::uint32_t parent_pid);

struct SpawnedDaemon {
    std::uint32_t pid = 0;
    // The exit code once the service has ended; none when waiting failed or a signal ended it.
    std::future<std::optional<int>> exited;
};

// The threads that reap spawned services, stopped and joined when the process
// ends; a service still running then goes on (it is detached by design).
util::BackgroundThreads& service_reapers();

// Detached in a session of its own, streams on the null device; a thread
// "tolvka-daemon-reaper-<pid>" of `reapers` waits for it. Dropping the result
// never ends the service. When the reapers are stopped first, `exited` reads
// none. A reaper that cannot start is a failure ("nie udało się uruchomić
// wątku czekającego na demona (PID {})"); the service then runs on by itself.
Result<SpawnedDaemon> spawn_daemon(const std::filesystem::path& cli_path, db::KsefEnvironment environment,
                                   bool follow_parent, std::uint32_t parent_pid,
                                   util::BackgroundThreads& reapers = service_reapers());

struct StartViaEntryFound {
    DaemonClient client;
    DaemonStatus status;
};
struct StartViaEntryFailure {
    enum class Kind : std::uint8_t { JobStillRunning, StartFailed, JobStateUnknown, DataDirLocked };
    Kind kind;
    std::string message;
};
using StartViaEntryOutcome = std::variant<StartViaEntryFound, StartViaEntryFailure>;

// The wait for the entry's service, its requests included, ends at once on
// `stop` with StartFailed "start demona ze wpisu startowego przerwany: zamykanie aplikacji".
StartViaEntryOutcome start_daemon_via_login_entry(LoginStartBackend& backend, const std::filesystem::path& data_dir,
                                                  db::KsefEnvironment environment, std::chrono::milliseconds timeout,
                                                  std::stop_token stop = {});
bool daemon_started_by_login_entry(LoginStartBackend& backend, const DaemonStatus& status);

// What became of a spawned service within the limit: it answered (daemon.json
// names its pid and "/status" replied), it ended first (its exit code, none
// when it has none), or neither, with the last reason seen.
struct DaemonReady {
    DaemonStatusRead service;
};
struct DaemonExitedEarly {
    std::optional<int> exit_code;
};
struct DaemonNoAnswer {
    std::optional<std::string> last_reason;
};
using DaemonReadyOutcome = std::variant<DaemonReady, DaemonExitedEarly, DaemonNoAnswer>;
// The waits here, and those of the two below, end early, as no answer (or a
// service not gone), when the stop of the thread's `net::StopScope` is
// requested; `stop_daemon` then neither signals nor waits any more.
DaemonReadyOutcome wait_for_daemon_ready(SpawnedDaemon& child, const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds timeout);

// SIGKILL by pid. `NoSuchProcess` when it had already ended; otherwise the system's error.
enum class Terminated : std::uint8_t { Signalled, NoSuchProcess };
Result<Terminated> terminate_process(std::uint32_t pid);

// True once the port refuses connections and daemon.json is gone, names
// another process or names one that has ended. At least one pass is made.
bool wait_for_daemon_exit(const std::filesystem::path& data_dir, std::uint32_t pid, std::uint16_t port,
                          std::chrono::milliseconds timeout);

// "/shutdown", the wait, then SIGKILL by pid and a last 2 s wait.
bool stop_daemon(const DaemonClient& client, std::uint32_t pid, const std::filesystem::path& data_dir,
                 std::chrono::milliseconds timeout);

} // namespace app_lib::daemon
