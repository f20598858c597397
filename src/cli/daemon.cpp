/*
 * Runs the console's daemon commands and hands synchronisation orders to the running service.
 * Status, stop and start first probe for a live service through the data folder, and the answer
 * decides what they print, whether they act and which exit code follows. Login-start commands work
 * on the start entry and the stored mode instead, without that probe. A sync order goes through
 * stricter checks: the service must not be closing and must use the same environment and the same
 * database. Service errors become a `DaemonProblem` first and a console message with its exit code
 * second, so both steps have to know every kind.
 */
#include "cli/daemon.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core_events/payloads.hpp"
#include "daemon/cli_install.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/lock.hpp"
#include "daemon/login_start.hpp"
#include "daemon/manual.hpp"
#include "daemon/policy.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "platform/dirs.hpp"
#include "settings/preferences.hpp"
#include "startup/database.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli {

using app_lib::fail;
namespace daemon = app_lib::daemon;
namespace db = app_lib::db;
namespace ksef = app_lib::ksef;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view lifecycle_target = "app_lib::daemon::lifecycle";
// Fifteen minutes, for a sync the console waits on; an order sent without waiting does not use it.
constexpr auto sync_wait_limit = 900s;
constexpr auto ready_wait_limit = 10s;
// Also printed in the message of a stop that did not finish, so text and limit cannot drift apart.
constexpr auto stop_wait_limit = 40s;

// `on_success` counts only once the record is written. A status that would end with code 4 ends
// with code 1 when printing fails, because the caller never got the record that code refers to.
CommandOutcome printed(const Result<void>& result, CommandOutcome on_success = CommandOutcome::success()) {
    if (!result) return CommandOutcome::failed(result.error().text());
    return on_success;
}

// Three endings: a service that answers gives code 0, no service gives {"data":{"running":false}}
// with code 4, and a service that answers wrongly gives a message with code 1.
CommandOutcome daemon_status(const std::filesystem::path& data_dir) {
    auto probe = probe_for_console(data_dir);
    if (!probe) return CommandOutcome::failed(probe.error().text());
    if (!*probe) {
        nlohmann::json record = nlohmann::json::object();
        record["running"] = false;
        return printed(print_data(record), CommandOutcome::service_not_running_reported());
    }
    nlohmann::json record = output_value((*probe)->status);
    // Added after the conversion, since the status record describes a service that answered. The
    // tree is a sorted map, so the late insertion does not change where the key is printed.
    record["running"] = true;
    return printed(print_data(record));
}

// Having nothing to stop is a success here, unlike in `daemon_status`, so a script may repeat the
// command without handling code 4.
CommandOutcome daemon_stop(const std::filesystem::path& data_dir) {
    auto probe = probe_for_console(data_dir);
    if (!probe) return CommandOutcome::failed(probe.error().text());
    if (!*probe) {
        nlohmann::json record = nlohmann::json::object();
        record["status"] = "not_running";
        return printed(print_data(record));
    }
    const daemon::DaemonStatus& status = (*probe)->status;
    // A living parent means the desktop application manages this daemon, and the user is sent
    // there. When the parent has died the daemon is nobody's, and the stop goes ahead.
    if (status.parent_pid && daemon::process_alive(*status.parent_pid))
        return CommandOutcome::failed(
            fmt::format("Demonem zarządza otwarta aplikacja Tolvka (PID {}); zatrzymaj go w aplikacji: Ustawienia → "
                        "KSeF → Praca w tle → Zatrzymaj.",
                        *status.parent_pid));
    const std::uint32_t pid = status.pid;
    if (!daemon::stop_daemon((*probe)->client, pid, data_dir, stop_wait_limit))
        return CommandOutcome::failed(
            fmt::format("Demon (PID {}) nie zakończył się w {} s.", pid, stop_wait_limit.count()));
    nlohmann::json record = nlohmann::json::object();
    record["status"] = "stopped";
    record["pid"] = pid;
    return printed(print_data(record));
}

// Shared by "already_running" and "started", so a script reads the same four keys either way. The
// values come from the service's own answer, not from what the command asked for.
nlohmann::json start_record(std::string_view state, const daemon::DaemonStatus& status) {
    nlohmann::json record = nlohmann::json::object();
    record["status"] = state;
    record["pid"] = status.pid;
    record["version"] = status.version;
    record["environment"] = std::string(db::to_text(status.environment));
    return record;
}

// Probes before spawning, so a service that already answers is never joined by a second one. After
// the spawn, success is printed only when the new process has answered; an early exit or silence
// ends in `start_failed`.
CommandOutcome daemon_start(const std::filesystem::path& data_dir, db::KsefEnvironment environment) {
    auto probe = probe_for_console(data_dir);
    if (!probe) return CommandOutcome::failed(probe.error().text());
    if (*probe) {
        const daemon::DaemonStatus& status = (*probe)->status;
        // Tested before the environment: a closing service in the right environment would
        // otherwise be reported as "already_running" just before it disappears.
        if (status.shutting_down)
            return CommandOutcome::failed("Demon właśnie się zamyka; uruchom go ponownie za chwilę.");
        // Asking for what already runs is a success and starts nothing; a service in another
        // environment is left alone and the command fails.
        if (status.environment == environment) return printed(print_data(start_record("already_running", status)));
        return CommandOutcome::failed(
            fmt::format("Demon działa już w środowisku {}; zatrzymaj go (tolvka-cli daemon stop), "
                        "żeby uruchomić go w środowisku {}.",
                        db::to_text(status.environment), db::to_text(environment)));
    }
    std::error_code error;
    // The link names the running executable itself, whatever the working directory or PATH, so the
    // daemon is started from the same program as this command.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return CommandOutcome::failed(
            fmt::format("Nie udało się ustalić ścieżki tolvka-cli: {}", app_lib::util::os_error_text(error.value())));
    // `text` lands in the middle of a sentence, after a colon and before a full stop, so the texts
    // passed in start in lower case and have no final stop.
    auto start_failed = [](const std::string& text) {
        return CommandOutcome::failed(
            fmt::format("Nie udało się uruchomić demona: {}. Szczegóły w {}", text, service_log_location()));
    };
    auto child = daemon::spawn_daemon(self, environment, false, 0);
    if (!child) {
        const std::string text = fmt::format("nie udało się uruchomić {}: {}", self.string(), child.error().text());
        app_lib::log::error(lifecycle_target, "{}", text);
        return start_failed(text);
    }
    app_lib::log::info(lifecycle_target, "Uruchomiono demona {} (PID {}) na środowisku {}", self.string(), child->pid,
                       db::to_text(environment));
    // The answer is one of three alternatives: ready, exited early or silent. The first two return
    // below, which leaves the third for the plain `std::get`.
    auto ready = daemon::wait_for_daemon_ready(*child, data_dir, ready_wait_limit);
    if (auto* service = std::get_if<daemon::DaemonReady>(&ready))
        return printed(print_data(start_record("started", service->service.status)));
    std::string text;
    if (auto* exited = std::get_if<daemon::DaemonExitedEarly>(&ready)) {
        // The exit code may be absent. An empty optional never equals the lock code, so an unknown
        // code takes the other branch and is printed as "nieznany".
        if (exited->exit_code == daemon::daemon_exit_data_dir_locked)
            text = fmt::format("demon (PID {}) zakończył się: blokadę katalogu danych trzyma inny demon", child->pid);
        else
            text = fmt::format("demon (PID {}) zakończył się zaraz po starcie, kod {}", child->pid,
                               exited->exit_code ? std::to_string(*exited->exit_code) : std::string("nieznany"));
        app_lib::log::warn(lifecycle_target, "{}", text);
        return start_failed(text);
    }
    const auto& silent = std::get<daemon::DaemonNoAnswer>(ready);
    // The reason is optional: with one the text ends "w 10 s (reason)", without one it ends "w 10
    // s".
    text = fmt::format("demon (PID {}) nie odpowiedział w {} s{}", child->pid, ready_wait_limit.count(),
                       silent.last_reason ? fmt::format(" ({})", *silent.last_reason) : std::string());
    app_lib::log::warn(lifecycle_target, "{}; kończę go po PID", text);
    // Without this, a daemon that is merely slow could come up after the command had reported
    // failure. If ending it fails, that is only logged, and the user still reads the first cause.
    if (auto ended = daemon::terminate_process(child->pid); !ended)
        app_lib::log::warn(lifecycle_target, "Nie udało się zakończyć demona (PID {}): {}", child->pid,
                           ended.error().text());
    return start_failed(text);
}

// ---- daemon login-start

// The paths `--print` shows for another system; the user puts in the name.
constexpr const char* placeholder_linux_cli = "/home/NAZWA_UZYTKOWNIKA/.local/bin/tolvka";
constexpr const char* placeholder_macos_cli = "/Users/NAZWA_UZYTKOWNIKA/.local/bin/tolvka";

// Linux and macOS, when named, get a placeholder path. No platform, or Windows, gets this system's
// own path: the installed program if there is one, else the place where it would be installed, so
// the entry can be shown before installation.
CommandOutcome print_login_entry(std::optional<LoginStartPlatform> platform) {
    // This system keeps the Linux entry: the one `on` installs.
    auto entry = daemon::EntryPlatform::Linux;
    std::filesystem::path path;
    if (platform == LoginStartPlatform::Linux) {
        path = placeholder_linux_cli;
    } else if (platform == LoginStartPlatform::Macos) {
        entry = daemon::EntryPlatform::MacOs;
        path = placeholder_macos_cli;
    } else {
        const auto site = app_lib::startup::cli_install::current_cli_site();
        auto installed = app_lib::startup::cli_install::installed_cli_path(site);
        if (!installed) return CommandOutcome::failed(installed.error().text());
        if (*installed) {
            // Two layers are opened here: the result, already checked for an error, and the
            // optional that is empty when nothing is installed.
            path = **installed;
        } else {
            auto target = app_lib::startup::cli_install::cli_install_path(site);
            if (!target) return CommandOutcome::failed(target.error().text());
            path = *target;
        }
        if (platform == LoginStartPlatform::Windows) entry = daemon::EntryPlatform::Windows;
    }
    auto rendered = daemon::render_login_entry(entry, path);
    if (!rendered) return CommandOutcome::failed(rendered.error().text());
    std::string text = std::move(*rendered);
    text += '\n';
    // `fwrite` may only fill the buffer and report success; the flush makes a failed write, for
    // example on a full disk, show up while the command can still fail.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return CommandOutcome::failed("nie udało się wypisać wpisu startowego");
    return CommandOutcome::success();
}

// Called after the change has been made. A status that cannot be read is therefore a note on
// standard error with code 0: the entry is already switched. `label` opens that sentence, as in
// "Start po zalogowaniu włączony, ale nie udało się…".
CommandOutcome print_login_start_status(daemon::LoginStartBackend& backend, std::string_view label) {
    auto status = backend.status();
    if (!status) {
        std::fputs(
            fmt::format("{}, ale nie udało się odczytać stanu wpisu: {}\n", label, status.error().text()).c_str(),
            stderr);
        return CommandOutcome::success();
    }
    return printed(print_data(daemon::serialize_login_start_status(*status)));
}

// The entry starts the daemon in the environment chosen in the application, so a command aimed at
// another one is refused. With Production chosen there, any other `environment` fails here before
// anything is changed.
Result<void> check_login_start_environment(const std::filesystem::path& data_dir, db::KsefEnvironment environment) {
    // Loaded first for its error alone: `load_environment` returns a plain value, so a failure to
    // read the preferences has to be caught here.
    if (auto loaded = app_lib::preferences::load_preferences(data_dir); !loaded)
        return fail(fmt::format("Nie można ustalić środowiska wpisu startowego: {}. {}", loaded.error().message,
                                app_lib::preferences::load_error_advice(loaded.error())));
    const auto chosen = app_lib::preferences::load_environment(data_dir);
    if (chosen != environment)
        return fail(fmt::format("Wpis startowy uruchamia demona na środowisku wybranym w aplikacji ({}), a komenda "
                                "dotyczy {}. Przełącz środowisko w aplikacji albo pomiń --env",
                                db::to_text(chosen), db::to_text(environment)));
    return {};
}

// The checks run before the change: environment, database file, then the pool. A failure in any of
// them returns before `enable_always_mode` is called.
CommandOutcome login_start_on(daemon::LoginStartBackend& backend, const std::filesystem::path& data_dir,
                              db::KsefEnvironment environment) {
    if (auto checked = check_login_start_environment(data_dir, environment); !checked)
        return CommandOutcome::failed(checked.error().text());
    const auto file = daemon::environment_database_file(data_dir, environment);
    std::error_code error;
    // Comes before the open, so a missing database ends in advice to run the application first.
    // `symlink_status` does not follow links: a link counts as existing even if its target is
    // gone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return CommandOutcome::failed(fmt::format("Baza danych środowiska {} nie istnieje: {}. Uruchom najpierw "
                                                  "aplikację Tolvka.",
                                                  db::to_text(environment), file.string()));
    auto pool = app_lib::startup::open_database_pool(data_dir, environment);
    if (!pool) return CommandOutcome::failed(pool.error().text());
    // The result is kept and examined only after the pool is closed, so the pool is shut down on
    // failure as well as on success.
    auto enabled = daemon::enable_always_mode(backend, *pool);
    (*pool)->close();
    (*pool)->wait_closed();
    if (!enabled) return CommandOutcome::failed(enabled.error().text());
    return print_login_start_status(backend, "Start po zalogowaniu włączony");
}

// The entry goes first; if removing it fails, the stored mode stays untouched. If the reset then
// reports problems, the entry is already gone, yet the command fails so that the user sets the
// mode or repeats it. No environment is taken, so none is checked.
CommandOutcome login_start_off(daemon::LoginStartBackend& backend, const std::filesystem::path& data_dir) {
    if (auto removed = backend.remove(); !removed) return CommandOutcome::failed(removed.error().text());
    const auto problems = daemon::reset_always_mode(data_dir, std::nullopt);
    if (!problems.empty())
        return CommandOutcome::failed(fmt::format("{}. Wybierz tryb w Ustawieniach aplikacji albo powtórz komendę.",
                                                  daemon::always_reset_failure_text(problems)));
    return print_login_start_status(backend, "Start po zalogowaniu wyłączony");
}

CommandOutcome run_login_start(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                               const DaemonLoginStart& command) {
    // Printing wins over an action given with it, and a command without an action prints too.
    // `platform` matters on this path only.
    if (command.print || !command.action) return print_login_entry(command.platform);
    daemon::XdgLoginStart backend(app_lib::startup::cli_install::current_cli_site());
    switch (*command.action) {
    case LoginStartAction::Status: {
        // Nothing was changed here, so an unreadable status is a plain failure, unlike after
        // switching on or off.
        auto status = backend.status();
        if (!status) return CommandOutcome::failed(status.error().text());
        return printed(print_data(daemon::serialize_login_start_status(*status)));
    }
    case LoginStartAction::On: return login_start_on(backend, data_dir, environment);
    case LoginStartAction::Off: return login_start_off(backend, data_dir);
    }
    return CommandOutcome::success();
}

CommandOutcome wait_for_sync(const daemon::DaemonClient& client, db::KsefEnvironment environment,
                             std::int64_t company_id) {
    auto outcome = request_sync_and_wait(client, company_id, sync_wait_limit);
    if (auto* result = std::get_if<ksef::SyncResult>(&outcome)) return print_sync_result(*result);
    // Running out of time counts as a failure, code 1, with the message that came with the
    // outcome.
    if (auto* running = std::get_if<SyncStillRunning>(&outcome)) return CommandOutcome::failed(running->message);
    return daemon_not_running_hint(std::get<DaemonProblem>(outcome), environment);
}

} // namespace

// The named cases stand before the tests of `kind`, so an error that meets both gets the more
// specific wording. The last line catches whatever is left.
DaemonProblem daemon_error_text(const app_lib::Error& error) {
    // A service that is closing is treated as absent: it will not take the order, and the user
    // gets the same hint and code 4.
    if (daemon::is_daemon_not_running(error) || daemon::is_daemon_shutting_down(error))
        return {DaemonProblem::Kind::NotRunning, {}, {}};
    if (daemon::is_daemon_token_refused(error))
        return {
            DaemonProblem::Kind::Message,
            "Demon odrzucił token z daemon.json; uruchom go ponownie (tolvka-cli daemon stop, potem tolvka-cli daemon "
            "start).",
            {}};
    if (is_rate_limited(error))
        return {DaemonProblem::Kind::Message,
                ksef::orchestration::rate_limit_message(daemon::daemon_retry_after_secs(error)),
                {}};
    // Kept apart from other messages because `daemon_not_running_hint` adds the advice to use
    // --local to a refusal.
    if (daemon::is_daemon_conflict(error)) return {DaemonProblem::Kind::Refused, error.text(), {}};
    if (error.kind == app_lib::ErrorKind::Http) return {DaemonProblem::Kind::Message, error.text(), {}};
    if (error.kind == app_lib::ErrorKind::Network)
        return {DaemonProblem::Kind::Message, fmt::format("Błąd połączenia z demonem: {}", error.text()), {}};
    return {DaemonProblem::Kind::Message, daemon::daemon_error_display(error), {}};
}

// Code 4 is for a service that is absent or in another environment; the other kinds end with code
// 1. `command_environment` is used only when the environments differ.
CommandOutcome daemon_not_running_hint(const DaemonProblem& problem, db::KsefEnvironment command_environment) {
    switch (problem.kind) {
    case DaemonProblem::Kind::NotRunning:
        return CommandOutcome::service_not_running(
            "Demon nie działa. Uruchom: tolvka-cli daemon start albo użyj --local");
    case DaemonProblem::Kind::OtherEnvironment:
        return CommandOutcome::service_not_running(fmt::format(
            "Demon działa w środowisku {}, a komenda używa {}. Zatrzymaj go (tolvka-cli daemon stop) i uruchom "
            "w tym środowisku albo użyj --local.",
            db::to_text(problem.environment), db::to_text(command_environment)));
    case DaemonProblem::Kind::OtherDatabase:
        // The text forms the first half of the sentence, so whoever fills it must leave out the
        // final stop.
        return CommandOutcome::failed(fmt::format("{}; użyj --local, żeby wykonać je w tym procesie.", problem.text));
    case DaemonProblem::Kind::Refused:
        return CommandOutcome::failed(fmt::format("{}; użyj --local, żeby wykonać to w tym procesie.", problem.text));
    case DaemonProblem::Kind::Message: return CommandOutcome::failed(problem.text);
    }
    return CommandOutcome::failed(problem.text);
}

// Both results must read well after "Szczegóły w", since callers paste them there: a full path
// when the log folder is known, else a phrase naming the file.
std::string service_log_location() {
    if (auto logs = app_lib::platform::app_log_dir()) return (*logs / "daemon.log").string();
    return "daemon.log w katalogu logów Tolvki";
}

// Folds "not running" into an empty optional, so callers have one test for it; an error from here
// means something answered or was read wrongly, and it already points to the log.
Result<std::optional<daemon::DaemonStatusRead>> probe_for_console(const std::filesystem::path& data_dir) {
    auto read = daemon::read_daemon_status(data_dir);
    if (read) return std::move(*read);
    if (daemon::is_daemon_not_running(read.error())) return std::optional<daemon::DaemonStatusRead>();
    return fail(fmt::format("Demon nie odpowiada poprawnie: {}. Szczegóły w {}",
                            daemon::daemon_error_display(read.error()), service_log_location()));
}

bool serves_this_database(const daemon::DaemonClient& client, const std::filesystem::path& data_dir,
                          db::KsefEnvironment environment) {
    const auto own = daemon::database_identity(daemon::environment_database_file(data_dir, environment));
    // `own` must hold a value first: two empty optionals compare equal, so two unknown databases
    // would otherwise pass as the same one.
    if (own && client.database == own) return true;
    app_lib::log::warn(lifecycle_target,
                       "Praca w tle z daemon.json (port {}) pracuje na bazie {}, a ten folder danych ma bazę {} — "
                       "zlecenie nie trafi do niej",
                       client.port, client.database.value_or("nieznanej"), own.value_or("nieznaną"));
    return false;
}

std::variant<daemon::DaemonClient, DaemonProblem> connect_service_for_environment(const std::filesystem::path& data_dir,
                                                                                  db::KsefEnvironment environment) {
    auto read = daemon::read_daemon_status(data_dir);
    if (!read) return daemon_error_text(read.error());
    if (!*read || (*read)->status.shutting_down) return DaemonProblem{};
    // Compared before the database, because the expected file depends on the environment; in the
    // other order a service in another environment would be reported as using another database.
    if ((*read)->status.environment != environment)
        return DaemonProblem{DaemonProblem::Kind::OtherEnvironment, {}, (*read)->status.environment};
    if (!serves_this_database((*read)->client, data_dir, environment))
        return DaemonProblem{DaemonProblem::Kind::OtherDatabase,
                             "Praca w tle wskazana w daemon.json tego folderu danych pracuje na innej bazie danych "
                             "(folder mógł zostać skopiowany), więc zlecenie nie zostało jej przekazane",
                             {}};
    return (*read)->client;
}

// Says that the service took the order, not that the sync has finished or succeeded.
CommandOutcome print_accepted_record(std::int64_t company_id) {
    nlohmann::json record = nlohmann::json::object();
    record["company_id"] = company_id;
    record["status"] = "accepted";
    return printed(print_data(record));
}

CommandOutcome print_sync_result(const ksef::SyncResult& result) {
    if (auto written = print_data(result); !written) return CommandOutcome::failed(written.error().text());
    // Either sign is enough for an incomplete sync: 0 failed invoices with 2 entries in `failures`
    // still gives the diagnostic line and code 3. The record is printed before this test, so the
    // caller has it in both cases.
    if (result.failed_invoices == 0 && result.failures.empty()) return CommandOutcome::success();
    std::fputs(fmt::format("Synchronizacja niepełna: {} nieudanych dokumentów, {} problemów w polu failures\n",
                           result.failed_invoices, result.failures.size())
                   .c_str(),
               stderr);
    return CommandOutcome::already_reported();
}

SyncWaitOutcome request_sync_and_wait(const daemon::DaemonClient& client, std::int64_t company_id,
                                      std::chrono::seconds limit) {
    auto outcome = daemon::delegate_sync(client, company_id, limit);
    if (auto* result = std::get_if<ksef::SyncResult>(&outcome)) return std::move(*result);
    if (auto* running = std::get_if<daemon::ManualStillRunning>(&outcome)) return SyncStillRunning{running->message};
    // The service took the order and the sync itself failed, so the error text is passed on
    // without advice to use --local.
    if (auto* failed = std::get_if<daemon::ManualFailed>(&outcome))
        return DaemonProblem{DaemonProblem::Kind::Message, failed->error.text(), {}};
    // The service did not take the order: the console words why.
    return daemon_error_text(std::get<daemon::ManualRunLocally>(outcome).error);
}

CommandOutcome run_daemon_command(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                                  const DaemonCommand& command) {
    if (std::holds_alternative<DaemonStatusCommand>(command)) return daemon_status(data_dir);
    if (std::holds_alternative<DaemonStop>(command)) return daemon_stop(data_dir);
    if (std::holds_alternative<DaemonStart>(command)) return daemon_start(data_dir, environment);
    // The last alternative is taken without a test: a new kind of command without its own branch
    // above would make `std::get` throw.
    return run_login_start(data_dir, environment, std::get<DaemonLoginStart>(command));
}

CommandOutcome run_sync_through_service(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                                        std::int64_t company_id, bool wait) {
    auto service = connect_service_for_environment(data_dir, environment);
    if (auto* problem = std::get_if<DaemonProblem>(&service)) return daemon_not_running_hint(*problem, environment);
    // Refers into `service`, which has to stay alive until the order is sent.
    const auto& client = std::get<daemon::DaemonClient>(service);
    if (wait) return wait_for_sync(client, environment, company_id);
    nlohmann::json body = nlohmann::json::object();
    body["company_id"] = company_id;
    auto ordered = daemon::call_daemon(daemon::daemon_post(client, "/sync-now", daemon::order_body(client, body), 10s));
    // The service can close or refuse between the check above and this order, so the failure goes
    // through the same wording as a failed connection.
    if (!ordered) return daemon_not_running_hint(daemon_error_text(ordered.error()), environment);
    return print_accepted_record(company_id);
}

} // namespace tolvka_cli::cli
