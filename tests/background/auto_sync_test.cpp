// The automatic sync loop over small fakes of the company passes and the
// queue pass: preferences, choice and order of companies, sync-now and
// send-now requests, deferral notices, credential errors and the waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "background/auto_sync.hpp"
#include "companies/credential_error.hpp"
#include "coordination/lease.hpp"
#include "fixture.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using background_test::BackgroundDbTest;
using core_events::CoreEvent;
using test_support::LogCapture;
namespace outcome = ksef::orchestration::background_outcome;

namespace {

// The log target the loop writes under. Log checks on loop messages match level, target and text
// together; the preference reader logs under its own target, app_lib::preferences.
constexpr std::string_view loop_target = "app_lib::background::auto_sync";

// Builds the result of a successful run. The count travels on into the done event's new_invoices,
// so the fakes use different counts, 2 for the active company and 1 for the others, and a test can
// tell from the event which of the two services ran.
ksef::SyncResult counted(std::uint32_t new_invoices) {
    ksef::SyncResult result;
    result.new_invoices = new_invoices;
    result.authenticated = true;
    return result;
}

// The parse result is dereferenced unchecked, so the text has to be a valid RFC 3339 literal.
util::SysTime at(std::string_view text) { return *util::parse_rfc3339(text); }

} // namespace

// Runs the real pass and loop over fake services that do no synchronising, only append "sync N",
// "queue N" or "whitelist" to one shared list. Comparing that list checks the choice of companies,
// their order and the steps left out all at once. The database, the shared state and the sql
// helpers come from the base fixture. Unless a test changes it, company 1 is the active one.
class AutoSync : public BackgroundDbTest {
  protected:
    void SetUp() override {
        BackgroundDbTest::SetUp();
        // Serves the active company only. The outcome is read at the time of the call, so a test
        // can change it between two passes.
        services_.sync_active = [this](const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                       std::int64_t id, coordination::SyncLease&) {
            note("sync " + std::to_string(id));
            return active_outcome_;
        };
        // Serves every company but the active one, and fails for the ids a test has put in
        // inactive_failures_. It writes no stamp, so a company run through it stays as due as it
        // was until a test stamps it with SQL.
        services_.sync_inactive = [this](const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                         std::int64_t id, coordination::SyncLease&) -> Result<ksef::SyncResult> {
            note("sync " + std::to_string(id));
            if (auto found = inactive_failures_.find(id); found != inactive_failures_.end())
                return std::unexpected(found->second);
            return counted(1);
        };
        // The call is noted before the answer is given, so a queue that "did not start" still
        // shows up in the list. False means just that, and makes the loop keep a send-now request
        // for the company.
        services_.process_ready_queue = [this](const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                               std::int64_t id, const std::function<bool()>&) {
            note("queue " + std::to_string(id));
            return !queue_skips_.contains(id);
        };
        // The loop schedules this between the active company's synchronisation and its queue, and
        // only when that synchronisation succeeded. A list without "whitelist" therefore means
        // that the active company was not run, that its run failed, or that no company is active.
        services_.schedule_whitelist_pass = [this](const app_state::SharedAppState&, const core_events::EventSinkPtr&) {
            note("whitelist");
        };
    }

    // Locked because the loop tests call the fakes from the loop's thread while the test thread
    // reads the list.
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Reads and empties the list under one lock, so each call returns just what happened since the
    // one before and no call is lost in between.
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Runs one whole pass on the test's own thread, so its calls and events are complete on
    // return. Which queues to work and when the work started are left at their defaults.
    void pass() { background::run_auto_sync_pass(state_, sink_, requests_, services_, running_.get_token()); }
    // Hands over the recorded events and clears the sink. Tests also call it for the clearing
    // alone, so that the indexes they check afterwards count from the next pass.
    std::vector<std::pair<CoreEvent, nlohmann::json>> events() {
        auto out = sink_->events();
        sink_->clear();
        return out;
    }
    // Gives all companies the same last synchronisation. A stamp a minute before the pinned clock
    // is well inside the default 15 minutes, so only a request can cause a run; a stamp in 2099
    // does the same for tests on the real clock.
    void stamp_all(std::string_view at) {
        sql(fmt::format("UPDATE company_config SET last_background_sync_at = '{}'", at));
    }
    // The tests' "now", a minute after the stamps they write.
    util::FixedClock clock_{*util::parse_rfc3339("2026-12-15T12:00:00Z")};

    background::CompanySyncServices services_;
    // Success with 2 new invoices unless a test sets another outcome.
    ksef::orchestration::BackgroundSyncOutcome active_outcome_ = outcome::Completed{counted(2)};
    std::map<std::int64_t, Error> inactive_failures_;
    std::set<std::int64_t> queue_skips_;
    // Lives as long as the test, so what one pass leaves pending is what the next pass finds.
    background::BackgroundRequests requests_;
    std::stop_source running_; // never told to stop
    std::shared_ptr<core_events::RecordingSink> sink_ = std::make_shared<core_events::RecordingSink>();
    // Guards calls_, and in the outage test the list of times at which KSeF was asked.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The expected values follow interval × 2^failures with a ceiling of 4 hours: 15 min after 3
// failures gives 15 × 8 = 120 min, and after 5 gives 480 min, cut to 4 h. A zero interval counts
// as one minute, so that it still backs off: 3 failures give 60 s × 8 = 480 s.
TEST(AutoSyncRules, ErrorBackoff) {
    struct Case {
        std::chrono::minutes interval;
        std::uint32_t failures;
        std::chrono::seconds backoff;
    };
    // The last two cases guard against overflow. 64 failures would shift a 64-bit value out of
    // range, and the largest 32-bit interval doubled 40 times would not fit a count of seconds;
    // both have to end at the ceiling, not at a wrapped small or negative wait.
    const Case cases[] = {
        {15min, 1, 30min}, {15min, 3, 120min}, {15min, 5, 4h}, {0min, 1, 120s},
        {0min, 3, 480s},   {60min, 0, 60min},  {0min, 64, 4h}, {std::chrono::minutes(4294967295u), 40, 4h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} min, {} failures", c.interval.count(), c.failures));
        EXPECT_EQ(background::error_backoff(c.interval, c.failures), c.backoff);
    }
}

// A sync-now of some companies, taken one by one by their runs in flight:
// once the last is taken nothing is pending, and the loop has no reason to
// run again; a sync-now of every company is no company's to take.
TEST(AutoSyncRules, SyncNowsTakenByTheirRunsLeaveNothingPending) {
    background::BackgroundRequests requests;
    requests.request_company_sync(1);
    requests.request_company_sync(2);
    EXPECT_TRUE(requests.take_company_sync(1));
    // Taking removes the company from the request, so a second take finds nothing and a single
    // sync-now cannot be claimed by two runs.
    EXPECT_FALSE(requests.take_company_sync(1));
    EXPECT_EQ(requests.pending_sync(), background::CompanyRequest(std::set<std::int64_t>{2}));
    EXPECT_TRUE(requests.has_pending());
    EXPECT_TRUE(requests.take_company_sync(2));
    // With the last company taken the request must turn back into "none" and not stay as an empty
    // set, or has_pending() would keep waking the loop for nothing.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests.pending_sync()));
    EXPECT_FALSE(requests.has_pending());

    // No id stands for every company. A single company's run cannot take it, since the other
    // companies would then lose their share of the request.
    requests.request_company_sync(std::nullopt);
    EXPECT_FALSE(requests.take_company_sync(1));
    EXPECT_TRUE(requests.has_pending());
}

TEST_F(AutoSync, PreferencesReadEveryPass) {
    struct IntervalCase {
        std::optional<std::string> stored;
        std::chrono::minutes interval;
        bool warns;
    };
    // No row means the default of 15 minutes. A plain 0 is valid, a smaller interval such as 7 is
    // raised to 15 without a warning, and a leading plus is accepted. Text, a negative number, an
    // empty value and 4294967296, one more than 32 bits hold, all give 0 together with a warning.
    const IntervalCase intervals[] = {
        {std::nullopt, 15min, false}, {"0", 0min, false},    {"7", 15min, false},
        {"16", 16min, false},         {"+20", 20min, false}, {"abc", 0min, true},
        {"-5", 0min, true},           {"", 0min, true},      {"4294967296", 0min, true},
    };
    for (const auto& c : intervals) {
        SCOPED_TRACE(c.stored.value_or("no row"));
        // Clears the row of the previous case, so that the case without a value really finds none
        // and the insert meets no earlier row.
        sql("DELETE FROM app_preferences WHERE key = 'sync_interval_minutes'");
        if (c.stored)
            sql(fmt::format("INSERT INTO app_preferences (key, value) VALUES ('sync_interval_minutes', '{}')",
                            *c.stored));
        LogCapture capture;
        EXPECT_EQ(background::read_sync_interval(pool_), c.interval);
        EXPECT_EQ(capture.any_message_contains("Unexpected sync_interval_minutes value"), c.warns);
    }

    struct AutoCase {
        std::optional<std::string> stored;
        bool on;
        bool warns;
    };
    // Only the exact lower-case words are accepted. A missing row means on, while an unknown value
    // such as "TRUE" means off with a warning, so a damaged preference does not start
    // synchronisations by itself.
    const AutoCase autos[] = {
        {std::nullopt, true, false}, {"true", true, false}, {"false", false, false}, {"TRUE", false, true}};
    for (const auto& c : autos) {
        SCOPED_TRACE(c.stored.value_or("no row"));
        sql("DELETE FROM app_preferences WHERE key = 'auto_sync'");
        if (c.stored)
            sql(fmt::format("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', '{}')", *c.stored));
        LogCapture capture;
        EXPECT_EQ(background::read_auto_sync(pool_), c.on);
        EXPECT_EQ(capture.contains(
                      log::Level::Warn, "app_lib::preferences",
                      fmt::format("Unexpected auto_sync value: '{}', defaulting to false", c.stored.value_or(""))),
                  c.warns);
    }
}

TEST_F(AutoSync, ActiveCompanyFirstThenTheOthersWithTheirEventsAndQueues) {
    // Makes the active company the last by id, so that its place at the front comes from being
    // active and not from the numbering. The others follow in id order.
    state_->ksef_session.active_company_id.write([](auto& id) { id = 3; });
    util::FixedClock clock(at("2026-12-15T12:00:00Z"));
    util::ScopedClock pinned(clock);
    pass();
    EXPECT_EQ(take_calls(),
              (std::vector<std::string>{"sync 3", "whitelist", "queue 3", "sync 1", "queue 1", "sync 2", "queue 2"}));
    const auto emitted = events();
    // A started and a done event for each of the three companies, in the order they ran: even
    // indexes are starts, odd ones are ends. The assertion also protects the indexing below.
    ASSERT_EQ(emitted.size(), 6u);
    EXPECT_EQ(emitted[0].first, CoreEvent::KsefBackgroundSyncStarted);
    EXPECT_EQ(emitted[0].second["company_id"], 3);
    EXPECT_EQ(emitted[1].first, CoreEvent::KsefBackgroundSyncDone);
    EXPECT_EQ(emitted[1].second["new_invoices"], 2);
    EXPECT_EQ(emitted[1].second["requested"], false);
    // An undisturbed run sends the key with a JSON null; a text there is the reason for an
    // interruption.
    EXPECT_EQ(emitted[1].second["aborted"], nullptr);
    EXPECT_EQ(emitted[3].second["company_id"], 1);
    EXPECT_EQ(emitted[3].second["new_invoices"], 1);
    // The loop stamps the active company only; the others' passes stamp themselves.
    EXPECT_EQ(scalar<std::string>("SELECT last_background_sync_at FROM company_config WHERE id = 3"),
              "2026-12-15T12:00:00+00:00");
    EXPECT_EQ(scalar("SELECT last_background_sync_at IS NULL FROM company_config WHERE id = 1"), 1);
    // Every lease was given back.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_lease"), 0);
}

TEST_F(AutoSync, IntervalAndAutoSyncDecideWhoIsDue) {
    util::FixedClock clock(at("2026-12-15T12:00:00Z"));
    util::ScopedClock pinned(clock);
    // No interval is stored, so 15 minutes apply at 12:00. Company 1 is 14 minutes old and not
    // due, company 2 is exactly 15 minutes old and due, as the limit itself counts, and company
    // 3's stamp lies in the future, which is not due either.
    sql("UPDATE company_config SET last_background_sync_at = '2026-12-15T11:46:00Z' WHERE id = 1; "
        "UPDATE company_config SET last_background_sync_at = '2026-12-15T11:45:00Z' WHERE id = 2; "
        "UPDATE company_config SET last_background_sync_at = '2026-12-15T13:00:00Z' WHERE id = 3");
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));

    // Outside a start of the work a zero interval serves only companies never synchronised.
    sql("INSERT INTO app_preferences (key, value) VALUES ('sync_interval_minutes', '0'); "
        "UPDATE company_config SET last_background_sync_at = NULL WHERE id = 3");
    // Company 2 still carries its 11:45 stamp, because the fake wrote none, and would be due under
    // the 15 minutes. With the zero interval only company 3, whose stamp is now NULL, is taken.
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 3", "queue 3"}));

    // auto_sync off: nothing without a request, the company list is not even read.
    sql("UPDATE company_config SET last_background_sync_at = NULL; "
        "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    LogCapture capture;
    pass();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_FALSE(capture.any_message_contains("bg sync"));

    // Drops the events of the passes above, so that index 1 below is the done event of the
    // requested run.
    events();
    // All three companies are without a stamp, yet only the one asked for runs: a request
    // overrides auto_sync for its own company and does not open the pass to the rest.
    requests_.request_company_sync(2);
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));
    EXPECT_EQ(events()[1].second["requested"], true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_sync()));
}

// A zero interval synchronises each company once at every start of the
// background work, companies synchronised before as well: a company is due
// while its last stamp comes before the start.
TEST_F(AutoSync, AZeroIntervalSynchronisesEachCompanyOnceAtTheStartOfTheWork) {
    util::FixedClock clock(at("2026-12-15T12:00:00Z"));
    util::ScopedClock pinned(clock);
    sql("INSERT INTO app_preferences (key, value) VALUES ('sync_interval_minutes', '0'); "
        "UPDATE company_config SET last_background_sync_at = '2026-12-15T11:00:00Z' WHERE id = 1; "
        "UPDATE company_config SET last_background_sync_at = '2026-12-15T11:50:00Z' WHERE id = 2");
    // The work is said to have started at 11:30. Company 1 was last synchronised at 11:00, before
    // it, and goes; company 2 at 11:50 has had its run since the start; company 3 has no stamp and
    // goes. With EveryQueue::No only the queues of the companies just synchronised are worked.
    background::run_auto_sync_pass(state_, sink_, requests_, services_, running_.get_token(),
                                   background::EveryQueue::No, at("2026-12-15T11:30:00Z"));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 1", "whitelist", "queue 1", "sync 3", "queue 3"}));

    // The loop's start is such a start: every company synchronised before it goes once.
    stamp_all("2026-12-15T11:00:00Z");
    std::stop_source stop;
    // The waits are none before the first pass and an hour before the next, so within this test
    // the loop makes a single pass on its own.
    std::jthread loop([&] {
        background::auto_sync_loop(state_, sink_, requests_, stop.get_token(), services_, {0ms, std::chrono::hours(1)});
    });
    // Counts under the lock, since the loop's thread may be appending at the same moment.
    const auto synced = [&] {
        std::lock_guard lock(mutex_);
        return std::ranges::count_if(calls_, [](const std::string& call) { return call.starts_with("sync "); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (synced() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The loop is stopped and joined before the list is read, so a second run of any company would
    // already be in it and break the count of exactly one.
    stop.request_stop();
    loop.join();
    const auto calls = take_calls();
    for (const char* call : {"sync 1", "sync 2", "sync 3"})
        EXPECT_EQ(std::ranges::count(calls, std::string(call)), 1) << call << testing::PrintToString(calls);
}

TEST_F(AutoSync, ErrorBackoffHoldsBackAFailingCompany) {
    util::FixedClock clock(at("2026-12-15T12:00:00Z"));
    util::ScopedClock pinned(clock);
    // Without an active company all three go through the fake for the others, and no whitelist
    // pass is scheduled.
    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    // Each entry holds a message, the time of the failure and the number of failures. Three
    // failures at 15 minutes block for 120 minutes: company 2 failed at 10:01 and is blocked until
    // 12:01, a minute past now, while company 3 failed at 09:59 and has been free since 11:59.
    state_->bg_sync_errors.write([](auto& errors) {
        errors[2] = {"boom", at("2026-12-15T10:01:00Z"), 3};
        errors[3] = {"boom", at("2026-12-15T09:59:00Z"), 3};
    });
    LogCapture capture;
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 1", "queue 1", "sync 3", "queue 3"}));
    EXPECT_TRUE(
        capture.contains(log::Level::Debug, loop_target, "bg sync: company 2 blocked by error backoff, skipping"));
    // Takes companies 1 and 3 out of the next pass. Company 2 keeps its NULL stamp, so the backoff
    // is still the only thing that holds it.
    sql("UPDATE company_config SET last_background_sync_at = '2026-12-15T11:59:00Z' WHERE id != 2");

    // A sync-now request is served whatever the backoff.
    requests_.request_company_sync(2);
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));
}

TEST_F(AutoSync, SyncNowForACompanyOffTheListIsReportedOnceAndDropped) {
    // Takes company 2 off the background list and makes nobody else due, so that any event of the
    // pass belongs to the request.
    sql("UPDATE company_config SET background_enabled = 0 WHERE id = 2; "
        "UPDATE company_config SET last_background_sync_at = '2026-12-15T11:59:00Z'");
    util::FixedClock clock(at("2026-12-15T12:00:00Z"));
    util::ScopedClock pinned(clock);
    requests_.request_company_sync(2);
    pass();
    EXPECT_TRUE(take_calls().empty());
    const auto emitted = events();
    // A single error event with no started event before it, as no run was begun.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, CoreEvent::KsefBackgroundSyncError);
    EXPECT_EQ(emitted[0].second["requested"], true);
    EXPECT_EQ(emitted[0].second["message"],
              "Firma nie jest już obsługiwana przez pracę w tle (brak danych logowania KSeF albo wyłączona praca w "
              "tle); synchronizacja nie została wykonana.");
    // Kept pending, the request could not be served while the company is off the list and would be
    // reported again in each pass.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_sync()));
    pass();
    EXPECT_TRUE(events().empty());
}

TEST_F(AutoSync, RateLimitedSyncNowGetsOneDeferralNoticeAndStaysPending) {
    util::ScopedClock pinned(clock_);
    stamp_all("2026-12-15T11:59:00Z");
    (void)app_state::record_ksef_rate_limit(state_->ksef_availability, db::KsefEnvironment::Test, 2, 125);
    requests_.request_company_sync(2);
    LogCapture capture;
    pass();
    EXPECT_TRUE(take_calls().empty());
    auto emitted = events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, CoreEvent::KsefBackgroundSyncDone);
    EXPECT_EQ(emitted[0].second["requested"], true);
    // The remaining wait is told in whole minutes, rounded up: 125 seconds become 3 minutes, so
    // the user is not told a time at which the block still stands.
    EXPECT_EQ(emitted[0].second["aborted"],
              "Synchronizacja odłożona; KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min. "
              "Praca w tle uruchomi ją sama po tym czasie.");
    EXPECT_EQ(requests_.pending_sync(), background::CompanyRequest(std::set<std::int64_t>{2}));
    EXPECT_TRUE(capture.contains(log::Level::Info, loop_target,
                                 "bg sync: sync-now for {2} not served in this pass, kept for the next one"));

    // The request is still pending and still blocked, but its notice has been given, so the second
    // pass is silent.
    pass();
    EXPECT_TRUE(events().empty());

    // Once the block is gone the company runs, and its request is not reported a second time.
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));
    emitted = events();
    ASSERT_EQ(emitted.size(), 2u);
    // The deferral notice already answered the request, so the run that follows is reported like
    // an automatic one.
    EXPECT_EQ(emitted[1].second["requested"], false);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_sync()));
}

TEST_F(AutoSync, ALeaseHeldElsewhereDefersWithTheHolder) {
    util::ScopedClock pinned(clock_);
    stamp_all("2026-12-15T11:59:00Z");
    // A live lease held by another process. Its times lie in 2099, so it has not expired by the
    // pinned clock nor by the real one.
    sql("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES "
        "(2, 'daemon', 4242, 't', '2099-01-01T00:00:00.000Z', '2099-01-01T00:02:00.000Z')");
    // Asks for every company. None is due by its stamp, so the runs below come from the request
    // alone.
    requests_.request_company_sync(std::nullopt);
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 1", "whitelist", "queue 1", "sync 3", "queue 3"}));
    const auto emitted = events();
    const auto deferred = std::ranges::find_if(emitted, [](const auto& e) { return e.second["company_id"] == 2; });
    ASSERT_NE(deferred, emitted.end());
    EXPECT_EQ(deferred->second["aborted"],
              "Synchronizacja odłożona; firmę synchronizuje teraz daemon (PID 4242). Zlecona synchronizacja ruszy, "
              "gdy ten przebieg się skończy.");
    // The request for every company has shrunk to the one not served; otherwise the next pass
    // would run companies 1 and 3 again.
    EXPECT_EQ(requests_.pending_sync(), background::CompanyRequest(std::set<std::int64_t>{2}));
}

// A synchronisation asked for whose lease the database refuses (here by a
// trigger on company 2's row, beside companies whose leases it takes) could
// not start: it is told and recorded once for the request, which stays for
// the next passes; those say nothing more of it, and a new request is told
// anew. Once the lease is taken the company runs.
TEST_F(AutoSync, ASyncNowWhoseLeaseTheDatabaseRefusesIsToldOncePerRequest) {
    util::ScopedClock pinned(clock_);
    stamp_all("2026-12-15T11:59:00Z");
    // Aborts the insert for company 2 only, so the test also shows that one refused lease does not
    // end the pass for the others.
    sql("CREATE TRIGGER refuse_lease BEFORE INSERT ON sync_lease WHEN NEW.company_id = 2 BEGIN SELECT "
        "RAISE(ABORT, 'zapis odrzucony'); END");
    // Drains all events and keeps the messages about company 2, so each call covers the time since
    // the one before. Any other kind of event for that company fails the test here.
    const auto refusals = [&] {
        std::vector<std::string> told;
        for (const auto& [kind, payload] : events())
            if (payload["company_id"] == 2) {
                EXPECT_EQ(kind, CoreEvent::KsefBackgroundSyncError);
                told.push_back(payload["message"]);
            }
        return told;
    };
    // The time of the recorded failure, or 'none' when there is no record, so the query gives a
    // text in both cases.
    const auto failed_at = [&] {
        return scalar<std::string>("SELECT COALESCE((SELECT failed_at FROM ksef_sync_attempts WHERE company_id = 2), "
                                   "'none')");
    };
    const std::string told = "Synchronizacja nie ruszyła — baza danych odrzuciła zapis, bo jest sprzeczny z "
                             "zapisanymi danymi; szczegóły są w logu programu";

    requests_.request_company_sync(std::nullopt);
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 1", "whitelist", "queue 1", "sync 3", "queue 3"}));
    EXPECT_EQ(refusals(), std::vector<std::string>{told});
    const std::string first = failed_at();
    ASSERT_NE(first, "none");
    // The clock moves a minute before each pass, so a failure recorded anew would carry another
    // time and be noticed. At 12:02 the stamps of 11:59 are still far from 15 minutes old, so
    // nobody becomes due on the way.
    for (int later = 0; later < 2; ++later) {
        clock_.advance(1min);
        pass();
        EXPECT_TRUE(take_calls().empty());
        EXPECT_TRUE(refusals().empty());
        EXPECT_EQ(failed_at(), first);
        EXPECT_EQ(requests_.pending_sync(), background::CompanyRequest(std::set<std::int64_t>{2}));
    }

    // Company 2 is already pending, but asking again makes the failure news once more: it is told,
    // and recorded at 12:02 instead of 12:00.
    requests_.request_company_sync(2);
    pass();
    EXPECT_EQ(refusals(), std::vector<std::string>{told});
    EXPECT_NE(failed_at(), first);

    sql("DROP TRIGGER refuse_lease");
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_sync()));
}

TEST_F(AutoSync, AFailedActivePassWithRejectedCredentialsBecomesACredentialError) {
    // An error of this kind marks the credentials as rejected. The pass then sends a credential
    // error followed by a done event carrying the message as its reason, in place of the plain
    // error event a network failure gives further down.
    active_outcome_ = outcome::Failed{
        ksef::refused_after_reauthentication("KSeF: persistent 401 after re-auth — token may be revoked")};
    pass();
    const auto emitted = events();
    ASSERT_GE(emitted.size(), 3u);
    EXPECT_EQ(emitted[1].first, CoreEvent::KsefCredentialError);
    EXPECT_EQ(emitted[2].first, CoreEvent::KsefBackgroundSyncDone);
    EXPECT_EQ(emitted[2].second["aborted"], "KSeF: persistent 401 after re-auth — token may be revoked");
    take_calls();
    // The company is left out from now on; a plain failure is an error event.
    sql("UPDATE company_config SET last_background_sync_at = NULL");
    // All stamps are NULL, so by time alone company 1 would be due. It is left out because of the
    // row the pass before wrote to ksef_credential_errors.
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2", "sync 3", "queue 3"}));

    // Removing the row brings company 1 back on the list, and clearing the stamps makes all three
    // due again.
    sql("DELETE FROM ksef_credential_errors; UPDATE company_config SET last_background_sync_at = NULL");
    events();
    active_outcome_ = outcome::Failed{Error(ErrorKind::Network, "KSeF network error: connection refused")};
    inactive_failures_[2] = Error(ErrorKind::EnvironmentSwitched, "environment switched");
    pass();
    // Company 1's plain failure costs it its queue but not the others their turn. Company 2's
    // environment switch ends the pass, so neither its queue nor company 3 is reached.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 1", "sync 2"}));
    const auto second = events();
    EXPECT_EQ(second[1].first, CoreEvent::KsefBackgroundSyncError);
    EXPECT_EQ(second[1].second["message"], "KSeF network error: connection refused");
    // An environment switch in another company's pass ends the pass.
    EXPECT_EQ(second.back().second["aborted"], "Synchronizacja przerwana — zmieniono środowisko");
}

TEST_F(AutoSync, InterruptedActivePassesAreReportedWithoutAStamp) {
    struct Case {
        ksef::orchestration::BackgroundSyncOutcome outcome;
        const char* aborted;
        std::vector<std::string> calls; // company 1 active; 2 and 3 follow unless the pass ends
    };
    // In each case company 1 loses its queue. Only a change of company ends the whole pass; a lost
    // lease or a rate limit concerns company 1 alone, and the others go on. A remaining wait of 0
    // is still told as 1 minute.
    const std::vector<Case> cases = {
        {outcome::CompanySwitched{}, "Synchronizacja przerwana — zmieniono firmę", {"sync 1"}},
        {outcome::LeaseAborted{coordination::LeaseLost::TakenOrReleased},
         "Synchronizacja przerwana — firmę synchronizuje teraz inny proces",
         {"sync 1", "sync 2", "queue 2", "sync 3", "queue 3"}},
        {outcome::RateLimited{0},
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min.",
         {"sync 1", "sync 2", "queue 2", "sync 3", "queue 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aborted);
        // Makes all three companies due again, as the rate-limited case leaves a stamp on company
        // 1.
        sql("UPDATE company_config SET last_background_sync_at = NULL");
        active_outcome_ = c.outcome;
        pass();
        EXPECT_EQ(take_calls(), c.calls);
        const auto emitted = events();
        ASSERT_GE(emitted.size(), 2u);
        EXPECT_EQ(emitted[1].second["aborted"], c.aborted);
        // A rate-limited run is stamped and the other two are not. After a switch or a lost lease
        // the company therefore stays due, while after a rate limit it waits out its interval.
        const bool stamped = std::holds_alternative<outcome::RateLimited>(c.outcome);
        EXPECT_EQ(scalar("SELECT last_background_sync_at IS NOT NULL FROM company_config WHERE id = 1"),
                  stamped ? 1 : 0);
    }
}

TEST_F(AutoSync, ACompanyInFlightIsSkippedAndItsRequestCountsAsServed) {
    util::ScopedClock pinned(clock_);
    stamp_all("2026-12-15T11:59:00Z");
    // Stands in for a run of company 3 already going on elsewhere in this process.
    state_->background_syncs_in_flight.with([](auto& ids) { ids.insert(3); });
    requests_.request_company_sync(3);
    LogCapture capture;
    pass();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(capture.contains(log::Level::Info, loop_target,
                                 "bg sync: sync-now for company 3 satisfied by the run in flight"));
    // The run in flight does what was asked, so the request is used up without a second run.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_sync()));
}

TEST_F(AutoSync, SendNowWorksTheRequestedQueuesAndKeepsThoseThatDidNotStart) {
    util::ScopedClock pinned(clock_);
    stamp_all("2026-12-15T11:59:00Z");
    sql("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    // The fake will note company 3's queue but answer that it did not start.
    queue_skips_ = {3};
    requests_.request_company_send(std::nullopt);
    LogCapture capture;
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"queue 1", "queue 2", "queue 3"}));
    // The request for every queue is narrowed to the one that did not start, so the next pass does
    // not send for companies 1 and 2 again.
    EXPECT_EQ(requests_.pending_send(), background::CompanyRequest(std::set<std::int64_t>{3}));
    EXPECT_TRUE(capture.contains(log::Level::Info, loop_target,
                                 "send-now: queue of {3} did not start, kept for the next pass"));

    queue_skips_.clear();
    // Joins the request still pending for company 3. The next pass finds both: queue 3 is worked,
    // and company 9, which is not on the list, is dropped with a warning so that it does not stay
    // pending for good.
    requests_.request_company_send(9);
    pass();
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"queue 3"}));
    EXPECT_TRUE(capture.contains(log::Level::Warn, loop_target,
                                 "send-now: queue of company 9 dropped: not on the background list"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(requests_.pending_send()));
}

TEST_F(AutoSync, TheLoopWakesOnARequestAndEndsOnAStop) {
    stamp_all("2099-01-01T00:00:00Z");
    std::stop_source stop;
    LogCapture capture;
    std::jthread loop([&] {
        background::auto_sync_loop(state_, sink_, requests_, stop.get_token(), services_, {0ms, std::chrono::hours(1)});
    });
    // Polls the size of the list up to a deadline. The lock is released before the sleep, or the
    // fakes on the loop's thread could not add their calls. As take_calls empties the list, the
    // count is of calls since the last take.
    const auto wait_for = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (calls_.size() >= count) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    // A start works every queue at once, none of them due for a synchronisation.
    ASSERT_TRUE(wait_for(3));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"queue 1", "queue 2", "queue 3"}));
    // The next poll is an hour off, so a run within the 10 seconds shows that the request itself
    // woke the loop.
    requests_.request_company_sync(2);
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"sync 2", "queue 2"}));

    const auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    loop.join();
    // The loop's next pass is an hour away: ended by the stop, not by its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
    EXPECT_TRUE(capture.contains(log::Level::Info, loop_target, "Background KSeF auto-sync task stopped"));

    // A stop during the first wait ends the task without the stop line.
    capture.clear();
    // Called on the test's own thread with a token already stopped: the first wait of an hour has
    // to end at once, or the test would hang here.
    background::auto_sync_loop(state_, sink_, requests_, stop.get_token(), services_, {1h, 1h});
    EXPECT_TRUE(capture.contains(log::Level::Info, loop_target,
                                 "Background KSeF auto-sync task started (poll-based, multi-company)"));
    EXPECT_FALSE(capture.any_message_contains("task stopped"));
}

// A queue held until a time is worked when the time comes, not at the poll an
// hour away; one held until KSeF answers waits for that.
TEST_F(AutoSync, TheLoopWakesWhenAHeldQueueMayGo) {
    stamp_all("2099-01-01T00:00:00Z");
    auto& availability = state_->ksef_availability;
    // Held with no time given, so nothing the loop can wait for by the clock releases company 3.
    // The start's pass still calls its queue, since a start works every queue.
    app_state::hold_queue(availability, db::KsefEnvironment::Test, 3, app_state::hold_until_ksef_answers(availability));
    std::stop_source stop;
    std::jthread loop([&] {
        background::auto_sync_loop(state_, sink_, requests_, stop.get_token(), services_, {0ms, 1h});
    });
    // Serves both ways: with a long limit it waits for calls that must come, with a short one it
    // shows that none come.
    const auto calls_after = [&](std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (calls_.size() >= count) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    ASSERT_TRUE(calls_after(3, 10s)); // the start's queues
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"queue 1", "queue 2", "queue 3"}));

    // Taken before the hold is set, so the time measured cannot come out shorter than the hold
    // itself. The 300 ms are checked as 250 to leave room for the difference between the two
    // clocks.
    const auto held_at = std::chrono::steady_clock::now();
    app_state::hold_queue(availability, db::KsefEnvironment::Test, 2, app_state::hold_until(util::now() + 300ms));
    requests_.request_company_send(9); // wakes the loop once, for a company it does not serve
    ASSERT_TRUE(calls_after(1, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - held_at, 250ms);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"queue 2"}));
    EXPECT_FALSE(calls_after(1, 300ms)); // company 3 still waits for KSeF

    stop.request_stop();
    loop.join();
}

// While an outage stands the loop asks KSeF, the first time `probe_first`
// after it saw the outage and then at gaps that double up to
// `probe_longest`; once KSeF has answered it asks no more.
TEST_F(AutoSync, WhileKsefIsOutTheLoopAsksItWithGapsThatGrowToTheLongest) {
    stamp_all("2099-01-01T00:00:00Z");
    auto& availability = state_->ksef_availability;
    // Three failures in a row are enough here for the outage to stand.
    for (int i = 0; i < 3; ++i) (void)app_state::note_ksef_failure(availability);
    std::vector<std::chrono::steady_clock::time_point> asked;
    // Records when it was asked and ends the outage on the fifth question. It refers to locals of
    // the test, which is why the loop is joined before they go out of scope.
    services_.ask_ksef = [&](const app_state::SharedAppState&, const core_events::EventSinkPtr&) {
        std::lock_guard lock(mutex_);
        asked.push_back(std::chrono::steady_clock::now());
        if (asked.size() == 5) (void)app_state::report_ksef_outage_resolved(availability);
    };
    // Read before the loop starts, so the first gap, measured from here, cannot come out too
    // short.
    const auto started = std::chrono::steady_clock::now();
    std::stop_source stop;
    std::jthread loop([&] {
        background::auto_sync_loop(state_, sink_, requests_, stop.get_token(), services_, {0ms, 1h, 100ms, 400ms});
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (asked.size() >= 5) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Gives a sixth question time to come, so the count of exactly five below means that the loop
    // stopped asking.
    std::this_thread::sleep_for(600ms); // longer than the longest gap: no sixth question
    stop.request_stop();
    loop.join();
    ASSERT_EQ(asked.size(), 5u);
    // The gaps double from 100 ms and stop at 400: the fourth would be 800 without the limit. The
    // check allows up to a second more on each, for a busy machine.
    const std::chrono::milliseconds least[] = {100ms, 200ms, 400ms, 400ms, 400ms};
    auto previous = started;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto gap = asked[i] - previous;
        EXPECT_GE(gap, least[i]) << i;
        EXPECT_LT(gap, least[i] + 1s) << i;
        previous = asked[i];
    }
}
