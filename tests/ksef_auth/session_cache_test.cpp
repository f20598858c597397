// The per-process KSeF session cache: slots of the active company, the map of
// the others, and the moves of a company switch.
#include <gtest/gtest.h>

#include "ksef/orchestration/session.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using namespace app_lib::ksef::orchestration;

// The state is built without a database pool, so these tests work on the cache in memory alone.
// Company 1 is the active one at the start.
class SessionCache : public ::testing::Test {
  protected:
    void SetUp() override { state_ = app_state::new_app_state(nullptr, db::KsefEnvironment::Test, temp_.path(), 1); }
    std::optional<std::string> access() { return state_->ksef_session.access_token.copy(); }
    std::optional<std::string> refresh() { return state_->ksef_session.refresh_token.copy(); }
    std::map<std::int64_t, CachedSession> map() { return state_->ksef_session.sessions.copy(); }

    test_support::TempDir temp_;
    app_state::SharedAppState state_;
};

TEST_F(SessionCache, ActiveCompanyUsesTheSlotsOthersTheMap) {
    EXPECT_EQ(cached_session(state_->ksef_session, 1), std::nullopt);
    EXPECT_EQ(cached_session(state_->ksef_session, 2), std::nullopt);

    store_session(state_->ksef_session, 2, {"a2", "r2"});
    EXPECT_EQ(access(), std::nullopt);
    EXPECT_EQ(cached_session(state_->ksef_session, 2), "a2");
    EXPECT_EQ(cached_refresh_token(state_->ksef_session, 2), std::nullopt); // only the active company refreshes

    // An old refresh token is planted first. Storing a session that has none must empty the slot,
    // or the new access token would be paired with a refresh token of an earlier session.
    state_->ksef_session.refresh_token.write([](auto& slot) { slot = "old"; });
    store_session(state_->ksef_session, 1, {"a1", std::nullopt});
    EXPECT_EQ(access(), "a1");
    EXPECT_EQ(refresh(), std::nullopt);

    update_cached_access_token(state_->ksef_session, 3, "a3"); // no entry: nothing
    update_cached_access_token(state_->ksef_session, 2, "a2b");
    // Only the access token of company 2 was replaced and its refresh token "r2" is kept. Company
    // 3 got no entry.
    EXPECT_EQ(map(), (std::map<std::int64_t, CachedSession>{{2, {"a2b", "r2"}}}));
    clear_cached_session(state_->ksef_session, 1);
    update_cached_access_token(state_->ksef_session, 1, "a1b"); // the slot is set even when empty
    EXPECT_EQ(access(), "a1b");

    clear_cached_session(state_->ksef_session, 2);
    // Clearing an entry that is already gone does nothing, so callers need not check first.
    clear_cached_session(state_->ksef_session, 2);
    EXPECT_TRUE(map().empty());
}

// The generation is noted before the bump, as by a login that was under way when the environment
// changed. Its result must reach neither the slots nor the map, or tokens of one environment would
// be used in the other.
TEST_F(SessionCache, StoresOfALeftEnvironmentAreDropped) {
    const auto generation = state_->environment_epoch.current();
    state_->environment_epoch.bump();
    EXPECT_EQ(store_session(state_->ksef_session, 1, {"a1", "r1"}, BeganUnder{state_->environment_epoch, generation}),
              Stored::EnvironmentSwitched);
    EXPECT_EQ(store_session(state_->ksef_session, 2, {"a2", "r2"}, BeganUnder{state_->environment_epoch, generation}),
              Stored::EnvironmentSwitched);
    EXPECT_EQ(
        update_cached_access_token(state_->ksef_session, 1, "a1", BeganUnder{state_->environment_epoch, generation}),
        Stored::EnvironmentSwitched);
    EXPECT_EQ(access(), std::nullopt);
    EXPECT_TRUE(map().empty());
    // One bump raised the count by one, so generation + 1 is the current environment and the same
    // store goes through.
    EXPECT_EQ(
        store_session(state_->ksef_session, 1, {"a1", "r1"},
                      BeganUnder{state_->environment_epoch, app_lib::util::EpochToken{generation.generation + 1}}),
        Stored::Yes);
    EXPECT_EQ(access(), "a1");
}

// The switch returns the company that was active before, and a session is either in the slots or
// in the map, not in both.
TEST_F(SessionCache, CompanySwitchMovesSessions) {
    store_session(state_->ksef_session, 1, {"a1", "r1"});
    // A (with a session) to B (none): A into the map, slots empty.
    EXPECT_EQ(switch_active_company(state_->ksef_session, 2), 1);
    EXPECT_EQ(access(), std::nullopt);
    EXPECT_EQ(refresh(), std::nullopt);
    EXPECT_EQ(map(), (std::map<std::int64_t, CachedSession>{{1, {"a1", "r1"}}}));
    // Back to A: its tokens return with the refresh token; B has no entry.
    EXPECT_EQ(switch_active_company(state_->ksef_session, 1), 2);
    EXPECT_EQ(access(), "a1");
    EXPECT_EQ(refresh(), "r1");
    EXPECT_TRUE(map().empty());
    // A to B with a cached session: exchanged.
    store_session(state_->ksef_session, 2, {"a2", "r2"});
    // Company 2 was not active when its session was stored, so it waited in the map. The switch
    // takes it out and puts the session of company 1 in its place.
    EXPECT_EQ(switch_active_company(state_->ksef_session, 2), 1);
    EXPECT_EQ(access(), "a2");
    EXPECT_EQ(refresh(), "r2");
    EXPECT_EQ(map(), (std::map<std::int64_t, CachedSession>{{1, {"a1", "r1"}}}));
    // The same company again: nothing moves.
    EXPECT_EQ(switch_active_company(state_->ksef_session, 2), 2);
    EXPECT_EQ(access(), "a2");
    EXPECT_EQ(map().size(), 1u);
}

TEST_F(SessionCache, SwitchWithoutAPreviousCompanyStoresNothing) {
    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    // A token in the slot with no active company has no id to be filed under. It is dropped, since
    // leaving it would hand it to company 3.
    state_->ksef_session.access_token.write([](auto& slot) { slot = "stray"; });
    EXPECT_EQ(switch_active_company(state_->ksef_session, 3), std::nullopt);
    EXPECT_EQ(access(), std::nullopt);
    EXPECT_TRUE(map().empty());
}
