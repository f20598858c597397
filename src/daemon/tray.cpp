#include "daemon/tray.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_state.hpp"
#include "daemon/control.hpp"
#include "db/app_preferences.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

extern char** environ;

namespace app_lib::daemon {

// A started tray: its id, its end as the waiting thread saw it, and the two
// threads that watch it (the waiter and the reader of its standard error),
// joined when the child is released.
struct TrayChild {
    pid_t pid = -1;
    StopFlag ended;
    std::optional<int> exit_code; // set before `ended`
    bool wait_failed = false;
    std::thread waiter;
    std::thread log_reader;

    TrayChild() = default;
    TrayChild(const TrayChild&) = delete;
    TrayChild& operator=(const TrayChild&) = delete;
    ~TrayChild() {
        if (waiter.joinable()) waiter.join();
        if (log_reader.joinable()) log_reader.join();
    }
};

namespace {

constexpr std::string_view tray_log_target = "app_lib::daemon::tray";
constexpr const char* tray_icon_key = "tray_icon";
constexpr std::size_t restart_limit = 5;
constexpr std::chrono::seconds restart_window{600};
constexpr std::chrono::seconds terminate_grace{2};
constexpr std::string_view session_vars[] = {
    "DISPLAY",          "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XAUTHORITY"};

std::string exit_description(std::optional<int> code) { return code ? fmt::format("kod {}", *code) : "sygnał"; }

bool non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// How often the reader looks whether the tray has ended while its pipe stays
// open (a process the tray started may still hold the pipe's write end).
constexpr int log_reader_poll_ms = 200;

void forward_tray_log(int fd, const StopFlag& ended) {
    std::string pending;
    char buffer[8192];
    auto emit = [](std::string_view line) {
        log::info(tray_log_target, "ikona: {}", util::trim_end(util::lossy_utf8(line)));
    };
    while (true) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, log_reader_poll_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (ended.is_set()) break;
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::warn(tray_log_target, "Odczyt logu procesu ikony przerwany: {}", util::os_error_text(errno));
            break;
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            emit(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) emit(pending);
    ::close(fd);
}

std::shared_ptr<TrayChild> spawn_tray_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                              const SessionEnv& session_env, std::string& error) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = util::os_error_text(errno);
        return nullptr;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : session_env) replaced = replaced || key == name;
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [key, value] : session_env) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = exe.string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    // The child starts with no blocked signals, whatever the service blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    auto child = std::make_shared<TrayChild>();
    const int spawned = posix_spawn(&child->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        error = util::os_error_text(spawned);
        return nullptr;
    }
    log::info(tray_log_target, "Uruchomiono proces ikony w pasku menu (PID {})", child->pid);
    child->log_reader = std::thread(forward_tray_log, pipe_fds[0], std::cref(child->ended));
    return child;
}

void stop_tray_process(TrayChild& child) {
    if (::kill(child.pid, SIGTERM) != 0 && errno != ESRCH)
        log::warn(tray_log_target, "Nie udało się zakończyć procesu ikony (PID {}): {}", child.pid,
                  util::os_error_text(errno));
    if (child.ended.wait_for(terminate_grace)) return;
    log::warn(tray_log_target, "Proces ikony nie zakończył się po SIGTERM; wymuszam");
    if (::kill(child.pid, SIGKILL) != 0 && errno != ESRCH)
        log::warn(tray_log_target, "Nie udało się zabić procesu ikony: {}", util::os_error_text(errno));
    child.ended.wait();
}

enum class IdleReason : std::uint8_t { None, NoDisplay, CleanExit, GaveUp, Disabled, MissingExecutable, NoSession };

struct ProbeOutcome {
    std::optional<std::string> output; // standard output, or none on failure
    std::string failure;
};

// Runs the probe command with a time-out; its standard output or the failure text.
ProbeOutcome run_probe(const SessionProbe& probe) {
    if (probe.command.empty()) return {std::nullopt, "puste polecenie"};
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {std::nullopt, util::os_error_text(errno)};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {std::nullopt, util::os_error_text(errno)};
    }
    std::vector<std::string> args = probe.command;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return {std::nullopt, util::os_error_text(spawned)};
    }
    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + probe.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    bool timed_out = false;
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& entry : fds)
        if (entry.fd >= 0) ::close(entry.fd);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timed_out) return {std::nullopt, fmt::format("brak odpowiedzi w {} ms", probe.timeout.count())};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out, {}};
    const std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "sygnał";
    return {std::nullopt, fmt::format("kod {}: {}", code, util::trim(util::lossy_utf8(err)))};
}

} // namespace

std::optional<std::filesystem::path> find_tray_executable(const std::filesystem::path& folder) {
    const auto path = folder / tray_program_name;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
    return std::nullopt;
}

TrayConfig prepare_tray_config() {
    TrayConfig config;
    std::error_code error;
    const auto own = std::filesystem::canonical("/proc/self/exe", error);
    if (error)
        log::warn(tray_log_target, "Nie udało się ustalić ścieżki binarki demona: {}", error.message());
    else
        config.tray_exe = find_tray_executable(own.parent_path());
    config.graphical_session = non_empty_env("DISPLAY") || non_empty_env("WAYLAND_DISPLAY");
    if (!config.graphical_session) {
        // The user manager knows the session's variables once a desktop has started.
        for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            const auto systemctl = std::filesystem::path(folder) / "systemctl";
            if (::access(systemctl.c_str(), X_OK) == 0) {
                config.session_probe = SessionProbe{{systemctl.string(), "--user", "show-environment"}};
                break;
            }
        }
    }
    return config;
}

bool tray_icon_enabled(const std::optional<std::string>& stored) {
    if (!stored) return true;
    const std::string_view value = util::trim(*stored);
    if (value == "on") return true;
    if (value == "off") return false;
    log::warn(tray_log_target, "Nieznana wartość {} '{}'; przyjmuję włączone", tray_icon_key, value);
    return true;
}

std::vector<std::string> build_tray_args(const std::filesystem::path& data_dir, std::uint32_t pid) {
    return {"--follow-parent", std::to_string(pid), "--data-dir", data_dir.string()};
}

std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view name = line.substr(0, equals);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) return std::nullopt;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return std::nullopt;
    std::string_view value = line.substr(equals + 1);
    if (!value.starts_with("$'")) return std::pair{std::string(name), std::string(value)};
    if (value.size() < 3 || value.back() != '\'') return std::nullopt;
    const std::string_view quoted = value.substr(2, value.size() - 3);
    std::string decoded;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '\'') return std::nullopt;
        if (c != '\\') {
            decoded += c;
            continue;
        }
        if (++i >= quoted.size()) return std::nullopt;
        const char e = quoted[i];
        switch (e) {
        case '"':
        case '\'':
        case '?':
        case '\\': decoded += e; break;
        case 'a': decoded += '\a'; break;
        case 'b': decoded += '\b'; break;
        case 'e': decoded += '\x1b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'v': decoded += '\v'; break;
        case 'x': {
            if (i + 2 >= quoted.size()) return std::nullopt;
            const int high = hex(quoted[i + 1]), low = hex(quoted[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: {
            if (e < '0' || e > '7') return std::nullopt;
            int byte = 0, digits = 0;
            while (digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
                byte = byte * 8 + (quoted[i] - '0');
                ++i;
                ++digits;
            }
            --i;
            if (byte > 0377) return std::nullopt;
            decoded += static_cast<char>(byte);
        }
        }
    }
    // Valid UTF-8 only.
    for (std::size_t pos = 0; pos < decoded.size();) {
        const std::size_t at = pos;
        if (util::decode_utf8(decoded, pos) == U'\uFFFD' && decoded.compare(at, 3, "\xEF\xBF\xBD") != 0)
            return std::nullopt;
    }
    return std::pair{std::string(name), decoded};
}

SessionEnv parse_session_env(std::string_view output) {
    SessionEnv pairs;
    while (!output.empty()) {
        const auto end = output.find('\n');
        if (auto pair = parse_env_line(output.substr(0, end))) pairs.push_back(std::move(*pair));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return pairs;
}

std::optional<SessionEnv> graphical_session_vars(const SessionEnv& environment) {
    auto last = [&](std::string_view name) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& [key, value] : environment)
            if (key == name) found = value;
        return found;
    };
    auto display = last("DISPLAY"), wayland = last("WAYLAND_DISPLAY");
    if (!(display && !display->empty()) && !(wayland && !wayland->empty())) return std::nullopt;
    SessionEnv picked;
    for (auto name : session_vars)
        if (auto value = last(name); value && !value->empty()) picked.emplace_back(std::string(name), *value);
    return picked;
}

std::optional<SteadyTime> plan_tray_restart(RestartHistory& history, bool code_known, int code, bool session_imported,
                                            SteadyTime now, std::chrono::milliseconds backoff_unit) {
    const std::optional<int> known = code_known ? std::optional(code) : std::nullopt;
    if (code_known && !(session_imported && code == 3)) {
        if (code == 0) {
            history.halt = TrayHalt::CleanExit;
            log::warn(tray_log_target, "Proces ikony zakończył się bez błędu; demon pracuje bez ikony");
            return std::nullopt;
        }
        if (code == 3) {
            history.halt = TrayHalt::NoDisplay;
            log::info(tray_log_target,
                      "Proces ikony nie znalazł ekranu ani obsługi ikon w pasku (kod {}, na Linuksie np. brak "
                      "libayatana-appindicator3); demon pracuje bez ikony",
                      3);
            return std::nullopt;
        }
    }
    // The window scales with the back-off unit, so shortened tests keep its proportions.
    const auto window = restart_window * backoff_unit.count() / 1000;
    while (!history.restarts.empty() && now - history.restarts.front() >= window) history.restarts.pop_front();
    if (history.restarts.size() >= restart_limit) {
        history.halt = TrayHalt::GaveUp;
        log::error(tray_log_target,
                   "Proces ikony wyczerpał {} wznowień w ciągu {} min (ostatnio {}{}); demon pracuje bez ikony",
                   restart_limit, 10, exit_description(known),
                   known == 3 ? ": brak ekranu albo obsługi ikon w pasku, na Linuksie np. brak libayatana-appindicator3"
                              : "");
        return std::nullopt;
    }
    const auto count = history.restarts.size();
    history.restarts.push_back(now);
    const long long backoff_seconds = 2LL << count;
    log::warn(tray_log_target, "Proces ikony zakończył się błędem ({}); wznowienie za {} s", exit_description(known),
              backoff_seconds);
    return now + backoff_unit * backoff_seconds;
}

struct TraySupervision::Impl {
    app_state::SharedAppState app;
    TrayConfig config;
    std::chrono::milliseconds recheck_period;
    std::shared_ptr<StopFlag> server_stop;
    StopFlag cancel; // the supervision's owner is gone
    std::uint32_t pid = 0;

    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<TrayChild> child;
    StopFlag ended;
    std::thread thread;

    void notify() {
        { std::lock_guard lock(mutex); }
        wake.notify_all();
    }

    bool stopping() const { return server_stop->is_set() || cancel.is_set(); }
    void run();
};

void TraySupervision::Impl::run() {
    std::optional<bool> enabled;
    RestartHistory history;
    std::optional<SteadyTime> restart_at;
    IdleReason last_reported = IdleReason::None;
    bool probe_failure_reported = false;
    auto next_recheck = std::chrono::steady_clock::now();
    auto next_probe = std::chrono::steady_clock::now();

    auto report = [&](IdleReason reason) {
        switch (reason) {
        case IdleReason::Disabled: log::info(tray_log_target, "Ikona w pasku menu wyłączona w ustawieniach"); break;
        case IdleReason::MissingExecutable:
            log::warn(tray_log_target,
                      "Brak {} (na macOS w Helpers/Tolvka Tray.app pakietu, poza tym obok binarki demona); demon "
                      "pracuje bez ikony w pasku menu",
                      tray_program_name);
            break;
        case IdleReason::NoSession:
            if (config.session_probe)
                log::info(tray_log_target,
                          "Brak sesji graficznej (DISPLAY, WAYLAND_DISPLAY); demon sprawdza co {} s, czy się pojawi",
                          std::chrono::duration_cast<std::chrono::seconds>(config.session_probe->interval).count());
            else
                log::info(tray_log_target, "Brak sesji graficznej (DISPLAY, WAYLAND_DISPLAY); demon pracuje bez ikony");
            break;
        default: break;
        }
    };
    auto start_check = [&] {
        if (!enabled || child || restart_at) return;
        IdleReason reason = IdleReason::None;
        if (!*enabled)
            reason = IdleReason::Disabled;
        else if (history.halt == TrayHalt::NoDisplay)
            reason = IdleReason::NoDisplay;
        else if (history.halt == TrayHalt::CleanExit)
            reason = IdleReason::CleanExit;
        else if (history.halt == TrayHalt::GaveUp)
            reason = IdleReason::GaveUp;
        else if (!config.graphical_session)
            reason = IdleReason::NoSession;
        else if (!config.tray_exe)
            reason = IdleReason::MissingExecutable;
        if (reason == IdleReason::None) {
            std::string error;
            auto started =
                spawn_tray_process(*config.tray_exe, build_tray_args(app->data_dir, pid), config.session_env, error);
            if (started) {
                {
                    std::lock_guard lock(mutex);
                    child = started;
                }
                last_reported = IdleReason::None;
                // The child, and with it this thread, is released within run().
                started->waiter = std::thread([watched = started.get(), this] {
                    int status = 0;
                    pid_t waited;
                    do {
                        waited = ::waitpid(watched->pid, &status, 0);
                    } while (waited < 0 && errno == EINTR);
                    if (waited < 0) {
                        watched->wait_failed = true;
                        log::warn(tray_log_target, "Nie udało się poczekać na proces ikony: {}",
                                  util::os_error_text(errno));
                    } else if (WIFEXITED(status)) {
                        watched->exit_code = WEXITSTATUS(status);
                    }
                    watched->ended.set();
                    notify();
                });
            } else {
                log::warn(tray_log_target, "Nie udało się uruchomić {}: {}", config.tray_exe->string(), error);
                restart_at =
                    plan_tray_restart(history, false, 0, false, std::chrono::steady_clock::now(), config.backoff_unit);
            }
            return;
        }
        if (reason != last_reported) {
            report(reason);
            last_reported = reason;
        }
    };

    while (true) {
        std::shared_ptr<TrayChild> ended_child;
        {
            std::unique_lock lock(mutex);
            auto deadline = next_recheck;
            if (restart_at) deadline = std::min(deadline, *restart_at);
            if (config.session_probe) deadline = std::min(deadline, next_probe);
            wake.wait_until(lock, deadline, [&] { return stopping() || (child && child->ended.is_set()); });
            if (child && child->ended.is_set()) ended_child = std::exchange(child, nullptr);
        }
        if (stopping()) {
            if (ended_child) break;
            std::shared_ptr<TrayChild> running;
            {
                std::lock_guard lock(mutex);
                running = std::exchange(child, nullptr);
            }
            if (running) stop_tray_process(*running);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (ended_child) {
            restart_at =
                plan_tray_restart(history, ended_child->exit_code.has_value(), ended_child->exit_code.value_or(0),
                                  !config.session_env.empty(), now, config.backoff_unit);
            continue;
        }
        if (now >= next_recheck) {
            next_recheck = now + recheck_period;
            auto stored = [&] {
                auto pool = app_state::read_db_pool(*app);
                return db::get_preference(*pool, tray_icon_key);
            }();
            if (!stored) {
                log::warn(tray_log_target, "Nie udało się odczytać {}: {}; ikona bez zmian", tray_icon_key,
                          stored.error().text());
            } else {
                const bool now_enabled = tray_icon_enabled(*stored);
                if (enabled.value_or(false) && !now_enabled) {
                    history.restarts.clear();
                    if (history.halt != TrayHalt::NoDisplay) history.halt = TrayHalt::None;
                    restart_at.reset();
                    std::shared_ptr<TrayChild> running;
                    {
                        std::lock_guard lock(mutex);
                        running = std::exchange(child, nullptr);
                    }
                    if (running) {
                        log::info(tray_log_target, "Ikona w pasku menu wyłączona w ustawieniach");
                        stop_tray_process(*running);
                    }
                }
                enabled = now_enabled;
            }
            if (!restart_at) start_check();
            continue;
        }
        if (restart_at && now >= *restart_at) {
            restart_at.reset();
            start_check();
            continue;
        }
        if (config.session_probe && now >= next_probe) {
            next_probe = now + config.session_probe->interval;
            auto outcome = run_probe(*config.session_probe);
            if (!outcome.output) {
                if (!probe_failure_reported) {
                    std::string command;
                    for (const auto& part : config.session_probe->command)
                        command += (command.empty() ? "" : " ") + part;
                    log::warn(tray_log_target,
                              "Nie udało się odczytać środowiska sesji ({}): {}; sprawdzam dalej co {} s", command,
                              outcome.failure,
                              std::chrono::duration_cast<std::chrono::seconds>(config.session_probe->interval).count());
                    probe_failure_reported = true;
                }
                continue;
            }
            if (auto vars = graphical_session_vars(parse_session_env(*outcome.output))) {
                std::string names;
                for (const auto& [key, value] : *vars) names += (names.empty() ? "" : ", ") + key;
                log::info(tray_log_target, "Sesja graficzna pojawiła się ({})", names);
                config.graphical_session = true;
                config.session_env = std::move(*vars);
                config.session_probe.reset();
                start_check();
            }
        }
    }
}

std::unique_ptr<TraySupervision> TraySupervision::start(app_state::SharedAppState app, TrayConfig config,
                                                        std::chrono::milliseconds recheck_period,
                                                        std::shared_ptr<StopFlag> server_stop, std::uint32_t pid) {
    std::unique_ptr<TraySupervision> out(new TraySupervision());
    auto impl = std::make_shared<Impl>();
    impl->app = std::move(app);
    impl->config = std::move(config);
    impl->recheck_period = recheck_period;
    impl->server_stop = std::move(server_stop);
    impl->pid = pid;
    std::weak_ptr<Impl> weak = impl;
    impl->server_stop->on_set([weak] {
        if (auto alive = weak.lock()) alive->notify();
    });
    impl->thread = std::thread([impl] {
        impl->run();
        impl->ended.set();
    });
    out->impl_ = std::move(impl);
    return out;
}

TraySupervision::~TraySupervision() {
    if (!impl_) return;
    // Without the service's stop, the supervision still stops the tray before it ends.
    impl_->cancel.set();
    impl_->notify();
    impl_->thread.join();
}

bool TraySupervision::wait_for_end(std::chrono::nanoseconds timeout) { return impl_->ended.wait_for(timeout); }

} // namespace app_lib::daemon
