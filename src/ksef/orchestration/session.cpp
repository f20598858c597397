/*
 * Looks up, stores, clears and swaps the KSeF tokens cached in the shared session state. Lookups
 * and stores first take the lock of `active_company_id`, then work on either the two slots or the
 * map, whose own locks nest inside it. A store that carries a generation checks it under that
 * outer lock, before any token moves. Only `switch_active_company` moves tokens between slots and
 * map, and it takes the outer lock for writing, so it waits for running lookups and stores.
 */
#include "ksef/orchestration/session.hpp"

#include "util/log.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::string_view session_target = "app_lib::ksef::orchestration::session";

// Without a generation nothing counts as moved, so such a store goes through whatever happened to
// the environment meanwhile.
bool generation_moved(const std::optional<BeganUnder>& began) { return began && !began->epoch.check(began->token); }

} // namespace

std::optional<std::string> cached_session(const app_state::KsefSession& session, std::int64_t company_id) {
    return session.active_company_id.read([&](const std::optional<std::int64_t>& active) -> std::optional<std::string> {
        // An active company with an empty slot reads as none, without a search of the map. With no
        // active company the comparison is false for every id, and the lookup goes to the map.
        if (active == company_id) return session.access_token.copy();
        return session.sessions.read([&](const auto& sessions) -> std::optional<std::string> {
            auto it = sessions.find(company_id);
            if (it == sessions.end()) return std::nullopt;
            return it->second.access_token;
        });
    });
}

Stored store_session(app_state::KsefSession& session, std::int64_t company_id, CachedSession cached,
                     std::optional<BeganUnder> began) {
    return session.active_company_id.read([&](const std::optional<std::int64_t>& active) {
        // Checked under the lock the environment switch writes, after its first increment.
        if (generation_moved(began)) return Stored::EnvironmentSwitched;
        if (active == company_id) {
            session.access_token.write([&](auto& slot) { slot = std::move(cached.access_token); });
            session.refresh_token.write([&](auto& slot) { slot = std::move(cached.refresh_token); });
        } else {
            session.sessions.write([&](auto& sessions) { sessions[company_id] = std::move(cached); });
        }
        return Stored::Yes;
    });
}

void clear_cached_session(app_state::KsefSession& session, std::int64_t company_id) {
    session.active_company_id.read([&](const std::optional<std::int64_t>& active) {
        if (active == company_id) {
            session.access_token.write([](auto& slot) { slot.reset(); });
            session.refresh_token.write([](auto& slot) { slot.reset(); });
        } else {
            session.sessions.write([&](auto& sessions) { sessions.erase(company_id); });
        }
    });
}

std::optional<std::string> cached_refresh_token(const app_state::KsefSession& session, std::int64_t company_id) {
    return session.active_company_id.read([&](const std::optional<std::int64_t>& active) -> std::optional<std::string> {
        if (active != company_id) return std::nullopt;
        return session.refresh_token.copy();
    });
}

Stored update_cached_access_token(app_state::KsefSession& session, std::int64_t company_id, std::string access_token,
                                  std::optional<BeganUnder> began) {
    return session.active_company_id.read([&](const std::optional<std::int64_t>& active) {
        if (generation_moved(began)) return Stored::EnvironmentSwitched;
        if (active == company_id) {
            session.access_token.write([&](auto& slot) { slot = std::move(access_token); });
        } else {
            session.sessions.write([&](auto& sessions) {
                if (auto it = sessions.find(company_id); it != sessions.end())
                    it->second.access_token = std::move(access_token);
            });
        }
        // Yes means only that the generation held: it is also the answer when a non-active company
        // had no entry and nothing was written.
        return Stored::Yes;
    });
}

std::optional<std::int64_t> switch_active_company(app_state::KsefSession& session, std::int64_t company_id) {
    decltype(session.active_company_id)::WriteGuard active(session.active_company_id);
    const std::optional<std::int64_t> previous = *active;
    if (previous == company_id) {
        *active = company_id;
        return previous;
    }
    // The active company's lock comes first, as in the stores: taken after a slot's lock, it could
    // deadlock with a store that holds it and waits for that slot.
    decltype(session.access_token)::WriteGuard access(session.access_token);
    decltype(session.refresh_token)::WriteGuard refresh(session.refresh_token);
    decltype(session.sessions)::WriteGuard sessions(session.sessions);

    std::optional<std::string> access_token = std::exchange(*access, std::nullopt);
    std::optional<std::string> refresh_token = std::exchange(*refresh, std::nullopt);
    // A session is demoted only with an access token, so a refresh token left on its own is
    // dropped.
    if (!access_token) refresh_token.reset();

    if (previous && access_token) {
        log::info(session_target, "switch_company: demoting tokens of company {} to inactive cache", *previous);
        (*sessions)[*previous] = CachedSession{std::move(*access_token), std::move(refresh_token)};
    }
    // Extraction removes the entry, so the company is not held in both places. With company 1
    // active on tokens A and R, and the map holding 2 with B and S, a switch to 2 leaves A and R
    // in the map under 1 and puts B and S in the slots. A company without an entry starts with
    // empty slots.
    if (auto node = sessions->extract(company_id)) {
        log::info(session_target, "switch_company: promoting cached tokens for company {} to active slot", company_id);
        *access = std::move(node.mapped().access_token);
        *refresh = std::move(node.mapped().refresh_token);
    }
    *active = company_id;
    return previous;
}

} // namespace app_lib::ksef::orchestration
