/*
 * Runs the background loop that works the companies' send queues and synchronises companies with
 * KSeF when they are due or asked for. Each turn of the loop may put a light question to KSeF,
 * waits for the user's own work to end, runs one pass and then sleeps until there is a reason to
 * go again. A pass empties the shared request store, works the queues first and then takes the
 * companies one by one, each under its own lease. Whatever it took and could not serve it must
 * merge back into that store, or the request is lost. The work itself goes through replaceable
 * service functions, and its results reach the user as events.
 */
#include "background/auto_sync.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "background/ready_queue.hpp"
#include "background/whitelist_pass.hpp"
#include "companies/background.hpp"
#include "companies/config.hpp"
#include "companies/credential_error.hpp"
#include "coordination/lease.hpp"
#include "coordination/waits.hpp"
#include "db/app_preferences.hpp"
#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync_failures.hpp"
#include "net/http.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::background {

namespace {

namespace bo = ksef::orchestration::background_outcome;
using core_events::CoreEvent;

constexpr std::string_view loop_target = "app_lib::background::auto_sync";
constexpr std::string_view preferences_target = "app_lib::preferences";
constexpr std::string_view background_sync_target = "app_lib::ksef::orchestration::background_sync";
// The answer to a synchronisation asked for a company that is not on the background list: that
// request is dropped, and this text goes out as its error event.
constexpr std::string_view not_eligible_text =
    "Firma nie jest już obsługiwana przez pracę w tle (brak danych logowania KSeF albo wyłączona praca w tle); "
    "synchronizacja nie została wykonana.";
// Ceiling of error_backoff: four hours, whatever the interval and the count of failures.
constexpr auto max_backoff = std::chrono::seconds(14400);

// The doubled braces print as literal ones, so the ids 7 and 3 give "{3, 7}", in the order of the
// set.
std::string id_set_text(const std::set<std::int64_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

// Copies the handle out, so a caller that keeps it over a run works with one pool throughout; the
// pass calls this again before each of its reads to get the pool current at that moment.
db::Pool current_pool(const app_state::AppState& app) { return *app_state::read_db_pool(app); }

void emit_started(core_events::EventSink& sink, std::int64_t company_id) {
    sink.emit(CoreEvent::KsefBackgroundSyncStarted, core_events::event_value(ksef::BackgroundSyncStarted{company_id}));
}

// A completed run passes its result and no `aborted` text; the other callers pass a default result
// and a text with the reason, a deferred request among them.
void emit_done(core_events::EventSink& sink, std::int64_t company_id, ksef::SyncResult result, bool requested,
               std::optional<std::string> aborted) {
    sink.emit(CoreEvent::KsefBackgroundSyncDone, core_events::event_value(ksef::BackgroundSyncDone{
                                                     company_id, std::move(result), requested, std::move(aborted)}));
}

void emit_error(core_events::EventSink& sink, std::int64_t company_id, std::string message, bool requested) {
    sink.emit(CoreEvent::KsefBackgroundSyncError,
              core_events::event_value(ksef::BackgroundSyncError{company_id, std::move(message), requested}));
}

// One deferral notice per pending request of a company that cannot run now.
void defer_sync_now(PassContext& pass, std::int64_t company_id, std::string_view detail_template,
                    std::string_view detail) {
    // A company that is merely due gets no notice; only the working set of asked companies counts.
    // The id is left in that set, so the end of the pass puts the request back.
    if (!pass.sync_now.contains(company_id)) return;
    // The mark outlives the pass, so a request put off in several passes in a row is told once. It
    // goes when the company's run starts or when the request is gone.
    if (!pass.requests.mark_sync_deferral_reported(company_id)) return;
    // The template arrives at run time, so the compiler does not check it: it may use at most two
    // placeholders, the fixed lead and the detail, or the formatting throws.
    const std::string text = fmt::format(fmt::runtime(detail_template), "Synchronizacja odłożona", detail);
    log::info(loop_target, "bg sync: sync-now for company {} deferred: {}", company_id, text);
    emit_done(*pass.sink, company_id, {}, true, text);
}

void defer_sync_now_rate_limited(PassContext& pass, std::int64_t company_id, std::chrono::nanoseconds remaining) {
    // Whole seconds, cut down: 2.9 s is told as 2. A negative rest becomes 0 before the cast to
    // unsigned, which would otherwise turn it into a huge number.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
    defer_sync_now(
        pass, company_id, "{}; {} Praca w tle uruchomi ją sama po tym czasie.",
        ksef::orchestration::rate_limit_message(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))));
}

void defer_sync_now_lease_held(PassContext& pass, std::int64_t company_id, const coordination::LeaseHolder& holder) {
    defer_sync_now(pass, company_id,
                   "{}; firmę synchronizuje teraz {}. Zlecona synchronizacja ruszy, gdy ten przebieg się skończy.",
                   holder.display());
}

// An asked synchronisation that could not start, the database refusing its
// lease (held by another program, a folder that takes no writes, a disk
// without room), is a failed one: recorded by its cause and told once per
// request; the request stays for the next pass.
void sync_now_not_started(PassContext& pass, std::int64_t company_id, util::EpochToken generation, const Error& error) {
    if (!pass.sync_now.contains(company_id)) return;
    // Both the record of the failure and the event stand behind this mark, so while the database
    // keeps refusing the lease, later passes add neither.
    if (!pass.requests.mark_sync_deferral_reported(company_id)) return;
    std::string reason = ksef::record_sync_not_started(*pass.app, generation, company_id, error);
    log::info(loop_target, "bg sync: sync-now for company {} did not start: {}", company_id, reason);
    emit_error(*pass.sink, company_id, std::move(reason), true);
}

// What the queue work of a pass gives way to.
enum class QueueWork : std::uint8_t {
    // The loop's own (a queue whose hold ended, the queue after a
    // synchronisation, every queue at the start): any request posted to the
    // loop, and the user's own work waiting for a lease the loop holds.
    Own,
    // The loop's own in a pass that carries a synchronisation the user asked
    // for, taken with the pass's requests: it goes first.
    BeforeAskedSync,
    // A queue the user asked for: it outranks the user's synchronisation,
    // asked before it or after, and gives way only to another send of the
    // user.
    Asked,
};

// Builds the question a queue run can put while it works; each call reads the counters anew. The
// request store is captured by reference and must outlive the returned function, while the
// application is kept alive by the shared pointer.
std::function<bool()> user_waiting(const app_state::SharedAppState& app, const BackgroundRequests& requests,
                                   QueueWork work) {
    return [app, &requests, work] {
        if (app->user_work_waiting.load() > 0) return true;
        switch (work) {
        case QueueWork::Own: return requests.has_pending();
        // The asked synchronisation has already been taken out of the store, so has_pending would
        // not see it; the answer is therefore a fixed yes.
        case QueueWork::BeforeAskedSync: return true;
        case QueueWork::Asked: return requests.has_pending_send();
        }
        // Reached only with a value outside the enumerators; the queue then gives way.
        return true;
    };
}

// The companies with invoices in their send queue.
Result<std::set<std::int64_t>> queued_companies(const db::Pool& pool) {
    auto connection = TRY(pool->acquire());
    std::set<std::int64_t> ids;
    TRY(invoices::store::visit_queued_counts(*connection, [&](const db::Row& row) -> Result<void> {
        // Column 0 is the company and column 1 its count; a row with a count of zero adds nothing.
        if (row.int64(1) > 0) ids.insert(row.int64(0));
        return {};
    }));
    return ids;
}

// The user's own work under way in this process goes first: the loop starts
// nothing until it ends (or the loop stops).
void wait_for_the_users_work(const app_state::AppState& app, BackgroundRequests& requests,
                             const std::stop_token& shutdown) {
    constexpr std::chrono::milliseconds look_again{50};
    // The count is read again after each wake, and after 50 ms without one. A request that wakes
    // the wait is not taken here; it stays in the store for the pass that follows.
    while (app.user_work_waiting.load() > 0 && !coordination::shutdown_requested(shutdown))
        (void)requests.wait_for_wake(look_again, shutdown);
}

// False says that the queue did not start. Only the send-now part of a pass acts on that, by
// keeping the request; the calls after a synchronisation or an ended hold drop the answer.
bool run_queue(const CompanySyncServices& services, const app_state::SharedAppState& app,
               const core_events::EventSinkPtr& sink, BackgroundRequests& requests, std::int64_t company_id,
               QueueWork work = QueueWork::Own) {
    // Without a service there is nothing to retry, so this counts as done; false would make the
    // pass merge the same request back again and again.
    if (!services.process_ready_queue) return true;
    // The user's own work on the company goes first; its queue goes right after.
    if (app_state::user_works_on(*app, company_id)) {
        // The hold ends at the present moment, so the next look for ended holds, in this pass or a
        // later one, picks the queue up. The hold thus takes the place of the request, which is
        // why the answer is true.
        app_state::hold_queue(app->ksef_availability, app_state::read_environment(*app), company_id,
                              app_state::hold_until(util::now()));
        return true;
    }
    return services.process_ready_queue(app, sink, company_id, user_waiting(app, requests, work));
}

// Gives "Some(7)" or "None" for the log.
std::string active_text(const std::optional<std::int64_t>& id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

// A company's synchronisation run so that it gives way to the user's own
// work: under a stop that the user's work on the company (or a request for
// another company's work) and the stop of the loop both give. `gave_way`
// tells whether the user's work made it stop.
template <class Run>
auto giving_way_to_the_user(app_state::AppState& app, std::int64_t company_id, bool& gave_way, Run&& run) {
    // Declared before the callback that uses its token, and so destroyed after it. It covers the
    // whole run: the user's work can ask for way from here until the function returns.
    const app_state::GivingWay giving(app, company_id);
    std::stop_source stop;
    // What the run's texts say of its end: that it gives way, unless the loop's own stop came first.
    std::atomic<net::StopCause> cause{net::StopCause::Stopping};
    // The loop's stop is read before the scope below puts the joined stop in its place. If it was
    // already requested, the constructor runs the callback at once and the run starts out stopped.
    const std::stop_callback for_the_loop(net::current_stop(), [&stop] { stop.request_stop(); });
    const std::stop_callback for_the_user(giving.token(), [&stop, &cause] {
        // The cause is stored before the stop is requested, so code that sees the stop finds the
        // right cause. If the loop's stop came first, its cause stays.
        if (!stop.stop_requested()) cause.store(net::StopCause::GivingWay);
        stop.request_stop();
    });
    // The inner function bounds the scope: the joined stop is in force for the run alone and is
    // taken off before the result is judged.
    auto result = [&] {
        const net::StopScope scope(stop.get_token(), &cause);
        return run();
    }();
    // Read after the run, so it can be true although the run finished before it noticed the stop.
    // Callers must look at the result as well before they treat the run as one that gave way.
    gave_way = giving.gave_way();
    return result;
}

// A run that gave way to the user's work is no failure and no done run: the
// company stays due, a sync-now of it stays asked for, and the pass ends so
// that the user's work goes first.
CompanyRunEnd gave_way_to_the_user(PassContext& pass, std::int64_t company_id, bool requested) {
    log::info(loop_target, "bg sync: company {} gave way to the user's own work; it goes again after it", company_id);
    // The id left the working set once the lease was taken, so the merge at the end of the pass
    // would not bring it back; a run still counted as requested is put back here.
    if (requested) pass.requests.merge_back_requests(std::set<std::int64_t>{company_id}, std::monostate{});
    // Becomes the return value of the pass and makes the loop go again without its sleep.
    pass.gave_way = true;
    return CompanyRunEnd::EndOfPass;
}

// A sync-now of the company posted while its run was in flight is that run:
// its events answer it, and no second run follows for it.
bool takes_the_order(PassContext& pass, std::int64_t company_id, bool requested) {
    // An order already counted stays counted: without a new one the given value is returned
    // unchanged, and a new one can only turn it to true.
    if (!pass.requests.take_company_sync(company_id)) return requested;
    (void)pass.requests.unmark_sync_deferral(company_id);
    log::info(loop_target, "bg sync: sync-now for company {} taken by its run in flight", company_id);
    return true;
}

// Owns the lease and releases it once on either path: before giving way, or after the stamp and
// before the closing event and the queue. `generation` is the environment's epoch from before the
// lease was taken; it guards the record of refused credentials.
CompanyRunEnd run_active_company(PassContext& pass, std::int64_t company_id, coordination::SyncLease lease,
                                 bool requested, util::EpochToken generation) {
    auto& app = *pass.app;
    log::info(loop_target, "bg sync: active company {} due, starting", company_id);
    emit_started(*pass.sink, company_id);
    const db::Pool pool = current_pool(app);
    // Taken before the run, so that a refusal is recorded against the credentials the run began
    // with, even if they are changed while it works.
    const auto fingerprint = ksef::current_credential_fingerprint(pool, company_id);

    bool gave_way = false;
    const auto outcome = giving_way_to_the_user(
        app, company_id, gave_way, [&] { return pass.services.sync_active(pass.app, pass.sink, company_id, lease); });
    // Both conditions are needed: Stopped also comes from the loop's own stop, and the flag may be
    // set for a run that finished anyway. Leaving here, before the stamp, is what keeps the
    // company due.
    if (std::holds_alternative<bo::Stopped>(outcome) && gave_way) {
        coordination::release_sync_lease(std::move(lease));
        return gave_way_to_the_user(pass, company_id, requested);
    }

    // Read again because the user may have switched during the run. If company 5 was started and 8
    // is active now, 5 gets no stamp and stays due.
    const auto active_now = app_state::read_active_company_id(app);
    // A failed or rate-limited run is stamped too, so the company waits out its interval like
    // after a good one. Aborted runs are left out and stay due.
    const bool stampable = std::holds_alternative<bo::Completed>(outcome) ||
                           std::holds_alternative<bo::RateLimited>(outcome) ||
                           std::holds_alternative<bo::Failed>(outcome);
    if (stampable && active_now == company_id) {
        if (auto stamped = ksef::orchestration::stamp_background_sync(pool, company_id); !stamped)
            log::error(loop_target, "bg sync: failed to update last_background_sync_at for active company {}: {}",
                       company_id, stamped.error().text());
    } else {
        log::info(loop_target, "bg sync: tick aborted or active company changed (tick {}, now {}) — skipping stamp",
                  company_id, active_text(active_now));
    }

    if (std::holds_alternative<bo::EnvironmentSwitched>(outcome))
        log::info(loop_target, "Background sync aborted: environment switched");
    else if (std::holds_alternative<bo::CompanySwitched>(outcome))
        log::info(loop_target, "Background sync aborted: active company switched");
    else if (const auto* lost = std::get_if<bo::LeaseAborted>(&outcome))
        log::warn(loop_target, "Background sync aborted: {}", coordination::lease_lost_text(lost->reason));
    else if (const auto* limited = std::get_if<bo::RateLimited>(&outcome))
        log::warn(loop_target, "Background sync stopped by KSeF rate limit, retry after {}s", limited->seconds);
    else if (const auto* failed = std::get_if<bo::Failed>(&outcome))
        log::error(loop_target, "Background KSeF sync failed: {}", failed->error.text());

    // Released only after the stamp is written, so another process that gets the lease next can
    // already read it.
    coordination::release_sync_lease(std::move(lease));

    // These three ends answer an order posted during the run. After a switch, a lost lease or a
    // stop the order is left in the store for a later pass.
    if (std::holds_alternative<bo::Completed>(outcome) || std::holds_alternative<bo::Failed>(outcome) ||
        std::holds_alternative<bo::RateLimited>(outcome))
        requested = takes_the_order(pass, company_id, requested);
    if (const auto* completed = std::get_if<bo::Completed>(&outcome)) {
        emit_done(*pass.sink, company_id, completed->result, requested, std::nullopt);
    } else if (const auto* failed = std::get_if<bo::Failed>(&outcome)) {
        // The epoch is checked first: after an environment switch nothing is recorded, and the
        // failure goes out as a plain error.
        const bool credential = app.environment_epoch.check(generation).has_value() &&
                                ksef::record_credential_error(pool, company_id, failed->error, fingerprint, *pass.sink);
        // A recorded refusal of the credentials ends as a done event with the reason, any other
        // failure as an error event; the receiver gets one of the two, not both.
        if (credential)
            emit_done(*pass.sink, company_id, {}, requested, failed->error.text());
        else
            emit_error(*pass.sink, company_id, failed->error.text(), requested);
    } else {
        // Covers the rate limit, both switches, a lost lease and the loop's own stop.
        emit_done(*pass.sink, company_id, {}, requested, ksef::orchestration::background_sync_abort_message(outcome));
    }

    // The list of companies and the active id were read at the start of the pass. After either
    // switch they no longer hold, so the rest of the companies must wait for a fresh pass.
    if (std::holds_alternative<bo::EnvironmentSwitched>(outcome) ||
        std::holds_alternative<bo::CompanySwitched>(outcome))
        return CompanyRunEnd::EndOfPass;
    // Follow-up work comes only after a completed run. The queue goes as the loop's own work, so
    // any newly posted request can make it give way.
    if (std::holds_alternative<bo::Completed>(outcome)) {
        if (pass.services.schedule_whitelist_pass) pass.services.schedule_whitelist_pass(pass.app, pass.sink);
        (void)run_queue(pass.services, pass.app, pass.sink, pass.requests, company_id);
    }
    // A failure, a rate limit or a lost lease concerns this company alone, so the pass goes on to
    // the next one.
    return CompanyRunEnd::Continue;
}

// The run of a company that is not the active one. Unlike the active run it writes no stamp
// itself, and it learns how the run ended from the kind of the error.
CompanyRunEnd run_other_company(PassContext& pass, std::int64_t company_id, coordination::SyncLease lease,
                                bool requested) {
    auto& app = *pass.app;
    log::info(loop_target, "bg sync: inactive company {} due, starting", company_id);
    emit_started(*pass.sink, company_id);
    // Test and claim in one step under the lock: of two runs that arrive together, one gets true.
    // The earlier look in the pass cannot ensure this, as taking the lease lies between.
    const bool inserted = app.background_syncs_in_flight.with([&](auto& ids) { return ids.insert(company_id).second; });
    // Starts out as the error for a company already in flight, so a skipped run passes through the
    // same closing steps as a failed one and its started event still gets an answer.
    Result<ksef::SyncResult> result = fail(fmt::format("Sync dla firmy {} jest już w toku — pomijam.", company_id));
    bool gave_way = false;
    if (!inserted) {
        log::debug(background_sync_target, "bg sync (inactive {}): already in flight, skipping this tick", company_id);
    } else {
        // Takes the id out again on every way out of this block, an exception included; an id left
        // behind would make later passes skip the company. Only the run that inserted the id has
        // this guard, so a skipped run cannot remove another's entry.
        struct LeaveInFlight {
            app_state::AppState& app;
            std::int64_t id;
            ~LeaveInFlight() {
                app.background_syncs_in_flight.with([&](auto& ids) { ids.erase(id); });
            }
        } leave{app, company_id};
        result = giving_way_to_the_user(app, company_id, gave_way, [&] {
            return pass.services.sync_inactive(pass.app, pass.sink, company_id, lease);
        });
    }
    coordination::release_sync_lease(std::move(lease));
    // A run that succeeded although it was asked to give way counts as done and goes on below.
    if (!result && gave_way) return gave_way_to_the_user(pass, company_id, requested);

    // A run that did not take place, or that ended with an environment switch, does not answer an
    // order posted meanwhile; that order stays in the store.
    if (inserted && (result || result.error().kind != ErrorKind::EnvironmentSwitched))
        requested = takes_the_order(pass, company_id, requested);
    if (result) {
        log::info(loop_target, "bg sync: inactive company {} done", company_id);
        emit_done(*pass.sink, company_id, std::move(*result), requested, std::nullopt);
        (void)run_queue(pass.services, pass.app, pass.sink, pass.requests, company_id);
        return CompanyRunEnd::Continue;
    }
    const std::string& error = result.error().text();
    if (result.error().kind == ErrorKind::EnvironmentSwitched) {
        log::info(loop_target, "bg sync: inactive company {} aborted (env switched)", company_id);
        emit_done(*pass.sink, company_id, {}, requested,
                  std::string("Synchronizacja przerwana — zmieniono środowisko"));
        // The remaining companies were listed for the environment that has just been left, so the
        // pass must not go on with them.
        return CompanyRunEnd::EndOfPass;
    }
    log::warn(loop_target, "bg sync: inactive company {} failed: {}", company_id, error);
    emit_error(*pass.sink, company_id, error, requested);
    return CompanyRunEnd::Continue;
}

} // namespace

// Binds the real functions. Callers test each member before they call it, so a set with some left
// empty simply does without that work.
CompanySyncServices production_sync_services() {
    CompanySyncServices services;
    services.sync_active = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                              std::int64_t company_id, coordination::SyncLease& lease) {
        return ksef::orchestration::background_sync_active(app, sink, company_id, lease);
    };
    services.sync_inactive = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                std::int64_t company_id, coordination::SyncLease& lease) {
        return ksef::orchestration::background_sync_inactive(app, sink, company_id, lease);
    };
    services.process_ready_queue = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                      std::int64_t company_id, const std::function<bool()>& waiting) {
        return ksef::orchestration::process_ready_queues(*app, *sink, company_id, {}, waiting);
    };
    // The returned value is dropped: the loop decides on further questions from the shared
    // availability state.
    services.ask_ksef = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink) {
        (void)ksef::orchestration::ask_whether_ksef_answers(*app, *sink);
    };
    services.schedule_whitelist_pass = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink) {
        whitelist::schedule_whitelist_pass(app, sink);
    };
    return services;
}

// An unset preference means on, while a failed read or an unknown text means off. The comparison
// is exact, so "True" or "1" is logged as unexpected and counts as off.
bool read_auto_sync(const db::Pool& pool) {
    auto value = db::read_preference(pool, "auto_sync");
    if (!value) {
        log::error(preferences_target, "Failed to read auto_sync preference: {}", value.error().text());
        return false;
    }
    if (!*value || **value == "true") return true;
    if (**value != "false")
        log::warn(preferences_target, "Unexpected auto_sync value: '{}', defaulting to false", **value);
    return false;
}

// Unset gives 15 minutes; a failed read or a text that cannot be parsed gives 0. Zero does not
// switch synchronisation off: it makes each company due once from the start of the loop.
std::chrono::minutes read_sync_interval(const db::Pool& pool) {
    auto value = db::read_preference(pool, "sync_interval_minutes");
    if (!value) {
        log::error(preferences_target, "Failed to read sync_interval_minutes preference: {}", value.error().text());
        return std::chrono::minutes(0);
    }
    if (!*value) return std::chrono::minutes(15);
    const auto minutes = companies::config::parse_sync_interval_minutes(**value);
    if (!minutes) {
        log::warn(preferences_target, "Unexpected sync_interval_minutes value: '{}' ({}), defaulting to 0", **value,
                  minutes.error());
        return std::chrono::minutes(0);
    }
    return std::chrono::minutes(companies::config::effective_sync_interval(*minutes));
}

// Doubles the wait with each failure, from the interval (at least one minute) up to the ceiling.
// With 15 minutes, no failure gives 900 s, three give 7200 s, four give 14400 s, and five would
// give 28800 s but stay at 14400 s. With interval 0 the base is 60 s, so one failure gives 120 s.
std::chrono::seconds error_backoff(std::chrono::minutes interval, std::uint32_t consecutive_failures) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t base = std::max<std::uint64_t>(static_cast<std::uint64_t>(interval.count()) * 60, 60);
    // From 32 failures on the factor stays at the largest 32-bit value, which keeps the shift
    // within the width of the type. The factor is at least 1, so the division below never divides
    // by zero.
    const std::uint64_t multiplier = consecutive_failures >= 32 ? u32_max : (std::uint64_t{1} << consecutive_failures);
    // Compares by division before multiplying, because an overflowed product would wrap round to a
    // small number and shorten the wait.
    const std::uint64_t product = base > std::numeric_limits<std::uint64_t>::max() / multiplier
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : base * std::min(multiplier, u32_max);
    return std::chrono::seconds(std::min<std::uint64_t>(product, static_cast<std::uint64_t>(max_backoff.count())));
}

// Takes one company through its gates in order: a service to run it, no rate limit in force, the
// lease, an unchanged environment. A company that stops at a gate is still in `sync_now`, so its
// request is kept; one that passes has its request answered by the run.
CompanyRunEnd sync_company_in_background(PassContext& pass, std::int64_t company_id) {
    auto& app = *pass.app;
    // Judged by the active company as it was when the pass began; the active run itself checks for
    // a later switch.
    const bool active = pass.active_company_id == company_id;
    if (active ? !pass.services.sync_active : !pass.services.sync_inactive) return CompanyRunEnd::Continue;
    // Looked at before the lease, so a company that may not ask KSeF yet does not take the lease
    // from another process.
    if (const auto remaining =
            ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(app), company_id)) {
        log::debug(loop_target, "bg sync: company {} rate-limited by KSeF for another {}s, skipping", company_id,
                   std::chrono::duration_cast<std::chrono::seconds>(*remaining).count());
        defer_sync_now_rate_limited(pass, company_id, *remaining);
        return CompanyRunEnd::Continue;
    }
    // Must be read before the lease is tried: a switch that happens while it is being taken then
    // shows in the check below.
    const util::EpochToken generation = app.environment_epoch.current();
    auto acquired = coordination::acquire_sync_lease(app, company_id);
    if (!acquired) {
        log::error(loop_target, "bg sync: company {}: {}", company_id, acquired.error().text());
        sync_now_not_started(pass, company_id, generation, acquired.error());
        return CompanyRunEnd::Continue;
    }
    if (const auto* held = std::get_if<coordination::LeaseHeld>(&*acquired)) {
        log::debug(loop_target, "bg sync: company {} leased by another process ({}), skipping", company_id,
                   held->holder.display());
        defer_sync_now_lease_held(pass, company_id, held->holder);
        return CompanyRunEnd::Continue;
    }
    // From here on this process holds the lease, and each path has to release it or pass it on.
    auto lease = std::move(std::get<coordination::LeaseAcquired>(*acquired).lease);
    if (!app.environment_epoch.check(generation)) {
        log::info(loop_target, "bg sync: company {}: environment switched while taking the lease — round aborted",
                  company_id);
        coordination::release_sync_lease(std::move(lease));
        return CompanyRunEnd::EndOfPass;
    }
    // Erased only after the last gate; from here the run answers for the request, and the end of
    // the pass will not put it back.
    const bool in_working_set = pass.sync_now.erase(company_id) > 0;
    const bool already_notified = pass.requests.unmark_sync_deferral(company_id);
    // A request whose deferral was already told counts as answered. If one pass finds the lease
    // held and tells so, the next removes the id, finds the mark and runs with `requested` false.
    const bool requested = in_working_set && !already_notified;
    if (active) return run_active_company(pass, company_id, std::move(lease), requested, generation);
    return run_other_company(pass, company_id, std::move(lease), requested);
}

// One round of work: asked queues, queues whose hold has ended, then synchronisations. Returns
// true only when a run gave way to the user, which tells the loop to go again without sleeping.
bool run_auto_sync_pass(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                        BackgroundRequests& requests, const CompanySyncServices& services,
                        const std::stop_token& shutdown, EveryQueue every_queue,
                        std::optional<util::SysTime> work_started_at) {
    // This empties the store, so each early way out below has to merge back what it has not dealt
    // with.
    auto [pending_sync, pending_send] = requests.take_requests();
    const QueueWork own_work =
        std::holds_alternative<std::monostate>(pending_sync) ? QueueWork::Own : QueueWork::BeforeAskedSync;
    // The queues the user asked for outrank the user's synchronisation, also
    // in the pass that works every queue; the others there are the loop's own.
    const CompanyRequest asked_send = pending_send;
    // Judged from the copy made above, since the request itself may be widened next. If the user
    // asked for company 4 and the pass works every queue, 4 is Asked and the others are the loop's
    // own.
    const auto send_now_work = [&](std::int64_t company_id) {
        if (std::holds_alternative<AllCompanies>(asked_send)) return QueueWork::Asked;
        if (const auto* ids = std::get_if<std::set<std::int64_t>>(&asked_send); ids && ids->contains(company_id))
            return QueueWork::Asked;
        return own_work;
    };
    if (every_queue == EveryQueue::Yes) pending_send = AllCompanies{};

    if (!std::holds_alternative<std::monostate>(pending_send)) {
        auto listed = companies::list_background_companies(current_pool(*app));
        if (!listed) {
            log::error(loop_target, "send-now: {}; request kept for the next pass", listed.error().text());
            // Merges the widened request as well: the loop asks for every queue in its first pass
            // only, so the queues of the start would otherwise be lost.
            requests.merge_back_requests(std::monostate{}, pending_send);
        } else {
            // Null stands for all companies; only a request that names companies is filtered, and
            // has its unlisted ones logged.
            const auto* only = std::get_if<std::set<std::int64_t>>(&pending_send);
            if (only)
                for (auto id : *only)
                    if (std::ranges::none_of(*listed, [&](const auto& c) { return c.id == id; }))
                        log::warn(loop_target, "send-now: queue of company {} dropped: not on the background list", id);
            std::set<std::int64_t> kept;
            for (const auto& company : *listed) {
                if (only && !only->contains(company.id)) continue;
                if (!run_queue(services, app, sink, requests, company.id, send_now_work(company.id)))
                    kept.insert(company.id);
            }
            if (!kept.empty()) {
                log::info(loop_target, "send-now: queue of {} did not start, kept for the next pass",
                          id_set_text(kept));
                requests.merge_back_requests(std::monostate{}, kept);
            }
        }
    }

    // Queues whose reason to wait has ended go now.
    if (auto ended =
            app_state::take_ended_queue_holds(app->ksef_availability, app_state::read_environment(*app), util::now());
        !ended.empty()) {
        // The holds are already taken at this point. If the list cannot be read, the filter below
        // is passed over and the queues go anyway rather than be forgotten.
        auto listed = companies::list_background_companies(current_pool(*app));
        for (const auto id : ended) {
            if (listed && std::ranges::none_of(*listed, [&](const auto& c) { return c.id == id; })) continue;
            log::info(loop_target, "queue of company {}: its reason to wait has ended", id);
            (void)run_queue(services, app, sink, requests, id, own_work);
        }
    }

    // Read after the queue work, so switching automatic synchronisation off does not stop the
    // queues, nor a synchronisation the user asked for.
    const bool auto_sync = read_auto_sync(current_pool(*app));
    if (!auto_sync && std::holds_alternative<std::monostate>(pending_sync)) return false;
    const auto interval = read_sync_interval(current_pool(*app));

    // Read afresh, because the list may have changed while the queues were worked.
    auto listed = companies::list_background_companies(current_pool(*app));
    if (!listed) {
        log::error(loop_target, "bg sync: {}", listed.error().text());
        requests.merge_back_requests(pending_sync, std::monostate{});
        return false;
    }
    auto& companies = *listed;
    const auto on_list = [&](std::int64_t id) {
        return std::ranges::any_of(companies, [&](const auto& c) { return c.id == id; });
    };

    std::set<std::int64_t> sync_now;
    if (std::holds_alternative<AllCompanies>(pending_sync)) {
        // Turns the general request into ids, so that what is left at the end can be kept company
        // by company.
        for (const auto& company : companies) sync_now.insert(company.id);
    } else if (const auto* only = std::get_if<std::set<std::int64_t>>(&pending_sync)) {
        for (auto id : *only) {
            if (on_list(id)) {
                sync_now.insert(id);
                continue;
            }
            log::warn(loop_target, "bg sync: sync-now for company {} dropped: not on the background list", id);
            emit_error(*sink, id, std::string(not_eligible_text), true);
        }
    }
    // Forgets the marks of requests that no longer stand, so that a later request for the same
    // company gets its own notice.
    requests.retain_sync_deferrals([&](std::int64_t id) { return sync_now.contains(id); });

    // Comes after the loop above on purpose: asked companies get their error event even when the
    // list is empty.
    if (companies.empty()) {
        log::debug(loop_target, "bg sync: no companies for background work, polling");
        return false;
    }

    const auto active = app_state::read_active_company_id(*app);
    // What the user asked for goes before what is only due; then the active company first.
    std::stable_sort(companies.begin(), companies.end(), [&](const auto& a, const auto& b) {
        // With 7 asked for and 3 active, the companies 1, 3 and 7 go in the order 7, 3, 1. Equal
        // ranks go by id, so the order is the same in each pass.
        const bool a_asked = sync_now.contains(a.id), b_asked = sync_now.contains(b.id);
        if (a_asked != b_asked) return a_asked;
        const bool a_active = a.id == active, b_active = b.id == active;
        if (a_active != b_active) return a_active;
        return a.id < b.id;
    });
    // One moment for the whole pass: a company that falls due while an earlier one runs waits for
    // the next pass.
    const util::SysTime pass_time = util::now();

    PassContext pass{app, sink, requests, sync_now, active, services};
    for (const auto& company : companies) {
        // Leaving the loop early loses no request: the ids still in `sync_now` are merged back
        // after it.
        if (coordination::shutdown_requested(shutdown)) break;
        if (requests.has_pending()) {
            log::info(loop_target, "bg sync: a request came in — the pass ends for it to go first");
            break;
        }
        // The user's own work on the company goes first; the loop comes back when it ends.
        if (app_state::user_works_on(*app, company.id)) {
            log::info(loop_target, "bg sync: company {} waits for the user's own work", company.id);
            continue;
        }

        const bool in_flight =
            app->background_syncs_in_flight.with([&](const auto& ids) { return ids.contains(company.id); });
        if (in_flight) {
            log::debug(loop_target, "bg sync: company {} already in flight, skipping", company.id);
            // Erased, so it is not merged back: the run already under way stands for the request,
            // and no second one follows.
            if (sync_now.erase(company.id) > 0)
                log::info(loop_target, "bg sync: sync-now for company {} satisfied by the run in flight", company.id);
            continue;
        }
        // An asked company skips the checks for being due, for refused credentials and for earlier
        // errors; a rate limit and the lease still apply to it.
        if (sync_now.contains(company.id)) {
            log::info(loop_target, "bg sync: company {} requested (sync-now)", company.id);
        } else {
            if (!auto_sync) continue;
            // A company never synchronised is due. With 15 minutes, a stamp 20 minutes old is due
            // and one 10 minutes old is not; a stamp in the future, after the clock was set back,
            // counts as age zero. With interval 0 only a stamp from before the loop's start is
            // due, and none is if that start is not given.
            const bool due =
                !company.last_background_sync_at ||
                (interval.count() != 0 ? std::max(pass_time - *company.last_background_sync_at,
                                                  util::SysTime::duration::zero()) >= interval
                                       : work_started_at && *company.last_background_sync_at < *work_started_at);
            if (!due) continue;
            // KSeF refused the credentials: asked again once per interval, not at every pass.
            if (company.credential_error_at && std::max(pass_time - *company.credential_error_at,
                                                        util::SysTime::duration::zero()) < error_backoff(interval, 0)) {
                // With no failures counted, error_backoff gives the plain interval, kept between
                // one minute and four hours: at 15 minutes, a refusal 10 minutes old skips the
                // company.
                log::debug(loop_target, "bg sync: company {}: KSeF refused its credentials lately, skipping",
                           company.id);
                continue;
            }
            // Copies the entry out under the lock, so the lock is not held while the company runs.
            const auto entry = app->bg_sync_errors.read([&](const auto& errors) {
                const auto found = errors.find(company.id);
                return found == errors.end() ? std::nullopt : std::optional(found->second);
            });
            if (entry) {
                // Measured from the present and not from `pass_time`, as runs earlier in this pass
                // take time of their own.
                const auto since = std::max(util::now() - entry->failed_at, util::SysTime::duration::zero());
                // With 15 minutes and two failures in a row the company rests for 3600 s from the
                // last one.
                if (since < error_backoff(interval, entry->consecutive_failures)) {
                    log::debug(loop_target, "bg sync: company {} blocked by error backoff, skipping", company.id);
                    continue;
                }
            }
        }
        if (sync_company_in_background(pass, company.id) == CompanyRunEnd::EndOfPass) break;
    }

    if (!sync_now.empty()) {
        log::info(loop_target, "bg sync: sync-now for {} not served in this pass, kept for the next one",
                  id_set_text(sync_now));
        requests.merge_back_requests(sync_now, std::monostate{});
    }
    return pass.gave_way;
}

// Runs until shutdown is requested. The request store must outlive it, since the hook and its
// removal both refer to the store.
void auto_sync_loop(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                    BackgroundRequests& requests, const std::stop_token& shutdown, const CompanySyncServices& services,
                    AutoSyncTimings timings) {
    log::info(loop_target, "Background KSeF auto-sync task started (poll-based, multi-company)");
    // A zero interval synchronises each company once from this moment on.
    const util::SysTime work_started_at = util::now();
    const app_state::QueueLoopRunning working_queues(*app);
    // A request for one company's work makes the loop's work that stands before it give way.
    requests.set_request_hook([&app = *app](std::int64_t company_id, BackgroundRequests::Kind kind) {
        // A posted send makes way for queue work and any other request for a synchronisation, so
        // the running work can tell what it yields to.
        app_state::give_way_to_request(app, company_id,
                                       kind == BackgroundRequests::Kind::Send
                                           ? app_state::RequestedWork::Queue
                                           : app_state::RequestedWork::Synchronisation);
    });
    struct Unhook {
        BackgroundRequests& requests;
        // The hook holds a plain reference to the application, so it has to be gone on every
        // return, the one during the start delay included.
        ~Unhook() { requests.set_request_hook({}); }
    } unhook{requests};
    if (coordination::wait_tick_or_shutdown(timings.start_delay, shutdown)) return;
    // What is due at the start goes at once: every queue with its pending
    // invoices, as the loop's own work, which gives way to the user's.
    EveryQueue every_queue = EveryQueue::Yes;
    // The next light question to KSeF; none is due while it is `no_question`.
    constexpr util::SysTime no_question = util::SysTime::max();
    util::SysTime next_probe = no_question;
    // Doubles after each question up to `probe_longest`. If the first gap were 1 minute and the
    // longest 5, the questions would come after 1, 2, 4 and then 5 minutes each time.
    std::chrono::milliseconds probe_gap = timings.probe_first;
    while (true) {
        if (coordination::shutdown_requested(shutdown)) {
            log::info(loop_target, "Background KSeF auto-sync task stopped");
            return;
        }
        const auto environment = app_state::read_environment(*app);
        // An outage, or a queue of a company this loop serves that waits for KSeF.
        const auto waits_for_ksef = [&] {
            if (ksef::orchestration::ksef_outage_in_force(app->ksef_availability)) return true;
            const auto listed = companies::list_background_companies(current_pool(*app));
            // With the list unreadable nothing is taken to wait, which cancels the next question
            // until a later turn finds otherwise.
            if (!listed) return false;
            // The filter leaves out companies this loop does not serve, whose holds would
            // otherwise keep the questions going for nothing.
            return app_state::queue_waits_for_ksef(app->ksef_availability, environment, [&](std::int64_t id) {
                return std::ranges::any_of(*listed, [&](const auto& c) { return c.id == id; });
            });
        };
        // After a request KSeF left unanswered (an outage declared or not),
        // the queues that hold invoices wait for KSeF to answer again.
        const auto hold_queues_for_ksef = [&] {
            if (!ksef::orchestration::ksef_failed_lately(app->ksef_availability)) return;
            const auto listed = companies::list_background_companies(current_pool(*app));
            auto queued = queued_companies(current_pool(*app));
            // If either read fails, no queue is held this time; the next call tries again.
            if (!listed || !queued) return;
            // A queue that already has a hold keeps it, so a hold set for another reason is not
            // overwritten.
            for (const auto& company : *listed)
                if (queued->contains(company.id) &&
                    !app_state::queue_hold(app->ksef_availability, environment, company.id))
                    app_state::hold_queue(app->ksef_availability, environment, company.id,
                                          app_state::hold_until_ksef_answers(app->ksef_availability));
        };
        // The first question comes `probe_first` after the wait for KSeF was seen.
        const auto schedule_question = [&] {
            // Comes first, because the check below looks at the holds set here.
            hold_queues_for_ksef();
            if (!waits_for_ksef()) {
                next_probe = no_question;
                probe_gap = timings.probe_first;
            } else if (next_probe == no_question) {
                next_probe = util::now() + probe_gap;
            }
        };
        schedule_question();
        // With no question due the time is the largest possible one, so this is never reached by
        // the clock.
        if (util::now() >= next_probe && services.ask_ksef) {
            services.ask_ksef(app, sink);
            probe_gap = std::min(probe_gap * 2, timings.probe_longest);
            next_probe = util::now() + probe_gap;
        }
        wait_for_the_users_work(*app, requests, shutdown);
        // The exchange hands over Yes in the first pass and No in all later ones.
        const bool gave_way = run_auto_sync_pass(app, sink, requests, services, shutdown,
                                                 std::exchange(every_queue, EveryQueue::No), work_started_at);
        // Repeated after the pass, which may have changed how KSeF stands; the sleep below relies
        // on the new time of the question.
        schedule_question();
        // The work that gave way goes again once the user's work has ended (waited for before the pass).
        if (gave_way) continue;

        // The next pass: a request, the poll, the next question to KSeF or the end of a held time.
        const util::SysTime now = util::now();
        // The poll bounds the sleep from above, so the largest time in `next_probe` never enters
        // the subtraction below.
        util::SysTime wake = now + timings.poll;
        wake = std::min(wake, next_probe);
        if (auto held = app_state::next_queue_hold_time(app->ksef_availability, environment))
            wake = std::min(wake, *held);
        // A question or the end of a hold may already lie in the past; the wait is then zero and
        // the next turn starts at once.
        const auto wait = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now),
                                   std::chrono::nanoseconds::zero());
        (void)coordination::run_until_shutdown(
            [&](const std::stop_token& stop) { wait_for_request_or_timeout(requests, wait, stop); }, shutdown);
    }
}

} // namespace app_lib::background
