/*
 * Turns one request to open the window into a running desktop process. The tray's own path yields
 * the program beside it, from which a command line is built and spawned, and the child's pid goes
 * to a thread that waits for its exit. One mutex guards the time of the last start and the list of
 * waiter threads. The steps report failure by return value (an empty optional, an error number),
 * and the launcher turns that into a log line.
 */
#include "tray/open_app.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "util/log.hpp"

// POSIX leaves this declaration to the program; through it the child inherits the tray's
// environment.
extern char** environ;

namespace tolvka_tray {

namespace log = app_lib::log;

namespace {

constexpr const char* target = "app_lib::tray::open_app";
constexpr auto guard_window = std::chrono::seconds(3);

// Escapes quotes and backslashes, so a path such as a"b is logged as "a\"b" and its end stays
// unambiguous.
std::string quoted_path(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Starts the command with the null device for its three standard streams.
// Fails with the system's error number.
std::expected<pid_t, int> spawn(const LaunchCommand& command) {
    // argv wants mutable, null-terminated pointers, hence the local copies. The pointers lead into
    // those strings, so neither may change before the spawn returns.
    std::vector<char*> argv;
    std::string program = command.program;
    std::vector<std::string> arguments = command.arguments;
    argv.push_back(program.data());
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    // A name without a slash, such as systemd-run, is looked up in PATH; a path with one is used
    // as it stands. The error number is the return value, not errno.
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(error);
    return pid;
}

void wait_for_desktop_app(const LaunchTarget& launched, ThroughSystemd through_systemd, pid_t pid) {
    int status = 0;
    pid_t waited = 0;
    // A signal handler can interrupt the wait while the child still runs, so EINTR means wait
    // again.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        log::warn(target, "Otwórz Tolvkę: {}: {}", target_text(launched), std::strerror(errno));
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // One pid stands for systemd-run and the program alike, so the status cannot tell which of
    // them failed; the message names both.
    if (through_systemd == ThroughSystemd::Yes)
        log::error(target,
                   "Otwórz Tolvkę: GUI albo systemd-run zakończyło się błędem: {}; jeśli okno się nie pokazało, "
                   "systemd-run nie utworzył zakresu (systemctl --user status, journalctl --user)",
                   exit_status_text(status));
    else
        log::warn(target, "Otwórz Tolvkę: GUI zakończyło się błędem: {}", exit_status_text(status));
}

} // namespace

// A bare file name has no folder and gives nothing. With the error argument, a candidate that
// cannot be examined counts as absent instead of throwing.
std::optional<LaunchTarget> resolve_launch_target(const std::filesystem::path& executable, std::string_view name) {
    const auto folder = executable.parent_path();
    if (folder.empty()) return std::nullopt;
    const auto candidate = folder / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    return LaunchTarget{candidate};
}

LaunchCommand build_launch_command(const LaunchTarget& launched, ThroughSystemd through_systemd,
                                   std::optional<app_lib::db::KsefEnvironment> environment) {
    LaunchCommand command{launched.binary.string(), {}};
    if (through_systemd == ThroughSystemd::Yes)
        command = {"systemd-run", {"--user", "--scope", "--collect", "--quiet", "--", launched.binary.string()}};
    // Appended last in both forms: after "--" and the binary, systemd-run leaves --env to the
    // program instead of reading it as its own option.
    if (environment) {
        command.arguments.emplace_back("--env");
        command.arguments.emplace_back(app_lib::db::to_text(*environment));
    }
    return command;
}

std::string target_text(const LaunchTarget& launched) {
    return fmt::format("Binary({})", quoted_path(launched.binary));
}

// Signal first, since WEXITSTATUS means something only for a normal exit. On Linux a raw status of
// 256 gives "exit code: 1", and 9 gives "signal: 9".
std::string exit_status_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
    return fmt::format("exit code: {}", WEXITSTATUS(wait_status));
}

// Destroying a thread that is still joinable would terminate the process. Each join returns once
// that waiter's child has ended.
Launcher::~Launcher() {
    for (auto& waiter : waiters_)
        if (waiter.joinable()) waiter.join();
}

void Launcher::open_desktop_app(std::optional<app_lib::db::KsefEnvironment> environment) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The steady clock keeps wall-clock changes out of this: after a start at 10.0 s, a call at
    // 12.9 s is skipped and one at 13.0 s goes through.
    if (last_start_ && now < *last_start_ + guard_window) {
        log::info(target, "Otwórz Tolvkę: pomijam, GUI właśnie się uruchamia");
        return;
    }
    std::error_code error;
    std::filesystem::path self = self_.value_or(std::filesystem::read_symlink("/proc/self/exe", error));
    if (error) {
        log::error(target, "Otwórz Tolvkę: nie znam ścieżki binarki ikony: {}", error.message());
        return;
    }
    // Links are resolved so that the neighbour is sought beside the real file. A failure is only
    // logged, as the unresolved path may still name the right folder.
    if (auto canonical = std::filesystem::canonical(self, error); !error)
        self = canonical;
    else
        log::warn(target, "Otwórz Tolvkę: nie rozwinę ścieżki {}: {}", self.string(), error.message());
    auto launched = resolve_launch_target(self, desktop_program_name);
    if (!launched) {
        log::error(target, "Otwórz Tolvkę: brak {} obok {}", desktop_program_name, self.string());
        return;
    }
    // Only the variable's presence counts; an empty value selects systemd-run too.
    ThroughSystemd through_systemd = std::getenv("INVOCATION_ID") != nullptr ? ThroughSystemd::Yes : ThroughSystemd::No;
    log::info(target, "Otwórz Tolvkę: {}, przez systemd-run: {}{}", target_text(*launched),
              through_systemd == ThroughSystemd::Yes,
              environment ? fmt::format(", środowisko {}", app_lib::db::to_text(*environment)) : std::string());
    auto pid = spawn(build_launch_command(*launched, through_systemd, environment));
    if (!pid && through_systemd == ThroughSystemd::Yes && pid.error() == ENOENT) {
        log::warn(target,
                  "Otwórz Tolvkę: brak systemd-run ({}), uruchamiam GUI wprost; zatrzymanie pracy w tle zamknie okno",
                  std::strerror(pid.error()));
        // Changed before the retry, because the waiter below takes it to word its message for the
        // way the program was really started.
        through_systemd = ThroughSystemd::No;
        pid = spawn(build_launch_command(*launched, through_systemd, environment));
    }
    if (!pid) {
        log::error(target, "Otwórz Tolvkę: nie udało się uruchomić {}: {}", target_text(*launched),
                   std::strerror(pid.error()));
        return;
    }
    // Set only after a successful spawn, so a failed attempt can be repeated at once, and before
    // the thread, whose failure does not undo the start.
    last_start_ = now;
    try {
        // Captures copies and no `this`: the locals are gone when the child exits, and the waiter
        // never needs the mutex.
        waiters_.emplace_back([launched = *launched, through_systemd, child = *pid] {
            wait_for_desktop_app(launched, through_systemd, child);
        });
    } catch (const std::system_error& e) {
        log::warn(target, "Otwórz Tolvkę: brak wątku czekającego na proces: {}", e.what());
    }
}

} // namespace tolvka_tray
