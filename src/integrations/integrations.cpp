#include "integrations/integrations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "integrations/event_log.hpp"
#include "integrations/webhook.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::integrations {

namespace keys = db::preference_keys;

namespace {

// `from` is the pool or one of its connections: the preference reader takes either.
template <class Source> Result<std::optional<std::string>> webhook_url_from(Source& from) {
    auto stored = db::get_preference(from, keys::webhook_new_invoice_url);
    if (!stored) return fail(fmt::format("read webhook URL: {}", stored.error().message));
    if (!*stored) return std::nullopt;
    const auto trimmed = util::trim(**stored);
    if (trimmed.empty()) {
        log::warn(log_target, "integrations: webhook URL row exists but is empty/whitespace; skipping dispatch");
        return std::nullopt;
    }
    return std::string(trimmed);
}

template <class Source> Result<EventLogConfig> event_log_config_from(Source& from) {
    EventLogConfig config;
    auto path = db::get_preference(from, keys::event_log_path);
    if (!path) return fail(fmt::format("read event log path: {}", path.error().message));
    if (*path) {
        const auto trimmed = util::trim(**path);
        if (!trimmed.empty()) config.path = std::string(trimmed);
    }
    auto enabled = db::get_preference(from, keys::event_log_enabled);
    if (!enabled) return fail(fmt::format("read event log enabled: {}", enabled.error().message));
    if (*enabled) {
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

// The dispatch on `pool`, while the caller holds the state's pool guard.
void dispatch_on(const db::Pool& pool, std::string_view app_version,
                 const core_events::ReceivedFromSyncPayload& payload) {
    // The reads that no request separates share one connection (a
    // synchronisation hands over thousands of invoices, most often with no
    // webhook set); none is held across the request. Without one, each read
    // asks the pool and fails with its own text.
    std::optional<db::PooledConnection> connection;
    if (auto acquired = pool->acquire()) connection.emplace(std::move(*acquired));
    auto url = connection ? webhook_url_from(**connection) : webhook_url_from(pool);
    if (!url) {
        log::error(log_target, "integrations: failed to read webhook URL: {}", url.error().message);
    } else if (*url) {
        connection.reset();
        if (auto posted = webhook::post_webhook(**url, app_version, payload); !posted)
            log::error(log_target, "integrations: webhook POST to {} failed for invoice_id={} ksef_ref={}: {}", **url,
                       payload.invoice_id, payload.ksef_reference_number, posted.error().message);
    }
    auto config = connection ? event_log_config_from(**connection) : event_log_config_from(pool);
    connection.reset();
    if (!config) {
        log::error(log_target, "integrations: failed to read event log config: {}", config.error().message);
        return;
    }
    if (!config->enabled || !config->path) return;
    if (auto appended = event_log::append_event_log_line(*config->path, payload); !appended)
        log::error(log_target, "integrations: event log append to {} failed for invoice_id={} ksef_ref={}: {}",
                   *config->path, payload.invoice_id, payload.ksef_reference_number, appended.error().message);
}

} // namespace

Result<std::optional<std::string>> read_webhook_url(const db::Pool& pool) { return webhook_url_from(pool); }

Result<EventLogConfig> read_event_log_config(const db::Pool& pool) { return event_log_config_from(pool); }

void dispatch_integrations(const std::shared_ptr<db::GuardedPool>& guarded, std::string app_version,
                           core_events::ReceivedFromSyncPayload payload) {
    const app_state::PoolReadGuard pool(guarded);
    dispatch_on(*pool, app_version, payload);
}

void spawn_integrations(app_state::SharedAppState state, std::string_view app_version,
                        core_events::ReceivedFromSyncPayload payload) {
    auto not_started = [](std::int64_t invoice_id, std::string_view ksef_reference_number, std::string_view reason) {
        log::error(log_target, "integrations: dispatch not started for invoice_id={} ksef_ref={}: {}", invoice_id,
                   ksef_reference_number, reason);
    };
    const std::int64_t invoice_id = payload.invoice_id;
    const std::string ksef_reference_number = payload.ksef_reference_number;
    // A dispatch may wait in the queue past an environment switch; the
    // settings it would read then are another environment's, so it does not
    // start. It holds the pool and the epoch, never the state, whose queue
    // runs what waits before those members go.
    const util::EpochToken handed_over = state->environment_epoch.current();
    auto& dispatches = state->integration_dispatches;
    const auto posted =
        dispatches.post([guarded = state->db_pool, &epoch = state->environment_epoch, handed_over,
                         version = std::string(app_version), payload = std::move(payload), not_started] {
            const app_state::PoolReadGuard pool(guarded);
            if (!epoch.check(handed_over))
                return not_started(payload.invoice_id, payload.ksef_reference_number, "the environment was switched");
            dispatch_on(*pool, version, payload);
        });
    switch (posted) {
    case util::WorkQueue::Posted::Queued: break;
    case util::WorkQueue::Posted::QueuedWhenFull:
        log::warn(log_target,
                  "integrations: {} dispatches already waiting; storing received invoices waits for the webhook and "
                  "the event log to catch up",
                  dispatches.capacity());
        break;
    case util::WorkQueue::Posted::Refused: not_started(invoice_id, ksef_reference_number, "shutting down"); break;
    }
}

} // namespace app_lib::integrations
