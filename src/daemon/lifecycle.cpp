#include "daemon/lifecycle.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/core.h>

#include "coordination/waits.hpp"
#include "daemon/spawn.hpp"
#include "net/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view lifecycle_target = "app_lib::daemon::lifecycle";
constexpr std::string_view spawn_target = "app_lib::daemon::spawn";
constexpr std::chrono::milliseconds poll_interval{250};

// A TCP connection to 127.0.0.1:port within 2 s, closed at once.
bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd polled{fd, POLLOUT, 0};
        if (::poll(&polled, 1, 2'000) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return open;
}

std::string environment_name(db::KsefEnvironment environment) { return std::string(db::to_text(environment)); }

} // namespace

std::vector<std::string> build_daemon_args(db::KsefEnvironment environment, bool follow_parent,
                                           std::uint32_t parent_pid) {
    std::vector<std::string> args{"serve", "--env", environment_name(environment)};
    if (follow_parent) {
        args.emplace_back("--follow-parent");
        args.push_back(std::to_string(parent_pid));
    }
    return args;
}

util::BackgroundThreads& service_reapers() {
    static util::BackgroundThreads reapers;
    return reapers;
}

Result<SpawnedDaemon> spawn_daemon(const std::filesystem::path& cli_path, db::KsefEnvironment environment,
                                   bool follow_parent, std::uint32_t parent_pid, util::BackgroundThreads& reapers) {
    const pid_t pid = TRY(spawn_detached(cli_path, build_daemon_args(environment, follow_parent, parent_pid)));
    auto exit_code = std::make_shared<std::promise<std::optional<int>>>();
    SpawnedDaemon spawned{static_cast<std::uint32_t>(pid), exit_code->get_future()};
    const bool started = reapers.start([pid, exit_code](std::stop_token stop) {
        // Thread names are limited to 15 bytes: the pid comes last so it survives.
        const std::string name = fmt::format("tolvka-daemon-reaper-{}", pid);
        ::pthread_setname_np(::pthread_self(), name.substr(name.size() > 15 ? name.size() - 15 : 0).c_str());
        const auto ended = wait_for_child(pid, stop);
        if (ended && ended->wait_error != 0)
            log::warn(spawn_target, "Nie udało się poczekać na demona (PID {}): {}", pid,
                      util::os_error_text(ended->wait_error));
        exit_code->set_value(ended ? ended->exit_code : std::nullopt);
    });
    if (!started) {
        exit_code->set_value(std::nullopt);
        return fail(fmt::format("nie udało się uruchomić wątku czekającego na demona (PID {})", pid));
    }
    return spawned;
}

StartViaEntryOutcome start_daemon_via_login_entry(LoginStartBackend& backend, const std::filesystem::path& data_dir,
                                                  db::KsefEnvironment environment, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
    using Kind = StartViaEntryFailure::Kind;
    const net::StopScope requests(stop);
    const StartViaEntryFailure stopped{Kind::StartFailed,
                                       "start demona ze wpisu startowego przerwany: zamykanie aplikacji"};
    bool running = false;
    if (auto answer = backend.task_running())
        running = *answer;
    else
        log::warn(lifecycle_target, "Nie można odczytać stanu zadania wpisu startowego: {}", answer.error().text());
    if (running) {
        log::info(lifecycle_target, "Zadanie wpisu startowego działa; czekam na demona bez ponownego startu");
    } else if (auto reason = backend.start_task()) {
        const std::string message = fmt::format("nie udało się uruchomić demona ze wpisu startowego: {}", *reason);
        log::warn(lifecycle_target, "{}", message);
        return StartViaEntryFailure{Kind::StartFailed, message};
    } else {
        log::info(lifecycle_target, "Uruchomiono demona ze wpisu startowego na środowisku {}",
                  environment_name(environment));
    }

    std::optional<std::string> last_error;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto read = read_daemon_status(data_dir);
        if (!read) {
            last_error = daemon_error_display(read.error());
        } else if (*read) {
            const auto& status = (*read)->status;
            if (status.parent_pid || status.environment != environment || status.shutting_down)
                last_error = fmt::format("daemon.json wskazuje demona PID {} na środowisku {}", status.pid,
                                         environment_name(status.environment));
            else
                return StartViaEntryFound{(*read)->client, status};
        }
        if (stop.stop_requested()) return stopped;
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (coordination::wait_tick_or_shutdown(poll_interval, stop)) return stopped;
    }

    const std::string message = fmt::format("demon ze wpisu startowego nie odpowiedział w {} s{}",
                                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                                            last_error ? fmt::format(" ({})", *last_error) : std::string());
    auto still_running = backend.task_running();
    if (!still_running)
        return StartViaEntryFailure{
            Kind::JobStateUnknown,
            fmt::format("{}; stanu zadania wpisu nie da się odczytać: {}", message, still_running.error().text())};
    if (*still_running) return StartViaEntryFailure{Kind::JobStillRunning, message + ", ale zadanie wpisu działa"};
    const std::string ended = message + ", a zadanie wpisu się zakończyło; szczegóły w daemon.log";
    auto state = backend.task_state();
    if (!state) {
        log::warn(lifecycle_target, "Nie można odczytać kodu wyjścia zadania wpisu startowego: {}",
                  state.error().text());
        return StartViaEntryFailure{Kind::StartFailed, ended};
    }
    if (!state->exit_code) {
        log::warn(lifecycle_target,
                  "Zadanie wpisu startowego się zakończyło, a menedżer usług nie podaje kodu wyjścia; "
                  "liczę to jako nieudany start");
        return StartViaEntryFailure{Kind::StartFailed, ended};
    }
    if (*state->exit_code == daemon_exit_data_dir_locked)
        return StartViaEntryFailure{Kind::DataDirLocked,
                                    fmt::format("{}, a zadanie wpisu zakończyło się kodem {}: blokadę katalogu danych "
                                                "trzyma inny demon",
                                                message, *state->exit_code)};
    return StartViaEntryFailure{Kind::StartFailed, ended};
}

bool daemon_started_by_login_entry(LoginStartBackend& backend, const DaemonStatus& status) {
    auto state = backend.task_state();
    if (!state) {
        log::warn(lifecycle_target, "Nie można odczytać PID-u zadania wpisu startowego: {}", state.error().text());
        return false;
    }
    return state->process_id && *state->process_id == status.pid;
}

DaemonReadyOutcome wait_for_daemon_ready(SpawnedDaemon& child, const std::filesystem::path& data_dir,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> last_reason;
    while (true) {
        if (child.exited.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return DaemonExitedEarly{child.exited.get()};
        auto read = read_daemon_status(data_dir);
        if (!read)
            last_reason = daemon_error_display(read.error());
        else if (*read && (*read)->status.pid == child.pid)
            return DaemonReady{std::move(**read)};
        else if (*read)
            last_reason = fmt::format("daemon.json wskazuje PID {}", (*read)->status.pid);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return DaemonNoAnswer{std::move(last_reason)};
        // A stop of the thread's requests (the desktop program closing) ends the wait too.
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
        if (coordination::pause_unless_stopped(pause)) return DaemonNoAnswer{std::move(last_reason)};
    }
}

Result<Terminated> terminate_process(std::uint32_t pid) {
    // Zero and ids beyond pid_t would address a process group or wrap.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return fail(util::os_error_text(EINVAL));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return Terminated::Signalled;
    if (errno == ESRCH) return Terminated::NoSuchProcess;
    return fail(util::os_error_text(errno));
}

bool wait_for_daemon_exit(const std::filesystem::path& data_dir, std::uint32_t pid, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool port_closed = false;
    while (true) {
        if (!port_closed) port_closed = !port_open(port);
        if (port_closed) {
            const auto info = read_daemon_info(data_dir);
            if (!info || info->pid != pid || !process_alive(pid)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (coordination::pause_unless_stopped(poll_interval)) return false;
    }
}

bool stop_daemon(const DaemonClient& client, std::uint32_t pid, const std::filesystem::path& data_dir,
                 std::chrono::milliseconds timeout) {
    if (auto asked = request_daemon_shutdown(client); !asked && !is_daemon_not_running(asked.error()))
        log::warn(lifecycle_target, "Demon (PID {}): /shutdown nie powiódł się: {}", pid,
                  daemon_error_display(asked.error()));
    if (wait_for_daemon_exit(data_dir, pid, client.port, timeout)) return true;
    if (net::current_stop().stop_requested()) {
        // The desktop program is closing: a service that follows it ends with it.
        log::info(lifecycle_target, "Demon (PID {}): czekanie na zamknięcie przerwane, aplikacja się zamyka", pid);
        return false;
    }

    log::warn(lifecycle_target, "Demon (PID {}) nie zamknął się w {} s; kończę po PID", pid,
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (auto ended = terminate_process(pid); !ended)
        log::warn(lifecycle_target, "Nie udało się zakończyć demona (PID {}): {}", pid, ended.error().text());
    else if (*ended == Terminated::NoSuchProcess)
        log::info(lifecycle_target, "Demon (PID {}) zakończył się tuż przed sygnałem", pid);
    if (wait_for_daemon_exit(data_dir, pid, client.port, std::chrono::seconds(2))) return true;
    log::error(lifecycle_target, "Demon (PID {}) nadal trzyma katalog danych po sygnale", pid);
    return false;
}

} // namespace app_lib::daemon
