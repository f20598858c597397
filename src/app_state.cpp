/*
 * Builds the process-wide state and holds the functions through which commands and background
 * passes read and change it. Pool, environment and company reads go through ranked shared locks,
 * and a per-thread tally reports a lock taken out of order. Failures and answers from KSeF feed
 * one counter pair: the failures in a row decide when an outage starts and ends, and the answers
 * end the queue holds that wait for KSeF. User work and background work meet under one mutex,
 * where the first stops the second. The lease functions at the end tie a lease to the environment
 * whose pool it was taken on.
 */
#include "app_state.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "coordination/waits.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"

namespace app_lib::app_state {

namespace {
constexpr std::string_view app_state_target = "app_lib";

// Counts and not flags, because a thread may hold the same rank more than once, for example
// through two nested pool guards; the rank is free again when its count is back at 0.
thread_local std::array<std::uint32_t, lock_rank_count> held_ranks{};
} // namespace

namespace detail {

// RankMark calls this before its owner waits for the lock, so a wrong order is reported even when
// the wait that follows would not end. The scan starts one past the rank itself: with Database (7)
// held, taking Environment (0) is reported, while taking Database again is not.
void note_acquire(LockRank rank) {
    auto index = static_cast<std::size_t>(rank);
    for (std::size_t later = index + 1; later < lock_rank_count; ++later) {
        if (held_ranks[later] == 0) continue;
        // Waiting here could deadlock against an environment switch that
        // holds this lock and waits for the later one.
        log::error(app_state_target, "Lock order violated: rank {} taken while rank {} is held", index, later);
#ifndef NDEBUG
        std::abort();
#endif
        break;
    }
    // Counted after a reported violation too, since the matching note_release will subtract one in
    // either case.
    ++held_ranks[index];
}

// Must run on the thread that called note_acquire, once for each call; on another thread the
// unsigned count would wrap below 0 and that rank would look held there.
void note_release(LockRank rank) noexcept { --held_ranks[static_cast<std::size_t>(rank)]; }

bool holds(LockRank rank) noexcept { return held_ranks[static_cast<std::size_t>(rank)] > 0; }

} // namespace detail

// The session starts with a company at most: the client and token fields keep their empty
// defaults. The pool is put into its guarded holder without taking the lock, as no other thread
// can reach the object during construction.
AppState::AppState(db::Pool pool, db::KsefEnvironment environment_value, std::filesystem::path data_dir_value,
                   std::optional<std::int64_t> active_company)
    : data_dir(std::move(data_dir_value)), process_id(static_cast<std::uint32_t>(::getpid())),
      db_pool(std::make_shared<db::GuardedPool>()), environment(environment_value), ksef_session(active_company) {
    nbp_client.set_base_address(settings::nbp_api_base_url());
    // Its retries wake when the work that asked for a rate is stopped.
    nbp_client.set_pause(&coordination::pause_unless_stopped);
    db_pool->pool = std::move(pool);
}

SharedAppState new_app_state(db::Pool pool, db::KsefEnvironment environment, const std::filesystem::path& data_dir,
                             std::optional<std::int64_t> active_company_id) {
    return std::make_shared<AppState>(std::move(pool), environment, data_dir, active_company_id);
}

// The member order matters. The shared pointer comes first and keeps the mutex alive, the mark
// then checks the rank, and the lock is waited for last; destruction runs the other way, so the
// mutex is unlocked before its owner can go. The lock is taken from the member because the
// parameter has already been moved from.
PoolReadGuard::PoolReadGuard(std::shared_ptr<db::GuardedPool> guarded)
    : guarded_(std::move(guarded)), mark_(LockRank::Database), lock_(guarded_->lock) {}

PoolReadGuard read_db_pool(const AppState& state) { return PoolReadGuard(state.db_pool); }

// A copy whose lock is gone on return, so a switch may follow at once. Code that needs it to match
// the pool compares the environment epoch, as acquire_sync_lease does below.
db::KsefEnvironment read_environment(const AppState& state) { return state.environment.copy(); }

std::optional<std::int64_t> read_active_company_id(const AppState& state) {
    return state.ksef_session.active_company_id.copy();
}

Result<std::int64_t> require_active_company_id(const KsefSession& session) {
    auto id = session.active_company_id.copy();
    if (!id) return fail(ErrorKind::NoActiveCompany, no_active_company_text);
    return *id;
}

Result<std::int64_t> require_active_company_id(const AppState& state) {
    return require_active_company_id(state.ksef_session);
}

void clear_background_sync_error(BackgroundSyncErrors& errors, std::int64_t company_id) {
    // The lambda tells whether an entry was there, so the log line is written after the write lock
    // is released.
    bool removed = errors.write([&](auto& by_company) { return by_company.erase(company_id) > 0; });
    if (removed) log::info(app_state_target, "bg sync: cleared error state for company {}", company_id);
}

// A company without an entry gets one with count 0, which becomes 1, so the first failure returns
// 1 and is logged as retry #0, the second returns 2 and is logged as retry #1. The count stops at
// its maximum; a wrap to 0 would make a long failing company look new and make the logged number
// underflow.
std::uint32_t record_background_sync_failure(BackgroundSyncErrors& errors, std::int64_t company_id,
                                             std::string message) {
    const auto now = util::now();
    const std::uint32_t count = errors.write([&](auto& by_company) {
        auto& entry = by_company[company_id];
        if (entry.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++entry.consecutive_failures;
        // Copied and not moved, because the message is logged once more after the lock is
        // released.
        entry.message = message;
        entry.failed_at = now;
        return entry.consecutive_failures;
    });
    log::warn(app_state_target, "bg sync: recorded error for company {} (retry #{}): {}", company_id, count - 1,
              message);
    return count;
}

// The payload is allocated before the lock is taken, which leaves a pointer assignment to do under
// it.
void store_sending_recovery_notice(SendingRecoveryNotice& slot, core_events::SendingRecoveredPayload notice) {
    auto kept = std::make_shared<const core_events::SendingRecoveredPayload>(std::move(notice));
    slot.with([&](auto& value) { value = std::move(kept); });
}

std::optional<core_events::SendingRecoveredPayload> take_sending_recovery_notice(SendingRecoveryNotice& slot) {
    // Reading and emptying the slot is one step under the lock, so of two concurrent takers one
    // gets the notice and the other none. The payload itself is copied after the lock is released.
    auto kept = slot.with([](auto& value) { return std::exchange(value, nullptr); });
    if (!kept) return std::nullopt;
    return *kept;
}

// Appends to what is still waiting, in the order given, unlike the recovery notice, which replaces
// the one before.
void push_queue_returned_notices(QueueReturnedNotices& notices, std::vector<ReturnedToDraft> documents) {
    notices.with([&](auto& list) {
        for (auto& document : documents) list.push_back(std::move(document));
    });
}

std::vector<ReturnedToDraft> take_queue_returned_notices(QueueReturnedNotices& notices) {
    return notices.with([](auto& list) { return std::exchange(list, {}); });
}

// The number goes before the last dot: with "faktura.pdf" and "faktura-1.pdf" in use the result is
// "faktura-2.pdf", and "a.tar.gz" becomes "a.tar-1.gz". The search ends because the set is finite.
std::string unique_entry_name(std::string_view name, const std::set<std::string, std::less<>>& used) {
    if (!used.contains(name)) return std::string(name);
    std::string_view stem = name;
    std::optional<std::string_view> extension;
    // A dot in first place starts no extension, so ".env" becomes ".env-1" and not "-1.env".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate =
            extension ? fmt::format("{}-{}.{}", stem, n, *extension) : fmt::format("{}-{}", stem, n);
        if (!used.contains(candidate)) return candidate;
    }
}

// A Retry-After of 5 is raised to 60 seconds. If the company already has a block with 300 seconds
// left, that block stays and 300 is returned, so the caller waits for the end that is in force and
// not for the one this answer asked for.
std::uint64_t record_ksef_rate_limit(KsefAvailability& availability, db::KsefEnvironment environment,
                                     std::int64_t company_id, std::uint64_t retry_after_secs) {
    std::uint64_t clamped = std::clamp(retry_after_secs, min_retry_after_secs, max_retry_after_secs);
    if (clamped != retry_after_secs)
        log::warn(app_state_target,
                  "KSeF rate limit for company {}: Retry-After {}s clamped to {}s (allowed range {}..={}s)", company_id,
                  retry_after_secs, clamped, min_retry_after_secs, max_retry_after_secs);
    const util::SysTime now = util::now();
    const util::SysTime until = now + std::chrono::seconds(clamped);
    util::SysTime stored = availability.rate_limit_blocks.with([&](auto& blocks) {
        auto [it, inserted] = blocks.try_emplace({environment, company_id}, until);
        // The later end wins, so a short Retry-After cannot cut a longer block.
        if (!inserted && it->second < until) it->second = until;
        return it->second;
    });
    log::warn(app_state_target, "KSeF rate limit (429) for company {}: blocked until {}", company_id,
              util::rfc3339(stored, util::SecondsFormat::AutoSi, util::UtcSuffix::PlusZero));
    auto left = std::chrono::duration_cast<std::chrono::seconds>(stored - now).count();
    return std::max<std::uint64_t>(clamped, left > 0 ? static_cast<std::uint64_t>(left) : 0);
}

// Looks up and removes under one lock, so a block that another call has just extended is not
// erased by an old reading. A block that ends exactly now counts as ended.
std::optional<std::chrono::nanoseconds> rate_limit_remaining(KsefAvailability& availability,
                                                             db::KsefEnvironment environment, std::int64_t company_id) {
    bool expired = false;
    auto left = availability.rate_limit_blocks.with([&](auto& blocks) -> std::optional<std::chrono::nanoseconds> {
        auto it = blocks.find(std::pair{environment, company_id});
        if (it == blocks.end()) return std::nullopt;
        auto difference = std::chrono::duration_cast<std::chrono::nanoseconds>(it->second - util::now());
        if (difference.count() > 0) return difference;
        blocks.erase(it);
        expired = true;
        return std::nullopt;
    });
    if (expired) log::debug(app_state_target, "KSeF rate limit for company {} expired", company_id);
    return left;
}

// Registering here and in GivingWay uses the same mutex, which leaves no gap: background work
// registered earlier is found in the list and stopped, and work registered later finds the company
// in the set and stops itself. request_stop runs stop callbacks on this thread with the mutex
// held, so such a callback must not take this mutex.
UserWorkWaiting::UserWorkWaiting(AppState& state, std::int64_t company_id) : state_(state), company_id_(company_id) {
    state_.user_work_waiting.fetch_add(1);
    std::lock_guard lock(state_.user_work.mutex);
    state_.user_work.companies.insert(company_id_);
    for (const auto& work : state_.user_work.yielding)
        if (work.company_id == company_id_) work.stop->request_stop();
}

UserWorkWaiting::~UserWorkWaiting() {
    {
        std::lock_guard lock(state_.user_work.mutex);
        // Erases one entry by iterator. Erasing by value would drop the marks of every other piece
        // of user work under way on the same company.
        state_.user_work.companies.erase(state_.user_work.companies.find(company_id_));
    }
    // Lowered last, as it was raised first, so the counter is above 0 for as long as the company
    // is in the set.
    state_.user_work_waiting.fetch_sub(1);
}

GivingWay::GivingWay(AppState& state, std::int64_t company_id) : state_(state) {
    std::lock_guard lock(state_.user_work.mutex);
    // The list keeps the address of a member, which holds because the object can be neither copied
    // nor moved.
    state_.user_work.yielding.push_back({company_id, &stop_});
    if (state_.user_work.companies.contains(company_id)) stop_.request_stop();
}

// The entry leaves the list before the stop source is destroyed, and under the mutex, so nobody
// can stop through a dangling pointer. It is matched by address, since several pieces of work may
// share a company.
GivingWay::~GivingWay() {
    std::lock_guard lock(state_.user_work.mutex);
    std::erase_if(state_.user_work.yielding, [&](const UserWork::Yielding& work) { return work.stop == &stop_; });
}

bool user_works_on(AppState& state, std::int64_t company_id) {
    std::lock_guard lock(state.user_work.mutex);
    return state.user_work.companies.contains(company_id);
}

// With work running on companies 3 and 7, a synchronisation request for 7 stops the work on 3,
// while a queue request for 7 stops both. Nothing is added to the user's companies, so work that
// registers afterwards is not stopped by this request.
void give_way_to_request(AppState& state, std::int64_t company_id, RequestedWork requested) {
    std::lock_guard lock(state.user_work.mutex);
    for (const auto& work : state.user_work.yielding)
        if (requested == RequestedWork::Queue || work.company_id != company_id) work.stop->request_stop();
}

bool note_ksef_failure(KsefAvailability& availability) {
    // The new count is returned from under the lock, so of several threads failing together just
    // one sees the 3 and declares.
    std::uint32_t count = availability.ksef_failure_count.with([](std::uint32_t& value) {
        if (value != UINT32_MAX) ++value;
        return value;
    });
    // Only the step from 2 to 3 declares; the count stops at its maximum.
    static_assert(outage_failure_threshold == 3);
    if (count != outage_failure_threshold) return false;
    log::warn(app_state_target, "KSeF outage declared after {} consecutive failures", outage_failure_threshold);
    return true;
}

bool declare_ksef_outage(KsefAvailability& availability) {
    const std::uint32_t previous = availability.ksef_failure_count.with([](std::uint32_t& value) {
        const std::uint32_t before = value;
        // Jumps to the threshold from below: 0, 1 or 2 becomes 3, and 3 becomes 4. A later
        // note_ksef_failure therefore counts past 3 and does not declare the same outage again.
        if (value != UINT32_MAX) value = std::max(value + 1, outage_failure_threshold);
        return before;
    });
    if (previous >= outage_failure_threshold) return false;
    log::warn(app_state_target, "KSeF outage declared: a send the user waited for found KSeF out of reach");
    return true;
}

bool report_ksef_outage_resolved(KsefAvailability& availability) {
    std::uint32_t previous =
        availability.ksef_failure_count.with([](std::uint32_t& value) { return std::exchange(value, 0); });
    // Counted before the early return, because a queue may be held after a single failure, with no
    // outage declared, and this count is what ends its hold.
    availability.answers.fetch_add(1);
    if (previous < outage_failure_threshold) return false;
    log::info(app_state_target, "KSeF outage resolved — service is available again");
    return true;
}

// The end of an announced outage counts as an answer, so it also ends the holds that wait for
// KSeF. The start lifts the count to at least 3 and keeps a higher one; the next failure met here
// then declares nothing new.
void adopt_announced_outage(KsefAvailability& availability, bool in_force) {
    if (!in_force) {
        (void)report_ksef_outage_resolved(availability);
        return;
    }
    availability.ksef_failure_count.with(
        [](std::uint32_t& value) { value = std::max(value, outage_failure_threshold); });
}

// Remembers the answer count of this moment: taken at 5, the hold ends once the count reaches 6.
// The time field is not used for this kind.
QueueHold hold_until_ksef_answers(const KsefAvailability& availability) {
    return QueueHold{QueueHold::Until::KsefAnswers, {}, availability.answers.load()};
}

QueueHold hold_until(util::SysTime at) { return QueueHold{QueueHold::Until::Time, at, 0}; }

void hold_queue(KsefAvailability& availability, db::KsefEnvironment environment, std::int64_t company_id,
                QueueHold hold) {
    availability.queue_holds.with([&](auto& holds) {
        // One hold for each environment and company; the newest reason replaces the older one,
        // even when it ends sooner.
        holds.insert_or_assign(std::pair{environment, company_id}, hold);
    });
}

void release_queue_hold(KsefAvailability& availability, db::KsefEnvironment environment, std::int64_t company_id) {
    availability.queue_holds.with([&](auto& holds) { holds.erase(std::pair{environment, company_id}); });
}

// Returns a hold as it is stored, even if its reason has already ended; hold_ended tells that.
std::optional<QueueHold> queue_hold(const KsefAvailability& availability, db::KsefEnvironment environment,
                                    std::int64_t company_id) {
    return availability.queue_holds.with([&](const auto& holds) -> std::optional<QueueHold> {
        const auto found = holds.find(std::pair{environment, company_id});
        if (found == holds.end()) return std::nullopt;
        return found->second;
    });
}

// Reads an atomic and takes no lock, which lets the functions below call it while they hold the
// lock of the holds.
bool hold_ended(const KsefAvailability& availability, const QueueHold& hold, util::SysTime now) {
    if (hold.until == QueueHold::Until::KsefAnswers) return availability.answers.load() > hold.answers_seen;
    return now >= hold.at;
}

// Finding and removing happen under one lock, so an ended hold is handed to one caller, who then
// has to take up that queue. The map sorts by environment and then company, which gives the id
// order.
std::vector<std::int64_t> take_ended_queue_holds(KsefAvailability& availability, db::KsefEnvironment environment,
                                                 util::SysTime now) {
    return availability.queue_holds.with([&](auto& holds) {
        std::vector<std::int64_t> ended;
        for (auto it = holds.begin(); it != holds.end();) {
            if (it->first.first == environment && hold_ended(availability, it->second, now)) {
                ended.push_back(it->first.second);
                it = holds.erase(it);
            } else {
                ++it;
            }
        }
        return ended;
    });
}

// Holds that wait for an answer have no time and are passed over. A time already past is returned
// as well, until take_ended_queue_holds removes its hold.
std::optional<util::SysTime> next_queue_hold_time(const KsefAvailability& availability,
                                                  db::KsefEnvironment environment) {
    return availability.queue_holds.with([&](const auto& holds) {
        std::optional<util::SysTime> next;
        for (const auto& [key, hold] : holds)
            if (key.first == environment && hold.until == QueueHold::Until::Time && (!next || hold.at < *next))
                next = hold.at;
        return next;
    });
}

// The predicate runs with the lock of the holds taken, so it must not call a function that locks
// them again. The empty time given to hold_ended is not read for this kind of hold.
bool queue_waits_for_ksef(const KsefAvailability& availability, db::KsefEnvironment environment,
                          const std::function<bool(std::int64_t)>& served) {
    return availability.queue_holds.with([&](const auto& holds) {
        for (const auto& [key, hold] : holds)
            if (key.first == environment && hold.until == QueueHold::Until::KsefAnswers &&
                !hold_ended(availability, hold, {}) && (!served || served(key.second)))
                return true;
        return false;
    });
}

} // namespace app_lib::app_state

namespace app_lib::coordination {

Result<LeaseAcquire> acquire_sync_lease(app_state::AppState& state, std::int64_t company_id) {
    // The environment is read before the pool guard (the lock order); a
    // switch between the two shows in the generation, and the pair is read
    // again, so the lease is registered under its pool's environment.
    for (;;) {
        const util::EpochToken generation = state.environment_epoch.current();
        const db::KsefEnvironment environment = app_state::read_environment(state);
        // The lambda limits the life of the pool guard: it is released before a retry, and before
        // the lease is registered. The epoch is checked with the guard held, when a switch can no
        // longer replace the pool, so a match proves that the environment read above belongs to
        // it.
        auto result = [&]() -> std::optional<Result<LeaseAcquire>> {
            const auto pool = app_state::read_db_pool(state);
            if (!state.environment_epoch.check(generation)) return std::nullopt;
            return acquire_sync_lease(pool.get(), company_id, LeaseOwner{state.process_kind, state.process_id},
                                      LeaseRuntime{&state.background});
        }();
        if (!result) continue;
        if (*result) {
            // Other outcomes of a successful call go back to the caller without being registered.
            if (auto* acquired = std::get_if<LeaseAcquired>(&**result)) {
                LeaseHandle handle = acquired->lease.handle();
                state.held_leases.with([&](auto& leases) {
                    leases.insert_or_assign({environment, company_id}, std::move(handle));
                });
            }
        }
        return std::move(*result);
    }
}

// A handle whose lease is gone is dropped from the map and treated like one that was not
// registered. A live one is copied out, so that confirming it does not keep the map locked.
LeaseRenewal renew_sync_lease(const app_state::EnvironmentField& active_environment, app_state::HeldLeases& held_leases,
                              std::int64_t company_id) {
    const db::KsefEnvironment environment = active_environment.copy();
    auto handle = held_leases.with([&](auto& leases) -> std::optional<LeaseHandle> {
        auto found = leases.find({environment, company_id});
        if (found == leases.end()) return std::nullopt;
        if (found->second.alive.expired()) {
            leases.erase(found);
            return std::nullopt;
        }
        return found->second;
    });
    if (!handle) return {};
    return confirm_sync_lease(*handle);
}

} // namespace app_lib::coordination
