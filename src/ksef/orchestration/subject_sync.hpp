// One synchronisation of a company with KSeF: its subject types one after
// the other in one direction, the company's sync lease renewed between them,
// a stop on a KSeF rate limit or an environment switch, and afterwards one
// session renewal with a retry of the subject types KSeF refused with 401.
//
// Invariants: subject types never run in parallel; a failed lease renewal
// ends the run before any further KSeF work; the outcome list reaches the
// caller only with Completed; invoices stored before a stop stay stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app_state_fwd.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "crypto/primitives.hpp"
#include "db/enums.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/sync_failures.hpp"
#include "util/environment_epoch.hpp"

namespace app_lib::ksef::orchestration {

inline constexpr std::string_view subject_sync_target = "app_lib::ksef::orchestration::subject_sync";

enum class SyncDirection : std::uint8_t { Forward, Backward };

// A session renewed longer ago than this is renewed again before a retry; a
// 401 within it after a renewal judges the credentials.
inline constexpr std::chrono::seconds renewal_fresh_for{60};
// A run that KSeF refused with 401.
bool met_unauthorised(const SubjectSyncOutcome& outcome);

// What a run needs before it touches KSeF data.
struct SyncContext {
    std::int64_t company_id = 0;
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    std::string access_token;
    std::shared_ptr<KsefClient> client;
};

// The context of a run of whichever company is active now: its id, the
// environment, its session (authenticating when none is cached) and the
// client, whose cache then holds KSeF's key for the run's orders. The first
// failing step gives its text.
Result<SyncContext> build_active_sync_context(const AuthParts& parts);

struct Completed {
    SubjectOutcomes outcomes; // in the order of the subject types, retried ones in place
};
// EnvironmentSwitched, RateLimited and Failed are those of the session
// renewal; a lease that a heartbeat did not confirm is coordination::LeaseLost.
using CompanySyncOutcome = std::variant<Completed, EnvironmentSwitched, coordination::LeaseLost, RateLimited, Failed>;

// The seams of a run; empty members are the real ones (the subject types'
// runs against KSeF, renew_session_or_fail, the steady clock).
struct SyncCompanyHooks {
    std::function<SubjectSyncOutcome(SubjectType, SyncDirection, const std::string& access_token)> run_subject;
    std::function<RenewalOutcome()> renew;
    std::function<std::chrono::steady_clock::time_point()> steady_now;
};

// `lease` is held by the caller for the whole run; `generation` is the
// environment epoch token the caller took before the run.
CompanySyncOutcome sync_company(std::span<const SubjectType> subject_types, const app_state::SharedAppState& state,
                                std::string_view label, const SyncContext& context, coordination::SyncLease& lease,
                                const core_events::EventSinkPtr& sink, std::int64_t company_id, SyncDirection direction,
                                util::EpochToken generation, const SyncCompanyHooks& hooks = {});

} // namespace app_lib::ksef::orchestration
