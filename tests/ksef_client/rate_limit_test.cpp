/*
 * Checks how KSeF failures are sorted, how a 429 turns into a block, and which companies that
 * block covers. The first tests work on plain error and message values; the fixture tests run on
 * seeded companies with a pinned clock, so waits come out as exact numbers. Blocks go in through
 * record_rate_limit or record_rate_limit_from and are read back as the time remaining, in places
 * through a second application state. Recording takes an epoch token, and one from before an
 * environment switch makes the outcome a discard.
 */
#include <gtest/gtest.h>

#include "ksef/client.hpp"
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

// Carries both the text and the seconds, so a comparison catches a wait that was clamped correctly
// but worded wrongly, and the reverse.
RateLimitOutcome recorded(std::string message, std::uint64_t seconds) {
    return RateLimitRecorded{std::move(message), seconds};
}

// The noun is abbreviated, so one wording fits every number.
std::string minutes(int n) {
    return "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " + std::to_string(n) + " min.";
}

} // namespace

// Every decision on a failure reads its kind and fields, never its text: the
// texts below would each mislead a reader of words.
TEST(FailureDecisions, ByKindAndFields) {
    struct Case {
        const char* what;
        Error error;
        bool transient;
        bool rate_limited;
        // Expected seconds from rate_limit_wait; empty means the error is no rate limit, which
        // differs from a wait of 0.
        std::optional<std::uint64_t> wait;
    };
    // All cases share one text that names a network error, a 503 and a 429 with 5 s. No row
    // expects a wait of 5, so a value taken from the words would show up.
    const auto with = [](ErrorKind kind, std::optional<int> status, std::optional<std::chrono::seconds> after = {}) {
        Error error(kind, "KSeF network error: KSeF HTTP error 503: KSeF rate limited (429), retry after 5s");
        error.http_status = status;
        error.retry_after = after;
        return error;
    };
    // The rows fix the borders: 499 is not transient and 500 is, while 429 is a rate limit and not
    // transient. A missing wait becomes 60 s. A wait of -5 s must become 0, because the result is
    // unsigned and a plain conversion would wrap to a huge number.
    const std::vector<Case> cases = {
        {"no answer", with(ErrorKind::Network, std::nullopt), true, false, std::nullopt},
        {"server error", with(ErrorKind::Http, 500), true, false, std::nullopt},
        {"gateway", with(ErrorKind::Http, 503), true, false, std::nullopt},
        {"just below the server errors", with(ErrorKind::Http, 499), false, false, std::nullopt},
        {"unauthorised", with(ErrorKind::Http, 401), false, false, std::nullopt},
        {"rate limit with its wait", with(ErrorKind::Http, 429, 90s), false, true, 90},
        {"rate limit, no Retry-After", with(ErrorKind::Http, 429), false, true, 60},
        {"rate limit, a negative wait", with(ErrorKind::Http, 429, -5s), false, true, 0},
        {"KSeF refusal", with(ErrorKind::Ksef, std::nullopt), false, false, std::nullopt},
        {"text only", with(ErrorKind::Unknown, std::nullopt), false, false, std::nullopt},
        {"database", with(ErrorKind::Database, std::nullopt), false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_transient(c.error), c.transient) << c.what;
        EXPECT_EQ(is_rate_limited(c.error), c.rate_limited) << c.what;
        EXPECT_EQ(rate_limit_wait(c.error), c.wait) << c.what;
    }
}

// A 429 of the client gives the error its status and its wait, as the
// blocks are recorded from them.
TEST(FailureDecisions, TheClientsErrorsCarryTheirKindAndFields) {
    // RateLimited turns into an Http error with status 429, so the decisions above need no
    // separate case for it.
    const Error limited = ksef::KsefError(ksef::KsefError::RateLimited{45}).to_error();
    EXPECT_EQ(limited.kind, ErrorKind::Http);
    EXPECT_EQ(limited.http_status, 429);
    EXPECT_EQ(limited.retry_after, 45s);
    EXPECT_EQ(rate_limit_wait(limited), 45u);
    const Error refused = ksef::KsefError(ksef::KsefError::Api{"21405", "A"}).to_error();
    EXPECT_EQ(refused.kind, ErrorKind::Ksef);
    // The code arrives as text: "21405" is stored as a number, while "S" is not numeric and leaves
    // the field empty.
    EXPECT_EQ(refused.ksef_code, 21405);
    EXPECT_EQ(ksef::KsefError(ksef::KsefError::Api{"S", "A"}).to_error().ksef_code, std::nullopt);
    EXPECT_EQ(ksef::KsefError(ksef::KsefError::Http{503, "x"}).to_error().http_status, 503);
}

TEST(RateLimitTexts, Message) {
    // Minutes are rounded up and never fall below 1: 60 s gives 1, 61 s gives 2, and 0 s still
    // gives 1.
    for (const auto& [seconds, shown] :
         std::vector<std::pair<std::uint64_t, int>>{{0, 1}, {1, 1}, {60, 1}, {61, 2}, {120, 2}, {86400, 1440}})
        EXPECT_EQ(rate_limit_message(seconds), minutes(shown)) << seconds;
}

// Companies 1 and 2 share a NIP and company 3 has another, which lets the tests tell a block on
// the NIP from a block on one company.
class RateLimits : public ksef_client_test::StateTest {
  protected:
    void SetUp() override {
        StateTest::SetUp();
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), (2, 'B', '5260250274'), "
            "(3, 'C', '1111111111')");
    }
    // Reads the epoch at the moment of the call. A test that needs an older token must keep it
    // before bumping.
    util::EpochToken generation() const { return state_->environment_epoch.current(); }
    // Cuts to whole seconds, so a block with 1 ms left reads as 0 s and not as empty. Checks at
    // the very end of a block therefore call nip_rate_limit_remaining directly.
    std::optional<std::chrono::seconds> left(app_state::AppState& state, std::int64_t company) {
        auto remaining = nip_rate_limit_remaining(rate_limit_parts(state), company);
        if (!remaining) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(*remaining);
    }

    // The 250 ms are there to be seen in the stored instant. clock_ must stay declared before
    // pinned_, since members are built in that order and pinned_ takes clock_.
    util::FixedClock clock_{util::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 8h + 250ms};
    util::ScopedClock pinned_{clock_};
};

TEST_F(RateLimits, WaitsAreClampedAndOnlyEverGrow) {
    // Each row holds the given wait, the wait kept and the minutes shown. Waits are held between
    // 60 s and 86400 s: 30 becomes 60, and 100000 becomes 86400, or 1440 minutes.
    const std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, int>>> cases = {
        {0, {60, 1}}, {30, {60, 1}}, {61, {61, 2}}, {100000, {86400, 1440}}};
    // Ids 11 to 14, a new one for each row. With a shared id, the block of an earlier row could
    // hide the clamping of the next.
    std::int64_t company = 10;
    for (const auto& [given, expected] : cases) {
        ++company;
        EXPECT_EQ(record_rate_limit(rate_limit_parts(*state_), company, given, generation()),
                  recorded(minutes(expected.second), expected.first))
            << given;
    }
    EXPECT_EQ(record_rate_limit(rate_limit_parts(*state_), 3, 600, generation()), recorded(minutes(10), 600));
    clock_.advance(100s);
    // After 100 of the 600 s, 500 remain. The new 60 s would end sooner, so the longer block
    // stands, and 500 s round up to 9 minutes.
    EXPECT_EQ(record_rate_limit(rate_limit_parts(*state_), 3, 60, generation()), recorded(minutes(9), 500));

    test_support::LogCapture logs;
    // This time 700 s is longer than the 500 s left, so the block grows; 700 s round up to 12
    // minutes.
    EXPECT_EQ(record_rate_limit_from(rate_limit_parts(*state_), 3,
                                     ksef::KsefError(ksef::KsefError::RateLimited{700}).to_error(), generation()),
              recorded(minutes(12), 700));
    EXPECT_TRUE(logs.contains(Level::Warn, rate_target, "KSeF 429 for company 3 — blocking further calls for 700s"));
    // An error that is not a 429 has its own outcome, without a message or seconds.
    EXPECT_EQ(record_rate_limit_from(rate_limit_parts(*state_), 3,
                                     ksef::KsefError(ksef::KsefError::Http{503, "x"}).to_error(), generation()),
              RateLimitOutcome(NotRateLimited{}));
}

TEST_F(RateLimits, ABlockCoversTheWholeNipInThisAndAnotherProcess) {
    EXPECT_EQ(record_rate_limit(rate_limit_parts(*state_), 1, 120, generation()), recorded(minutes(2), 120));
    // The 429 was charged to company 1, but company 2 has the same NIP and must wait too. Company
    // 3 stays free.
    EXPECT_EQ(left(*state_, 2), 120s);
    EXPECT_EQ(left(*state_, 3), std::nullopt);
    // This state has recorded nothing itself, yet it must report the same 120 s for both
    // companies.
    auto other = other_process();
    EXPECT_EQ(left(*other, 2), 120s);
    EXPECT_EQ(left(*other, 1), 120s);

    // A company that receives a shorter 429 reports the wait its NIP is serving.
    EXPECT_EQ(record_rate_limit(rate_limit_parts(*other), 2, 60, other->environment_epoch.current()),
              recorded(minutes(2), 120));
    // It holds to its last millisecond, in this process and the other, and not at its end.
    clock_.advance(120s - 1ms);
    for (auto* state : {state_.get(), other.get()})
        for (const std::int64_t company : {1, 2}) {
            // Compared in nanoseconds, because left() would cut the last millisecond to 0 s.
            const auto remaining = nip_rate_limit_remaining(rate_limit_parts(*state), company);
            EXPECT_EQ(remaining, std::optional<std::chrono::nanoseconds>(1ms)) << company;
        }
    clock_.advance(1ms);
    for (auto* state : {state_.get(), other.get()})
        for (const std::int64_t company : {1, 2})
            EXPECT_EQ(nip_rate_limit_remaining(rate_limit_parts(*state), company), std::nullopt) << company;
}

TEST_F(RateLimits, UnreadableStoredBlocksAreIgnoredThenReplaced) {
    // Neither text is an instant. They differ in how they sort against a stored time such as
    // "2026-03-01T08:00:00.250Z": '0000-bad' comes before it and 'zzz' after it.
    sql("INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (1, 'zzz'), (2, '0000-bad')");
    test_support::LogCapture logs;
    EXPECT_EQ(left(*state_, 2), std::nullopt);
    // The question was about company 2, but the warning names company 1: the markers of all
    // companies with that NIP are read.
    EXPECT_TRUE(logs.contains(Level::Warn, rate_target,
                              "KSeF rate limit: nieczytelny znacznik blokady firmy 1 'zzz': not a "
                              "%Y-%m-%dT%H:%M:%S%.3fZ instant"));
    (void)record_rate_limit(rate_limit_parts(*state_), 3, 60, generation());
    // The write just above was for company 3, which has another NIP, so the clean-up is not
    // limited to the company being recorded.
    auto connection = MUST(pool_->acquire());
    // The expired-looking row is gone; the one that sorts late waits for its company's next 429.
    EXPECT_EQ(
        MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM ksef_rate_limits WHERE company_id = 2")), 0);
    (void)record_rate_limit(rate_limit_parts(*state_), 1, 60, generation());
    // 08:00:00.250 plus 60 s. The fixed width, with milliseconds and Z, makes text order agree
    // with time order.
    EXPECT_EQ(
        MUST(connection->query_scalar<std::string>("SELECT blocked_until FROM ksef_rate_limits WHERE company_id = 1")),
        "2026-03-01T08:01:00.250Z");
}

TEST_F(RateLimits, A429FromBeforeAnEnvironmentSwitchBlocksNothing) {
    // Must be taken before the bumps, or the token would be current and the block would be
    // recorded.
    const auto before = generation();
    state_->environment_epoch.bump();
    state_->environment_epoch.bump();
    test_support::LogCapture logs;
    EXPECT_EQ(record_rate_limit(rate_limit_parts(*state_), 1, 120, before), RateLimitOutcome(RateLimitDiscarded{}));
    EXPECT_TRUE(logs.contains(Level::Info, rate_target,
                              "KSeF 429 for company 1 arrived after an environment switch — discarding the back-off "
                              "instead of blocking the new environment"));
    EXPECT_EQ(left(*state_, 1), std::nullopt);

    // Blocks are kept per environment: the same company id elsewhere is not blocked.
    (void)record_rate_limit(rate_limit_parts(*state_), 1, 120, generation());
    // Only presence is tested here: the block exists under Test, the environment this state
    // records for, and not under Demo.
    EXPECT_TRUE(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 1));
    EXPECT_FALSE(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Demo, 1));
}

TEST_F(RateLimits, SyncContextFailuresAreChargedToTheActiveCompany) {
    test_support::LogCapture logs;
    // With no active company the id passed in, 7, is charged and an error is logged. Once company
    // 2 is active, it wins over the 7.
    EXPECT_EQ(attribute_sync_context_failure(state_->ksef_session, 7), 7);
    EXPECT_TRUE(
        logs.contains(Level::Error, rate_target,
                      "KSeF sync context failed with no active company — attributing the failure to company 7"));
    state_->ksef_session.active_company_id.write([](auto& id) { id = 2; });
    EXPECT_EQ(attribute_sync_context_failure(state_->ksef_session, 7), 2);
    EXPECT_EQ(records::to_compact(RateLimitedPayload{90}), R"({"retry_after_secs":90})");
}
