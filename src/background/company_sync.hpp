// The background synchronisation of one company, as the automatic sync loop
// runs it while it holds the company's sync lease: the pass of the active
// company, which answers a `BackgroundSyncOutcome` and leaves the stamp and
// the events to the loop, and the pass of another company, which does its own
// bookkeeping (the company's entry in `AppState::bg_sync_errors`, credential
// errors, `last_background_sync_at`) and answers the result or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state_fwd.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "db/connection_pool.hpp"
#include "ksef/orchestration/subject_sync.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::orchestration {

namespace background_outcome {
struct Completed {
    SyncResult result;
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct EnvironmentSwitched {
    friend bool operator==(const EnvironmentSwitched&, const EnvironmentSwitched&) = default;
};
struct CompanySwitched {
    friend bool operator==(const CompanySwitched&, const CompanySwitched&) = default;
};
struct LeaseAborted {
    coordination::LeaseLost reason = coordination::LeaseLost::TakenOrReleased;
    friend bool operator==(const LeaseAborted&, const LeaseAborted&) = default;
};
struct RateLimited {
    std::uint64_t seconds = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct Failed {
    Error error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
// The stop of the work ended the run (the loop closing, or the user's own
// work it gave way to): nothing of it is recorded as a failure.
struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
} // namespace background_outcome

using BackgroundSyncOutcome =
    std::variant<background_outcome::Completed, background_outcome::EnvironmentSwitched,
                 background_outcome::CompanySwitched, background_outcome::LeaseAborted, background_outcome::RateLimited,
                 background_outcome::Failed, background_outcome::Stopped>;

// The `aborted` text of an interrupted run; none for completed and failed runs.
std::optional<std::string> background_sync_abort_message(const BackgroundSyncOutcome& outcome);

// The text an inactive company's pass gives up with after an environment switch.
inline constexpr std::string_view background_environment_switched_text = "environment switched";

inline constexpr std::string_view background_sync_label = "KSeF background sync";
inline constexpr std::string_view inactive_sync_label = "KSeF bg sync (inactive)";

// The pass of the active company `company_id` (the loop's view of it when the
// tick began): the context, a stored block, the subject types forwards with
// the 401 retry, the outage state, the merge and the stored failure list.
// Work that lands after an environment or company switch is dropped, not
// reported. `lease` is the company's lease, held by the caller.
BackgroundSyncOutcome background_sync_active(const app_state::SharedAppState& state,
                                             const core_events::EventSinkPtr& sink, std::int64_t company_id,
                                             coordination::SyncLease& lease, const SyncCompanyHooks& hooks = {});

// The pass of another company: as above, but on a 401 it drops the cached
// session and authenticates from scratch, and it keeps the company's error
// entry, its credential errors and `last_background_sync_at` itself. Gives
// up with background_environment_switched_text after an environment switch.
// Only `run_subject` and `steady_now` of the hooks are used.
Result<SyncResult> background_sync_inactive(const app_state::SharedAppState& state,
                                            const core_events::EventSinkPtr& sink, std::int64_t company_id,
                                            coordination::SyncLease& lease, const SyncCompanyHooks& hooks = {});

// The context of a pass of `company_id`, active or not: environment, client,
// session, key; the first failing step gives its text.
Result<SyncContext> background_sync_prepare(const AuthParts& parts, std::int64_t company_id);

// True (logged) when the environment changed since `generation`: the tick's
// `message` is then dropped without being recorded.
bool tick_after_environment_switch(const util::EnvironmentEpoch& epoch, util::EpochToken generation,
                                   std::int64_t company_id, std::string_view message);

// Writes now (UTC, RFC 3339) as the company's `last_background_sync_at`.
Result<void> stamp_background_sync(const db::Pool& pool, std::int64_t company_id);

// The text, or "(401 detail unavailable)".
std::string detail_or_placeholder(const std::optional<std::string>& text);

// A credential error goes to the credential errors and lifts the company's
// error entry; any other error counts one more failure in it, under its text.
void record_background_sync_error(app_state::BackgroundSyncErrors& errors, const db::Pool& pool,
                                  core_events::EventSink& sink, const Error& error, std::int64_t company_id,
                                  const std::optional<std::string>& fingerprint);

} // namespace app_lib::ksef::orchestration
