// AppState: the one object of a running program that every command and
// background pass reaches the database, the active environment and company,
// the KSeF caches and the pending notices through.
//
// Invariants: the pool, the environment, the active company and the KSeF
// caches always describe the same environment; only an environment switch
// replaces them, as a group, while it holds all of their write locks. The
// object itself is never replaced. Its shared-lock fields have one fixed
// order, `LockRank`: every session lock comes before the database lock, so a
// thread that holds the database lock never waits for any other of them (a
// violation is caught in debug builds). The blocking fields are held for a
// copy, an insert or a swap only, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state_fwd.hpp"
#include "coordination/lease.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/wal.hpp"
#include "nbp/client.hpp"
#include "util/background.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::ksef {
class KsefClient;
}

namespace app_lib::app_state {

inline constexpr const char* no_active_company_text = "Brak aktywnej firmy. Utwórz firmę w ustawieniach.";

// One document taken from ready_to_send back to draft (the event payload's element).
using core_events::ReturnedToDraft;

// The order in which the shared-lock fields are taken; a thread may take a
// field only while it holds none of a later rank.
enum class LockRank : std::uint8_t {
    Environment,
    ActiveCompany,
    KsefClient,
    AccessToken,
    RefreshToken,
    KsefSessions,
    BgSyncErrors,
    Database,
};
inline constexpr std::size_t lock_rank_count = 8;

namespace detail {
void note_acquire(LockRank rank);
void note_release(LockRank rank) noexcept;
// Whether this thread holds any lock of the rank (tests).
bool holds(LockRank rank) noexcept;
} // namespace detail

// Marks a rank held by this thread for the life of the object.
class RankMark {
  public:
    explicit RankMark(LockRank rank) : rank_(rank) { detail::note_acquire(rank); }
    ~RankMark() { detail::note_release(rank_); }
    RankMark(const RankMark&) = delete;
    RankMark& operator=(const RankMark&) = delete;

  private:
    LockRank rank_;
};

// A value behind a shared lock of a fixed rank.
template <class T, LockRank Rank> class SharedField {
  public:
    explicit SharedField(T value = T{}) : value_(std::move(value)) {}

    T copy() const {
        RankMark mark(Rank);
        std::shared_lock lock(mutex_);
        return value_;
    }
    template <class Fn> decltype(auto) read(Fn&& fn) const {
        RankMark mark(Rank);
        std::shared_lock lock(mutex_);
        return fn(static_cast<const T&>(value_));
    }
    template <class Fn> decltype(auto) write(Fn&& fn) {
        RankMark mark(Rank);
        std::unique_lock lock(mutex_);
        return fn(value_);
    }
    // The value when the read side can be had at once; none while a writer
    // holds the lock. Never waits, so it takes no rank.
    std::optional<T> try_copy() const {
        std::shared_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return value_;
    }

    // The write side held across several steps (the environment switch).
    class WriteGuard {
      public:
        explicit WriteGuard(SharedField& field) : mark_(Rank), lock_(field.mutex_), value_(&field.value_) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

      private:
        RankMark mark_;
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

  private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// A value behind an ordinary mutex, held for a few instructions only.
template <class T, class Mutex = std::mutex> class BlockingField {
  public:
    template <class Fn> decltype(auto) with(Fn&& fn) {
        std::unique_lock lock(mutex_);
        return fn(value_);
    }
    template <class Fn> decltype(auto) with(Fn&& fn) const {
        std::unique_lock lock(mutex_);
        return fn(static_cast<const T&>(value_));
    }

  private:
    mutable Mutex mutex_;
    T value_{};
};

// The active KSeF environment; its write side is taken only by the environment switch.
using EnvironmentField = SharedField<db::KsefEnvironment, LockRank::Environment>;

// The KSeF tokens of a company that is not the active one. No expiry is
// kept: a token is used until KSeF answers 401.
// The last failure of a company's background synchronisation and how many
// runs in a row failed (1 after the first); the automatic sync loop spaces
// the company's next attempts by it.
struct BackgroundSyncErrorState {
    std::string message;
    util::SysTime failed_at{};
    std::uint32_t consecutive_failures = 0;
    friend bool operator==(const BackgroundSyncErrorState&, const BackgroundSyncErrorState&) = default;
};
using BackgroundSyncErrors = SharedField<std::map<std::int64_t, BackgroundSyncErrorState>, LockRank::BgSyncErrors>;

// A company's failed synchronisation that the database could not take (held
// by another program, the disk full): the process keeps it for its status
// until an outcome of the company is written. `failed_at` as the stored
// outcomes have it; `changes` counts every change, so a reader of the status
// knows its reading is older than the record.
struct UnrecordedSyncFailure {
    std::string failed_at;
    std::string reason;
    // The SQLite code of the storage failure the reason tells, when it tells one.
    std::optional<int> sqlite_code;
    friend bool operator==(const UnrecordedSyncFailure&, const UnrecordedSyncFailure&) = default;
};
struct UnrecordedSyncFailureList {
    std::map<std::int64_t, UnrecordedSyncFailure> by_company;
    std::uint64_t changes = 0;
};
using UnrecordedSyncFailures = BlockingField<UnrecordedSyncFailureList>;

// The notices kept for the window until it takes them.
using QueueReturnedNotices = BlockingField<std::vector<ReturnedToDraft>>;
using SendingRecoveryNotice = BlockingField<std::shared_ptr<const core_events::SendingRecoveredPayload>>;

// KSeF's availability as this process met it, shared by every KSeF path of
// the process: the failures in a row that declare an outage and the blocks
// that KSeF's 429 answers set. An environment switch keeps both.
// What a company's send queue waits for, once an invoice was left in it for
// a reason that ends: KSeF answering again (no answer, a 5xx), or a time (the
// end of a 429 block, KSeF's call to send the invoice again). The background
// work takes up a held queue as soon as its reason has ended.
struct QueueHold {
    enum class Until : std::uint8_t { KsefAnswers, Time };
    Until until = Until::Time;
    util::SysTime at{};             // Until::Time
    std::uint64_t answers_seen = 0; // Until::KsefAnswers: KsefAvailability::answers when it was held
    friend bool operator==(const QueueHold&, const QueueHold&) = default;
};

struct KsefAvailability {
    BlockingField<std::uint32_t, std::shared_mutex> ksef_failure_count;
    // How often KSeF was seen answering (each report_ksef_outage_resolved).
    std::atomic<std::uint64_t> answers{0};
    // Keyed by the environment of the call that met the 429 and the company.
    BlockingField<std::map<std::pair<db::KsefEnvironment, std::int64_t>, util::SysTime>, std::shared_mutex>
        rate_limit_blocks;
    // Keyed by the environment of the queue and the company.
    BlockingField<std::map<std::pair<db::KsefEnvironment, std::int64_t>, QueueHold>> queue_holds;
};

// The user's own work of this process by company, and the background work
// that gives way to it (GivingWay): each its stop source, stopped when the
// user's work on its company begins.
struct UserWork {
    struct Yielding {
        std::int64_t company_id = 0;
        std::stop_source* stop = nullptr;
    };
    std::mutex mutex;
    std::multiset<std::int64_t> companies;
    std::vector<Yielding> yielding;
};

// An export KSeF was asked for and still prepares, left by a
// synchronisation that gave way to the user's own work: the company's next
// run takes it up (its window, its key) instead of asking for it again.
struct ParkedExport {
    std::string reference;
    crypto::AesKey key;
    crypto::AesIv iv;
    std::string from;
    std::string to;
    bool covers_full_range = false;
    util::SysTime ordered_at{};
};
using ParkedExports =
    BlockingField<std::map<std::tuple<db::KsefEnvironment, std::int64_t, core_events::SubjectType>, ParkedExport>>;

// The sync leases this process registered, by (environment, company).
using HeldLeases = BlockingField<std::map<std::pair<db::KsefEnvironment, std::int64_t>, coordination::LeaseHandle>>;

struct CachedSession {
    std::string access_token;
    std::optional<std::string> refresh_token;
    friend bool operator==(const CachedSession&, const CachedSession&) = default;
};

// The KSeF session of the process: the active company, the client of the
// active environment, the active company's tokens in two slots and every
// other company's in `sessions`. The fields are declared in rank order; only
// an environment switch replaces them all, holding their write sides as one
// group.
struct KsefSession {
    explicit KsefSession(std::optional<std::int64_t> active_company) : active_company_id(active_company) {}
    KsefSession(const KsefSession&) = delete;
    KsefSession& operator=(const KsefSession&) = delete;

    SharedField<std::optional<std::int64_t>, LockRank::ActiveCompany> active_company_id;
    SharedField<std::shared_ptr<ksef::KsefClient>, LockRank::KsefClient> client;
    SharedField<std::optional<std::string>, LockRank::AccessToken> access_token;
    SharedField<std::optional<std::string>, LockRank::RefreshToken> refresh_token;
    SharedField<std::map<std::int64_t, CachedSession>, LockRank::KsefSessions> sessions;

    // Every field's write side, taken in rank order and held together.
    class WriteGuard {
      public:
        explicit WriteGuard(KsefSession& session)
            : active_company_id(session.active_company_id), client(session.client), access_token(session.access_token),
              refresh_token(session.refresh_token), sessions(session.sessions) {}

        decltype(KsefSession::active_company_id)::WriteGuard active_company_id;
        decltype(KsefSession::client)::WriteGuard client;
        decltype(KsefSession::access_token)::WriteGuard access_token;
        decltype(KsefSession::refresh_token)::WriteGuard refresh_token;
        decltype(KsefSession::sessions)::WriteGuard sessions;
    };
};

// The worker of the integrations' outbox, whose rows are in the database,
// and what wakes it: rows were committed, or the environment switched. The
// worker is started once per process and runs until the state goes (its
// thread is the last member, so it ends first).
struct OutboxWakeups {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
    bool worker_started = false;
    util::BackgroundThreads worker;
};

class AppState {
  public:
    AppState(db::Pool pool, db::KsefEnvironment environment, std::filesystem::path data_dir,
             std::optional<std::int64_t> active_company_id);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    // Set once by the start-up before the state is shared.
    std::string process_kind = "gui";
    std::uint32_t process_id = 0;
    nbp::NbpRateClient nbp_client;

    // Rank Database: the write side is taken only by the environment switch.
    const std::shared_ptr<db::GuardedPool> db_pool;
    EnvironmentField environment;
    KsefSession ksef_session;
    BackgroundSyncErrors bg_sync_errors;
    UnrecordedSyncFailures unrecorded_sync_failures;

    KsefAvailability ksef_availability;
    QueueReturnedNotices queue_returned_notices;
    SendingRecoveryNotice sending_recovery_notice;
    HeldLeases held_leases;
    ParkedExports parked_exports;
    // Companies whose background synchronisation runs in this process; a logout empties it.
    BlockingField<std::set<std::int64_t>> background_syncs_in_flight;

    // Bumped twice by every environment switch; long operations check their token between steps.
    util::EnvironmentEpoch environment_epoch;
    std::atomic<std::uint64_t> whitelist_pass_generation{0};
    std::atomic<bool> queue_pass_running{false};
    // The user's own work (a send or a synchronisation) under way in this
    // process: while any waits or runs, the background work starts nothing
    // due, and its work on the same company gives way (UserWorkWaiting).
    std::atomic<std::uint32_t> user_work_waiting{0};
    UserWork user_work;
    // The background loops of this process that work the send queues (the
    // service's, the window's own): a queue held until a time goes then.
    std::atomic<std::uint32_t> queue_loops{0};
    // A running service of the same data folder and environment serves the
    // company and takes up the queue this process leaves waiting for KSeF to
    // answer (a console's run that ends after its send).
    std::atomic<bool> queues_worked_by_service{false};
    std::atomic<bool> whitelist_pass_running{false};

    // Held for the whole of an environment switch, so switches never overlap.
    std::mutex environment_switch;

    // The hand-over of newly stored received invoices to the integrations
    // (the webhook and the event log) goes through the database's outbox;
    // this wakes its worker.
    OutboxWakeups integration_outbox;

    // Threads that outlive the command that started them (the old database's
    // checkpoint after a switch). Last, so they are stopped and joined before
    // anything above goes; they must not hold the state itself.
    util::BackgroundThreads background;
};

// Marks the user's own work on a company (a send, a synchronisation) for its
// life: background work of this process on that company gives way at once
// (its GivingWay stops), and the background loop starts no due work
// meanwhile (AppState::user_work_waiting).
class UserWorkWaiting {
  public:
    UserWorkWaiting(AppState& state, std::int64_t company_id);
    ~UserWorkWaiting();
    UserWorkWaiting(const UserWorkWaiting&) = delete;
    UserWorkWaiting& operator=(const UserWorkWaiting&) = delete;

  private:
    AppState& state_;
    std::int64_t company_id_;
};

// A piece of background work on a company that gives way to the user's own
// work on it: its token says stop once such work begins (at once when it is
// already under way), and the work ends at its next step or request, as at a
// stop of the work, without recording anything as failed.
class GivingWay {
  public:
    GivingWay(AppState& state, std::int64_t company_id);
    ~GivingWay();
    GivingWay(const GivingWay&) = delete;
    GivingWay& operator=(const GivingWay&) = delete;

    std::stop_token token() const { return stop_.get_token(); }
    // Whether the user's work made it give way.
    bool gave_way() const { return stop_.stop_requested(); }

  private:
    AppState& state_;
    std::stop_source stop_;
};

// Marks a background loop that works the send queues (AppState::queue_loops) for its life.
class QueueLoopRunning {
  public:
    explicit QueueLoopRunning(AppState& state) : state_(state) { state_.queue_loops.fetch_add(1); }
    ~QueueLoopRunning() { state_.queue_loops.fetch_sub(1); }
    QueueLoopRunning(const QueueLoopRunning&) = delete;
    QueueLoopRunning& operator=(const QueueLoopRunning&) = delete;

  private:
    AppState& state_;
};
// Whether the user's own work on the company is under way in this process.
bool user_works_on(AppState& state, std::int64_t company_id);

// Which of the loop's work a request for a company's work makes give way.
enum class RequestedWork : std::uint8_t {
    // A synchronisation: the work on every other company (a run on the
    // company itself already is what was asked for).
    Synchronisation,
    // The queue: the work on every company, the company's own
    // synchronisation included, which holds the lease the queue needs.
    Queue,
};

// A request for the background loop's work on a company (the user's
// synchronisation or queue, posted to the service): the loop's work that
// stands before it gives way, so that the request goes next.
void give_way_to_request(AppState& state, std::int64_t company_id, RequestedWork work);

// Whether a queue held here until a time is taken up then by this process.
inline bool queues_worked_here(const AppState& state) { return state.queue_loops.load() > 0; }
// Whether a queue waiting for KSeF to answer again goes by itself once it
// does: by this process's background work, or by the running service it is
// handed to, whose loop meets the outage itself and waits it out.
inline bool queues_taken_up(const AppState& state) {
    return state.queue_loops.load() > 0 || state.queues_worked_by_service.load();
}

// Initial values, process kind "gui" and this process's id.
SharedAppState new_app_state(db::Pool pool, db::KsefEnvironment environment, const std::filesystem::path& data_dir,
                             std::optional<std::int64_t> active_company_id);

// The current pool under the read side of its lock; an environment switch
// waits until every guard is gone. Take the session fields you need before
// this guard, never while holding it, and do not wait for other commands
// while holding it. The guard stays on the thread that took it.
class PoolReadGuard {
  public:
    explicit PoolReadGuard(std::shared_ptr<db::GuardedPool> guarded);
    const db::Pool& operator*() const { return guarded_->pool; }
    const db::Pool& get() const { return guarded_->pool; }
    db::ConnectionPool* operator->() const { return guarded_->pool.get(); }

  private:
    std::shared_ptr<db::GuardedPool> guarded_;
    RankMark mark_;
    std::shared_lock<std::shared_mutex> lock_;
};

PoolReadGuard read_db_pool(const AppState& state);
db::KsefEnvironment read_environment(const AppState& state);
std::optional<std::int64_t> read_active_company_id(const AppState& state);
// Fails only with no_active_company_text.
Result<std::int64_t> require_active_company_id(const KsefSession& session);
Result<std::int64_t> require_active_company_id(const AppState& state);

// Removes the company's background-synchronisation error; logs only when there was one.
void clear_background_sync_error(BackgroundSyncErrors& errors, std::int64_t company_id);
// Records a failed background run: a new entry counts 1, an existing one one
// more (saturating); answers the new count.
std::uint32_t record_background_sync_failure(BackgroundSyncErrors& errors, std::int64_t company_id,
                                             std::string message);

// Replaces the notice kept before; taking it leaves none.
void store_sending_recovery_notice(SendingRecoveryNotice& slot, core_events::SendingRecoveredPayload notice);
std::optional<core_events::SendingRecoveredPayload> take_sending_recovery_notice(SendingRecoveryNotice& slot);
void push_queue_returned_notices(QueueReturnedNotices& notices, std::vector<ReturnedToDraft> documents);
std::vector<ReturnedToDraft> take_queue_returned_notices(QueueReturnedNotices& notices);

// A name not in `used` ("faktura.pdf" -> "faktura-1.pdf"); the caller adds it.
std::string unique_entry_name(std::string_view name, const std::set<std::string, std::less<>>& used);

// ---- KSeF availability and rate limits, shared by every KSeF path of the process

inline constexpr std::uint64_t min_retry_after_secs = 60;
inline constexpr std::uint64_t max_retry_after_secs = 86400;
inline constexpr std::uint32_t outage_failure_threshold = 3;

// Records a 429: the company waits at least the clamped Retry-After; an
// existing longer block is kept. Returns the whole seconds to wait.
std::uint64_t record_ksef_rate_limit(KsefAvailability& availability, db::KsefEnvironment environment,
                                     std::int64_t company_id, std::uint64_t retry_after_secs);
// Time left of the company's block in the environment; an ended block is removed.
std::optional<std::chrono::nanoseconds> rate_limit_remaining(KsefAvailability& availability,
                                                             db::KsefEnvironment environment, std::int64_t company_id);
// One more failure; true exactly when this one declares an outage.
bool note_ksef_failure(KsefAvailability& availability);
// A failure that is the outage by itself (a send the user waited for found
// KSeF out of reach): the outage stands from it on; true when this one
// declares it.
bool declare_ksef_outage(KsefAvailability& availability);
// The service answered; true when a declared outage is over.
bool report_ksef_outage_resolved(KsefAvailability& availability);

// The outage as the background service announced it ("ksef:outage-detected",
// "ksef:outage-resolved"): a window whose KSeF work the service does shows
// the service's outage wherever it asks this process.
void adopt_announced_outage(KsefAvailability& availability, bool in_force);

// ---- held send queues

// A hold until KSeF next answers, counted from now.
QueueHold hold_until_ksef_answers(const KsefAvailability& availability);
QueueHold hold_until(util::SysTime at);
// Replaces the company's hold.
void hold_queue(KsefAvailability& availability, db::KsefEnvironment environment, std::int64_t company_id,
                QueueHold hold);
void release_queue_hold(KsefAvailability& availability, db::KsefEnvironment environment, std::int64_t company_id);
std::optional<QueueHold> queue_hold(const KsefAvailability& availability, db::KsefEnvironment environment,
                                    std::int64_t company_id);
// Whether the hold's reason has ended by `now`.
bool hold_ended(const KsefAvailability& availability, const QueueHold& hold, util::SysTime now);
// The companies of the environment whose hold has ended, in id order; their holds are removed.
std::vector<std::int64_t> take_ended_queue_holds(KsefAvailability& availability, db::KsefEnvironment environment,
                                                 util::SysTime now);
// The earliest time a hold of the environment waits for.
std::optional<util::SysTime> next_queue_hold_time(const KsefAvailability& availability,
                                                  db::KsefEnvironment environment);
// Whether a queue of the environment waits for KSeF to answer; with
// `served`, only the queues of the companies it accepts count.
bool queue_waits_for_ksef(const KsefAvailability& availability, db::KsefEnvironment environment,
                          const std::function<bool(std::int64_t)>& served = {});

} // namespace app_lib::app_state

namespace app_lib::coordination {

// The sync lease on the state's pool, under its read guard, as the state's
// process; an acquired lease is registered in held_leases under the active
// environment.
Result<LeaseAcquire> acquire_sync_lease(app_state::AppState& state, std::int64_t company_id);

// Renews the lease registered for (active environment, company); success when
// none is registered or it was released.
[[nodiscard]] LeaseRenewal renew_sync_lease(const app_state::EnvironmentField& environment,
                                            app_state::HeldLeases& held_leases, std::int64_t company_id);

} // namespace app_lib::coordination
