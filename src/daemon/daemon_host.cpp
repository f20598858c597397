/*
 * Runs the application's side of the background service: it starts a supervising thread and a
 * thread that forwards state changes as events, answers whether the service can take a manual
 * operation, and decides at exit whether to stop it. The threads share the inbox, the state watch
 * and the shutdown flag with the handle, whose destructor ends them in a fixed order. A probe
 * starts from the watched state and then confirms it over HTTP, and the exit path likewise
 * compares the PID before it asks for a stop. Failures are turned into log lines, notices or empty
 * results, so callers can fall back to local work.
 */
#include "daemon/daemon_host.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "daemon/always.hpp"
#include "daemon/cli_install.hpp"
#include "db/app_preferences.hpp"
#include "net/http.hpp"
#include "records/record.hpp"
#include "util/log.hpp"

namespace app_lib::startup {

namespace {

constexpr std::string_view daemon_host_target = "app_lib::startup::daemon_host";
constexpr const char* supervision_ended_text = "Nadzór nad demonem nie działa; uruchom aplikację ponownie.";
constexpr const char* no_port_text = "demon nie opublikował portu (brak daemon.json albo portu w nim)";

std::string_view environment_display(db::KsefEnvironment environment) {
    return daemon::environment_display_name(environment);
}

// The default start-up check: the console command brought up to date and,
// in mode always, the entry repaired; a text when the user is to be told.
std::optional<std::string> default_startup_check(daemon::BackgroundMode mode,
                                                 const std::shared_ptr<daemon::LoginStartBackend>& backend) {
    startup::cli_install::auto_update_cli(startup::cli_install::current_cli_site());
    // The console command has been updated by now in every mode; the entry is touched only in mode
    // Always and with a backend. An outcome that is neither done nor failed gives no notice.
    if (mode != daemon::BackgroundMode::Always || !backend) return std::nullopt;
    auto outcome = daemon::repair_login_entry(*backend);
    if (auto* done = std::get_if<daemon::RepairDone>(&outcome)) return done->message;
    if (auto* failed = std::get_if<daemon::RepairFailed>(&outcome)) return failed->message;
    return std::nullopt;
}

// What becomes of a service whose stop at exit failed: one that follows this
// program ends with it, the entry's service runs on.
std::string_view left_running(Follows follows) {
    return follows == Follows::Window ? "zamknie go --follow-parent" : "demon ze wpisu startowego pracuje dalej";
}

// Rethrows the stored exception to reach its text; a thrown value that is not a std::exception
// gets a fixed text, so the callers in catch blocks always have something to log.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "nieznany powód";
    }
}

} // namespace

// The shared outage state is changed before the event goes on, so whoever reacts to the event
// already finds the new state. Other kinds pass through untouched, and without a next sink the
// event ends here.
void ServiceOutageAdopted::emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept {
    if (kind == core_events::CoreEvent::KsefOutageDetected || kind == core_events::CoreEvent::KsefOutageResolved)
        app_state::adopt_announced_outage(state_->ksef_availability,
                                          kind == core_events::CoreEvent::KsefOutageDetected);
    if (next_) next_->emit(kind, std::move(payload));
}

// ---- the handle

namespace {
std::mutex registered_mutex;
SharedHostHandle registered;
} // namespace

void register_host(SharedHostHandle host) {
    std::lock_guard lock(registered_mutex);
    registered = std::move(host);
}

// Returns a copy of the shared pointer, so the handle stays alive for the caller even if another
// one is registered meanwhile.
SharedHostHandle registered_host() {
    std::lock_guard lock(registered_mutex);
    return registered;
}

void HostHandle::set_startup_notice(std::string text) {
    std::lock_guard lock(notice_mutex_);
    startup_notice_ = std::move(text);
}

// Keeps a notice that is already there, where set_startup_notice() replaces it: a later, repeated
// finding does not hide the first one.
void HostHandle::offer_startup_notice(std::string text) {
    std::lock_guard lock(notice_mutex_);
    if (!startup_notice_) startup_notice_ = std::move(text);
}

std::optional<std::string> HostHandle::startup_notice() const {
    std::lock_guard lock(notice_mutex_);
    return startup_notice_;
}

void HostHandle::clear_startup_notice() {
    std::lock_guard lock(notice_mutex_);
    startup_notice_.reset();
}

// The order matters. The shutdown flag and the closed inbox come first, so the supervising thread
// has its reasons to end before it is joined. The watch is closed only after that join, so the
// supervision can publish its last state, and the closing is what lets the forwarder's loop end
// before its own join. The exit work is shut down last. The inbox is tested because a handle may
// be built without one.
HostHandle::~HostHandle() {
    shutdown->store(true);
    if (inbox) {
        inbox->close_commands();
        inbox->close_environment();
    }
    supervisor.request_stop();
    if (supervisor.joinable()) supervisor.join();
    watch->close();
    if (forwarder.joinable()) forwarder.join();
    exit_work.shutdown();
}

daemon::HostState host_state_snapshot(const HostHandle& host) { return host.watch->snapshot(); }

Result<void> send_host_command(HostHandle& host, daemon::HostCommand command) {
    // A missing inbox and a refused send are treated alike: the command is logged by name and the
    // caller gets a text for the user.
    if (host.inbox && host.inbox->send(command)) return {};
    log::warn(daemon_host_target, "Polecenie {} bez nadzoru nad demonem (nadzór zakończony)",
              daemon::host_command_name(command));
    return fail(supervision_ended_text);
}

// A notice from the running supervision wins over the one from start-up, which shows only while
// the first is empty.
std::optional<std::string> current_background_notice(const HostHandle& host) {
    if (auto notice = host.shared->host_notice()) return notice;
    return host.startup_notice();
}

// Both are cleared together; clearing just the supervision's notice would bring the older start-up
// notice back into view.
void reset_background_notices(HostHandle& host) {
    host.shared->clear_host_notice();
    host.clear_startup_notice();
}

DisabledCheck daemon_disabled_check(const db::Pool& pool) {
    auto stored =
        db::get_bool_preference(pool, db::preference_keys::daemon_disabled, db::preference_defaults::daemon_disabled);
    // The stored result goes to the reason whole, error included, while the second value is true
    // only for a preference that was read and is true.
    return {daemon::daemon_disabled_reason(daemon::no_daemon_requested(), stored), stored && *stored};
}

void background_close_notice_state(const db::Pool& pool, std::atomic<bool>& close_notice_pending) {
    auto mode = daemon::read_background_mode(pool);
    auto shown = db::get_bool_preference(pool, db::preference_keys::background_close_notice_shown,
                                         db::preference_defaults::background_close_notice_shown);
    // Either failed read switches the notice off rather than leaving an old value in the flag; the
    // log names the mode's error when both failed.
    if (!mode || !shown) {
        log::warn(daemon_host_target, "Informacja przy zamykaniu okna pominięta: {}",
                  !mode ? mode.error().text() : shown.error().text());
        close_notice_pending.store(false);
        return;
    }
    // Pending needs both a mode that outlives the window and a notice not shown yet: Always with
    // shown = false gives true, WithApp gives false whatever was shown.
    close_notice_pending.store(*mode != daemon::BackgroundMode::WithApp && !*shown);
}

daemon::BackgroundPolicy background_mode_status(const std::shared_ptr<db::GuardedPool>& guarded, HostHandle& host) {
    daemon::BackgroundPolicy policy;
    {
        // The guard lives for this block only, so the pool is not held while the backend is asked
        // about the entry below.
        const app_state::PoolReadGuard guard(guarded);
        const db::Pool pool = guard.get();
        background_close_notice_state(pool, host.close_notice_pending);
        policy.mode = daemon::read_background_mode_or_default(pool);
    }
    policy.login_start_notice = current_background_notice(host);
    if (policy.mode == daemon::BackgroundMode::Always && host.backend) {
        auto entry = host.backend->status();
        // A failed status replaces the notice chosen above, as the entry's state is then unknown;
        // login_start keeps its default value.
        if (entry)
            policy.login_start = std::move(*entry);
        else
            policy.login_start_notice = fmt::format("Nie można sprawdzić wpisu startowego: {}", entry.error().text());
    }
    return policy;
}

// Besides answering, this may leave a notice in the handle. The mode is passed on as a result with
// its error, so a failed read is judged by login_entry_decision and not here, and the pool guard
// is gone before the entry is asked for.
bool should_wait_for_login_start(const std::shared_ptr<db::GuardedPool>& pool, HostHandle& host) {
    auto mode = [&] {
        const app_state::PoolReadGuard guard(pool);
        return daemon::read_background_mode(guard.get());
    }();
    auto decision = daemon::login_entry_decision(mode, [&]() -> Result<daemon::LoginStartStatus> {
        if (!host.backend) return fail("brak obsługi wpisu startowego");
        return host.backend->status();
    });
    if (decision.notice) {
        log::warn(daemon_host_target, "{}", *decision.notice);
        host.offer_startup_notice(*decision.notice);
    }
    return decision.start_through_entry;
}

// ---- the probe

std::expected<daemon::DaemonStatusRead, std::string> confirm_supervised_daemon(const std::filesystem::path& data_dir,
                                                                               std::uint32_t pid) {
    auto pool = daemon::daemon_http_client();
    const auto info = daemon::find_daemon(data_dir);
    if (!info) return std::unexpected(no_port_text);
    auto client = daemon::daemon_client_from_info(*info, pool);
    // The client comes in two layers: an empty optional means there is no port to connect to,
    // while an error inside it means that the client could not be made and carries its own text.
    if (!client) return std::unexpected(no_port_text);
    if (!*client) return std::unexpected(daemon::daemon_error_display(client->error()));
    auto status = daemon::fetch_daemon_status(**client);
    if (!status) return std::unexpected(daemon::daemon_error_display(status.error()));
    // The PID compared is the one the service itself reports, not one taken from the file. If the
    // supervision watches 4100 and the answer says 4200, the file leads to another process and its
    // client must not be used.
    if (status->pid != pid)
        return std::unexpected(
            fmt::format("daemon.json wskazuje inny proces (PID {}) niż nadzorowany (PID {})", status->pid, pid));
    return daemon::DaemonStatusRead{std::move(**client), std::move(*status)};
}

// The same checks as probe_daemon_status(), with the status dropped once it has served to confirm
// the client.
std::optional<daemon::DaemonClient> probe_daemon(const HostHandle* host,
                                                 const app_state::EnvironmentField& active_environment,
                                                 const util::EnvironmentEpoch& environment_epoch,
                                                 const std::filesystem::path& data_dir) {
    auto confirmed = probe_daemon_status(host, active_environment, environment_epoch, data_dir);
    if (!confirmed) return std::nullopt;
    return std::move(confirmed->client);
}

// Goes from cheap to costly: without a handle or a running state nothing is sent. After the HTTP
// answer it compares environment, epoch and shutdown, and the first mismatch returns empty, which
// callers take as the sign to work locally.
std::optional<daemon::DaemonStatusRead> probe_daemon_status(const HostHandle* host,
                                                            const app_state::EnvironmentField& active_environment,
                                                            const util::EnvironmentEpoch& environment_epoch,
                                                            const std::filesystem::path& data_dir) {
    if (!host) return std::nullopt;
    const auto snapshot = host_state_snapshot(*host);
    const auto* running = std::get_if<daemon::HostRunning>(&snapshot);
    if (!running) return std::nullopt;
    const auto pid = static_cast<std::uint32_t>(running->pid);
    // The epoch is read before the environment. A switch after this line changes the epoch and
    // fails the later check; with the two reads swapped, a switch between them would pair the old
    // environment with the new epoch and go unnoticed.
    const auto epoch = environment_epoch.current();
    const auto environment = active_environment.copy();
    auto confirmed = confirm_supervised_daemon(data_dir, pid);
    if (!confirmed) {
        log::warn(daemon_host_target, "Demon (PID {}) nie potwierdził stanu ({}); operacja ręczna wykona się lokalnie",
                  pid, confirmed.error());
        return std::nullopt;
    }
    const auto& status = confirmed->status;
    if (status.environment != environment) {
        log::info(daemon_host_target,
                  "Demon (PID {}) pracuje na środowisku {}, GUI na {}; operacja ręczna wykona się lokalnie", pid,
                  environment_display(status.environment), environment_display(environment));
        return std::nullopt;
    }
    // The HTTP request takes time in which the user may switch environments, so a match found
    // above could already be out of date.
    if (!environment_epoch.check(epoch)) {
        log::info(daemon_host_target,
                  "Zmiana środowiska w trakcie sondy demona (PID {}); operacja ręczna wykona się lokalnie", pid);
        return std::nullopt;
    }
    if (status.shutting_down) {
        log::info(daemon_host_target, "Demon (PID {}) się zamyka; operacja ręczna wykona się lokalnie", pid);
        return std::nullopt;
    }
    return std::move(*confirmed);
}

// ---- start-up

SharedHostHandle start_daemon_host(const app_state::SharedAppState& state, core_events::EventSinkPtr events,
                                   HostStartOptions options) {
    auto host = std::make_shared<HostHandle>();
    host->inbox = std::make_shared<daemon::HostInbox>(app_state::read_environment(*state));
    host->backend = options.make_backend ? options.make_backend() : nullptr;

    // The forwarder first, so the supervision's first change reaches the front-end.
    host->forwarder = std::jthread([watch = host->watch, events] {
        std::uint64_t seen = watch->version();
        // An empty result ends the loop and the thread; the handle's destructor brings it about by
        // closing the watch. The lambda holds the watch and not the handle, so it does not keep
        // the handle alive.
        while (auto change = watch->wait_newer(seen)) {
            seen = change->first;
            events->emit(core_events::CoreEvent::DaemonHostState, daemon::to_value(change->second));
        }
    });

    // The supervision holds the handle's parts, never the handle itself.
    host->supervisor =
        std::jthread([state, events, options = std::move(options), watch = host->watch, inbox = host->inbox,
                      shutdown = host->shutdown, shared = host->shared, backend = host->backend,
                      handle = std::weak_ptr<HostHandle>(host)](std::stop_token stop) {
            // The end of the handle ends the supervision's requests in flight.
            const net::StopScope requests(stop);
            // The fallback when the mode cannot be read: with WithApp the default start-up check
            // leaves the login entry alone, which is what the notice below tells the user.
            daemon::BackgroundMode mode = daemon::BackgroundMode::WithApp;
            DisabledCheck disabled;
            {
                // The pool guard covers the preference reads only and is released before the
                // start-up check, which may take longer.
                auto guard = app_state::read_db_pool(*state);
                const db::Pool pool = guard.get();
                if (auto locked = handle.lock()) background_close_notice_state(pool, locked->close_notice_pending);
                auto read = daemon::read_background_mode(pool);
                if (read) {
                    mode = *read;
                } else {
                    log::warn(daemon_host_target, "Nie udało się odczytać trybu pracy w tle przy starcie: {}",
                              read.error().text());
                    if (auto locked = handle.lock())
                        locked->set_startup_notice(fmt::format("Nie udało się odczytać trybu pracy w tle ({}), więc "
                                                               "aplikacja nie sprawdziła wpisu startowego.",
                                                               read.error().text()));
                }
                disabled = daemon_disabled_check(pool);
            }
            std::optional<std::string> checked;
            // An exception that left the thread's function would end the whole program, so a
            // failed check is caught and supervision starts all the same. The user is told only in
            // mode Always, where the entry matters; otherwise the log has it.
            try {
                checked = options.startup_check ? options.startup_check(mode) : default_startup_check(mode, backend);
            } catch (...) {
                const auto text = exception_text(std::current_exception());
                log::error(daemon_host_target, "Aktualizacja CLI i sprawdzenie wpisu startowego przerwane: {}", text);
                if (mode == daemon::BackgroundMode::Always)
                    checked =
                        fmt::format("Nie udało się sprawdzić wpisu startowego ({}); szczegóły w logu aplikacji.", text);
            }
            if (checked)
                if (auto locked = handle.lock()) locked->set_startup_notice(*checked);

            daemon::HostContext context;
            context.data_dir = state->data_dir;
            context.app_version = options.app_version;
            context.cli_path = options.cli_path;
            context.shutdown = shutdown;
            context.events = std::make_shared<ServiceOutageAdopted>(state, events);
            context.backend = backend;
            context.shared = shared;
            context.own_pid = static_cast<std::uint32_t>(::getpid());
            context.disabled_reason = disabled.reason;
            context.start_in_app_work = options.start_in_app_work;
            context.timing = options.timing;
            context.stop = stop;
            // The handle is held weakly, since a strong reference would keep it alive for as long
            // as the thread that its destructor has to end. Once the handle is gone the answer is
            // false.
            context.uses_login_entry = [state, handle] {
                auto locked = handle.lock();
                return locked && should_wait_for_login_start(state->db_pool, *locked);
            };
            context.on_recovery_notice = [state](const daemon::SendingRecoveredPayload& notice) {
                app_state::store_sending_recovery_notice(state->sending_recovery_notice, notice);
            };
            try {
                // Holds this thread for as long as supervision lasts; the catch below handles its
                // failure and not its normal return.
                daemon::run_daemon_host(context, *inbox, *watch);
            } catch (...) {
                const auto text = exception_text(std::current_exception());
                log::error(daemon_host_target, "Nadzór nad demonem przerwany paniką: {}", text);
                inbox->close_receiver();
                // Published through the watch, so the forwarder tells the front-end, and probes
                // that find no running state return empty and leave the work to the application.
                watch->replace(daemon::HostUnavailable{fmt::format("nadzór nad demonem przerwany błędem: {}", text)});
                // With supervision gone, this thread takes over the in-app background work, unless
                // the program is already closing.
                if (context.start_in_app_work && !shutdown->load()) {
                    auto in_app = context.start_in_app_work();
                    // Held until the program ends.
                    while (!shutdown->load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    // The work gets the shorter of the two times to finish: a hand_back of 5 s
                    // with an exit_wait of 2 s gives 2 s. The loop above sees the shutdown flag up
                    // to 200 ms late, which comes on top.
                    if (in_app) in_app(std::min(context.timing.hand_back, context.timing.exit_wait));
                }
            }
        });
    return host;
}

// ---- exit

void stop_daemon_at_exit(const std::shared_ptr<db::GuardedPool>& pool, const std::filesystem::path& data_dir,
                         std::uint32_t pid, Follows follows) {
    // The mode is read again at exit, so a change made while the program ran counts. The guard
    // ends with the inner lambda, before any request is sent.
    const auto decision = daemon::exit_decision([&] {
        const app_state::PoolReadGuard guard(pool);
        return daemon::read_background_mode(guard.get());
    }());
    if (!decision.stop_service) {
        log::info(daemon_host_target, "Wyjście z GUI: demon (PID {}) pracuje dalej: {}", pid,
                  decision.reason.value_or(""));
        return;
    }
    auto read = daemon::read_daemon_status(data_dir);
    // The read has three outcomes: a value without a status means no port is published, so there
    // is nothing to stop; an error means that the service did not answer; otherwise there is a
    // client to ask.
    if (read && !*read) {
        log::info(daemon_host_target, "Demon (PID {}) już nie publikuje portu; nic do zatrzymania", pid);
        return;
    }
    if (!read) {
        log::warn(daemon_host_target, "Demon (PID {}) nie odpowiedział przy wyjściu z GUI: {}", pid,
                  daemon::daemon_error_display(read.error()));
        return;
    }
    // The port may by now belong to a service started by someone else, so it is stopped only when
    // its PID is the supervised one.
    if ((*read)->status.pid != pid) {
        log::info(daemon_host_target, "Demon (PID {}) to nie demon nadzorowany przez GUI (PID {}); zostaje",
                  (*read)->status.pid, pid);
        return;
    }
    // This only asks: success means that the request was accepted, not that the process has ended.
    // A failure is logged with what becomes of the service, which depends on whom it follows.
    if (auto asked = daemon::request_daemon_shutdown((*read)->client); asked)
        log::info(daemon_host_target, "Demon (PID {}) dostał /shutdown przy wyjściu z GUI; kończy bieżący przebieg",
                  pid);
    else
        log::warn(daemon_host_target, "Demon (PID {}): /shutdown przy wyjściu z GUI nie powiódł się ({}); {}", pid,
                  daemon::daemon_error_display(asked.error()), left_running(follows));
}

void decide_daemon_on_exit(const app_state::SharedAppState& state, const SharedHostHandle& host,
                           std::chrono::milliseconds limit) {
    if (!state || !host) return;
    // Set before the snapshot and even when no service is stopped, because the in-app work of a
    // failed supervision waits for this flag.
    host->shutdown->store(true);
    const auto snapshot = host_state_snapshot(*host);
    const auto* running = std::get_if<daemon::HostRunning>(&snapshot);
    // The service this program started, and the one that mode "always" had
    // the entry start: both are the window's background work, which mode
    // "with_app" ends with the window. One started otherwise stays.
    if (!running || !(running->hosted || running->login_entry)) {
        log::info(daemon_host_target,
                  "Wyjście z GUI: bez połączonego demona pod GUI ({}); w trakcie łączenia zamknie go --follow-parent, "
                  "samodzielny zostaje",
                  daemon::host_state_text(snapshot));
        return;
    }
    const auto pid = static_cast<std::uint32_t>(running->pid);
    // A service hosted by this program is taken to follow the window. One from the login entry
    // follows nobody, so if the stop fails the log says that it goes on working.
    const auto follows = running->hosted ? Follows::Window : Follows::Nobody;
    // A thread of its own, so a service that does not answer never holds the
    // exit longer than the limit; the handle owns it until its requests end.
    const bool stopped = host->exit_work.run_within(
        limit, [pool = state->db_pool, data_dir = state->data_dir, pid, follows](std::stop_token stop) {
            // The handle's end asks its requests to end, so it never waits for them.
            const net::StopScope requests(std::move(stop));
            stop_daemon_at_exit(pool, data_dir, pid, follows);
        });
    // Running out of time is logged and the exit goes on. The cast drops fractions, so a limit of
    // 1500 ms is shown as 1 s.
    if (!stopped)
        log::warn(daemon_host_target, "Zatrzymanie demona (PID {}) przy wyjściu nie zmieściło się w {} s; {}", pid,
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count(), left_running(follows));
}

} // namespace app_lib::startup
