// The in-memory KSeF session cache of a process: per company the access
// token that its requests carry and the refresh token that renews it. The
// active company's tokens sit in two slots of the state's KsefSession, every
// other company's in its `sessions`; nothing is written to disk and no expiry
// is kept (a token is used until KSeF answers 401).
//
// Invariants: a company has at most one session, in the slots while it is
// the active company and in the map otherwise. Every operation holds the read
// lock of `active_company_id` while it chooses between slots and map and
// touches them, so a company switch (its write lock) never interleaves with
// a half-done store. The refresh token of a non-active company reads as
// absent. Tokens are handed out as copies and never logged.
//
// A store that carries the environment generation its work began under is
// dropped when the environment was switched meanwhile: the switch empties the
// cache under the same lock, so a session of the environment that was left
// never lands in the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "util/environment_epoch.hpp"

namespace app_lib::ksef::orchestration {

using app_state::CachedSession;

enum class Stored : std::uint8_t { Yes, EnvironmentSwitched };

// The environment epoch a store's work began under.
struct BeganUnder {
    const util::EnvironmentEpoch& epoch;
    util::EpochToken token;
};

// A copy of the company's access token, or none.
std::optional<std::string> cached_session(const app_state::KsefSession& session, std::int64_t company_id);
// Into the slots (active company) or the map, replacing what was there.
Stored store_session(app_state::KsefSession& session, std::int64_t company_id, CachedSession cached,
                     std::optional<BeganUnder> began = std::nullopt);
void clear_cached_session(app_state::KsefSession& session, std::int64_t company_id);
// The active company's refresh token; none for every other company.
std::optional<std::string> cached_refresh_token(const app_state::KsefSession& session, std::int64_t company_id);
// Replaces the access token and keeps the refresh token; a non-active company
// without a map entry gets nothing.
Stored update_cached_access_token(app_state::KsefSession& session, std::int64_t company_id, std::string access_token,
                                  std::optional<BeganUnder> began = std::nullopt);

// Makes the company active, demoting the previous company's session into the
// map and promoting the new one's; returns the previous active company.
std::optional<std::int64_t> switch_active_company(app_state::KsefSession& session, std::int64_t company_id);

} // namespace app_lib::ksef::orchestration
