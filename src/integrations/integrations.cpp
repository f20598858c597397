/*
 * Reads the integration settings and runs the worker that empties the outbox. One thread loops: it
 * claims a due row, sends it to the webhook or the event log, deletes or reschedules it, and
 * sleeps once nothing is due. Claiming happens under the pool guard and fixes which database the
 * row belongs to; sending happens after the guard is released, so a slow receiver does not hold up
 * an environment switch. Other threads reach the worker only through the wake-up counter and its
 * mutex, the epoch and the guarded pool.
 */
#include "integrations/integrations.hpp"

#include <algorithm>
#include <atomic>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "db/pragmas.hpp"
#include "db/wal.hpp"
#include "integrations/event_log.hpp"
#include "integrations/store.hpp"
#include "integrations/webhook.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace app_lib::integrations {

namespace keys = db::preference_keys;

namespace {

// `from` is the pool or one of its connections: the preference reader takes either.
template <class Source> Result<std::optional<std::string>> webhook_url_from(Source& from) {
    // Three outcomes stay apart: a failed read is an error, a missing row is silently none, and a
    // blank row is none with a warning.
    auto stored = db::get_preference(from, keys::webhook_new_invoice_url);
    if (!stored) return fail(fmt::format("read webhook URL: {}", stored.error().text()));
    if (!*stored) return std::nullopt;
    const auto trimmed = util::trim(**stored);
    if (trimmed.empty()) {
        log::warn(log_target, "integrations: webhook URL row exists but is empty/whitespace; skipping dispatch");
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Path and switch are read independently, so `enabled` can be true with no path. Callers have to
// test both.
template <class Source> Result<EventLogConfig> event_log_config_from(Source& from) {
    EventLogConfig config;
    auto path = db::get_preference(from, keys::event_log_path);
    if (!path) return fail(fmt::format("read event log path: {}", path.error().text()));
    if (*path) {
        const auto trimmed = util::trim(**path);
        if (!trimmed.empty()) config.path = std::string(trimmed);
    }
    auto enabled = db::get_preference(from, keys::event_log_enabled);
    if (!enabled) return fail(fmt::format("read event log enabled: {}", enabled.error().text()));
    if (*enabled) {
        // Compared exactly and untrimmed: "true" or " 1" is logged and leaves the log off, while
        // "0" or a missing row leaves it off without a word.
        if (**enabled == "1") {
            config.enabled = true;
        } else if (**enabled != "0") {
            log::warn(log_target,
                      "integrations: unexpected event_log_enabled preference value {}, (expected \"0\" or \"1\"); "
                      "treating as disabled",
                      nlohmann::json(**enabled).dump());
        }
    }
    return config;
}

} // namespace

Result<std::optional<std::string>> read_webhook_url(const db::Pool& pool) { return webhook_url_from(pool); }

Result<EventLogConfig> read_event_log_config(const db::Pool& pool) { return event_log_config_from(pool); }

// The two reads fail separately: when the webhook setting cannot be read, the event log can still
// be queued. Errors are logged and not returned, so the storing caller sees only a shorter list.
std::vector<db::DispatchTarget> configured_targets(db::Connection& connection) {
    std::vector<db::DispatchTarget> targets;
    auto url = webhook_url_from(connection);
    if (!url)
        log::error(log_target, "integrations: failed to read webhook URL: {}", url.error().text());
    else if (*url)
        targets.push_back(db::DispatchTarget::Webhook);
    auto config = event_log_config_from(connection);
    if (!config)
        log::error(log_target, "integrations: failed to read event log config: {}", config.error().text());
    else if (config->enabled && config->path)
        targets.push_back(db::DispatchTarget::EventLog);
    return targets;
}

// ---- the outbox worker

struct OutboxWorker::Claimed {
    db::Pool pool; // the database the row is in, whatever is in place later
    store::ClaimedDispatch row;
    // Empty for a row of the other target and also when the setting is gone; `dispatch` tells the
    // two apart by the row's target.
    std::optional<std::string> url;            // the webhook's
    std::optional<std::filesystem::path> path; // the event log's
};

// The epoch is kept by reference and must outlive the worker. `serving_` starts empty, so the
// first `take` adopts whatever environment is in place.
OutboxWorker::OutboxWorker(std::shared_ptr<db::GuardedPool> pool, const util::EnvironmentEpoch& epoch,
                           std::string app_version, DispatchTimings timings)
    : pool_(std::move(pool)), epoch_(epoch), app_version_(std::move(app_version)), timings_(timings) {}

// Entries that have run out are passed over, not erased; a later failure overwrites them and a
// switch clears them. A pause ending exactly at `now` is over.
std::vector<db::DispatchTarget> OutboxWorker::paused(util::SysTime now) const {
    std::vector<db::DispatchTarget> out;
    for (const auto& [target, until] : paused_until_)
        if (until > now) out.push_back(target);
    return out;
}

// Returns a claimed row, or none with `next` set to when to look again. `next` stays empty only if
// no row and no pause is waiting.
std::optional<OutboxWorker::Claimed> OutboxWorker::take(std::optional<util::SysTime>& next) {
    // The guard first, then the environment: once the guard is held no
    // switch can finish, so a row is taken only from the environment that
    // is in place, with that environment's settings.
    const app_state::PoolReadGuard guard(pool_);
    if (!serving_ || !epoch_.check(serving_->token)) {
        if (serving_) log::info(log_target, "integrations: environment switched — working its own outbox");
        // Token and pool are both read under the guard, so they describe the same environment. The
        // pauses go too, since they were earned by the previous environment's receivers.
        serving_ = Serving{epoch_.current(), guard.get()};
        paused_until_.clear();
    }
    const db::Pool& pool = serving_->pool;
    const auto now = util::now();
    const auto skipped = paused(now);
    // The lambda gives each TRY a place to return to, so all failures of the look end in the one
    // handler below.
    auto claimed = [&]() -> Result<std::optional<Claimed>> {
        auto connection = TRY(pool->acquire());
        db::RelaxedCommits relaxed(*connection, log_target);
        // The claim is a lease: with the default 60 s, a row taken at 10:00:00 is open to others
        // from 10:01:00 if this process dies.
        auto row = TRY(store::claim_due_dispatch(*connection, now, now + timings_.claim, skipped));
        if (!row) {
            // This query leaves out paused targets, so the ends of their pauses are merged in
            // below. With the webhook paused until 10:00:30 and the next event log row due at
            // 10:00:50, `next` becomes 10:00:30.
            next = TRY(store::next_dispatch_at(*connection, skipped));
            for (const auto& [target, until] : paused_until_)
                if (until > now && (!next || until < *next)) next = until;
            return std::nullopt;
        }
        Claimed out{pool, std::move(*row), std::nullopt, std::nullopt};
        if (out.row.target == db::DispatchTarget::Webhook) {
            out.url = TRY(webhook_url_from(*connection));
        } else {
            // A log that is switched off or has no path leaves `out.path` empty, which `dispatch`
            // treats as a removed setting and drops the row.
            auto config = TRY(event_log_config_from(*connection));
            if (config.enabled && config.path) out.path = *config.path;
        }
        return out;
    }();
    if (!claimed) {
        log::error(log_target, "integrations: outbox not read: {}", claimed.error().text());
        // A database error waits one retry pause, where an immediate new look would spin on the
        // same error.
        next = now + timings_.first_retry;
        return std::nullopt;
    }
    return std::move(*claimed);
}

namespace {

// Doubles from `first_retry`: with the defaults 30 s, 60 s, 120 s and so on, up to 1920 s after
// the seventh failure. The eighth failure gives the row up and needs no pause.
std::chrono::milliseconds retry_pause(const DispatchTimings& timings, std::int64_t failed_attempts) {
    auto pause = timings.first_retry;
    // Stopping at the cap keeps a large count from overflowing the pause. The last doubling may
    // overshoot, as from 1920 s to 3840 s, and the `min` below cuts that to 3600 s.
    for (std::int64_t i = 1; i < failed_attempts && pause < timings.longest_retry; ++i) pause *= 2;
    return std::min(pause, timings.longest_retry);
}

// The outcome written to the row's own database; a failure to write it is logged.
void record(const db::Pool& pool, std::int64_t id, const std::function<Result<void>(db::Connection&)>& write) {
    auto written = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        db::RelaxedCommits relaxed(*connection, log_target);
        return write(*connection);
    }();
    // A row whose outcome could not be written stays in the table with its claim and is taken
    // again once that ends, so a target can get the same invoice twice.
    if (!written) log::error(log_target, "integrations: outbox row {} not updated: {}", id, written.error().text());
}

} // namespace

// Each path asks for the row to be deleted or rescheduled, so `work_due` can go straight on to the
// next one. The outcome goes through `claimed.pool`, which may no longer be the pool in place.
OutboxWorker::Step OutboxWorker::dispatch(Claimed& claimed) {
    const auto& row = claimed.row;
    const auto done = [&](std::int64_t id) {
        record(claimed.pool, id, [id](db::Connection& c) { return store::delete_dispatch(c, id); });
    };
    // Has to come first, because the payload and the messages below dereference the number. It is
    // empty when the claim's join found no invoice or the column is NULL.
    if (!claimed.row.ksef_number) {
        log::info(log_target, "integrations: invoice_id={} no longer stored; nothing to announce", row.invoice_id);
        done(row.id);
        return Step::Dispatched;
    }
    const bool webhook = row.target == db::DispatchTarget::Webhook;
    // The setting was removed since the invoice was stored: nothing to do.
    if (webhook ? !claimed.url : !claimed.path) {
        log::debug(log_target, "integrations: {} no longer set; invoice_id={} not announced to it",
                   db::to_text(row.target), row.invoice_id);
        done(row.id);
        return Step::Dispatched;
    }
    // The timestamp was stored when the row was queued, so each retry announces the same moment.
    // Missing XML goes out as an empty string, which keeps `xml_content` a string for readers of
    // the line.
    const core_events::ReceivedFromSyncPayload payload{row.invoice_id, *row.ksef_number, row.announced_at,
                                                       row.xml_content.value_or("")};
    const Result<void> sent =
        webhook ? webhook::post_webhook(*claimed.url, app_version_, payload, timings_.webhook_time_out)
                : event_log::append_event_log_line(*claimed.path, payload);
    if (sent) {
        done(row.id);
        return Step::Dispatched;
    }
    const std::string what = webhook ? fmt::format("webhook POST to {}", *claimed.url)
                                     : fmt::format("event log append to {}", claimed.path->string());
    // The row holds the earlier failures and this adds the current one: at a limit of 8, a stored
    // 6 becomes 7 and waits, a stored 7 becomes 8 and is dropped.
    const std::int64_t attempts = row.attempts + 1;
    if (attempts >= timings_.max_attempts) {
        log::error(log_target, "integrations: {} failed for invoice_id={} ksef_ref={}: {} — given up after {} attempts",
                   what, row.invoice_id, *row.ksef_number, sent.error().text(), attempts);
        done(row.id);
        return Step::Dispatched;
    }
    // The pause counts from the end of the attempt, not from the claim, so time spent waiting for
    // an answer does not shorten it.
    const auto pause = retry_pause(timings_, attempts);
    const auto due = util::now() + pause;
    log::warn(log_target, "integrations: {} failed for invoice_id={} ksef_ref={}: {} — attempt {} of {}, next in {} s",
              what, row.invoice_id, *row.ksef_number, sent.error().text(), attempts, timings_.max_attempts,
              std::chrono::ceil<std::chrono::seconds>(pause).count());
    // A receiver that did not answer, or answered that it cannot now, is not
    // asked about the other invoices before this one's next attempt; a refusal
    // of this one invoice holds back no other.
    if (!webhook || is_transient(sent.error()) || is_rate_limited(sent.error()) || sent.error().kind != ErrorKind::Http)
        paused_until_[row.target] = due;
    const std::int64_t id = row.id;
    const std::string error = sent.error().text();
    record(claimed.pool, id,
           [&](db::Connection& c) { return store::reschedule_dispatch(c, id, attempts, due, error); });
    return Step::Dispatched;
}

// The stop test comes before each claim and never between a claim and its dispatch, so stopping
// leaves no freshly claimed row unsent.
std::optional<util::SysTime> OutboxWorker::work_due(const std::function<bool()>& go_on) {
    for (;;) {
        // An empty function counts as permission to go on.
        if (go_on && !go_on()) return util::now();
        std::optional<util::SysTime> next;
        auto claimed = take(next);
        if (!claimed) return next;
        (void)dispatch(*claimed);
    }
}

// ---- the process's worker thread

namespace {

// Alternates between emptying the outbox and sleeping. The mutex is not held while rows are
// worked, so `wake` never waits for a dispatch.
void run_worker(OutboxWorker& worker, app_state::OutboxWakeups& wakeups, const DispatchTimings& timings,
                const std::stop_token& stop) {
    // Taking the mutex before notifying closes the gap between the sleeper's test and its sleep,
    // where a stop would otherwise go unnoticed until the wait ran out.
    std::stop_callback on_stop(stop, [&] {
        std::lock_guard lock(wakeups.mutex);
        wakeups.changed.notify_all();
    });
    // At exit no row is taken any more; the one in flight ends by itself.
    const auto go_on = [&] { return !stop.stop_requested(); };
    for (;;) {
        // Read before the work, so a wake-up during it is not lost: if 4 is read here and a commit
        // makes it 5 meanwhile, the wait below ends at once.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(wakeups.mutex);
            seen = wakeups.count;
        }
        const auto next = worker.work_due(go_on);
        if (stop.stop_requested()) return;
        // The scan period is the upper bound: a row due in 12.3 s gives 12,300 ms, one due in an
        // hour gives the default 30 s, and an overdue one gives 0. Rounding up avoids waking a
        // fraction of a millisecond early and finding nothing.
        auto wait = timings.scan_period;
        if (next)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - util::now()),
                              std::chrono::milliseconds(0), timings.scan_period);
        // Scoped inside the loop so that it is released before `on_stop` is destroyed; that
        // destructor waits for a running callback, which needs this mutex.
        std::unique_lock lock(wakeups.mutex);
        wakeups.changed.wait_for(lock, wait, [&] { return stop.stop_requested() || wakeups.count != seen; });
        if (stop.stop_requested()) return;
    }
}

} // namespace

namespace {

// Starts the worker on `wakeups`' thread, once.
void start_worker(std::shared_ptr<db::GuardedPool> pool, const util::EnvironmentEpoch& epoch,
                  app_state::OutboxWakeups& wakeups, DispatchTimings timings) {
    {
        // Test and set happen under one lock, so of two simultaneous callers only one starts a
        // thread.
        std::lock_guard lock(wakeups.mutex);
        if (wakeups.worker_started) return;
        wakeups.worker_started = true;
    }
    // Its thread is stopped and joined before the pool, the epoch and the
    // rest of the wake-ups go.
    const bool started =
        wakeups.worker.start([pool = std::move(pool), &epoch, &wakeups, timings](std::stop_token stop) {
            // Built on the worker's own thread and used only there, which is why its pauses and
            // serving state need no lock.
            OutboxWorker worker(pool, epoch, std::string(app_lib::version), timings);
            run_worker(worker, wakeups, timings, stop);
        });
    if (!started) {
        log::warn(log_target, "integrations: outbox worker not started; its rows wait for the next start");
        // Taken back so that a later wake-up can try the start again.
        std::lock_guard lock(wakeups.mutex);
        wakeups.worker_started = false;
    }
}

// The counter carries the message; a bare notification would be lost while the worker is busy with
// a row.
void wake(app_state::OutboxWakeups& wakeups) {
    std::lock_guard lock(wakeups.mutex);
    ++wakeups.count;
    wakeups.changed.notify_all();
}

} // namespace

void start_outbox_worker(app_state::AppState& state, DispatchTimings timings) {
    start_worker(state.db_pool, state.environment_epoch, state.integration_outbox, timings);
}

// A worker first started here gets the default timings; one already running keeps its own.
void wake_outbox_worker(app_state::AppState& state) {
    start_outbox_worker(state);
    wake(state.integration_outbox);
}

// The worker thread refers to `epoch` and `wakeups` by address, so they live in one heap block
// that stays put while it runs.
struct OutboxService::Parts {
    std::shared_ptr<db::GuardedPool> pool = std::make_shared<db::GuardedPool>();
    util::EnvironmentEpoch epoch;
    app_state::OutboxWakeups wakeups; // last: its worker ends before the rest goes
};

OutboxService::OutboxService(db::Pool pool, DispatchTimings timings) : parts_(std::make_unique<Parts>()) {
    // Set without the lock, as no worker thread exists yet.
    parts_->pool->pool = std::move(pool);
    start_worker(parts_->pool, parts_->epoch, parts_->wakeups, timings);
}

// Defined here because `unique_ptr` needs the complete `Parts` to delete it.
OutboxService::~OutboxService() = default;

void OutboxService::serve(db::Pool pool) {
    // As an environment switch does it: a row is taken only under the guard,
    // from the database of the epoch it then finds.
    parts_->epoch.bump();
    {
        // Waits for a claim in progress, but not for a dispatch in flight, which holds its own
        // pool and no guard.
        std::unique_lock switching(parts_->pool->lock);
        parts_->pool->pool = std::move(pool);
    }
    // A claim that slipped in between the first bump and the swap has paired the newer epoch with
    // the old pool. This second bump makes that pair stale, so the next `take` adopts the new one.
    parts_->epoch.bump();
    // Without it the new database's rows could wait a whole scan period.
    wake(parts_->wakeups);
}

} // namespace app_lib::integrations
