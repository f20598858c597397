#include <gtest/gtest.h>

#include "ksef/orchestration/rate_limit.hpp"
#include "state_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace app_lib::ksef::orchestration;
using namespace std::chrono_literals;
using app_lib::log::Level;

namespace {

constexpr std::string_view rate_target = "app_lib::ksef::orchestration::rate_limit";

RateLimitOutcome recorded(std::string message, std::uint64_t seconds) {
    return RateLimitRecorded{std::move(message), seconds};
}

std::string minutes(int n) {
    return "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " + std::to_string(n) + " min.";
}

} // namespace

TEST(RateLimitTexts, ParserAndMessage) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> parsed = {
        {"KSeF rate limited (429), retry after 90s", 90},
        {"Synchronizacja: KSeF rate limited (429), retry after 0s", 0},
        {"KSeF rate limited (429), retry after s", std::nullopt},
        {"KSeF rate limited (429), retry after -5s", std::nullopt},
        {"KSeF rate limited (429), retry after 123456789012345678901s", std::nullopt},
        {"KSeF HTTP error 429: Too Many Requests", std::nullopt},
    };
    for (const auto& [text, seconds] : parsed) EXPECT_EQ(parse_rate_limited_error(text), seconds) << text;
    for (const auto& [seconds, shown] :
         std::vector<std::pair<std::uint64_t, int>>{{0, 1}, {1, 1}, {60, 1}, {61, 2}, {120, 2}, {86400, 1440}})
        EXPECT_EQ(rate_limit_message(seconds), minutes(shown)) << seconds;
}

class RateLimits : public ksef_client_test::StateTest {
  protected:
    void SetUp() override {
        StateTest::SetUp();
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), (2, 'B', '5260250274'), "
            "(3, 'C', '1111111111')");
    }
    util::EpochToken generation() const { return state_->environment_epoch.current(); }
    std::optional<std::chrono::seconds> left(app_state::AppState& state, std::int64_t company) {
        auto remaining = nip_rate_limit_remaining(state, company);
        if (!remaining) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(*remaining);
    }

    util::FixedClock clock_{util::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 8h + 250ms};
    util::ScopedClock pinned_{clock_};
};

TEST_F(RateLimits, WaitsAreClampedAndOnlyEverGrow) {
    const std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, int>>> cases = {
        {0, {60, 1}}, {30, {60, 1}}, {61, {61, 2}}, {100000, {86400, 1440}}};
    std::int64_t company = 10;
    for (const auto& [given, expected] : cases) {
        ++company;
        EXPECT_EQ(record_rate_limit(*state_, company, given, generation()),
                  recorded(minutes(expected.second), expected.first))
            << given;
    }
    EXPECT_EQ(record_rate_limit(*state_, 3, 600, generation()), recorded(minutes(10), 600));
    clock_.advance(100s);
    EXPECT_EQ(record_rate_limit(*state_, 3, 60, generation()), recorded(minutes(9), 500));

    test_support::LogCapture logs;
    EXPECT_EQ(record_rate_limit_from_error(*state_, 3, "KSeF rate limited (429), retry after 700s", generation()),
              recorded(minutes(12), 700));
    EXPECT_TRUE(logs.contains(Level::Warn, rate_target, "KSeF 429 for company 3 — blocking further calls for 700s"));
    EXPECT_EQ(record_rate_limit_from_error(*state_, 3, "KSeF HTTP error 503: x", generation()),
              RateLimitOutcome(NotRateLimited{}));
}

TEST_F(RateLimits, ABlockCoversTheWholeNipInThisAndAnotherProcess) {
    EXPECT_EQ(record_rate_limit(*state_, 1, 120, generation()), recorded(minutes(2), 120));
    EXPECT_EQ(left(*state_, 2), 120s);
    EXPECT_EQ(left(*state_, 3), std::nullopt);
    auto other = other_process();
    EXPECT_EQ(left(*other, 2), 120s);
    EXPECT_EQ(left(*other, 1), 120s);

    // A company that receives a shorter 429 reports the wait its NIP is serving.
    EXPECT_EQ(record_rate_limit(*other, 2, 60, other->environment_epoch.current()), recorded(minutes(2), 120));
    clock_.advance(121s);
    EXPECT_EQ(left(*other, 2), std::nullopt);
}

TEST_F(RateLimits, UnreadableStoredBlocksAreIgnoredThenReplaced) {
    sql("INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (1, 'zzz'), (2, '0000-bad')");
    test_support::LogCapture logs;
    EXPECT_EQ(left(*state_, 2), std::nullopt);
    EXPECT_TRUE(logs.contains(Level::Warn, rate_target,
                              "KSeF rate limit: nieczytelny znacznik blokady firmy 1 'zzz': not a "
                              "%Y-%m-%dT%H:%M:%S%.3fZ instant"));
    (void)record_rate_limit(*state_, 3, 60, generation());
    auto connection = MUST(pool_->acquire());
    // The expired-looking row is gone; the one that sorts late waits for its company's next 429.
    EXPECT_EQ(
        MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM ksef_rate_limits WHERE company_id = 2")), 0);
    (void)record_rate_limit(*state_, 1, 60, generation());
    EXPECT_EQ(
        MUST(connection->query_scalar<std::string>("SELECT blocked_until FROM ksef_rate_limits WHERE company_id = 1")),
        "2026-03-01T08:01:00.250Z");
}

TEST_F(RateLimits, A429FromBeforeAnEnvironmentSwitchBlocksNothing) {
    const auto before = generation();
    state_->environment_epoch.bump();
    state_->environment_epoch.bump();
    test_support::LogCapture logs;
    EXPECT_EQ(record_rate_limit(*state_, 1, 120, before), RateLimitOutcome(RateLimitDiscarded{}));
    EXPECT_TRUE(logs.contains(Level::Info, rate_target,
                              "KSeF 429 for company 1 arrived after an environment switch — discarding the back-off "
                              "instead of blocking the new environment"));
    EXPECT_EQ(left(*state_, 1), std::nullopt);

    // Blocks are kept per environment: the same company id elsewhere is not blocked.
    (void)record_rate_limit(*state_, 1, 120, generation());
    EXPECT_TRUE(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 1));
    EXPECT_FALSE(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Demo, 1));
}

TEST_F(RateLimits, SyncContextFailuresAreChargedToTheActiveCompany) {
    test_support::LogCapture logs;
    EXPECT_EQ(attribute_sync_context_failure(*state_, 7), 7);
    EXPECT_TRUE(
        logs.contains(Level::Error, rate_target,
                      "KSeF sync context failed with no active company — attributing the failure to company 7"));
    state_->active_company_id.write([](auto& id) { id = 2; });
    EXPECT_EQ(attribute_sync_context_failure(*state_, 7), 2);
    EXPECT_EQ(records::to_compact(RateLimitedPayload{90}), R"({"retry_after_secs":90})");
}
