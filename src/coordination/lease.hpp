// The per-company sync lease: the row of `sync_lease` that lets one process
// at a time synchronise a company, work its ready_to_send queue or resend its
// documents left in `sending`.
//
// Invariants: every acquisition carries a new random token, and renewal and
// release touch only the row that still carries the caller's token, so a
// process whose lease was taken over can neither renew nor delete the new
// holder's row. A lease nobody renewed for `lease_lifetime` is taken over by
// the next acquisition; so is, at once, the lease of a process of this machine
// that no longer runs (the row names the machine and the process's start
// mark, so a later process with the same id does not count as the holder),
// and the row this very process left when a run of it ended without its
// release written (a full disk): that release is kept and written again at
// the process's next acquisition or release.
// Every time written to the table is a fixed-width UTC text
// (format_lease_timestamp), so comparing two as text compares the times.
// Once a lease's `lost` flag is set it stays set. `held_leases` of AppState
// maps (environment, company) to the lease this process registered; an entry
// counts only while its SyncLease exists and has not been released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state_fwd.hpp"
#include "db/connection_pool.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::util {
class BackgroundThreads;
}

namespace app_lib::coordination {

inline constexpr std::chrono::seconds lease_lifetime{120};
inline constexpr std::chrono::seconds lease_heartbeat_period{30};
inline constexpr int lease_attempts = 2;

// The process that takes leases: owner "gui", "daemon", "cli" or "mcp", and its pid.
struct LeaseOwner {
    std::string owner;
    std::uint32_t pid = 0;
    std::string display() const; // "gui (PID 42)"
};

// The row of the process that holds a company's lease, as read back.
struct LeaseHolder {
    std::string owner;
    std::uint32_t pid = 0;
    std::string heartbeat_at;
    std::string expires_at;
    std::string display() const;
    friend bool operator==(const LeaseHolder&, const LeaseHolder&) = default;
};

// Why a confirmation did not confirm the lease: its kind, and for a renewal
// the storage refused (a full disk, a folder that takes no writes) the
// storage's own cause, which is what the user is told, with its SQLite code,
// by which a line too short for the cause's folder tells it in short. Two
// losses are equal when their kinds are.
struct LeaseLost {
    enum class Kind : std::uint8_t {
        TakenOrReleased, // the row no longer carries this token: taken over or deleted
        Unconfirmed,     // the renewal statement failed; the lease may still be held
    };
    Kind kind = Kind::TakenOrReleased;
    std::optional<std::string> storage_cause{};
    std::optional<int> storage_code{};

    static const LeaseLost TakenOrReleased;
    static const LeaseLost Unconfirmed;
    friend bool operator==(const LeaseLost& a, const LeaseLost& b) noexcept { return a.kind == b.kind; }
};
inline const LeaseLost LeaseLost::TakenOrReleased{LeaseLost::Kind::TakenOrReleased};
inline const LeaseLost LeaseLost::Unconfirmed{LeaseLost::Kind::Unconfirmed};
// The unconfirmed renewal that `failure` (the renewal's database error) explains.
LeaseLost lease_unconfirmed_by(const Error& failure);

std::string_view lease_lost_text(const LeaseLost& lost) noexcept;
// The text a synchronisation stopped by the loss ends with.
std::string lease_lost_sync_text(const LeaseLost& lost);
// The failure a step of a synchronisation stopped by the loss ends with: that
// text, and where the storage refused the renewal, kind Database with the
// storage's code.
Error lease_lost_error(const LeaseLost& lost);

using LeaseRenewal = std::expected<void, LeaseLost>;

// The registry's view of a lease: copies of what a renewal needs, and a weak
// reference to the lease's liveness marker.
struct LeaseHandle {
    std::int64_t company_id = 0;
    std::string token;
    db::Pool pool;
    std::shared_ptr<std::atomic<bool>> lost;
    std::weak_ptr<const void> alive;
};

struct HeartbeatControl;

// A lease this process holds; moved, never copied. Release it with
// release_sync_lease(); dropping it unreleased deletes its row in the
// background (or, without a runtime, leaves the row to expire).
class SyncLease {
  public:
    SyncLease(SyncLease&& other) noexcept;
    SyncLease& operator=(SyncLease&&) = delete;
    SyncLease(const SyncLease&) = delete;
    SyncLease& operator=(const SyncLease&) = delete;
    ~SyncLease();

    std::int64_t company_id() const noexcept { return company_id_; }
    const std::string& token() const noexcept { return token_; }
    bool lost() const noexcept { return lost_->load(); }

    LeaseHandle handle() const;

  private:
    friend struct LeaseAccess;
    friend void release_sync_lease(SyncLease lease);
    friend LeaseRenewal confirm_sync_lease(SyncLease& lease);
    SyncLease(db::Pool pool, std::int64_t company_id, std::string token, util::BackgroundThreads* runtime);
    void stop_heartbeat() noexcept;

    std::int64_t company_id_ = 0;
    std::string token_;
    db::Pool pool_;
    std::shared_ptr<std::atomic<bool>> lost_;
    std::shared_ptr<HeartbeatControl> heartbeat_;
    util::BackgroundThreads* runtime_ = nullptr;
    bool released_ = false;
    bool moved_from_ = false;
    std::shared_ptr<const void> alive_;
};

struct LeaseAcquired {
    SyncLease lease;
};
struct LeaseHeld {
    LeaseHolder holder;
};
using LeaseAcquire = std::variant<LeaseAcquired, LeaseHeld>;

// Where a lease runs its heartbeat and its release after a drop. Without a
// runtime no heartbeat runs and a drop leaves the row to expire. A lease must
// not outlive the runtime it was started on.
struct LeaseRuntime {
    util::BackgroundThreads* threads = nullptr;
    std::chrono::milliseconds heartbeat_period = lease_heartbeat_period;
};

// Takes the company's row when it is absent or expired; never waits. The
// process's own unreleased lease comes back as Held.
Result<LeaseAcquire> acquire_sync_lease(const db::Pool& pool, std::int64_t company_id, const LeaseOwner& owner,
                                        LeaseRuntime runtime = {});

// Renews the lease once: moves the row's heartbeat and expiry forward when it
// still carries the token.
[[nodiscard]] LeaseRenewal confirm_sync_lease(SyncLease& lease);
// The same for the lease that a registered handle names.
[[nodiscard]] LeaseRenewal confirm_sync_lease(const LeaseHandle& handle);

// Stops the heartbeat and deletes the row if it still carries the token. Never fails.
void release_sync_lease(SyncLease lease);

// true: renewed; false: no row carries the token; or the error text.
Result<bool> write_lease_heartbeat(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                   util::SysTime at);
// Deletes the row with the token; the outcome is only logged.
void delete_lease_row(const db::Pool& pool, std::int64_t company_id, std::string_view token);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; milliseconds truncated.
std::string format_lease_timestamp(util::SysTime at);

} // namespace app_lib::coordination
