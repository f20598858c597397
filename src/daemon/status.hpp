// The service's status report, kept as a snapshot of its database part.
//
// GET "/status" is asked often and by many clients at once (the desktop
// program, the tray, console commands), while its database part (companies,
// counts, synchronisation markers, leases) changes rarely. `StatusSnapshots`
// keeps the last reading and rebuilds it on a thread of its own when a
// change is announced (`mark_changed`: "data:changed", the end of a
// background pass, a lease taken or released). Each request asks the
// database whether anybody (another process included) committed since the
// last reading was taken, through SQLite's data version on a connection of
// its own outside the pool, and whether a failure that the database could not
// take was kept since; when so, or when the last reading failed, the request
// waits for a reading taken after it asked. What depends on the
// current time (the rest of a rate-limit block, which leases are still in
// force) is computed per request from the snapshot.
//
// Invariants: at most one rebuild runs at a time; a request waits on the
// database pool only for the first reading and for a change committed
// before it (then at most `stale_wait`, after which it takes the last
// reading); a snapshot that failed is served as that failure until a later
// reading succeeds. `stop` ends the rebuilds; the thread is joined when the
// object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_state_fwd.hpp"
#include "core_events/core_events.hpp"
#include "daemon/records.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::daemon {

// The database part of a status as read at one moment. `rate_limited_for_secs`
// of the companies is left empty here; `blocked_until` holds the instants.
struct StatusSnapshot {
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    std::vector<std::string> migrations;
    std::vector<CompanyStatus> companies;
    // Per company, in the same order: when its rate-limit block ends.
    std::vector<std::optional<util::SysTime>> blocked_until;
    // Leases in force when read.
    std::vector<LeaseStatus> leases;
};

// Reads the database part; fails with the status's texts.
Result<StatusSnapshot> read_status_snapshot(app_state::AppState& app);

// The status's database part at `now`: the snapshot with the rate-limit
// blocks' rest and the leases still in force. The service's own fields
// (version, pid, start, parent, shutting down) are left to the caller.
DaemonStatus status_at(const StatusSnapshot& snapshot, util::SysTime now);

// Per company of the snapshot, in its order: whether the process's session
// cache holds a KSeF session for it now.
std::vector<bool> held_sessions(const StatusSnapshot& snapshot, const app_state::KsefSession& sessions);

struct StatusSnapshotTimings {
    // The least time between the starts of two rebuilds.
    std::chrono::milliseconds min_gap{100};
    // How long a request that found a change waits for its reading.
    std::chrono::milliseconds stale_wait{5000};
};

class StatusSnapshots {
  public:
    // The last reading: a snapshot or the text it failed with.
    struct Reading {
        std::optional<StatusSnapshot> snapshot;
        std::string failure;
        // The database's data version seen just before the reading, and the
        // count of readings started up to this one.
        std::optional<std::pair<std::uint64_t, std::int64_t>> version;
        std::uint64_t sequence = 0;
        // The changes of the kept failures that the database did not take,
        // counted before the reading (app_state::UnrecordedSyncFailureList).
        std::uint64_t unrecorded_changes = 0;

        // The finished reply body made from this reading, kept once nothing
        // in it depends on the time any more (no rate-limit block and no
        // lease in force), one for each value of the shutting-down flag; it
        // serves while the sessions held are the ones it was made with.
        std::shared_ptr<const std::string> kept_body(bool shutting_down, const std::vector<bool>& sessions) const;
        void keep_body(bool shutting_down, std::vector<bool> sessions, std::string body) const;

      private:
        struct Kept {
            std::vector<bool> sessions;
            std::shared_ptr<const std::string> body;
        };
        mutable std::mutex body_mutex_;
        mutable Kept bodies_[2];
    };

    StatusSnapshots();
    ~StatusSnapshots();
    StatusSnapshots(const StatusSnapshots&) = delete;
    StatusSnapshots& operator=(const StatusSnapshots&) = delete;

    // Starts the rebuilding thread on `app` (once; later calls do nothing).
    // Nothing is read until the first request or announced change.
    void start(app_state::SharedAppState app, StatusSnapshotTimings timings = {});
    // Ends the rebuilds; readers keep the last reading.
    void stop();
    // Asks for a rebuild; returns at once.
    void mark_changed();
    // The last reading, or one taken after the call when the database
    // changed since the last. The first call waits for the first one (or
    // reads it itself when the thread is not running).
    std::shared_ptr<const Reading> latest();
    // Readings published so far.
    std::uint64_t rebuilds() const;

  private:
    class ChangeWatch;
    void run(std::stop_token stop);
    void publish(std::shared_ptr<const Reading> reading);
    // The database's data version as the watch connection sees it, tagged
    // with the opening of that connection (versions of two are not compared).
    std::optional<std::pair<std::uint64_t, std::int64_t>> data_version(app_state::AppState& app);

    std::mutex watch_mutex_;
    std::unique_ptr<ChangeWatch> watch_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    app_state::SharedAppState app_;
    StatusSnapshotTimings timings_;
    std::shared_ptr<const Reading> current_;
    std::uint64_t rebuilds_ = 0;
    std::uint64_t starts_ = 0;
    bool dirty_ = false;
    bool stopped_ = false;
    std::jthread thread_;
};

// Passes every event on and asks the snapshots for a rebuild on each event
// that follows a change of data (all kinds but the progress reports).
class StatusRefreshingSink final : public core_events::EventSink {
  public:
    StatusRefreshingSink(core_events::EventSinkPtr inner, std::shared_ptr<StatusSnapshots> snapshots)
        : inner_(std::move(inner)), snapshots_(std::move(snapshots)) {}
    void emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept override;

  private:
    core_events::EventSinkPtr inner_;
    std::shared_ptr<StatusSnapshots> snapshots_;
};

} // namespace app_lib::daemon
