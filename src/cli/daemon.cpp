#include "cli/daemon.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core_events/payloads.hpp"
#include "platform/dirs.hpp"
#include "util/log.hpp"

namespace tolvka_cli::cli {

using app_lib::fail;
namespace daemon = app_lib::daemon;
namespace db = app_lib::db;
namespace ksef = app_lib::ksef;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view lifecycle_target = "app_lib::daemon::lifecycle";
constexpr std::string_view manual_target = "app_lib::daemon::manual";
constexpr auto sync_wait_limit = 900s;
constexpr auto stream_first_answer_limit = 10s;
constexpr auto stop_wait_limit = 40s;
constexpr auto after_kill_limit = 2s;
constexpr const char* sync_in_background = "Trwa synchronizacja w tle";

std::uint64_t minutes_up(std::uint64_t seconds) { return std::max<std::uint64_t>(1, (seconds + 59) / 60); }

std::string rate_limit_text(std::uint64_t seconds) {
    return fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.",
                       minutes_up(seconds));
}

// The refusal of a request made for a waiting command: a finished text, or
// the error kept for the general wording.
std::variant<std::string, daemon::DaemonClientError> describe_daemon_refusal(const daemon::DaemonClientError& error,
                                                                             std::string_view context) {
    using K = daemon::DaemonClientError::Kind;
    switch (error.kind()) {
    case K::RateLimited: return rate_limit_text(error.retry_after_secs());
    case K::Status: return error.message();
    case K::Connection: return fmt::format("Proces pracy w tle {}: {}", context, error.message());
    case K::Unauthorized:
        app_lib::log::error(manual_target, "Demon odrzucił token z daemon.json przy ręcznej operacji ({})", context);
        return error;
    default: return error;
    }
}

CommandOutcome printed(const Result<void>& result, CommandOutcome on_success = CommandOutcome::success()) {
    if (!result) return CommandOutcome::failed(result.error().message);
    return on_success;
}

// Until the service's lifecycle helpers are on main: the wait for a service
// process to end, looked at every 250 ms.
bool wait_for_exit(std::uint32_t pid, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (daemon::process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(250ms);
    }
    return true;
}

CommandOutcome daemon_status(const std::filesystem::path& data_dir) {
    auto probe = probe_for_console(data_dir);
    if (!probe) return CommandOutcome::failed(probe.error().message);
    if (!*probe) {
        nlohmann::json record = nlohmann::json::object();
        record["running"] = false;
        return printed(print_data(record), CommandOutcome::service_not_running_reported());
    }
    nlohmann::json record = output_value((*probe)->status);
    record["running"] = true;
    return printed(print_data(record));
}

CommandOutcome daemon_stop(const std::filesystem::path& data_dir) {
    auto probe = probe_for_console(data_dir);
    if (!probe) return CommandOutcome::failed(probe.error().message);
    if (!*probe) {
        nlohmann::json record = nlohmann::json::object();
        record["status"] = "not_running";
        return printed(print_data(record));
    }
    const daemon::DaemonStatus& status = (*probe)->status;
    if (status.parent_pid && daemon::process_alive(*status.parent_pid))
        return CommandOutcome::failed(
            fmt::format("Demonem zarządza otwarta aplikacja Tolvka (PID {}); zatrzymaj go w aplikacji: Ustawienia → "
                        "KSeF → Praca w tle → Zatrzymaj.",
                        *status.parent_pid));
    const std::uint32_t pid = status.pid;
    if (auto asked = daemon::request_daemon_shutdown((*probe)->client); !asked)
        app_lib::log::warn(lifecycle_target, "Demon (PID {}): /shutdown nie powiódł się: {}", pid,
                           asked.error().display());
    if (!wait_for_exit(pid, stop_wait_limit)) {
        app_lib::log::warn(lifecycle_target, "Demon (PID {}) nie zamknął się w {} s; kończę po PID", pid,
                           stop_wait_limit.count());
        if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
            if (errno == ESRCH)
                app_lib::log::info(lifecycle_target, "Demon (PID {}) zakończył się tuż przed sygnałem", pid);
            else
                app_lib::log::warn(lifecycle_target, "Nie udało się zakończyć demona (PID {}): {}", pid,
                                   std::strerror(errno));
        }
        if (!wait_for_exit(pid, after_kill_limit)) {
            app_lib::log::error(lifecycle_target, "Demon (PID {}) nadal trzyma katalog danych po sygnale", pid);
            return CommandOutcome::failed(
                fmt::format("Demon (PID {}) nie zakończył się w {} s.", pid, stop_wait_limit.count()));
        }
    }
    nlohmann::json record = nlohmann::json::object();
    record["status"] = "stopped";
    record["pid"] = pid;
    return printed(print_data(record));
}

// Opens GET "/events", waiting at most 10 s for the connection and the
// first answer; a stream that answers later is dropped with the process.
daemon::DaemonResult<std::unique_ptr<daemon::DaemonEventStream>> open_events(const daemon::DaemonClient& client) {
    using Opened = daemon::DaemonResult<std::unique_ptr<daemon::DaemonEventStream>>;
    auto promise = std::make_shared<std::promise<Opened>>();
    auto opened = promise->get_future();
    std::thread([promise, client] { promise->set_value(daemon::open_daemon_event_stream(client)); }).detach();
    if (opened.wait_for(stream_first_answer_limit) != std::future_status::ready)
        return std::unexpected(daemon::DaemonClientError::connection(
            fmt::format("brak odpowiedzi strumienia zdarzeń w {} s", stream_first_answer_limit.count())));
    return opened.get();
}

// Closes the stream when the limit passes, which ends a blocked read.
class StreamDeadline {
  public:
    StreamDeadline(daemon::DaemonEventStream& stream, std::chrono::steady_clock::duration limit)
        : thread_([this, &stream, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  passed_ = true;
                  lock.unlock();
                  stream.close();
              }
          }) {}
    ~StreamDeadline() {
        thread_.request_stop();
        thread_.join();
    }
    bool passed() {
        std::lock_guard lock(mutex_);
        return passed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool passed_ = false;
    std::jthread thread_;
};

CommandOutcome wait_for_sync(const daemon::DaemonClient& client, db::KsefEnvironment environment,
                             std::int64_t company_id) {
    auto outcome = request_sync_and_wait(client, company_id, sync_wait_limit);
    if (auto* result = std::get_if<ksef::SyncResult>(&outcome)) return print_sync_result(*result);
    if (auto* running = std::get_if<SyncStillRunning>(&outcome)) return CommandOutcome::failed(running->message);
    return daemon_not_running_hint(std::get<DaemonProblem>(outcome), environment);
}

// A refusal of a request made for a waiting call, as the one problem.
DaemonProblem refusal_problem(const daemon::DaemonClientError& error, std::string_view context) {
    auto described = describe_daemon_refusal(error, context);
    if (auto* text = std::get_if<std::string>(&described)) return {DaemonProblem::Kind::Message, *text, {}};
    return daemon_error_text(std::get<daemon::DaemonClientError>(described));
}

} // namespace

DaemonProblem daemon_error_text(const daemon::DaemonClientError& error) {
    using K = daemon::DaemonClientError::Kind;
    switch (error.kind()) {
    case K::NotRunning:
    case K::ShuttingDown: return {DaemonProblem::Kind::NotRunning, {}, {}};
    case K::Unauthorized:
        return {DaemonProblem::Kind::Message,
                "Demon odrzucił token z daemon.json; uruchom go ponownie (tolvka daemon stop, potem tolvka daemon "
                "start).",
                {}};
    case K::RateLimited: return {DaemonProblem::Kind::Message, rate_limit_text(error.retry_after_secs()), {}};
    case K::Conflict: return {DaemonProblem::Kind::Refused, error.message(), {}};
    case K::Status: return {DaemonProblem::Kind::Message, error.message(), {}};
    case K::Connection:
        return {DaemonProblem::Kind::Message, fmt::format("Błąd połączenia z demonem: {}", error.message()), {}};
    }
    return {DaemonProblem::Kind::Message, error.display(), {}};
}

CommandOutcome daemon_not_running_hint(const DaemonProblem& problem, db::KsefEnvironment command_environment) {
    switch (problem.kind) {
    case DaemonProblem::Kind::NotRunning:
        return CommandOutcome::service_not_running("Demon nie działa. Uruchom: tolvka daemon start albo użyj --local");
    case DaemonProblem::Kind::OtherEnvironment:
        return CommandOutcome::service_not_running(
            fmt::format("Demon działa w środowisku {}, a komenda używa {}. Zatrzymaj go (tolvka daemon stop) i uruchom "
                        "w tym środowisku albo użyj --local.",
                        db::to_text(problem.environment), db::to_text(command_environment)));
    case DaemonProblem::Kind::Refused:
        return CommandOutcome::failed(fmt::format("{}; użyj --local, żeby wykonać to w tym procesie.", problem.text));
    case DaemonProblem::Kind::Message: return CommandOutcome::failed(problem.text);
    }
    return CommandOutcome::failed(problem.text);
}

std::string service_log_location() {
    if (auto logs = app_lib::platform::app_log_dir()) return (*logs / "daemon.log").string();
    return "daemon.log w katalogu logów Tolvki";
}

Result<std::optional<daemon::DaemonStatusRead>> probe_for_console(const std::filesystem::path& data_dir) {
    auto read = daemon::read_daemon_status(data_dir);
    if (read) return std::move(*read);
    if (read.error().kind() == daemon::DaemonClientError::Kind::NotRunning)
        return std::optional<daemon::DaemonStatusRead>();
    return fail(fmt::format("Demon nie odpowiada poprawnie: {}. Szczegóły w {}", read.error().display(),
                            service_log_location()));
}

std::variant<daemon::DaemonClient, DaemonProblem> connect_service_for_environment(const std::filesystem::path& data_dir,
                                                                                  db::KsefEnvironment environment) {
    auto read = daemon::read_daemon_status(data_dir);
    if (!read) return daemon_error_text(read.error());
    if (!*read || (*read)->status.shutting_down) return DaemonProblem{};
    if ((*read)->status.environment != environment)
        return DaemonProblem{DaemonProblem::Kind::OtherEnvironment, {}, (*read)->status.environment};
    return (*read)->client;
}

CommandOutcome print_accepted_record(std::int64_t company_id) {
    nlohmann::json record = nlohmann::json::object();
    record["company_id"] = company_id;
    record["status"] = "accepted";
    return printed(print_data(record));
}

CommandOutcome print_sync_result(const ksef::SyncResult& result) {
    if (auto written = print_data(result); !written) return CommandOutcome::failed(written.error().message);
    if (result.failed_invoices == 0 && result.failures.empty()) return CommandOutcome::success();
    std::fputs(fmt::format("Synchronizacja niepełna: {} nieudanych dokumentów, {} problemów w polu failures\n",
                           result.failed_invoices, result.failures.size())
                   .c_str(),
               stderr);
    return CommandOutcome::already_reported();
}

std::optional<Result<ksef::SyncResult>> sync_outcome_from_event(const daemon::SseEvent& event,
                                                                std::int64_t company_id) {
    const bool done = event.event == "ksef:background-sync-done";
    if (!done && event.event != "ksef:background-sync-error" && event.event != "ksef:credential-error")
        return std::nullopt;
    const auto id = event.data.is_object() ? event.data.find("company_id") : event.data.end();
    if (!event.data.is_object() || id == event.data.end() || !id->is_number_integer() ||
        id->get<std::int64_t>() != company_id)
        return std::nullopt;
    auto unreadable = [&](const app_lib::Error& error) -> Result<ksef::SyncResult> {
        app_lib::log::error(manual_target, "Zdarzenie {} demona przy ręcznym syncu: payload nie do odczytania ({})",
                            event.event, error.message);
        return fail(fmt::format("Niepoprawna odpowiedź procesu pracy w tle ({}); sprawdź listę faktur.", event.event));
    };
    if (done) {
        auto payload = ksef::read_background_sync_done(event.data);
        if (!payload) return unreadable(payload.error());
        if (payload->aborted) return Result<ksef::SyncResult>(fail(*payload->aborted));
        if (!payload->result.authenticated)
            return Result<ksef::SyncResult>(fail("Synchronizacja w tle przerwana, zanim dotarła do KSeF"));
        return Result<ksef::SyncResult>(payload->result);
    }
    auto message = event.data.find("message");
    if (message == event.data.end() || !message->is_string())
        return unreadable(app_lib::Error("missing field `message`"));
    return Result<ksef::SyncResult>(fail(message->get<std::string>()));
}

SyncWaitOutcome request_sync_and_wait(const daemon::DaemonClient& client, std::int64_t company_id,
                                      std::chrono::seconds limit) {
    auto stream = open_events(client);
    if (!stream) return refusal_problem(stream.error(), "nie otworzył strumienia zdarzeń");
    nlohmann::json body = nlohmann::json::object();
    body["company_id"] = company_id;
    auto ordered = daemon::call_daemon(daemon::daemon_post(client, "/sync-now", body, 10s));
    if (!ordered) {
        (*stream)->close();
        return refusal_problem(ordered.error(), "nie przyjął zlecenia synchronizacji");
    }
    StreamDeadline deadline(**stream, limit);
    while (true) {
        auto event = daemon::next_daemon_event(**stream);
        if (deadline.passed())
            return SyncStillRunning{fmt::format("{}; proces pracy w tle nie zakończył synchronizacji w ciągu {} min, "
                                                "wynik pokaże się, gdy ją dokończy.",
                                                sync_in_background, limit.count() / 60)};
        if (!event)
            return SyncStillRunning{
                fmt::format("{}; utracono połączenie z procesem pracy w tle w trakcie synchronizacji, wynik pokaże "
                            "się, gdy ją dokończy ({}).",
                            sync_in_background, event.error().display())};
        if (!*event)
            return DaemonProblem{
                DaemonProblem::Kind::Message,
                "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem synchronizacji; "
                "sprawdź wynik w Ustawienia → KSeF → Praca w tle albo uruchom synchronizację ponownie.",
                {}};
        auto outcome = sync_outcome_from_event(**event, company_id);
        if (!outcome) continue;
        (*stream)->close();
        if (!*outcome) return DaemonProblem{DaemonProblem::Kind::Message, outcome->error().message, {}};
        return std::move(**outcome);
    }
}

void notify_daemon_data_changed(const std::filesystem::path& data_dir, db::KsefEnvironment environment) {
    constexpr std::string_view control_target = "app_lib::daemon::control";
    const auto info = daemon::find_daemon(data_dir);
    if (!info) return;
    const auto client = daemon::daemon_client_from_info(*info, daemon::daemon_http_client());
    if (!client) return;
    if (!*client) {
        app_lib::log::debug(control_target, "Powiadomienie demona o zapisie pominięte: {}", client->error().display());
        return;
    }
    nlohmann::json body = nlohmann::json::object();
    body["environment"] = std::string(db::to_text(environment));
    auto sent =
        daemon::call_daemon(daemon::daemon_post(**client, "/data-changed", body, daemon::daemon_data_changed_timeout));
    if (!sent)
        app_lib::log::debug(control_target, "Powiadomienie demona o zapisie pominięte: {}", sent.error().display());
}

CommandOutcome run_daemon_command(const std::filesystem::path& data_dir, db::KsefEnvironment,
                                  const DaemonCommand& command) {
    if (std::holds_alternative<DaemonStatusCommand>(command)) return daemon_status(data_dir);
    if (std::holds_alternative<DaemonStop>(command)) return daemon_stop(data_dir);
    // Stand-in until the service's start and login-entry helpers are on main.
    return CommandOutcome::failed(std::holds_alternative<DaemonStart>(command)
                                      ? "Uruchamianie demona z wiersza poleceń nie jest jeszcze dostępne w tej wersji"
                                      : "Start demona po zalogowaniu nie jest jeszcze dostępny w tej wersji");
}

CommandOutcome run_sync_through_service(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                                        std::int64_t company_id, bool wait) {
    auto service = connect_service_for_environment(data_dir, environment);
    if (auto* problem = std::get_if<DaemonProblem>(&service)) return daemon_not_running_hint(*problem, environment);
    const auto& client = std::get<daemon::DaemonClient>(service);
    if (wait) return wait_for_sync(client, environment, company_id);
    nlohmann::json body = nlohmann::json::object();
    body["company_id"] = company_id;
    auto ordered = daemon::call_daemon(daemon::daemon_post(client, "/sync-now", body, 10s));
    if (!ordered) return daemon_not_running_hint(daemon_error_text(ordered.error()), environment);
    return print_accepted_record(company_id);
}

} // namespace tolvka_cli::cli
