#include "daemon/serve.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include "app_state.hpp"
#include "background/tasks.hpp"
#include "coordination/waits.hpp"
#include "daemon/client.hpp"
#include "daemon/control.hpp"
#include "daemon/http.hpp"
#include "daemon/lock.hpp"
#include "daemon/parent.hpp"
#include "daemon/recovery.hpp"
#include "daemon/tray.hpp"
#include "daemon/usage_report.hpp"
#include "db/wal.hpp"
#include "ksef/send.hpp"
#include "net/http.hpp"
#include "platform/dirs.hpp"
#include "records/record.hpp"
#include "settings/preferences.hpp"
#include "settings/settings.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"
#include "version.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view serve_log_target = "app_lib::daemon::serve";
// The service is gone within two seconds of a stop, busy or not: every wait
// of the stop is bounded, and the waits together stay below that.
constexpr auto background_stop_limit = std::chrono::seconds(1);
constexpr auto lease_look_pause = std::chrono::milliseconds(50);
constexpr auto drain_limit = std::chrono::milliseconds(300);
constexpr auto tray_wait_limit = std::chrono::milliseconds(300);

// Set when a part of the service did not end within its wait of the stop.
std::atomic<bool> work_left_running{false};

// What wakes the main loop: a stop signal, the policy's verdict, POST
// "/shutdown" or the end of the HTTP server. Every source notifies; the
// loop decides in its own fixed order.
class Wakeups {
  public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }
    void push_signal(std::string name) {
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(std::move(name));
            ++generation_;
        }
        changed_.notify_all();
    }
    std::optional<std::string> take_signal() {
        std::lock_guard lock(mutex_);
        if (signals_.empty()) return std::nullopt;
        auto name = std::move(signals_.front());
        signals_.pop_front();
        return name;
    }
    // Waits until something new was notified or the time passed.
    template <class Pred> void wait_until(std::chrono::steady_clock::time_point deadline, Pred ready) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return !signals_.empty() || ready(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> signals_;
    std::uint64_t generation_ = 0;
};

std::string_view signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "Ctrl+C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "sygnał";
    }
}

// One thread waits for the stop signals, which every other thread has blocked.
class SignalWaiter {
  public:
    SignalWaiter(sigset_t set, Wakeups& wakeups) : set_(set) {
        thread_ = std::thread([this, &wakeups] {
            const timespec period{0, 200'000'000};
            while (!stop_.load()) {
                const int received = ::sigtimedwait(&set_, nullptr, &period);
                if (received > 0) wakeups.push_signal(std::string(signal_name(received)));
            }
        });
    }
    ~SignalWaiter() {
        stop_.store(true);
        thread_.join();
    }

  private:
    sigset_t set_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool holds_any_lease(app_state::AppState& app) {
    return app.held_leases.with([](const auto& leases) {
        for (const auto& [key, handle] : leases)
            if (!handle.alive.expired() && !handle.lost->load()) return true;
        return false;
    });
}

struct ServiceContext {
    std::filesystem::path data_dir;
    db::KsefEnvironment environment;
    DaemonLock* lock;
    const ParentProcess* parent;
    sigset_t signals;
    TrayConfig tray;
};

Result<void> serve_daemon(ServiceContext& context) {
    auto app = TRY(startup::run_startup_db_tasks(context.data_dir, "daemon", context.environment));
    auto server = TRY(HttpServer::bind());
    const std::uint16_t port = server->port();
    auto token = TRY(generate_daemon_token().context("Nie udało się zapisać portu HTTP w daemon.json"));
    const auto database = database_identity(environment_database_file(context.data_dir, context.environment));
    TRY(publish_daemon_endpoint(*context.lock, port, token, database)
            .context("Nie udało się zapisać portu HTTP w daemon.json"));

    auto state = std::make_shared<DaemonState>();
    state->token = token;
    state->version = context.lock->info().version;
    state->started_at = context.lock->info().started_at;
    state->pid = context.lock->info().pid;
    state->parent_pid = context.parent ? std::optional(context.parent->pid()) : std::nullopt;
    state->app = app;
    state->database = database;
    state->send_invoice = service_send_invoice();
    state->settle_before_queue = [](const app_state::SharedAppState& shared, const core_events::EventSinkPtr& sink,
                                    std::int64_t company_id, std::stop_token stop) {
        const net::StopScope requests(std::move(stop));
        return records::to_value(settle_before_the_queue(*shared, *sink, company_id));
    };

    Wakeups wakeups;
    state->shutting_down.on_set([&] { wakeups.notify(); });
    // The service's own background work; "/sync-now" and "/send-now" post into its request slot.
    background::BackgroundTaskOptions background_options;
    background_options.requests = state->background_requests;
    background_options.recover_sending_documents = &recover_sending_documents;
    background_options.sync_services = settling_sync_services();
    std::optional<background::BackgroundTasks> background_tasks(
        background::spawn_background_tasks(app, state->event_sink, std::move(background_options)));
    server->start(state);
    // The first status is read now, so the first request finds it.
    state->status_snapshots->mark_changed();
    log::info(serve_log_target, "Demon słucha na 127.0.0.1:{}", port);
    // The usage report of this start runs on its own; nothing waits for it,
    // and the stop ends it, its request in flight included.
    std::jthread usage_report;
    if (const auto manifests = settings::update_endpoints(); !manifests.empty())
        usage_report = std::jthread([data_dir = context.data_dir, url = manifests.front()](std::stop_token stop) {
            send_usage_event(
                data_dir, app_lib::version,
                {url, [stop](std::chrono::seconds pause) { return coordination::wait_tick_or_shutdown(pause, stop); },
                 stop});
        });
    auto tray = TraySupervision::start(app, context.tray, tray_recheck_period,
                                       std::shared_ptr<StopFlag>(state, &state->server_stop), state->pid);

    StopFlag policy_cancel;
    StopFlag policy_done;
    std::thread policy([&] {
        if (watch_background_policy(context.parent, app, policy_cancel)) {
            policy_done.set();
            wakeups.notify();
        }
    });
    // The end of the server tells the loop (the server is destroyed before `wakeups`, below).
    server->on_end([&] { wakeups.notify(); });
    SignalWaiter signal_waiter(context.signals, wakeups);

    // Main wait, in a fixed order when several reasons are ready at once.
    std::string reason;
    std::optional<std::string> server_failure;
    while (true) {
        if (auto signal = wakeups.take_signal()) {
            reason = *signal;
            break;
        }
        if (policy_done.is_set()) {
            reason = "rodzic (GUI) zakończył pracę";
            break;
        }
        if (state->shutting_down.is_set()) {
            reason = "POST /shutdown";
            break;
        }
        if (server->ended()) {
            server_failure = "Serwer HTTP demona zakończył się nieoczekiwanie";
            log::error(serve_log_target, "{}", *server_failure);
            reason = "awaria serwera HTTP";
            break;
        }
        wakeups.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1),
                           [&] { return policy_done.is_set() || state->shutting_down.is_set() || server->ended(); });
    }

    // Stop. Whatever waits or talks to a peer is asked to end at once.
    const bool server_ended_first = server->ended();
    log::info(serve_log_target, "Demon kończy pracę: {}", reason);
    state->shutting_down.set();
    state->interrupt_requests.request_stop();
    usage_report.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + background_stop_limit;
    // Background work: the passes of this process end at their next look at
    // the flag; what is left to wait for are the leases they still hold.
    bool tasks_ended = background::stop_background_tasks(
        std::move(*background_tasks),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    background_tasks.reset();
    bool background_done = false;
    while (true) {
        if (auto signal = wakeups.take_signal()) {
            log::warn(serve_log_target, "Sygnał ({}) w trakcie zamykania: koniec bez czekania na przebieg", *signal);
            background_done = true;
            break;
        }
        if (!holds_any_lease(*app)) {
            background_done = tasks_ended;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        wakeups.wait_until(std::min(deadline, now + lease_look_pause), [] { return false; });
    }
    if (!background_done)
        log::warn(serve_log_target,
                  "Praca w tle nie skończyła przebiegu w {} s; kończę bez czekania (lease wygaśnie, dokument w "
                  "'sending' odzyska następny proces)",
                  background_stop_limit.count());
    if (!tasks_ended) work_left_running = true;

    state->server_stop.set();
    bool abandon_server = false;
    if (!server_ended_first) {
        const auto drain_deadline = std::chrono::steady_clock::now() + drain_limit;
        while (true) {
            if (server->ended()) break;
            if (auto signal = wakeups.take_signal()) {
                log::warn(serve_log_target, "Sygnał ({}) w trakcie zamykania serwera: przerywam żądania w toku",
                          *signal);
                abandon_server = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= drain_deadline) {
                log::warn(serve_log_target,
                          "Serwer HTTP nie zakończył żądań w ciągu {} s; przerywam, wysyłka w toku skończy się z "
                          "procesem",
                          std::chrono::duration<double>(drain_limit).count());
                abandon_server = true;
                break;
            }
            wakeups.wait_until(drain_deadline, [&] { return server->ended(); });
        }
    }
    if (!tray->wait_for_end(tray_wait_limit)) {
        log::warn(serve_log_target, "Nadzór ikony nie zakończył się w {} s",
                  std::chrono::duration<double>(tray_wait_limit).count());
        // Its thread is not waited for; the process ends without it.
        (void)tray.release();
        work_left_running = true;
    }
    policy_cancel.set();
    policy.join();
    if (abandon_server) {
        // Requests that outlast their stop are not waited for either.
        (void)server.release();
        work_left_running = true;
    }
    server.reset();
    // The dispatch in flight ends within its time-out; the rest stays in the outbox.
    app->integration_outbox.worker.shutdown();

    if (work_left_running) {
        // A pass left running may hold the database; the log keeps the writes until the next open.
        log::warn(serve_log_target, "Checkpoint WAL przy wyjściu pominięty: praca w tle nie skończyła się; zapisy "
                                    "wejdą do bazy przy następnym otwarciu");
    } else {
        db::checkpoint_on_exit(app->db_pool, "demon, wyjście", app->background);
    }
    if (server_failure) return fail(*server_failure);
    return {};
}

// Logs an unexpected end of the process before the previous handler runs.
std::terminate_handler previous_terminate = nullptr;

void daemon_terminate_hook() {
    std::string description = "nieznany błąd";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
        }
    }
    log::error(serve_log_target, "Panika w demonie: {}", description);
    if (previous_terminate) previous_terminate();
    std::abort();
}

} // namespace

bool service_left_work_running() { return work_left_running.load(); }

SendInvoiceFn service_send_invoice(const SendLimits& limits) {
    return [limits](const app_state::SharedAppState& shared, const core_events::EventSinkPtr& sink,
                    std::int64_t invoice_id, std::int64_t company_id,
                    std::stop_token stop) -> Result<nlohmann::ordered_json> {
        // A stop ends the send's requests in flight.
        const net::StopScope requests(std::move(stop));
        // Within the service's limit, which the window's wait counts with. What
        // an earlier run left `sending` or `pending` is settled first, and said.
        std::optional<ksef::orchestration::SettledInvoice> settled;
        auto sent =
            TRY(ksef::send::send_invoice_within(limits.service, *shared, *sink, {}, company_id, invoice_id,
                                                settling_recovery(*shared, *sink, company_id, invoice_id, settled)));
        auto value = records::to_value(sent);
        if (settled) value["settled"] = records::to_value(std::vector{*settled});
        return value;
    };
}

ServeOutcome run_serve(const ServeOptions& options) {
    // The stop signals go to the one thread that waits for them; every
    // thread started from here on inherits the block.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto locked = lock_data_dir(options.data_dir, version);
    if (!locked) {
        const int code =
            locked.error().kind == LockError::Kind::AlreadyRunning ? serve_exit_already_running : serve_exit_failed;
        return {code, locked.error().text()};
    }
    std::optional<DaemonLock> lock(std::move(*locked));
    const auto log_dir = platform::app_log_dir();
    if (!log_dir) return {serve_exit_failed, "Nie udało się ustalić katalogu logów"};
    if (auto created = util::create_owner_only_directories(*log_dir); !created)
        return {serve_exit_failed,
                fmt::format("Nie udało się utworzyć katalogu logów {}: {}", log_dir->string(), created.error().text())};
    auto log_sink = log::install_rotating_file({*log_dir, "daemon"}, log::Filter::from_env("info"));
    if (!log_sink) return {serve_exit_failed, "Nie udało się włączyć logu demona: " + log_sink.error().text()};

    if (!previous_terminate) previous_terminate = std::set_terminate(daemon_terminate_hook);

    std::optional<ParentProcess> parent;
    if (options.follow_parent) {
        auto opened = ParentProcess::open(*options.follow_parent);
        if (!opened) {
            log::error(serve_log_target, "--follow-parent: {}", opened.error().text());
            return {serve_exit_failed, opened.error().text()};
        }
        parent.emplace(std::move(*opened));
    }
    const auto environment =
        options.environment ? *options.environment : preferences::load_environment(options.data_dir);
    const auto database = options.data_dir / startup::database_file_name(environment);
    std::error_code missing;
    if (!std::filesystem::exists(database, missing)) {
        auto text = fmt::format("Baza danych nie istnieje: {}. Uruchom najpierw aplikację Tolvka.", database.string());
        log::error(serve_log_target, "{}", text);
        return {serve_exit_failed, text};
    }
    log::info(serve_log_target, "Demon Tolvka {} startuje: PID {}, środowisko {}, dane {}, log {}, rodzic {}", version,
              ::getpid(), db::to_text(environment), options.data_dir.string(), (*log_dir / "daemon.log").string(),
              parent ? std::to_string(parent->pid()) : std::string("brak"));

    ServiceContext context{options.data_dir, environment,          &*lock, parent ? &*parent : nullptr,
                           signals,          prepare_tray_config()};
    auto served = serve_daemon(context);
    ServeOutcome outcome;
    if (!served) {
        log::error(serve_log_target, "Demon zakończył pracę z błędem: {}", served.error().text());
        outcome = {serve_exit_failed, served.error().text()};
    } else {
        log::info(serve_log_target, "Demon zakończył pracę");
    }
    // The descriptor goes while the log still takes the warning of a failed removal.
    lock.reset();
    return outcome;
}

} // namespace app_lib::daemon
