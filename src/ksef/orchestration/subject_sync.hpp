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
#include "core_events/core_events.hpp"
#include "crypto/primitives.hpp"
#include "daemon/lease.hpp"
#include "db/enums.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/sync_failures.hpp"

namespace app_lib::ksef::orchestration {

inline constexpr std::string_view subject_sync_target = "app_lib::ksef::orchestration::subject_sync";

enum class SyncDirection : std::uint8_t { Forward, Backward };

// What a run needs before it touches KSeF data.
struct SyncContext {
    std::int64_t company_id = 0;
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    std::string access_token;
    std::shared_ptr<KsefClient> client;
    crypto::RsaPublicKey public_key;
};

struct Completed {
    SubjectOutcomes outcomes; // in the order of the subject types, retried ones in place
};
struct LeaseLost {
    bool unconfirmed = false; // a database error, not a takeover or a release
    friend bool operator==(const LeaseLost&, const LeaseLost&) = default;
};
// EnvironmentSwitched, RateLimited and Failed are those of the session renewal.
using CompanySyncOutcome = std::variant<Completed, EnvironmentSwitched, LeaseLost, RateLimited, Failed>;

// The seams of a run; empty members are the real ones (the subject types'
// runs against KSeF, renew_session_or_fail, the steady clock).
struct SyncCompanyHooks {
    std::function<SubjectSyncOutcome(SubjectType, SyncDirection, const std::string& access_token)> run_subject;
    std::function<RenewalOutcome()> renew;
    std::function<std::chrono::steady_clock::time_point()> steady_now;
};

// `lease` is held by the caller for the whole run; `generation` is the
// caller's reading of the state's environment_generation.
CompanySyncOutcome sync_company(std::span<const SubjectType> subject_types, const app_state::SharedAppState& state,
                                std::string_view label, const SyncContext& context, daemon::SyncLease& lease,
                                const core_events::EventSinkPtr& sink, std::int64_t company_id, SyncDirection direction,
                                std::uint64_t generation, const SyncCompanyHooks& hooks = {});

} // namespace app_lib::ksef::orchestration
