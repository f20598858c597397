// KSeF access for a company: the shared client of the active environment, a
// full authentication from the company's stored credentials (its active
// authentication certificate, else its KSeF token), the session cache in
// front of it, and renewal after KSeF answers 401.
//
// Invariants: a cached access token is used until KSeF rejects it; no lock
// and no database guard is held across a KSeF request; the pool guard is
// held only around a copy of the pool, never while a session lock is taken.
// Work takes an environment epoch token at its start: a session
// obtained or refreshed while the environment was switched is never cached
// (the work ends with environment_switched_text instead), and a renewal of
// the environment that was left emits no event and stores no block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "ksef/auth.hpp"
#include "ksef/auth_failure.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::orchestration {

using AuthTokens = RedeemedTokens;

inline constexpr const char* environment_switched_text =
    "Przerwano uwierzytelnianie KSeF — w międzyczasie zmieniono środowisko.";

// The shared client when it was built for the environment, else a new one
// stored in its place. Fails with "Nie udało się utworzyć klienta HTTP: {}".
Result<std::shared_ptr<KsefClient>> ksef_client_for_environment(app_state::KsefSession& session,
                                                                db::KsefEnvironment environment);

// A new pair of tokens from the company's stored credentials; the error is
// the user's text. Lifts the company's credential-error lock on success.
Result<AuthTokens> authenticate_company(std::int64_t company_id, const db::Pool& pool, const KsefClient& client);

// The user's text of a failed exchange, logged at ERROR.
std::string log_auth_failure(const AuthContext& context, db::KsefEnvironment environment,
                             const AuthCredential& credential, const KsefError& error);

// What a company's session is obtained through: the active environment and
// its epoch, the pool (the stored credentials) and the session cache with the
// shared client.
struct AuthParts {
    const app_state::EnvironmentField& environment;
    const util::EnvironmentEpoch& epoch;
    const std::shared_ptr<db::GuardedPool>& pool;
    app_state::KsefSession& session;
};
AuthParts auth_parts(app_state::AppState& state);

// The cached access token, or a full authentication when none is cached.
Result<std::string> ensure_session(const AuthParts& parts, std::int64_t company_id);
// Always authenticates and caches the new session.
Result<std::string> authenticate_and_store_session(const AuthParts& parts, std::int64_t company_id);
// The same for the active company.
Result<std::string> ensure_session_for_command(const AuthParts& parts);
Result<std::string> reauthenticate_after_401(const AuthParts& parts);

// After a 401: the refresh token (active company only), else a full
// re-authentication; a 429 on the refresh ends with its text and leaves the cache.
Result<std::string> refresh_or_reauthenticate(const AuthParts& parts, std::int64_t company_id);

struct Renewed {
    std::string access_token;
    friend bool operator==(const Renewed&, const Renewed&) = default;
};
struct EnvironmentSwitched {
    friend bool operator==(const EnvironmentSwitched&, const EnvironmentSwitched&) = default;
};
struct RateLimited {
    std::string message;
    std::uint64_t retry_after_secs = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct Failed {
    Error error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
using RenewalOutcome = std::variant<Renewed, EnvironmentSwitched, RateLimited, Failed>;

// Renewal inside a synchronisation run; `generation` is the epoch's token when
// the run began. A 429 is recorded in `availability` and the database.
RenewalOutcome renew_session_or_fail(std::string_view label, core_events::EventSink& sink, std::int64_t company_id,
                                     util::EpochToken generation, const AuthParts& parts,
                                     app_state::KsefAvailability& availability);

// Logs, emits "ksef:auth-expired" and ends Failed with the error; only
// EnvironmentSwitched when the environment was switched since `generation`.
RenewalOutcome report_auth_expired(Error error, const app_state::EnvironmentField& environment,
                                   const util::EnvironmentEpoch& epoch, core_events::EventSink& sink,
                                   std::string_view label, std::string_view reason, util::EpochToken generation);

} // namespace app_lib::ksef::orchestration
