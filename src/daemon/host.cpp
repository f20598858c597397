/*
 * Keeps this program connected to a background service and runs the work in its own process when
 * that fails. run_daemon_host alternates between a supervision run, which finds, starts or
 * restarts the service and stays connected to it, and a fallback phase that lasts until a command,
 * a changed environment or a timed check hands the work back. Commands, environment changes and
 * wakes arrive through HostInbox, states leave through HostStateWatch, and HostShared carries
 * notices and the login entry's repair state from one run to the next. While connected, an
 * EventFollower relays the service's events on its own thread and wakes the inbox when the stream
 * ends.
 */
#include "daemon/host.hpp"

#include <algorithm>
#include <condition_variable>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "records/record.hpp"
#include "util/log.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view supervisor_target = "app_lib::daemon::host";
constexpr std::string_view supervisor_spawn_target = "app_lib::daemon::lifecycle";
// The pause comes only between attempts, so three failures sleep for 2 s in total.
constexpr int recovery_notice_attempts = 3;
constexpr std::chrono::seconds recovery_notice_pause{1};
// Compared with > after counting, so two failures in a row are followed by a pause and the third
// gives up.
constexpr int failed_starts_limit = 2;
// Goes only into the text of stop_outcome; the wait itself is the timing's stop_wait, so a change
// of one calls for a look at the other.
constexpr std::uint32_t stop_seconds_told = 42; // the 40 s of the stop and its last 2 s
constexpr std::uint8_t repeated_task_ends = 2;

using Clock = std::chrono::steady_clock;

std::string environment_text(db::KsefEnvironment environment) { return std::string(db::to_text(environment)); }

// The environment as the window names it: "środowiska testowego", "na środowisku testowym".
struct EnvironmentWords {
    std::string_view genitive;
    std::string_view locative;
};
EnvironmentWords environment_words(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return {"testowego", "testowym"};
    case db::KsefEnvironment::Demo: return {"przedprodukcyjnego (demo)", "przedprodukcyjnym (demo)"};
    // Leaves the switch for the return below it, which also gives a value outside the enumeration
    // an answer.
    case db::KsefEnvironment::Production: break;
    }
    return {"produkcyjnego", "produkcyjnym"};
}
std::string_view environment_genitive(db::KsefEnvironment environment) {
    return environment_words(environment).genitive;
}

// Cuts towards zero: 1500 ms gives 1.
template <class Duration> long long whole_seconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

} // namespace

std::string_view host_command_name(HostCommand command) { return command == HostCommand::Start ? "Start" : "Stop"; }

// ---- the state watch

bool HostStateWatch::set(const HostState& state) {
    {
        std::lock_guard lock(mutex_);
        // An unchanged state is neither logged nor given a new version, so repeated sets of the
        // same state do not wake those who wait for news. The log line is written under the lock,
        // which keeps the log in the order of the states.
        if (state_ == state) return false;
        if (std::holds_alternative<HostStarting>(state) || std::holds_alternative<HostStopping>(state))
            log::debug(supervisor_target, "Praca w tle: {}", host_state_text(state));
        else if (std::holds_alternative<HostDisconnected>(state))
            log::warn(supervisor_target, "Praca w tle: demon rozłączony, ponawianie");
        else
            log::info(supervisor_target, "Praca w tle: {}", host_state_text(state));
        state_ = state;
        ++version_;
    }
    changed_.notify_all();
    return true;
}

// Unlike set, compares and logs nothing: the version grows even for an equal state, so a waiter
// gets it as news.
void HostStateWatch::replace(HostState state) {
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
        ++version_;
    }
    changed_.notify_all();
}

HostState HostStateWatch::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t HostStateWatch::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::optional<std::pair<std::uint64_t, HostState>> HostStateWatch::wait_newer(std::uint64_t seen) const {
    std::unique_lock lock(mutex_);
    // Several sets between two calls collapse into the latest state: with seen = 3 and the version
    // at 6, the caller gets 6 and the current state, not the two between.
    changed_.wait(lock, [&] { return closed_ || version_ > seen; });
    // Looks at the version and not at closed_, so a state set before the close is still delivered
    // once; the next call then returns nothing and ends the reader's loop.
    if (version_ <= seen) return std::nullopt;
    return std::pair{version_, state_};
}

void HostStateWatch::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool set_host_state(HostStateWatch& watch, const HostState& state) { return watch.set(state); }

// ---- the inbox

bool HostInbox::send(HostCommand command) {
    {
        std::lock_guard lock(mutex_);
        // Tells the sender that nobody will read the command, instead of queuing it for good.
        if (receiver_closed_) return false;
        commands_.push_back(command);
    }
    changed_.notify_all();
    return true;
}

// Commands queued before this are still delivered, since wait looks at the queue before it looks
// at the flag.
void HostInbox::close_commands() {
    {
        std::lock_guard lock(mutex_);
        commands_closed_ = true;
    }
    changed_.notify_all();
}

// Called by the reading side when it is done, so there is no waiter to notify. The lock leaves a
// concurrent send two outcomes: its command is dropped here, or it gets false.
void HostInbox::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    commands_.clear();
}

void HostInbox::publish_environment(db::KsefEnvironment environment) {
    {
        std::lock_guard lock(mutex_);
        environment_ = environment;
        // A version instead of a flag: two switches in quick succession show up as one change, and
        // the reader takes the latest environment.
        ++environment_version_;
    }
    changed_.notify_all();
}

void HostInbox::close_environment() {
    {
        std::lock_guard lock(mutex_);
        environment_closed_ = true;
    }
    changed_.notify_all();
}

void HostInbox::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    changed_.notify_all();
}

db::KsefEnvironment HostInbox::take_environment() {
    std::lock_guard lock(mutex_);
    // This, and not wait, marks the change as seen. Until it is called, each wait that asks for
    // the environment returns EnvironmentChanged at once.
    environment_seen_ = environment_version_;
    return environment_;
}

// Returns the first event that applies, in a fixed order: commands, their end, the environment's
// end, its change, a wake, the deadline. What the caller did not ask for stays unseen for a later
// call, so an environment switched during a pause is picked up by the next attempt. Without a
// deadline it waits until something happens. The seen counters belong to the inbox, which
// therefore serves one reader.
HostInbox::Event HostInbox::wait(std::optional<Clock::time_point> deadline, bool commands, bool environment) {
    using Kind = Event::Kind;
    std::unique_lock lock(mutex_);
    while (true) {
        if (commands && !commands_.empty()) {
            const HostCommand command = commands_.front();
            commands_.pop_front();
            return {Kind::Command, command};
        }
        if (commands && commands_closed_) return {Kind::CommandsClosed};
        if (environment && environment_closed_) return {Kind::EnvironmentClosed};
        if (environment && environment_version_ != environment_seen_) return {Kind::EnvironmentChanged};
        // Wakes are merged: three before this point give one Woken. A wake that came before the
        // call counts as well, so it is not lost between two waits.
        if (wakes_ != wakes_seen_) {
            wakes_seen_ = wakes_;
            return {Kind::Woken};
        }
        // Any notification, also a spurious one, goes round the loop and checks the conditions
        // again. An event that arrives just as the deadline passes stays for the next call.
        if (!deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline) {
            return {Kind::TimedOut};
        }
    }
}

// ---- the shared record

std::string abandon_notice_text(std::string_view reason) {
    return fmt::format("Wpis startowy nie uruchomił procesu pracy w tle, więc Tolvka uruchamia go sama. Start po "
                       "zalogowaniu może nie działać; wyłącz i włącz tryb \"zawsze\", żeby zainstalować wpis od nowa. "
                       "Powód: {}.",
                       reason);
}

std::string environment_stop_notice_text(db::KsefEnvironment service, db::KsefEnvironment window) {
    // The window's environment is named twice, in two grammatical cases, and the service's once
    // between them.
    return fmt::format("Okno programu pracuje na środowisku {}, więc Tolvka zatrzymuje pracę w tle środowiska {} i "
                       "uruchamia ją dla środowiska {}.",
                       environment_words(window).locative, environment_genitive(service), environment_genitive(window));
}

void HostShared::tell_environment_stop(std::string notice) {
    std::lock_guard lock(mutex_);
    environment_stop_ = std::move(notice);
}

std::optional<std::string> HostShared::take_environment_stop() {
    std::lock_guard lock(mutex_);
    // The exchange empties the slot, so one reader gets the notice and the next gets none.
    return std::exchange(environment_stop_, std::nullopt);
}

void HostShared::set_repair_notice() {
    std::lock_guard lock(mutex_);
    // An entry abandoned in the meantime keeps the notice that says so.
    if (state_ == LoginEntryState::Repaired) notice_ = repair_notice_text;
}

void HostShared::confirm_repair_notice() {
    std::lock_guard lock(mutex_);
    // The mark is used up even when the entry is no longer in the Repaired state, so a later
    // connection does not confirm an old repair.
    const bool unconfirmed = std::exchange(repair_unconfirmed_, false);
    if (unconfirmed && state_ == LoginEntryState::Repaired) notice_ = repair_notice_text;
}

// Leaves state_ as it is: forgetting the notice does not by itself give the entry another repair.
void HostShared::clear_host_notice() {
    std::lock_guard lock(mutex_);
    notice_.reset();
    repair_unconfirmed_ = false;
    login_task_ends_ = 0;
}

std::optional<std::string> HostShared::host_notice() const {
    std::lock_guard lock(mutex_);
    return notice_;
}

bool HostShared::abandon_login_entry(std::string notice) {
    std::lock_guard lock(mutex_);
    // Only a repaired entry can be given up. False means that another state was found and the
    // notice was not stored; the caller then reports a plain failure instead of starting the
    // service itself.
    if (state_ != LoginEntryState::Repaired) return false;
    state_ = LoginEntryState::Abandoned;
    notice_ = std::move(notice);
    return true;
}

LoginEntryState HostShared::login_entry_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Moves the entry from Untouched to Repaired and says whether this caller may repair it. A second
// call gets false, which keeps one broken entry from being installed over and over.
bool HostShared::begin_repair() {
    std::lock_guard lock(mutex_);
    if (state_ != LoginEntryState::Untouched) return false;
    repair_unconfirmed_ = false;
    state_ = LoginEntryState::Repaired;
    login_task_ends_ = 0;
    return true;
}

void HostShared::set_repair_unconfirmed() {
    std::lock_guard lock(mutex_);
    repair_unconfirmed_ = true;
}

bool HostShared::repair_unconfirmed() const {
    std::lock_guard lock(mutex_);
    return repair_unconfirmed_;
}

std::uint8_t HostShared::login_task_ends() const {
    std::lock_guard lock(mutex_);
    return login_task_ends_;
}

void HostShared::note_login_task_end() {
    std::lock_guard lock(mutex_);
    // Stops at 255, because one more would wrap to 0 and lose the row of ends.
    if (login_task_ends_ < 255) ++login_task_ends_;
}

void HostShared::reset_login_task_ends() {
    std::lock_guard lock(mutex_);
    login_task_ends_ = 0;
}

// Takes the count only once it is full: with one end it answers false and keeps it, with two it
// answers true and starts again from zero.
bool HostShared::take_repeated_task_ends() {
    std::lock_guard lock(mutex_);
    if (login_task_ends_ < repeated_task_ends) return false;
    login_task_ends_ = 0;
    return true;
}

// ---- the event follower

void map_daemon_event(core_events::EventSink& sink, const SseEvent& event) {
    // An event name this program does not know is logged and dropped, so it does not break the
    // stream.
    if (auto kind = core_events::core_event_from_name(event.event)) {
        sink.emit(*kind, event.data);
        return;
    }
    log::warn(supervisor_target, "Zdarzenie demona spoza rejestru pominięte: {}", event.event);
}

Result<void> forward_recovery_notice(const DaemonClient& client, core_events::EventSink& sink,
                                     const RecoveryNoticeCallback& on_notice,
                                     const std::function<void(DaemonEventStream*)>& on_open) {
    // The stream is opened before the kept notice is asked for; a recovery that happens between
    // the two steps then arrives as an event instead of falling into a gap.
    auto stream = open_daemon_event_stream(client);
    if (!stream) return std::unexpected(stream.error());
    if (on_open) on_open(stream->get());

    // An answer ends the loop, with a notice or without one. After the last failed attempt the
    // events are read all the same, since losing this notice is no reason to give up the stream.
    for (int attempt = 1; attempt <= recovery_notice_attempts; ++attempt) {
        auto kept = post_recovery_notice(client);
        if (kept) {
            if (*kept) {
                nlohmann::json value = records::to_value(**kept);
                if (on_notice) on_notice(**kept);
                sink.emit(core_events::CoreEvent::KsefSendingRecovered, std::move(value));
            } else if (attempt > 1) {
                log::warn(supervisor_target,
                          "Powiadomienie demona o odzyskiwaniu 'sending': po nieudanej próbie demon nie "
                          "ma kopii; mogło przepaść ze zgubioną odpowiedzią");
            }
            break;
        }
        log::warn(supervisor_target, "Powiadomienie demona o odzyskiwaniu 'sending' nieodebrane (próba {}/{}): {}",
                  attempt, recovery_notice_attempts, daemon_error_display(kept.error()));
        if (attempt < recovery_notice_attempts) std::this_thread::sleep_for(recovery_notice_pause);
    }

    while (true) {
        auto event = next_daemon_event(**stream);
        if (!event) return std::unexpected(event.error());
        // No event means that the service closed the stream in order, which counts as success; a
        // broken stream left through the error above.
        if (!*event) return {};
        bool acknowledge = false;
        // A recovery notice is also handed to on_notice in its typed form. One that cannot be read
        // still goes to the sink as raw data, but is not acknowledged.
        if ((*event)->event == core_events::core_event_name(core_events::CoreEvent::KsefSendingRecovered)) {
            auto notice = records::from_value<SendingRecoveredPayload>((*event)->data);
            if (!notice) {
                log::warn(supervisor_target, "Nieczytelne ksef:sending-recovered od demona: {}", notice.error().text());
            } else {
                if (on_notice) on_notice(*notice);
                acknowledge = true;
            }
        }
        map_daemon_event(sink, **event);
        if (!acknowledge) continue;
        // Takes the service's copy only after the notice has been passed on; the other way round,
        // a failure between the steps could lose it.
        if (auto acknowledged = post_recovery_notice(client); !acknowledged)
            log::warn(supervisor_target,
                      "Kopia powiadomienia o odzyskiwaniu w demonie nieodebrana, następne połączenie pokaże je "
                      "ponownie: {}",
                      daemon_error_display(acknowledged.error()));
    }
}

// Held jointly by the follower and its thread. The closed flag lets a close that comes before the
// stream is open take effect later, and result counts once finished is true.
struct EventFollower::State {
    std::mutex mutex;
    std::condition_variable changed;
    DaemonEventStream* stream = nullptr;
    bool closed = false;
    bool finished = false;
    Result<void> result;
};

EventFollower::EventFollower(DaemonClient client, core_events::EventSinkPtr sink, RecoveryNoticeCallback on_notice,
                             std::function<void()> on_end)
    : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, client = std::move(client), sink = std::move(sink),
                            on_notice = std::move(on_notice), on_end = std::move(on_end)] {
        auto result = forward_recovery_notice(client, *sink, on_notice, [&](DaemonEventStream* stream) {
            std::lock_guard lock(state->mutex);
            state->stream = stream;
            // close() may have come while the stream was still being opened and found nothing to
            // close, so the request is carried out here.
            if (state->closed) stream->close();
        });
        {
            std::lock_guard lock(state->mutex);
            state->stream = nullptr;
            // Set under one lock with the result, so whoever sees finished true also reads the
            // final result.
            state->finished = true;
            state->result = std::move(result);
        }
        state->changed.notify_all();
        // Runs after finished is visible and outside the lock. The supervisor's callback wakes the
        // inbox, and the woken loop looks at finished(); called earlier, it could find false and
        // go back to a wait without a deadline.
        if (on_end) on_end();
    });
}

EventFollower::~EventFollower() {
    // The thread takes no stop token, so closing the stream is what brings it to its end; without
    // it the join would last as long as the service keeps the stream open.
    close();
    if (thread_.joinable()) thread_.join();
}

bool EventFollower::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool EventFollower::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // Returns whether the thread has finished, so false means that the limit ran out first.
    return state_->changed.wait_for(lock, limit, [&] { return state_->finished; });
}

// Has a meaning only after finished(): before that it still holds the initial value, which reads
// as success.
Result<void> EventFollower::result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

void EventFollower::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->stream) state_->stream->close();
}

// ---- the supervisor

DaemonCompat check_daemon_compat(const std::optional<DaemonStatus>& status, db::KsefEnvironment environment,
                                 std::string_view app_version) {
    // The order decides the answer. A service already shutting down is Finishing whatever its
    // version, so it is waited for and not stopped again; when both the version and the
    // environment differ, the text names the version.
    if (!status) return DaemonNoService{};
    if (status->shutting_down)
        return DaemonFinishing{fmt::format("demon (PID {}) kończy bieżący przebieg", status->pid)};
    // Any difference counts, an older version as well as a newer one, because the texts are
    // compared for equality.
    if (status->version != app_version)
        return DaemonMismatch{
            fmt::format("demon w wersji {} (PID {}), aplikacja {}", status->version, status->pid, app_version)};
    if (status->environment != environment)
        return DaemonMismatch{fmt::format("demon na środowisku {} (PID {}), aplikacja na {}",
                                          environment_text(status->environment), status->pid,
                                          environment_text(environment))};
    return DaemonCompatible{};
}

HostState stop_outcome(bool stopped, std::uint32_t pid) {
    // Neither outcome keeps a connection, and both lead the host into the fallback phase. A failed
    // stop is told apart because the old service may still be working beside it.
    if (stopped) return HostStopped{};
    const std::string text = fmt::format("demon (PID {}) nie zatrzymał się w {} s; pętle GUI przejęły pracę obok niego",
                                         pid, stop_seconds_told);
    log::error(supervisor_target, "Praca w tle: {}", text);
    return HostUnavailable{text};
}

namespace {

// Carries no data; it only tells start() to launch the console program itself.
struct Spawn {};
// What the start-at-login branch answers: a service, "spawn", a wait for the entry's service, or a failure text.
using EntryAnswer = std::variant<DaemonStatusRead, Spawn, SupervisorWaitForLoginEntry, std::string>;
// What a start gives: a service to connect to, an outcome that ends the run, or a failure text.
using StartAnswer = std::variant<DaemonStatusRead, SupervisorOutcome, std::string>;

// One supervision run. attempt() and the steps it calls return an outcome to end the run, or
// nothing to have run() begin the next attempt. Failures are counted across the attempts of one
// object, and supervise_daemon makes a new object for each call, so each run starts from zero.
class Supervisor {
  public:
    Supervisor(const HostContext& context, HostInbox& inbox, HostStateWatch& watch)
        : context_(context), inbox_(inbox), watch_(watch) {}

    SupervisorOutcome run() {
        while (true) {
            if (shutting_down()) return SupervisorShutdown{};
            // A wait for a busy service goes on being said until an attempt ends it.
            set_host_state(watch_, HostStarting{waiting_for_});
            // Read once at the start of an attempt and used throughout it. A switch made later
            // stays unseen in the inbox, so connected() notices it at once and leads to a new
            // attempt.
            environment_ = inbox_.take_environment();
            last_error_.reset();
            if (auto outcome = attempt()) return *outcome;
        }
    }

  private:
    bool shutting_down() const {
        // Two signals end the supervision, the shared flag and the stop token; the flag may be
        // absent.
        return (context_.shutdown && context_.shutdown->load()) || context_.stop.stop_requested();
    }

    // One attempt; none to begin the next one.
    std::optional<SupervisorOutcome> attempt() {
        std::optional<DaemonStatusRead> service;
        // Three results matter below: an error, no service, or a status. An error that only says
        // the service is not running is treated as no service.
        auto read = read_daemon_status(context_.data_dir);
        // A service in the middle of a synchronisation or a send is not
        // stopped under it: the window waits for its pass to end, unless the
        // user stops it (a Stop in the pause).
        std::optional<DaemonCompat> compat;
        if (read && *read) compat = check_daemon_compat((*read)->status, environment_, context_.app_version);
        const auto* mismatch = compat ? std::get_if<DaemonMismatch>(&*compat) : nullptr;
        // Asked only about a service that would have to be restarted; a matching one is connected
        // to even while it works.
        if (auto busy = mismatch ? busy_text((*read)->status) : std::nullopt) {
            // The same text comes back after each pause, so it is logged only when it changes.
            if (waiting_for_ != busy)
                log::info(supervisor_target, "Praca w tle: {}; {}, czekam", mismatch->text, *busy);
            waiting_for_ = std::move(busy);
            set_host_state(watch_, HostStarting{waiting_for_});
            // Not counted as a failed start, so a long synchronisation does not use up the
            // attempts.
            return pause();
        }
        // The wait is over, so its text has to leave the displayed state before the attempt goes
        // on.
        if (std::exchange(waiting_for_, std::nullopt)) set_host_state(watch_, HostStarting{});

        // Something answered wrongly, so a service may still be there. Starting another beside it
        // is avoided, and the attempt counts as failed.
        if (!read && !is_daemon_not_running(read.error())) {
            last_error_ =
                fmt::format("demon z daemon.json nie odpowiada poprawnie: {}", daemon_error_display(read.error()));
            return failed_attempt();
        }
        if (compat) {
            if (std::holds_alternative<DaemonCompatible>(*compat)) {
                service = std::move(**read);
            } else if (const auto* finishing = std::get_if<DaemonFinishing>(&*compat)) {
                log::info(supervisor_target, "Praca w tle: {}; czekam", finishing->text);
                // It ends by itself, so this pause is not counted as a failure either.
                return pause();
            } else if (mismatch) {
                log::info(supervisor_target, "Restart demona: {}", mismatch->text);
                const auto pid = (*read)->status.pid;
                // Another environment's service is stopped only once the window is told.
                const auto service_environment = (*read)->status.environment;
                // A restart for a version alone goes without a notice. For another environment the
                // notice is stored before the state changes, so whoever wakes on HostStopping
                // already finds it.
                const bool told = service_environment != environment_;
                if (told) {
                    context_.shared->tell_environment_stop(
                        environment_stop_notice_text(service_environment, environment_));
                    set_host_state(watch_, HostStopping{});
                }
                // While the old service may still be running no new one is started; the next
                // attempt looks at it afresh.
                if (!stop_daemon((*read)->client, pid, context_.data_dir, context_.timing.stop_wait)) {
                    last_error_ = fmt::format("nie udało się zatrzymać demona (PID {})", pid);
                    return failed_attempt();
                }
                if (told) set_host_state(watch_, HostStarting{});
            }
        }
        // Nothing was running, or the mismatched service has just been stopped.
        if (!service) {
            auto started = start();
            if (auto* outcome = std::get_if<SupervisorOutcome>(&started)) return *outcome;
            if (auto* reason = std::get_if<std::string>(&started)) {
                last_error_ = *reason;
                return failed_attempt();
            }
            service = std::move(std::get<DaemonStatusRead>(started));
        }
        return connected(std::move(*service));
    }

    // What the window waits for when the service it would restart holds a
    // company's sync lease (it synchronises or sends); none when it is idle.
    std::optional<std::string> busy_text(const DaemonStatus& status) const {
        // The status can list leases held by other processes. Only one with the service's own PID
        // shows that stopping it would interrupt its work.
        const bool busy = std::any_of(status.leases.begin(), status.leases.end(),
                                      [&](const LeaseStatus& lease) { return lease.pid == status.pid; });
        if (!busy) return std::nullopt;
        if (status.version != context_.app_version)
            return fmt::format("proces pracy w tle w wersji {} (PID {}) pobiera albo wysyła faktury; gdy skończy, "
                               "program uruchomi go ponownie w wersji {}",
                               status.version, status.pid, context_.app_version);
        return fmt::format(
            "proces pracy w tle środowiska {} (PID {}) pobiera albo wysyła faktury; gdy skończy, program "
            "uruchomi pracę w tle dla środowiska {}",
            environment_genitive(status.environment), status.pid, environment_genitive(environment_));
    }

    // F
    std::optional<SupervisorOutcome> failed_attempt() {
        // Called after last_error_ is set; the fallback text keeps the message whole if it is not.
        const std::string reason = last_error_.value_or("szczegóły w logu");
        log::warn(supervisor_target, "Praca w tle: {}", reason);
        // Checked before counting: a start cut short by the program's end is a shutdown and not a
        // failure.
        if (shutting_down()) return SupervisorShutdown{};
        // Failures one and two lead to a pause and another attempt; the third makes the count 3,
        // which is over the limit of 2, and ends the run. Short connections share this count, and
        // a lasting one resets it.
        if (++failed_starts_ > failed_starts_limit) return give_up(reason);
        return pause();
    }

    SupervisorOutcome give_up(std::string_view reason) const {
        return SupervisorFinal{
            HostUnavailable{fmt::format("{} nieudane próby uruchomienia demona z rzędu ({})", failed_starts_, reason)}};
    }

    // E: none when the pause ran out.
    std::optional<SupervisorOutcome> pause() {
        // Fixed once, so events that arrive during the pause do not lengthen it.
        const auto deadline = Clock::now() + context_.timing.pause;
        while (true) {
            const auto event = inbox_.wait(deadline, true, false);
            using Kind = HostInbox::Event::Kind;
            if (event.kind == Kind::TimedOut) return std::nullopt;
            if (event.kind == Kind::CommandsClosed) return SupervisorShutdown{};
            // A Start needs no action here, because the next attempt follows anyway; a wake left
            // by an earlier follower is passed over too.
            if (event.kind != Kind::Command || event.command == HostCommand::Start) continue;
            // Read again, since the service may have changed or gone since the attempt that led
            // here.
            auto read = read_daemon_status(context_.data_dir);
            if (read && *read) {
                const auto pid = (*read)->status.pid;
                set_host_state(watch_, HostStopping{});
                log::info(supervisor_target, "Zatrzymanie demona (PID {}) na polecenie z GUI (bez strumienia)", pid);
                const bool stopped = stop_daemon((*read)->client, pid, context_.data_dir, context_.timing.stop_wait);
                return SupervisorFinal{stop_outcome(stopped, pid)};
            }
            // With no service there is nothing to stop, and the command is fulfilled.
            if (read || is_daemon_not_running(read.error())) return SupervisorFinal{HostStopped{}};
            const std::string text = fmt::format("demon z daemon.json nie odpowiada poprawnie ({}); nie wiadomo, czy "
                                                 "się zatrzymał, pętle GUI przejęły pracę",
                                                 daemon_error_display(read.error()));
            log::error(supervisor_target, "Praca w tle: {}", text);
            // Without a readable answer it cannot be said that the service stopped, so the state
            // is Unavailable and not Stopped.
            return SupervisorFinal{HostUnavailable{text}};
        }
    }

    // C
    StartAnswer start() {
        // The entry is asked first. What remains after the three checks is Spawn, the one answer
        // that launches the service from here.
        auto answer = login_entry_branch();
        if (auto* service = std::get_if<DaemonStatusRead>(&answer)) return std::move(*service);
        if (auto* wait = std::get_if<SupervisorWaitForLoginEntry>(&answer)) return SupervisorOutcome{*wait};
        if (auto* failure = std::get_if<std::string>(&answer)) return *failure;
        return spawn();
    }

    // C1
    StartAnswer spawn() {
        if (shutting_down()) return SupervisorOutcome{SupervisorShutdown{}};
        // Ends the run at once instead of counting a failure: another attempt would use the same
        // missing path.
        if (!context_.cli_path) {
            log::warn(supervisor_spawn_target, "Praca w tle: brak tolvka-cli obok aplikacji");
            return SupervisorOutcome{SupervisorFinal{HostUnavailable{missing_console_program_text}}};
        }
        const auto& cli = *context_.cli_path;
        // This program's PID goes along, and it is what later tells such a service from one
        // started by the entry, which reports no parent.
        auto child = spawn_daemon(cli, environment_, true, context_.own_pid);
        if (!child) {
            std::string reason = fmt::format("nie udało się uruchomić {}: {}", cli.string(), child.error().text());
            log::error(supervisor_spawn_target, "{}", reason);
            return reason;
        }
        log::info(supervisor_spawn_target, "Uruchomiono demona {} (PID {}) na środowisku {}", cli.string(), child->pid,
                  environment_text(environment_));
        auto ready = wait_for_daemon_ready(*child, context_.data_dir, context_.timing.ready_wait);
        if (auto* service = std::get_if<DaemonReady>(&ready)) return std::move(service->service);
        // The new service follows this program and ends with it.
        if (shutting_down()) return SupervisorOutcome{SupervisorShutdown{}};
        // The exit code for a locked data directory gets its own text, because it points to
        // another service and not to a fault at the start.
        if (auto* exited = std::get_if<DaemonExitedEarly>(&ready)) {
            std::string reason =
                exited->exit_code == daemon_exit_data_dir_locked
                    ? fmt::format("demon (PID {}) zakończył się: blokadę katalogu danych trzyma inny demon", child->pid)
                    : fmt::format("demon (PID {}) zakończył się zaraz po starcie, kod {}", child->pid,
                                  exited->exit_code ? fmt::format("Some({})", *exited->exit_code)
                                                    : std::string("None"));
            log::warn(supervisor_spawn_target, "{}", reason);
            return reason;
        }
        // The process runs but did not answer in time. It is ended here so that it does not come
        // up late beside the one the next attempt starts; if ending it fails, that is only logged.
        const auto& silent = std::get<DaemonNoAnswer>(ready);
        std::string reason = fmt::format(
            "demon (PID {}) nie odpowiedział w {} s{}", child->pid, whole_seconds(context_.timing.ready_wait),
            silent.last_reason ? fmt::format(" ({})", *silent.last_reason) : std::string());
        log::warn(supervisor_spawn_target, "{}; kończę go po PID", reason);
        if (auto ended = terminate_process(child->pid); !ended)
            log::warn(supervisor_spawn_target, "Nie udało się zakończyć demona (PID {}): {}", child->pid,
                      ended.error().text());
        return reason;
    }

    // The start-at-login branch: A.
    EntryAnswer login_entry_branch() {
        auto& shared = *context_.shared;
        // An entry given up is not asked again, and the service is launched directly.
        if (shared.login_entry_state() == LoginEntryState::Abandoned) return Spawn{};
        // Asked anew at each start, because the mode and the entry can change while the
        // supervision runs.
        if (!context_.backend || !context_.uses_login_entry || !context_.uses_login_entry()) return Spawn{};
        auto outcome = start_daemon_via_login_entry(*context_.backend, context_.data_dir, environment_,
                                                    context_.timing.entry_wait, context_.stop);
        // A wait cut short by the end of the supervision is no reason to repair the entry.
        if (shutting_down()) return std::string("nadzór nad demonem kończy pracę");
        if (auto* found = std::get_if<StartViaEntryFound>(&outcome))
            return DaemonStatusRead{std::move(found->client), std::move(found->status)};
        const auto& failure = std::get<StartViaEntryFailure>(outcome);
        using Kind = StartViaEntryFailure::Kind;
        switch (failure.kind) {
        case Kind::JobStillRunning:
            // The ends are counted in the fallback phase of run_daemon_host. With none or one the
            // wait goes on; with two the entry is repaired although its task appears to be
            // running.
            if (shared.take_repeated_task_ends())
                return repair(fmt::format("{}; zadanie wpisu zakończyło się już {} razy z rzędu w czekaniu na demona",
                                          failure.message, repeated_task_ends));
            return SupervisorWaitForLoginEntry{failure.message};
        case Kind::StartFailed: return repair(failure.message);
        // Installing the entry again would cure neither an unknown task state nor a directory held
        // by another process, so both count as plain failed attempts.
        case Kind::JobStateUnknown:
        case Kind::DataDirLocked: return failure.message;
        }
        return failure.message;
    }

    // B
    EntryAnswer repair(const std::string& failure) {
        auto& shared = *context_.shared;
        auto& backend = *context_.backend;
        Result<void> reinstalled{std::in_place};
        {
            // Held over the check, the change of state and the installation, so that another
            // holder of this lock cannot change the entry between them. It is released before the
            // wait for the service, which can be long.
            std::unique_lock lock(shared.entry_lock);
            // Checked again under the lock: the mode may have changed during the wait that led
            // here, and installing now would bring back an entry the user has turned off.
            if (!context_.uses_login_entry())
                return fmt::format("{}; aplikacja nie uruchamia już demona ze wpisu startowego (zmienił się tryb albo "
                                   "stan wpisu)",
                                   failure);
            // The one repair has been used and the entry failed again, so it is given up.
            if (!shared.begin_repair()) {
                lock.unlock();
                return abandon(failure);
            }
            log::warn(supervisor_target, "Praca w tle: {}; instaluję wpis startowy ponownie", failure);
            // Wrapped so that a failure of either step, finding the console program or installing,
            // comes out as one result.
            reinstalled = [&]() -> Result<void> {
                auto cli = backend.ensure_cli();
                if (!cli) return fail(login_start_error(cli.error()));
                return backend.install(*cli);
            }();
        }
        if (!reinstalled)
            return abandon(
                fmt::format("ponowna instalacja wpisu startowego nie powiodła się: {}", reinstalled.error().text()));
        auto outcome = start_daemon_via_login_entry(backend, context_.data_dir, environment_,
                                                    context_.timing.entry_wait, context_.stop);
        // The text only fills the return type: start() passes it on as a failure, and
        // failed_attempt() sees the shutdown before it counts.
        if (shutting_down()) return std::string("nadzór nad demonem kończy pracę");
        if (auto* found = std::get_if<StartViaEntryFound>(&outcome)) {
            // Some other service may be the one that answered. It is used all the same, but only a
            // process of the entry's task proves that the repair worked, so the notice is set only
            // then.
            if (daemon_started_by_login_entry(backend, found->status)) {
                log::info(supervisor_target, "Demon ze wpisu startowego wstał po ponownej instalacji wpisu");
                shared.set_repair_notice();
            } else {
                log::info(supervisor_target,
                          "Po ponownej instalacji wpisu słucha demon (PID {}), który nie jest procesem zadania wpisu; "
                          "naprawa bez potwierdzenia",
                          found->status.pid);
            }
            return DaemonStatusRead{std::move(found->client), std::move(found->status)};
        }
        const auto& again = std::get<StartViaEntryFailure>(outcome);
        using Kind = StartViaEntryFailure::Kind;
        switch (again.kind) {
        // The repair may still succeed. The mark lets connected() confirm it later, when a service
        // of the entry is first reached.
        case Kind::JobStillRunning: shared.set_repair_unconfirmed(); return SupervisorWaitForLoginEntry{again.message};
        case Kind::StartFailed: return abandon(again.message);
        case Kind::JobStateUnknown:
        case Kind::DataDirLocked: break;
        }
        // As above, the repair is left unconfirmed; the text returned makes this a counted
        // failure, after which the next attempt tries again.
        shared.set_repair_unconfirmed();
        return fmt::format("po ponownej instalacji wpisu: {}", again.message);
    }

    // C of the branch: giving the entry up.
    EntryAnswer abandon(const std::string& reason) {
        // Works only from the Repaired state. If that state changed meanwhile, the entry is not
        // given up and the attempt merely fails.
        if (context_.shared->abandon_login_entry(abandon_notice_text(reason))) {
            log::warn(supervisor_target, "Praca w tle: wpis startowy nie działa ({}); demona uruchamia aplikacja",
                      reason);
            return Spawn{};
        }
        return fmt::format("{}; naprawa wpisu przerwana nową próbą", reason);
    }

    // D
    std::optional<SupervisorOutcome> connected(DaemonStatusRead service) {
        auto& shared = *context_.shared;
        const DaemonStatus& status = service.status;
        // Completes a repair left open by an earlier attempt or run. A service with a parent was
        // launched by a program, so it proves nothing about the entry; the backend is asked last,
        // after the cheap checks.
        if (shared.repair_unconfirmed() && !status.parent_pid && status.environment == environment_ &&
            !status.shutting_down && context_.backend && daemon_started_by_login_entry(*context_.backend, status))
            shared.confirm_repair_notice();
        // Any connection breaks the row, so ends before it do not add up with later ones to force
        // a repair.
        shared.reset_login_task_ends();
        // A service without a parent that mode "always" had the entry start
        // belongs to that mode: it is told apart, so that it ends with the
        // window once the user leaves the mode for "with_app".
        const bool entry_service = !status.parent_pid && context_.uses_login_entry && context_.uses_login_entry();
        set_host_state(watch_,
                       running_host_state(status, entry_service ? ServiceStart::LoginEntry : ServiceStart::Other));
        const auto connected_at = Clock::now();
        // Tells a connection that held from one that dropped at once; only the first clears the
        // count of failures.
        auto lasted = [&] { return Clock::now() - connected_at >= context_.timing.lasting_connection; };

        // Local to this method, so each return below closes the stream and joins the thread. Its
        // callback uses the inbox, which outlives it.
        EventFollower follower(service.client, context_.events, context_.on_recovery_notice,
                               [&inbox = inbox_] { inbox.wake(); });
        using Kind = HostInbox::Event::Kind;
        while (true) {
            // Checked before each wait: the follower may end before the first one, and its wake
            // brings the loop back here later.
            if (follower.finished()) {
                if (auto result = follower.result())
                    log::info(supervisor_target, "Demon (PID {}) zamknął strumień zdarzeń", status.pid);
                else
                    log::warn(supervisor_target, "Strumień zdarzeń demona (PID {}) zerwany: {}", status.pid,
                              daemon_error_display(result.error()));
                if (shutting_down()) return SupervisorShutdown{};
                if (lasted()) {
                    failed_starts_ = 0;
                } else if (++failed_starts_ > failed_starts_limit) {
                    return give_up("demon kończy się zaraz po połączeniu");
                }
                set_host_state(watch_, HostDisconnected{});
                return pause();
            }
            // Has no deadline, so a lost stream is noticed only through the follower's wake.
            const auto event = inbox_.wait(std::nullopt, true, true);
            switch (event.kind) {
            case Kind::CommandsClosed:
            case Kind::EnvironmentClosed: return SupervisorShutdown{};
            case Kind::EnvironmentChanged:
                log::info(supervisor_target, "Zmiana środowiska: ponowne połączenie z demonem");
                if (lasted()) failed_starts_ = 0;
                // The service is not stopped here. The next attempt takes the new environment,
                // finds the mismatch, and then waits, warns or stops as for any other service.
                return std::nullopt;
            case Kind::Command:
                // A Start while connected changes nothing.
                if (event.command == HostCommand::Stop) return stop_connected(service, follower);
                break;
            case Kind::Woken:
            case Kind::TimedOut: break;
            }
        }
    }

    // G
    SupervisorOutcome stop_connected(const DaemonStatusRead& service, EventFollower& follower) {
        const auto pid = service.status.pid;
        set_host_state(watch_, HostStopping{});
        log::info(supervisor_target, "Zatrzymanie demona (PID {}) na polecenie z GUI", pid);
        const bool stopped = stop_daemon(service.client, pid, context_.data_dir, context_.timing.stop_wait);
        // The service should end its stream as it stops; the result is read only once the thread
        // has finished.
        if (follower.finished() || follower.wait_finished(context_.timing.stream_after_stop)) {
            if (auto result = follower.result())
                log::info(supervisor_target, "Demon zamknął strumień zdarzeń w trakcie zatrzymywania");
            else
                log::warn(supervisor_target, "Strumień zdarzeń demona zerwany w trakcie zatrzymywania: {}",
                          daemon_error_display(result.error()));
        } else {
            log::warn(supervisor_target, "Demon nie zamknął strumienia zdarzeń {} s po zatrzymaniu; porzucam go",
                      whole_seconds(context_.timing.stream_after_stop));
            // Otherwise the follower's destructor would wait in its join for a stream that stays
            // open.
            follower.close();
        }
        return SupervisorFinal{stop_outcome(stopped, pid)};
    }

    // References, not copies: the context, the inbox and the watch have to outlive the run.
    const HostContext& context_;
    HostInbox& inbox_;
    HostStateWatch& watch_;
    std::uint32_t failed_starts_ = 0;
    std::optional<std::string> last_error_;
    // Kept from one attempt to the next, so that run() can go on showing it and attempt() can tell
    // when the reason changes.
    std::optional<std::string> waiting_for_;
    db::KsefEnvironment environment_ = db::KsefEnvironment::Production;
};

constexpr const char* entry_still_starting =
    "demon ze wpisu startowego jeszcze startuje; aplikacja odda mu pracę, gdy zacznie działać";

} // namespace

// Blocks its thread until the run ends with a shutdown, a final state or a wait for the entry.
SupervisorOutcome supervise_daemon(const HostContext& context, HostInbox& inbox, HostStateWatch& watch) {
    return Supervisor(context, inbox, watch).run();
}

// Works on the calling thread until shutdown. Each round is a supervision run followed by a
// fallback phase in which the program does the work itself; a Start, the entry's service or its
// ended task begins the next round.
void run_daemon_host(const HostContext& context, HostInbox& inbox, HostStateWatch& watch) {
    using Kind = HostInbox::Event::Kind;
    // Empty while no work runs in this process; filled, it is the function that stops that work
    // and says whether it ended in time.
    InAppWork in_app;
    // At the program's end the loops get a shorter wait, so that a pass never
    // holds up the exit (a pass left running ends with the process).
    enum class Closing : bool { No, Yes };
    auto stop_in_app = [&](Closing closing) {
        if (!in_app) return;
        const auto limit = closing == Closing::Yes ? std::min(context.timing.hand_back, context.timing.exit_wait)
                                                   : context.timing.hand_back;
        if (!in_app(limit)) {
            if (closing == Closing::Yes)
                log::warn(supervisor_target,
                          "Pętle GUI nie skończyły przebiegu w {} s; aplikacja zamyka się bez "
                          "czekania",
                          whole_seconds(limit));
            else
                log::warn(supervisor_target,
                          "Pętle GUI nie skończyły przebiegu w {} s; kończą się same po przebiegu, demon przejmuje "
                          "pracę (lease chroni firmę)",
                          whole_seconds(limit));
        }
        // Dropped also when the loops did not finish in time, so that the next fallback phase
        // starts new ones instead of finding the old handle.
        in_app = {};
    };
    auto shutting_down = [&] { return context.shutdown && context.shutdown->load(); };
    bool first = true;
    while (true) {
        HostState final_state;
        std::optional<Clock::time_point> waiting_since;
        // The reason holds back only the first supervision. A later Start leads to an ordinary
        // run, although the reason is still in the context.
        if (first && context.disabled_reason) {
            final_state = HostDisabled{*context.disabled_reason};
        } else {
            auto outcome = supervise_daemon(context, inbox, watch);
            if (std::holds_alternative<SupervisorShutdown>(outcome)) break;
            if (auto* wait = std::get_if<SupervisorWaitForLoginEntry>(&outcome)) {
                log::info(supervisor_target, "Praca w tle: {}", wait->text);
                // Being set turns on the timed checks below, and it is the moment from which the
                // patience is measured.
                waiting_since = Clock::now();
                final_state = HostUnavailable{entry_still_starting};
            } else {
                final_state = std::get<SupervisorFinal>(outcome).state;
            }
        }
        first = false;

        if (shutting_down()) break;
        log::warn(supervisor_target, "Praca w tle w procesie GUI: {}", host_state_text(final_state));
        set_host_state(watch, final_state);
        // The handle is empty again after each hand-back, so a new phase starts its own work if
        // the program supplied a way to.
        if (!in_app && context.start_in_app_work) in_app = context.start_in_app_work();

        bool hand_back = false;
        bool end = false;
        while (!hand_back && !end) {
            std::optional<Clock::time_point> deadline;
            // Counted anew from each event, so a command in between puts the next check off by a
            // full interval. Without a wait for the entry there is no deadline, and only events
            // move the phase on.
            if (waiting_since) deadline = Clock::now() + context.timing.login_check;
            const auto event = inbox.wait(deadline, true, true);
            switch (event.kind) {
            case Kind::CommandsClosed:
            case Kind::EnvironmentClosed: end = true; break;
            case Kind::Command:
                // A Stop is passed over, since no service is connected in this phase. A Start also
                // forgets old notices and the count of task ends.
                if (event.command == HostCommand::Start) {
                    context.shared->clear_host_notice();
                    hand_back = true;
                }
                break;
            case Kind::EnvironmentChanged:
                // Marks the change as seen; otherwise the next wait would return it again at once
                // and the loop would spin.
                inbox.take_environment();
                if (!waiting_since) break;
                log::info(supervisor_target, "Zmiana środowiska w czekaniu na demona ze wpisu: ponowny start nadzoru");
                // The ends counted so far belong to attempts for the former environment and should
                // not bring on a repair in the new one.
                context.shared->reset_login_task_ends();
                hand_back = true;
                break;
            case Kind::Woken: break;
            case Kind::TimedOut: {
                auto read = read_daemon_status(context.data_dir);
                // No parent suggests a service started by the entry. Its version and environment
                // are not compared here; the supervision that follows does that and restarts it if
                // needed.
                if (read && *read && !(*read)->status.parent_pid && !(*read)->status.shutting_down) {
                    log::info(supervisor_target, "Demon ze wpisu startowego (PID {}) słucha; pętle GUI oddają mu pracę",
                              (*read)->status.pid);
                    hand_back = true;
                    break;
                }
                // A missing backend is turned into an error, so it takes the same path as a state
                // that cannot be read: the wait goes on with another text.
                auto running = context.backend ? context.backend->task_running()
                                               : Result<bool>(fail("brak obsługi wpisu startowego"));
                if (!running) {
                    set_host_state(watch, HostUnavailable{fmt::format("demon ze wpisu startowego jeszcze nie działa, a "
                                                                      "stanu zadania wpisu nie da się odczytać: {}",
                                                                      running.error().text())});
                } else if (*running) {
                    // Measured from the start of the wait and not from the last check. It changes
                    // only the text, and the wait continues; the minutes are cut down, so 150 s
                    // would be told as 2.
                    if (Clock::now() - *waiting_since >= context.timing.login_patience)
                        set_host_state(watch, HostUnavailable{fmt::format(
                                                  "demon ze wpisu startowego nie zaczął działać od ponad {} min, choć "
                                                  "zadanie wpisu działa; szczegóły w daemon.log",
                                                  whole_seconds(context.timing.login_patience) / 60)});
                    else
                        set_host_state(watch, HostUnavailable{entry_still_starting});
                } else {
                    log::warn(
                        supervisor_target,
                        "Praca w tle: zadanie wpisu startowego się zakończyło, a demon nie słucha; ponowny start");
                    // The first end makes the count 1 and leads to a new start. If that again
                    // comes to a wait and the task ends again, the count is 2, and the next such
                    // answer leads to the repair.
                    context.shared->note_login_task_end();
                    hand_back = true;
                }
                break;
            }
            }
        }
        if (end || shutting_down()) break;
        // Published before the loops are stopped, because that can take up to the hand-back limit,
        // and the window would show the old state meanwhile.
        set_host_state(watch, HostStarting{});
        // Comes before the next supervision, so that the loops have had their time to finish when
        // a service takes over.
        stop_in_app(Closing::No);
    }
    // Done before the last wait for the loops, so that a command sent during it is refused at
    // once.
    inbox.close_receiver();
    stop_in_app(Closing::Yes);
}

} // namespace app_lib::daemon
