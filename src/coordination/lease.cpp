/*
 * Takes, renews and releases the database row that gives one process at a time the right to
 * synchronise a company. An acquisition writes a row under a fresh token and returns a SyncLease,
 * whose background heartbeat and on-demand confirmations renew the row through the same write. A
 * renewal that matches no row sets a `lost` flag shared by the lease, its heartbeat and its
 * handles, and the run learns of it at its next check. Two process-wide lists, each behind its own
 * mutex, back this up: the tokens live here, and the deletes still to be written. Releasing must
 * stop the heartbeat before the row is deleted.
 */
#include "coordination/lease.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "coordination/store.hpp"
#include "db/sqlite.hpp"
#include "platform/process.hpp"
#include "usage.hpp"
#include "util/background.hpp"
#include "util/log.hpp"

namespace app_lib::coordination {

namespace {

constexpr std::string_view lease_target = "app_lib::daemon::lease";

// Confirmation shared by confirm_sync_lease and renew_sync_lease.
LeaseRenewal renew_lease_token(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                               std::atomic<bool>& lost) {
    // A loss already recorded answers without touching the database, so a lease reported as lost
    // cannot come back as confirmed.
    if (lost.load()) return std::unexpected(LeaseLost::TakenOrReleased);
    auto written = write_lease_heartbeat(pool, company_id, token, util::now());
    if (!written) {
        log::error(lease_target, "sync lease: nie udało się potwierdzić lease firmy {}: {}", company_id,
                   written.error().text());
        // `lost` stays unset here: the statement failed, so the row may still carry the token and
        // a later confirmation can succeed.
        return std::unexpected(lease_unconfirmed_by(written.error()));
    }
    // The UPDATE ran and matched no row. That is final, because no code writes an old token back,
    // so the flag is set for everyone who shares it.
    if (!*written) {
        lost.store(true);
        return std::unexpected(LeaseLost::TakenOrReleased);
    }
    return {};
}

// The tokens of the leases this process holds now: a row of this process
// that carries another token is what a run of it left when it ended.
struct LiveTokens {
    std::mutex mutex;
    std::set<std::string> tokens;
};
LiveTokens& live_tokens() {
    static LiveTokens live;
    return live;
}
void mark_live(const std::string& token) {
    auto& live = live_tokens();
    std::lock_guard lock(live.mutex);
    live.tokens.insert(token);
}
// Erasing an absent token does nothing. A released lease relies on this: release_sync_lease
// unmarks the token and the lease's destructor unmarks it again.
void unmark_live(const std::string& token) {
    auto& live = live_tokens();
    std::lock_guard lock(live.mutex);
    live.tokens.erase(token);
}
bool is_live(const std::string& token) {
    auto& live = live_tokens();
    std::lock_guard lock(live.mutex);
    return live.tokens.contains(token);
}

// Releases the database did not take (a full disk, a folder turned
// read-only): kept until a later one goes through, so that the row does not
// hold the company for other processes until it expires.
struct UnwrittenRelease {
    // Weak, so that a waiting release does not keep a closed pool alive. Once the pool is gone the
    // entry is dropped unwritten and the row is left to expire.
    std::weak_ptr<db::ConnectionPool> pool;
    std::int64_t company_id = 0;
    std::string token;
};
struct UnwrittenReleases {
    std::mutex mutex;
    std::vector<UnwrittenRelease> releases;
};
UnwrittenReleases& unwritten_releases() {
    static UnwrittenReleases unwritten;
    return unwritten;
}

// The row deleted when it still carries the token: 1 or 0, or the database's error.
Result<std::int64_t> delete_row(const db::Pool& pool, std::int64_t company_id, std::string_view token) {
    auto connection = TRY(pool->acquire());
    return delete_lease(*connection, company_id, token);
}

// Writes the releases of this pool that the database refused before.
void retry_unwritten_releases(const db::Pool& pool) {
    // Entries are moved out under the lock and written after it is let go, so a slow database does
    // not block threads that queue a release, and two callers do not retry the same entry.
    auto& unwritten = unwritten_releases();
    std::vector<UnwrittenRelease> mine;
    {
        std::lock_guard lock(unwritten.mutex);
        auto& all = unwritten.releases;
        // Entries of other living pools go to the front and stay queued; this pool's and those of
        // dead pools go to the back. With entries for A, B and a dead pool, a call for B leaves A
        // in the list, retries B and discards the dead one.
        const auto moved = std::stable_partition(all.begin(), all.end(), [&](const UnwrittenRelease& release) {
            const auto owner = release.pool.lock();
            return owner && owner != pool;
        });
        for (auto it = moved; it != all.end(); ++it)
            if (!it->pool.expired()) mine.push_back(std::move(*it));
        all.erase(moved, all.end());
    }
    std::vector<UnwrittenRelease> still;
    for (auto& release : mine) {
        auto deleted = delete_row(pool, release.company_id, release.token);
        if (!deleted) {
            still.push_back(std::move(release));
            continue;
        }
        // A count of 0 means the row was already gone or carries another token by now. Either way
        // nothing is left to release, so the entry is dropped without a log line.
        if (*deleted == 1)
            log::info(lease_target, "sync lease: firma {} zwolniona po wcześniejszym nieudanym zapisie zwolnienia",
                      release.company_id);
    }
    if (still.empty()) return;
    std::lock_guard lock(unwritten.mutex);
    // Appended rather than assigned, because other threads may have queued releases while the lock
    // was open.
    for (auto& release : still) unwritten.releases.push_back(std::move(release));
}

// The holder's row as read back, with what tells whether its process still runs.
struct HolderRow {
    LeaseHolder holder;
    std::string token;
    std::optional<std::string> host;
    std::optional<std::string> process_start;

    // A process of this machine that ended, or whose id another process has
    // taken since: nobody will renew its lease. Rows of other machines, and
    // rows without a start mark, are judged by their expiry alone.
    bool interrupted() const {
        const std::string& own_host = platform::this_machine_identifier();
        // Without a machine identifier, or with a row that names none, nothing proves that the pid
        // belongs to this machine, so the holder is presumed to be running.
        if (own_host.empty() || host != own_host || !process_start) return false;
        // The pid alone is not enough. If the row says pid 42 with mark A and pid 42 now has mark
        // B, the holder has ended. An empty mark also differs from the stored one and counts as
        // ended.
        return platform::process_start_mark(holder.pid) != process_start;
    }

    // A row of this very process whose run has ended (its release was not
    // written, or its lease was dropped where no release could run): no run
    // of this process renews it, so it is taken at once, never waited on.
    bool ended_here() const {
        const std::string& own_host = platform::this_machine_identifier();
        const auto own_pid = static_cast<std::uint32_t>(::getpid());
        if (own_host.empty() || host != own_host || !process_start || holder.pid != own_pid) return false;
        // The start mark must match as well: an earlier process with the same pid is a case for
        // interrupted(). A token still in the live set belongs to a run in progress, which must be
        // reported as the holder and not displaced.
        return platform::process_start_mark(own_pid) == process_start && !is_live(token);
    }
};

// The unexpired holder's row, or none when it vanished since the upsert.
Result<std::optional<HolderRow>> read_holder(db::Connection& connection, std::int64_t company_id) {
    auto unreadable = [&](const Error& error) {
        return fail(fmt::format("Nie udało się odczytać lease syncu firmy {}: {}", company_id, error.text()));
    };
    auto undecodable = [&](const Error& error) {
        return fail(fmt::format("Lease syncu firmy {} ma nieprawidłowy wiersz: {}", company_id, error.text()));
    };
    auto statement = prepare_lease_read(connection, company_id);
    if (!statement) return unreadable(statement.error());
    auto stepped = statement->step();
    if (!stepped) return unreadable(stepped.error());
    // A missing row is not an error. The caller takes it as a sign that the lease was released
    // after its upsert, and tries again.
    if (!*stepped) return std::nullopt;
    // Columns are read by position, in the order of the SELECT in prepare_lease_read (owner 0, pid
    // 1, up to process_start 6). Change the two together.
    const db::Row row = statement->row();
    auto pid = row.get_at<std::int64_t>(1);
    if (!pid) return undecodable(pid.error());
    auto owner = row.get_at<std::string>(0);
    if (!owner) return undecodable(owner.error());
    // Checked before the narrowing cast below, which would otherwise turn 4294967296 into pid 0
    // and have the wrong process examined.
    if (*pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Lease syncu firmy {} ma nieprawidłowy PID {} w bazie", company_id, *pid));
    auto heartbeat_at = row.get_at<std::string>(2);
    if (!heartbeat_at) return undecodable(heartbeat_at.error());
    auto expires_at = row.get_at<std::string>(3);
    if (!expires_at) return undecodable(expires_at.error());
    auto token = row.get_at<std::string>(4);
    if (!token) return undecodable(token.error());
    // Host and start mark are read as optionals because an acquisition writes none when the
    // platform gives none. The other columns must hold a value.
    auto host = row.get_at<std::optional<std::string>>(5);
    if (!host) return undecodable(host.error());
    auto process_start = row.get_at<std::optional<std::string>>(6);
    if (!process_start) return undecodable(process_start.error());
    return std::optional<HolderRow>{HolderRow{LeaseHolder{std::move(*owner), static_cast<std::uint32_t>(*pid),
                                                          std::move(*heartbeat_at), std::move(*expires_at)},
                                              std::move(*token), std::move(*host), std::move(*process_start)}};
}

} // namespace

// The heartbeat's stop switch. The heartbeat holds the mutex while it writes,
// so a release that sets `stopped` waits for a write in progress and no write
// follows the release's delete.
struct HeartbeatControl {
    std::mutex mutex;
    // The `_any` variant is needed because its wait also accepts a stop token, so a runtime
    // shutdown wakes the heartbeat as well as a release does.
    std::condition_variable_any wake;
    bool stopped = false;
};

// Reaches SyncLease's private constructor and members as its friend, to build a lease and tie a
// heartbeat to it.
struct LeaseAccess {
    static SyncLease make(db::Pool pool, std::int64_t company_id, std::string token, LeaseRuntime runtime) {
        SyncLease lease(std::move(pool), company_id, std::move(token), runtime.threads);
        if (runtime.threads) {
            auto control = std::make_shared<HeartbeatControl>();
            // The task captures its own copies and the shared flag, never the lease itself,
            // because the lease is moved to the caller while the task runs.
            auto task = [control, pool = lease.pool_, company_id, token = lease.token_, lost = lease.lost_,
                         period = runtime.heartbeat_period](std::stop_token stop) {
                heartbeat_sync_lease(*control, stop, pool, company_id, token, *lost, period);
            };
            // If the runtime refuses the task, `heartbeat_` stays null and the lease is still
            // returned. Its row is then renewed by confirmations alone.
            if (runtime.threads->start(std::move(task))) lease.heartbeat_ = std::move(control);
        }
        return lease;
    }

    static void heartbeat_sync_lease(HeartbeatControl& control, std::stop_token stop, const db::Pool& pool,
                                     std::int64_t company_id, const std::string& token, std::atomic<bool>& lost,
                                     std::chrono::milliseconds period) {
        std::unique_lock lock(control.mutex);
        for (;;) {
            // The wait gives up the mutex and takes it back before the write. The first renewal
            // comes one period after the start, since the row was just written. With the defaults,
            // a row renewed at 0 s expires at 120 s, so failed beats at 30, 60 and 90 s do not yet
            // lose it.
            if (control.wake.wait_for(lock, stop, period, [&] { return control.stopped; })) return;
            // A stop request ends the wait with the predicate still false, just as a timeout does.
            // Without this check the loop would spin, since each further wait would return at once
            // and be followed by another write.
            if (stop.stop_requested()) return;
            auto written = write_lease_heartbeat(pool, company_id, token, util::now());
            if (!written) {
                log::warn(lease_target, "sync lease: {}", written.error().text());
                // A failed write proves nothing about who holds the row, so the lease is kept and
                // the next period tries again.
                continue;
            }
            if (!*written) {
                log::error(lease_target,
                           "sync lease: lease firmy {} przejęty po braku heartbeatu albo zwolniony — heartbeat "
                           "zatrzymany, przebieg przerwie się przy następnym sprawdzeniu",
                           company_id);
                lost.store(true);
                return;
            }
        }
    }
};

std::string LeaseOwner::display() const { return fmt::format("{} (PID {})", owner, pid); }
std::string LeaseHolder::display() const { return fmt::format("{} (PID {})", owner, pid); }

LeaseLost lease_unconfirmed_by(const Error& failure) {
    LeaseLost lost = LeaseLost::Unconfirmed;
    // A database that waited for another writer is busy for a moment; any
    // other refusal of the storage is told by the storage's own cause.
    if (failure.kind == ErrorKind::Database && failure.sqlite_code && !db::is_lock_conflict(failure)) {
        // Both fields are set together or not at all. When they stay empty, lease_lost_sync_text
        // tells the user that the database is busy for the moment, which also covers failures that
        // carry no SQLite code.
        lost.storage_cause = failure.cause;
        lost.storage_code = failure.sqlite_code;
    }
    return lost;
}

std::string_view lease_lost_text(const LeaseLost& lost) noexcept {
    switch (lost.kind) {
    case LeaseLost::Kind::TakenOrReleased: return "lease przejęty albo zwolniony";
    case LeaseLost::Kind::Unconfirmed: return "lease niepotwierdzony (błąd bazy)";
    }
    return {};
}

std::string lease_lost_sync_text(const LeaseLost& lost) {
    switch (lost.kind) {
    case LeaseLost::Kind::TakenOrReleased: return "Synchronizacja przerwana — firmę synchronizuje teraz inny proces";
    case LeaseLost::Kind::Unconfirmed:
        if (lost.storage_cause) return fmt::format("Synchronizacja przerwana — {}", *lost.storage_cause);
        return "Synchronizacja przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.";
    }
    return {};
}

Error lease_lost_error(const LeaseLost& lost) {
    Error error(lease_lost_sync_text(lost));
    // The kind changes only when there is a code to go with it. A takeover or a busy database
    // keeps the kind that Error's constructor gave.
    if (lost.storage_code) {
        error.kind = ErrorKind::Database;
        error.sqlite_code = lost.storage_code;
    }
    return error;
}

std::string format_lease_timestamp(util::SysTime at) {
    return util::rfc3339(at, util::SecondsFormat::Millis, util::UtcSuffix::Z);
}

// `alive_` points to a dummy byte; what matters is its reference count. The lease holds the strong
// reference and handles hold weak ones, so they expire with the lease. Marking the token again
// after acquire_sync_lease did is harmless, as the live tokens are a set.
SyncLease::SyncLease(db::Pool pool, std::int64_t company_id, std::string token, util::BackgroundThreads* runtime)
    : company_id_(company_id), token_(std::move(token)), pool_(std::move(pool)),
      lost_(std::make_shared<std::atomic<bool>>(false)), runtime_(runtime), alive_(std::make_shared<char>(0)) {
    mark_live(token_);
}

SyncLease::SyncLease(SyncLease&& other) noexcept
    : company_id_(other.company_id_), token_(std::move(other.token_)), pool_(std::move(other.pool_)),
      lost_(std::move(other.lost_)), heartbeat_(std::move(other.heartbeat_)), runtime_(other.runtime_),
      released_(other.released_), alive_(std::move(other.alive_)) {
    // Makes the source's destructor do nothing. Otherwise it would run the release steps for a
    // lease that now lives elsewhere. The source's `lost_` is null from here on, so it must not be
    // asked or confirmed.
    other.moved_from_ = true;
}

void SyncLease::stop_heartbeat() noexcept {
    if (!heartbeat_) return;
    {
        // Taking the mutex waits out a heartbeat write in progress. The task keeps its own
        // reference to the control, so resetting ours below is sound while it wakes up, and a
        // second call finds null and returns.
        std::lock_guard lock(heartbeat_->mutex);
        heartbeat_->stopped = true;
    }
    heartbeat_->wake.notify_all();
    heartbeat_.reset();
}

SyncLease::~SyncLease() {
    if (moved_from_) return;
    stop_heartbeat();
    // Unmarked even when no delete can be started: the next acquisition in this process then
    // recognises the leftover row through ended_here() and takes it without waiting for expiry.
    unmark_live(token_);
    if (released_) return;
    if (runtime_) {
        // Copies again, since the lease is gone by the time the task runs.
        auto release = [pool = pool_, company_id = company_id_, token = token_](std::stop_token) {
            delete_lease_row(pool, company_id, token);
        };
        if (runtime_->start(std::move(release))) return;
    }
    log::warn(lease_target, "sync lease: strażnik firmy {} upuszczony poza runtime — lease wygaśnie po {} s",
              company_id_, lease_lifetime.count());
}

LeaseRenewal confirm_sync_lease(SyncLease& lease) {
    return renew_lease_token(lease.pool_, lease.company_id_, lease.token_, *lease.lost_);
}

// Works from the handle's copies and sets the same flag as the lease. `alive` is not consulted
// here; whether the lease still exists is for the caller to check.
LeaseRenewal confirm_sync_lease(const LeaseHandle& handle) {
    return renew_lease_token(handle.pool, handle.company_id, handle.token, *handle.lost);
}

LeaseHandle SyncLease::handle() const { return LeaseHandle{company_id_, token_, pool_, lost_, alive_}; }

Result<bool> write_lease_heartbeat(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                   util::SysTime at) {
    // The lambda gives TRY a scope to return from, so a failed connection and a failed UPDATE both
    // receive the context added below.
    auto renewed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return renew_lease(*connection, company_id, token, format_lease_timestamp(at),
                           format_lease_timestamp(at + lease_lifetime));
    }();
    if (!renewed)
        return std::unexpected(
            renewed.error().context(fmt::format("Nie udało się odświeżyć lease syncu firmy {}", company_id)));
    return *renewed == 1;
}

void delete_lease_row(const db::Pool& pool, std::int64_t company_id, std::string_view token) {
    auto deleted = delete_row(pool, company_id, token);
    if (!deleted) {
        log::warn(lease_target,
                  "sync lease: nie udało się zwolnić lease firmy {}: {}; zwolnienie zostanie ponowione, najpóźniej "
                  "wygaśnie po {} s",
                  company_id, deleted.error().text(), lease_lifetime.count());
        auto& unwritten = unwritten_releases();
        std::lock_guard lock(unwritten.mutex);
        // Queued with an owned copy of the token, because the caller's view may not outlive this
        // call. The next acquisition or release on the same pool picks it up.
        unwritten.releases.push_back({pool, company_id, std::string(token)});
    } else if (*deleted == 1) {
        log::debug(lease_target, "sync lease: firma {} zwolniona", company_id);
    } else {
        log::warn(lease_target,
                  "sync lease: firma {} — wiersz już nie należał do tego pobrania (lease przejęty po braku "
                  "heartbeatu); przebieg, który go trzymał, biegł bez ochrony",
                  company_id);
    }
}

Result<LeaseAcquire> acquire_sync_lease(const db::Pool& pool, std::int64_t company_id, const LeaseOwner& owner,
                                        LeaseRuntime runtime) {
    // Read once and used for every attempt. It is both the new heartbeat and the instant against
    // which the upsert judges whether the old row has expired.
    const util::SysTime now = util::now();
    std::string token = usage::new_install_tag();
    const std::string heartbeat_at = format_lease_timestamp(now);
    const std::string expires_at = format_lease_timestamp(now + lease_lifetime);
    const std::string& machine = platform::this_machine_identifier();
    const std::optional<std::string> host = machine.empty() ? std::nullopt : std::optional(machine);
    const std::optional<std::string> process_start = platform::process_start_mark(owner.pid);
    // Live before its row is written, so that another task of this process
    // never reads the row as one left by an ended run.
    struct LiveMark {
        std::string token;
        bool kept = false;
        ~LiveMark() {
            if (!kept) unmark_live(token);
        }
    } mark{token};
    mark_live(token);
    const auto acquired = [&]() {
        mark.kept = true;
        return LeaseAcquire{LeaseAcquired{LeaseAccess::make(pool, company_id, std::move(token), runtime)}};
    };
    // The cause keeps its kind and codes: a run that could not start is told by them.
    const auto failed = [&](const Error& error) {
        return fail(error.context(fmt::format("Nie udało się pobrać lease syncu firmy {}", company_id)));
    };
    // Done before the first upsert, so that a row this process failed to delete earlier does not
    // stand in the way, and before this function borrows a connection, since each retry borrows
    // one itself.
    retry_unwritten_releases(pool);

    for (int attempt = 0; attempt < lease_attempts; ++attempt) {
        auto connection = pool->acquire();
        if (!connection) return failed(connection.error());
        // The row borrows `token` and the time texts from this function. acquired() moves `token`
        // away, so it must be the last step before returning.
        const LeaseRow row{owner.owner,  static_cast<std::int64_t>(owner.pid), token, heartbeat_at, expires_at, host,
                           process_start};
        auto changed = upsert_lease(connection->get(), company_id, row);
        if (!changed) return failed(changed.error());
        if (*changed == 1) {
            log::debug(lease_target, "sync lease: firma {} pobrana przez {}", company_id, owner.display());
            return acquired();
        }
        // The upsert changed nothing, so an unexpired row was in the way. It is read to find out
        // whether its holder still runs.
        auto holder = TRY(read_holder(connection->get(), company_id));
        // The row of a holder whose run has ended (this process's own, or a
        // process that no longer runs), taken while it still carries that
        // holder's token.
        const bool ended_here = holder && holder->ended_here();
        if (ended_here || (holder && holder->interrupted())) {
            // Conditional on the token just read: if another process replaced or renewed the row
            // under a new token in between, this changes 0 rows instead of displacing the new
            // holder.
            auto taken = take_over_lease(connection->get(), company_id, row, holder->token);
            if (!taken) return failed(taken.error());
            if (*taken == 1) {
                const std::string earlier =
                    ended_here ? std::string("wcześniejszy przebieg tego procesu już się zakończył")
                               : fmt::format("wcześniejszy przebieg {} został przerwany (proces już nie działa)",
                                             holder->holder.display());
                log::info(lease_target, "sync lease: firma {} przejęta przez {} — {}", company_id, owner.display(),
                          earlier);
                return acquired();
            }
            continue; // another process took it first: read again
        }
        if (holder) return LeaseAcquire{LeaseHeld{std::move(holder->holder)}};
        log::debug(lease_target, "sync lease: firma {} zwolniona między upsertem a odczytem (próba {})", company_id,
                   attempt);
    }
    // Reached when both attempts found the row gone after the upsert or lost the takeover to
    // someone else. It is an error and not Held, because no holder is known to report.
    return fail(fmt::format("Nie udało się pobrać lease syncu firmy {}: wiersz znika między próbami", company_id));
}

// Takes the lease by value, so the caller gives it up. The heartbeat goes first: a beat after the
// delete would find no row and report a false loss.
void release_sync_lease(SyncLease lease) {
    lease.stop_heartbeat();
    lease.released_ = true;
    // Replacing the marker expires the handles' weak references now, before the database work,
    // instead of when the lease is destroyed.
    lease.alive_ = std::make_shared<char>(0);
    unmark_live(lease.token_);
    // Older failures are retried before this lease's own delete, so if that delete fails too it is
    // queued for a later call and not tried twice in a row here.
    retry_unwritten_releases(lease.pool_);
    delete_lease_row(lease.pool_, lease.company_id_, lease.token_);
}

} // namespace app_lib::coordination
