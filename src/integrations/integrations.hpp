// The hand-over of each newly stored received invoice to the two optional
// integrations: the webhook and the event log. Each invoice gets one
// dispatch, a job on the state's few integration workers, that reads the
// settings anew; dispatches run in any order, their failures are only logged
// (target app_lib::integrations) and never reach the synchronisation. A full
// queue slows the storing thread down rather than drop an invoice.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state_fwd.hpp"
#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::integrations {

inline constexpr std::string_view log_target = "app_lib::integrations";

struct EventLogConfig {
    std::optional<std::string> path; // trimmed, never empty
    bool enabled = false;
};

// The trimmed address, or none (a blank stored value is logged and counts as none).
Result<std::optional<std::string>> read_webhook_url(const db::Pool& pool);
Result<EventLogConfig> read_event_log_config(const db::Pool& pool);

// The task body: webhook first, then the event log, under the pool's read guard.
void dispatch_integrations(const std::shared_ptr<db::GuardedPool>& pool, std::string app_version,
                           core_events::ReceivedFromSyncPayload payload);
// Queues dispatch_integrations on the state's integration workers; waits only
// while the queue is full (logged once per such run), never for the dispatch.
void spawn_integrations(app_state::SharedAppState state, std::string_view app_version,
                        core_events::ReceivedFromSyncPayload payload);

} // namespace app_lib::integrations
