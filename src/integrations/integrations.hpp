// The hand-over of each newly stored received invoice to the two optional
// integrations: the webhook and the event log.
//
// Nothing is handed over in memory. The storing transaction writes a row of
// the environment database's outbox (integrations/store.hpp) for each
// integration set up at that moment, and the process's outbox worker
// dispatches the rows after the commit, after a restart and after a switch
// back to that environment, reading the settings anew for each. Storing
// never waits for a dispatch. A dispatch that fails is tried again later,
// with a growing pause, and given up after `DispatchTimings::max_attempts`
// with an ERROR naming the invoice; a target that does not answer is left
// alone until its pause ends. At exit the worker lets the dispatch in flight
// end (a webhook request within its time-out), takes no other row and leaves
// the rest in the outbox. A row is only ever
// taken from the environment that is in place, under the pool's guard, and
// its outcome goes to the database it came from. Log target
// app_lib::integrations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "integrations/webhook.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::integrations {

inline constexpr std::string_view log_target = "app_lib::integrations";

struct EventLogConfig {
    std::optional<std::string> path; // trimmed, never empty
    bool enabled = false;
};

// The trimmed address, or none (a blank stored value is logged and counts as none).
Result<std::optional<std::string>> read_webhook_url(const db::Pool& pool);
Result<EventLogConfig> read_event_log_config(const db::Pool& pool);

// The integrations set up in the environment's settings, read on the
// storing transaction's connection: the targets its received invoices are
// queued for. A failed read is logged and gives none.
std::vector<db::DispatchTarget> configured_targets(db::Connection& connection);

struct DispatchTimings {
    // The pause after the n-th failed attempt: first_retry * 2^(n-1), at most longest_retry.
    std::chrono::milliseconds first_retry{30'000};
    std::chrono::milliseconds longest_retry{3'600'000};
    // Failed attempts after which a dispatch is given up.
    std::int64_t max_attempts = 8;
    // How long a claimed row stays this process's: longer than one attempt.
    std::chrono::milliseconds claim{60'000};
    // How often the outbox is looked at without a wake-up: rows other
    // programs left on the same database.
    std::chrono::milliseconds scan_period{30'000};
    // How long one webhook request may take; at exit the request in flight
    // is waited for up to this long, and no other row is taken.
    std::chrono::milliseconds webhook_time_out = webhook::request_time_out;
};

// Dispatches the outbox of the state's environment, one row after the other.
// Holds the state's pool guard and environment epoch, never the state.
class OutboxWorker {
  public:
    OutboxWorker(std::shared_ptr<db::GuardedPool> pool, const util::EnvironmentEpoch& epoch, std::string app_version,
                 DispatchTimings timings = {});

    // Works the rows due now while `go_on()` holds; a dispatch once begun
    // runs to its end. Returns when nothing is due: the moment the next row
    // will be (none when the outbox is empty), or now when `go_on()` ended
    // the work.
    std::optional<util::SysTime> work_due(const std::function<bool()>& go_on);

  private:
    struct Serving {
        util::EpochToken token;
        db::Pool pool;
    };
    struct Claimed;
    enum class Step { Dispatched, NothingDue };

    std::optional<Claimed> take(std::optional<util::SysTime>& next);
    Step dispatch(Claimed& claimed);
    std::vector<db::DispatchTarget> paused(util::SysTime now) const;

    std::shared_ptr<db::GuardedPool> pool_;
    const util::EnvironmentEpoch& epoch_;
    const std::string app_version_;
    const DispatchTimings timings_;
    std::optional<Serving> serving_;
    // A target that did not answer waits for its failed row's next attempt.
    std::map<db::DispatchTarget, util::SysTime> paused_until_;
};

// Starts the process's outbox worker on the state's background threads,
// once; later calls only wake it. Every program that works on an
// environment's database starts it, so the rows that others left there go
// while the program runs.
void start_outbox_worker(app_state::AppState& state, DispatchTimings timings = {});
// Rows were committed, or the environment switched: the worker looks at the
// outbox at once (started first when it was not yet).
void wake_outbox_worker(app_state::AppState& state);

// The outbox worker of a program that keeps no application state of its own
// (the MCP server): it works the outbox of the database it is given, and
// after `serve` that of the one given then; the rows of the one before wait
// there for the next program that serves it. Dropping it ends the worker as
// an exit does.
class OutboxService {
  public:
    explicit OutboxService(db::Pool pool, DispatchTimings timings = {});
    ~OutboxService();
    OutboxService(const OutboxService&) = delete;
    OutboxService& operator=(const OutboxService&) = delete;

    void serve(db::Pool pool);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace app_lib::integrations
