/*
 * Tests the state a process keeps for its current environment: the startup tasks that create it,
 * the helpers that read and change it, and the switch to another environment. Most tests work on
 * real migrated databases in a temporary folder: they shape rows with SQL, run the startup tasks
 * or a switch, and compare the state, the stored rows and the captured log lines. The switch tests
 * also check that preferences.json, the session fields and the database pool agree afterwards,
 * with several threads at work too. A debug-only test covers the order in which the state's locks
 * may be taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_state.hpp"
#include "commands/environment.hpp"
#include "commands/registry.hpp"
#include "settings/preferences.hpp"
#include "shell_support.hpp"
#include "startup/db_tasks.hpp"
#include "support/log_capture.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using app_lib::db::KsefEnvironment;
using app_lib::log::Level;
using test_support::LogCapture;

namespace {

constexpr const char* maintenance = "app_lib::db::maintenance";
constexpr const char* prefs = "app_lib::preferences";

class StartupTasks : public shell_test::ShellSandbox {};

TEST_F(StartupTasks, ActiveCompanyResolution) {
    // Without a stored value no preference row is written. Without an expected line the resolution
    // must log nothing at all.
    struct Case {
        std::optional<std::string> stored;
        const char* companies; // active flags by id
        std::optional<std::int64_t> expected;
        std::optional<std::pair<Level, std::string>> line;
    };
    // A stored id counts only if it parses completely and names an active company; "+5" still
    // parses, while a leading space or a decimal part does not. Otherwise the first active company
    // is taken: with 3 and 5 active and 7 inactive, a stored 7 gives 3. In the last row the only
    // company is inactive, so there is no result, and that is logged as Info, not as an error.
    const Case cases[] = {
        {"5", "(3,1),(5,1)", 5, std::nullopt},
        {"+5", "(3,1),(5,1)", 5, std::nullopt},
        {"7", "(3,1),(5,1),(7,0)", 3,
         std::pair{Level::Warn, "Active company 7 not found or inactive, falling back to first active company"}},
        {"abc", "(3,1),(5,1)", 3,
         std::pair{Level::Error, "Corrupt active_company_id preference 'abc': invalid digit found in string"}},
        {"", "(3,1)", 3,
         std::pair{Level::Error, "Corrupt active_company_id preference '': cannot parse integer from empty string"}},
        {" 3", "(3,1)", 3,
         std::pair{Level::Error, "Corrupt active_company_id preference ' 3': invalid digit found in string"}},
        {"3.0", "(3,1)", 3,
         std::pair{Level::Error, "Corrupt active_company_id preference '3.0': invalid digit found in string"}},
        {"99999999999999999999", "(3,1)", 3,
         std::pair{Level::Error,
                   "Corrupt active_company_id preference '99999999999999999999': number too large to fit in target "
                   "type"}},
        {std::nullopt, "(4,0)", std::nullopt, std::pair{Level::Info, "No active companies found in company_config"}},
    };
    for (const auto& c : cases) {
        std::string setup = "DELETE FROM app_preferences; DELETE FROM company_config;";
        // SQLite names the columns of a bare VALUES list column1 and column2, so a pair such as
        // (7,0) becomes the id and the active flag.
        setup += fmt::format("INSERT INTO company_config (id, company_name, nip, is_active) SELECT column1, 'F', "
                             "'5260250274', column2 FROM (VALUES {});",
                             c.companies);
        if (c.stored)
            setup +=
                fmt::format("INSERT INTO app_preferences (key, value) VALUES ('active_company_id', '{}');", *c.stored);
        sql(KsefEnvironment::Production, setup);
        auto pool = MUST(startup::open_database_pool(data_dir(), KsefEnvironment::Production));
        // Starts only after the setup and the opening of the pool, because rows without an
        // expected line require that no record is captured.
        LogCapture capture;
        EXPECT_EQ(startup::resolve_active_company_id(pool), c.expected) << c.stored.value_or("<none>");
        if (c.line)
            EXPECT_TRUE(capture.contains(c.line->first, prefs, c.line->second)) << c.line->second;
        else
            EXPECT_TRUE(capture.records().empty());
    }
    // The fallback is never written back.
    EXPECT_EQ(scalar<std::int64_t>(KsefEnvironment::Production,
                                   "SELECT COUNT(*) FROM app_preferences WHERE key = 'active_company_id'"),
              0);
}

TEST_F(StartupTasks, UnlinkedCorrectionsLeaveTheQueue) {
    // Only 4 and 9 qualify for the return to draft: issued, of a correcting type, ready to send
    // and without a link to an original. Of the others, 5 has a link, 6 is no correction, 7 is
    // received and 8 is already a draft. The type 'vat' of row 3 is not a valid value, so the
    // check constraints are turned off to store it; that row must be skipped without stopping the
    // check of the rest.
    sql(KsefEnvironment::Production, R"sql(
        INSERT OR IGNORE INTO company_config (id, company_name, nip) VALUES (1, 'F', '5260250274');
        INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
          (9, 1, 'issued', 'KOR/9', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send'),
          (4, 1, 'issued', 'KOR/4', '2026-01-02', 'ADVANCE_CORRECTING', 'ready_to_send'),
          (5, 1, 'issued', 'KOR/5', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send'),
          (6, 1, 'issued', 'FV/6', '2026-01-02', 'VAT', 'ready_to_send'),
          (7, 1, 'received', 'KOR/7', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send'),
          (8, 1, 'issued', 'KOR/8', '2026-01-02', 'VAT_CORRECTING', 'draft');
        INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_number, original_issue_date)
          VALUES (5, 'FV/1', '2026-01-01');
        PRAGMA ignore_check_constraints = 1;
        INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
          (3, 1, 'issued', 'X/3', '2026-01-02', 'vat', 'ready_to_send');
    )sql");
    LogCapture capture;
    auto state = MUST(startup::run_startup_db_tasks(data_dir(), "daemon", KsefEnvironment::Production));
    EXPECT_EQ(state->process_kind, "daemon");
    EXPECT_EQ(app_state::read_active_company_id(*state), 1);

    // The same text is expected in the notice and in the invoice's ksef_send_error column.
    auto reason = [](const char* number) {
        return fmt::format("Korekta {} nie wskazuje faktury korygowanej. Otwórz ją do edycji i wybierz fakturę w polu "
                           "\"Korygowane faktury\", bo bez niej KSeF nie przyjmie korekty",
                           number);
    };
    // Taking the notices empties the list, so the second take below finds none. They arrive in id
    // order although 9 was inserted before 4.
    auto notices = app_state::take_queue_returned_notices(state->queue_returned_notices);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], (app_state::ReturnedToDraft{4, "KOR/4", reason("KOR/4")}));
    EXPECT_EQ(notices[1], (app_state::ReturnedToDraft{9, "KOR/9", reason("KOR/9")}));
    EXPECT_TRUE(app_state::take_queue_returned_notices(state->queue_returned_notices).empty());
    // The inner query orders the rows by id before they are joined into one string. Only 4 and 9
    // have changed; the unreadable row 3 keeps its status.
    EXPECT_EQ(scalar<std::string>(KsefEnvironment::Production,
                                  "SELECT group_concat(id || ':' || ksef_status, ',') FROM (SELECT * FROM invoices "
                                  "ORDER BY id)"),
              "3:ready_to_send,4:draft,5:ready_to_send,6:ready_to_send,7:ready_to_send,8:draft,9:draft");
    EXPECT_EQ(scalar<std::string>(KsefEnvironment::Production, "SELECT ksef_send_error FROM invoices WHERE id = 9"),
              reason("KOR/9"));
    // The strict column reader's text names the column and the stored value.
    EXPECT_TRUE(capture.any_message_contains("Sprawdzenie kolejki wysyłki przy starcie: faktura id=3 pominięta: "
                                             "Nieprawidłowa wartość invoice_type: 'vat' ("));
    EXPECT_TRUE(capture.contains(Level::Warn, maintenance,
                                 "Sprawdzenie kolejki wysyłki przy starcie: korekta KOR/9 (id=9) bez faktury "
                                 "korygowanej wróciła do szkicu"));
    // A second run finds nothing new.
    auto again = MUST(startup::run_startup_db_tasks(data_dir(), "gui", KsefEnvironment::Production));
    // The new state has its own list of notices, so an empty one shows that the first run stored
    // the draft status and left nothing to return.
    EXPECT_TRUE(app_state::take_queue_returned_notices(again->queue_returned_notices).empty());
}

TEST_F(StartupTasks, OpenFailureIsTheOnlyError) {
    // Plain text in place of a database file makes the open fail. The error must come through
    // unchanged, so its text is compared with that of opening the pool directly.
    test_support::write_file(data_dir() / "tolvka-demo.db", "not a database, just text that is long enough......");
    auto state = startup::run_startup_db_tasks(data_dir(), "gui", KsefEnvironment::Demo);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), startup::open_database_pool(data_dir(), KsefEnvironment::Demo).error().text());
}

// The number goes before the last dot and counts up from 1 until the name is free, so "a.tar.gz"
// becomes "a.tar-1.gz". A name without a dot, or with only a leading one such as ".env", gets the
// number at its end.
TEST(AppStateHelpers, UniqueEntryName) {
    using Set = std::set<std::string, std::less<>>;
    EXPECT_EQ(app_state::unique_entry_name("faktura.pdf", Set{}), "faktura.pdf");
    EXPECT_EQ(app_state::unique_entry_name("faktura.pdf", Set{"faktura.pdf"}), "faktura-1.pdf");
    EXPECT_EQ(app_state::unique_entry_name("faktura.pdf", Set{"faktura.pdf", "faktura-1.pdf"}), "faktura-2.pdf");
    EXPECT_EQ(app_state::unique_entry_name("README", Set{"README"}), "README-1");
    EXPECT_EQ(app_state::unique_entry_name(".env", Set{".env"}), ".env-1");
    EXPECT_EQ(app_state::unique_entry_name("a.tar.gz", Set{"a.tar.gz"}), "a.tar-1.gz");
}

class StateTest : public shell_test::ShellSandbox {
  protected:
    // The base constructor has already created the data folder this needs. The startup tasks run
    // here, before the test's body, so rows a test adds later are not reflected in state_ until it
    // is rebuilt or the environment is switched.
    StateTest() { state_ = MUST(startup::run_startup_db_tasks(data_dir(), "gui", KsefEnvironment::Production)); }
    app_state::SharedAppState state_;
};

TEST_F(StateTest, Accessors) {
    sql(KsefEnvironment::Production, "DELETE FROM company_config");
    // Builds a second state because the one from the fixture resolved its company before the rows
    // were deleted.
    auto state = MUST(startup::run_startup_db_tasks(data_dir(), "gui", KsefEnvironment::Production));
    EXPECT_EQ(state->process_kind, "gui");
    EXPECT_EQ(state->process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(app_state::read_active_company_id(*state), std::nullopt);
    auto required = app_state::require_active_company_id(*state);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().text(), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    EXPECT_EQ(app_state::read_environment(*state), KsefEnvironment::Production);

    LogCapture capture;
    // Clearing a company that has no error must stay silent; the Info line appears only when an
    // entry was really removed.
    app_state::clear_background_sync_error(state->bg_sync_errors, 4);
    EXPECT_TRUE(capture.records().empty());
    state->bg_sync_errors.write([](auto& errors) { errors[4] = {"boom"}; });
    app_state::clear_background_sync_error(state->bg_sync_errors, 4);
    EXPECT_TRUE(capture.contains(Level::Info, "app_lib", "bg sync: cleared error state for company 4"));
    EXPECT_TRUE(state->bg_sync_errors.copy().empty());
}

TEST_F(StateTest, RateLimitClamp) {
    // With the clock pinned, time moves only through advance, so the end of a block and the time
    // left can be compared exactly.
    util::FixedClock clock(util::SysTime{} + std::chrono::seconds(1'800'000'000));
    util::ScopedClock pinned(clock);
    const std::string clamp =
        "KSeF rate limit for company {}: Retry-After {}s clamped to {}s (allowed range 60..=86400s)";
    struct Case {
        std::uint64_t given, waited;
        bool warned;
    };
    // Values on both sides of each limit: 0 is raised to 60 and 86401 lowered to 86400, both with
    // a warning, while 60 and 86400 themselves pass unchanged and without one.
    const Case cases[] = {{0, 60, true}, {60, 60, false}, {61, 61, false}, {86400, 86400, false}, {86401, 86400, true}};
    // Each case gets a company of its own, 101 to 105. A longer block left by an earlier case
    // would otherwise win over the new one and change the result.
    std::int64_t company = 100;
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_EQ(
            app_state::record_ksef_rate_limit(state_->ksef_availability, db::KsefEnvironment::Test, ++company, c.given),
            c.waited)
            << c.given;
        EXPECT_EQ(
            capture.contains(Level::Warn, "app_lib", fmt::format(fmt::runtime(clamp), company, c.given, c.waited)),
            c.warned);
        EXPECT_TRUE(capture.contains(Level::Warn, "app_lib",
                                     fmt::format("KSeF rate limit (429) for company {}: blocked until {}", company,
                                                 util::rfc3339(clock.now() + std::chrono::seconds(c.waited)))));
        EXPECT_EQ(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, company),
                  std::chrono::seconds(c.waited));
    }
    // A shorter block never shortens a longer one.
    EXPECT_EQ(app_state::record_ksef_rate_limit(state_->ksef_availability, db::KsefEnvironment::Test, 7, 500), 500u);
    // After 10 of the 500 seconds 490 are left, which is more than the new 60, so the old end
    // stands. The call returns the wait that really applies, not the one it was given.
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(app_state::record_ksef_rate_limit(state_->ksef_availability, db::KsefEnvironment::Test, 7, 60), 490u);
    EXPECT_EQ(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 7),
              std::chrono::seconds(490));

    // An ended block is removed once, with one DEBUG line.
    clock.advance(std::chrono::seconds(491));
    // The clock now stands one second past the end of the 490-second block. The first query
    // removes the block and logs it, the second finds nothing more to remove.
    LogCapture capture;
    EXPECT_EQ(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 7), std::nullopt);
    EXPECT_EQ(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 7), std::nullopt);
    EXPECT_EQ(capture.count(Level::Debug, "app_lib", "KSeF rate limit for company 7 expired"), 1u);
    EXPECT_EQ(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 999), std::nullopt);
}

// Two failures stay below the threshold. The report of a success then returns false, as no outage
// was declared, but it still resets the count: the next two failures declare nothing and only the
// third does. A fourth failure in the same outage returns false again, so that a caller acts on
// the declaration once.
TEST_F(StateTest, OutageDeclaredOnThirdFailureAndResolvedOnce) {
    const char* declared = "KSeF outage declared after 3 consecutive failures";
    const char* resolved = "KSeF outage resolved — service is available again";
    LogCapture capture;
    EXPECT_FALSE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_FALSE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_FALSE(app_state::report_ksef_outage_resolved(state_->ksef_availability));
    EXPECT_TRUE(capture.records().empty());

    EXPECT_FALSE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_FALSE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_TRUE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_FALSE(app_state::note_ksef_failure(state_->ksef_availability));
    EXPECT_EQ(capture.count(Level::Warn, "app_lib", declared), 1u);
    EXPECT_TRUE(app_state::report_ksef_outage_resolved(state_->ksef_availability));
    EXPECT_FALSE(app_state::report_ksef_outage_resolved(state_->ksef_availability));
    EXPECT_EQ(capture.count(Level::Info, "app_lib", resolved), 1u);
}

// ---- environment switching

struct RecordingApp {
    std::shared_ptr<core_events::RecordingSink> sink = std::make_shared<core_events::RecordingSink>();
    std::vector<KsefEnvironment> published;
    std::mutex mutex;
    // The callback keeps a pointer to this object, so the object must outlive every copy of the
    // handle. Handles from repeated calls share one sink and one list.
    commands::AppHandle handle() {
        commands::AppHandle app;
        app.events = sink;
        app.environment_published = [this](KsefEnvironment environment, const db::Pool& pool) {
            // The pool handed over at publication must be open for use.
            EXPECT_FALSE(pool->is_closed());
            // Overlapping switches may publish from different threads.
            std::lock_guard lock(mutex);
            published.push_back(environment);
        };
        return app;
    }
};

class EnvironmentSwitch : public StateTest {
  protected:
    RecordingApp app_;
};

// Asking for the current environment succeeds without side effects. The missing files show that no
// choice was stored and the other database was never created, and generation 0 that no switch was
// begun.
TEST_F(EnvironmentSwitch, SameEnvironmentChangesNothing) {
    LogCapture capture;
    auto result = commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Production);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, KsefEnvironment::Production);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(fs::exists(data_dir() / "preferences.json"));
    EXPECT_FALSE(fs::exists(data_dir() / "tolvka-demo.db"));
    EXPECT_EQ(state_->environment_epoch.current().generation, 0u);
    EXPECT_TRUE(app_.sink->events().empty());
}

TEST_F(EnvironmentSwitch, ReplacesEverythingOfTheOldEnvironment) {
    // Company 2 is inactive, so an active id of 6 can only come from resolving it in the new
    // database. Invoice 11 is a correction without an original, which gives the switch one
    // document to return to draft and report.
    sql(KsefEnvironment::Demo, R"sql(
        DELETE FROM company_config;
        INSERT INTO company_config (id, company_name, nip, is_active) VALUES (2, 'A', '5260250274', 0), (6, 'B', '5260250274', 1);
        INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
          (11, 6, 'issued', 'KOR/11', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send');
    )sql");
    // Copies the pool out of its guard, which ends with this statement. A guard kept in a variable
    // would still hold the database lock when the switch needs it.
    db::Pool old_pool = *app_state::read_db_pool(*state_);
    // Fills the fields that belong to the old environment, so that finding them empty later proves
    // the switch cleared them. The three failures below declare an outage, which must survive.
    state_->ksef_session.access_token.write([](auto& token) { token = "access"; });
    state_->ksef_session.sessions.write([](auto& sessions) { sessions[1] = {"ref", "tok"}; });
    state_->bg_sync_errors.write([](auto& errors) { errors[1] = {"x"}; });
    for (int i = 0; i < 3; ++i) (void)app_state::note_ksef_failure(state_->ksef_availability);
    (void)app_state::record_ksef_rate_limit(state_->ksef_availability, db::KsefEnvironment::Test, 1, 600);

    auto result = commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Demo);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, KsefEnvironment::Demo);
    EXPECT_EQ(preferences::load_environment(data_dir()), KsefEnvironment::Demo);
    EXPECT_EQ(app_state::read_environment(*state_), KsefEnvironment::Demo);
    EXPECT_EQ(app_state::read_active_company_id(*state_), 6);
    EXPECT_NE(*app_state::read_db_pool(*state_), old_pool);
    // A completed switch adds two to the generation, here from 0 to 2, and the one back to
    // production makes it 4. An odd value marks a switch under way, which readers can use to
    // discard what they read meanwhile.
    EXPECT_EQ(state_->environment_epoch.current().generation, 2u);
    EXPECT_EQ(state_->ksef_session.access_token.copy(), std::nullopt);
    EXPECT_TRUE(state_->ksef_session.sessions.copy().empty());
    EXPECT_TRUE(state_->bg_sync_errors.copy().empty());
    // KSeF's failures are the process's and a block is kept per environment: both stay.
    EXPECT_TRUE(app_state::report_ksef_outage_resolved(state_->ksef_availability));
    EXPECT_NE(app_state::rate_limit_remaining(state_->ksef_availability, db::KsefEnvironment::Test, 1), std::nullopt);
    EXPECT_EQ(app_.published, std::vector{KsefEnvironment::Demo});

    auto events = app_.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, core_events::CoreEvent::KsefQueueReturnedToDraft);
    EXPECT_EQ(events[0].second["documents"][0]["invoice_id"], 11);
    EXPECT_EQ(events[0].second["documents"][0]["invoice_number"], "KOR/11");
    EXPECT_FALSE(events[0].second.contains("company_id"));
    // The return to draft is stored in the database, not only announced by the event.
    EXPECT_EQ(scalar<std::string>(KsefEnvironment::Demo, "SELECT ksef_status FROM invoices WHERE id = 11"), "draft");

    // Nothing returned: no event.
    app_.sink->clear();
    ASSERT_TRUE(commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Production));
    EXPECT_TRUE(app_.sink->events().empty());
    EXPECT_EQ(state_->environment_epoch.current().generation, 4u);
}

TEST_F(EnvironmentSwitch, UnsavablePreferencesLeaveTheStateAlone) {
    // A preferences file that is not valid JSON makes saving the choice fail. Saving comes before
    // any change to the state, so the environment, pool and generation must all be as before and
    // nothing may be published.
    test_support::write_file(data_dir() / "preferences.json", "{not json");
    db::Pool old_pool = *app_state::read_db_pool(*state_);
    auto result = commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Test);
    ASSERT_FALSE(result);
    // Repeats the save directly to get the expected text: the switch passes the error on
    // unchanged.
    EXPECT_EQ(result.error().text(), preferences::save_environment(data_dir(), KsefEnvironment::Test).error().text());
    EXPECT_EQ(app_state::read_environment(*state_), KsefEnvironment::Production);
    EXPECT_EQ(*app_state::read_db_pool(*state_), old_pool);
    EXPECT_EQ(state_->environment_epoch.current().generation, 0u);
    EXPECT_TRUE(app_.published.empty());
}

// A checkpoint of the old database that cannot finish (a reader holds the
// log) delays the switch by the limit only.
TEST_F(EnvironmentSwitch, SlowCheckpointDelaysTheSwitchByTheLimitOnly) {
    auto reader_pool = MUST(startup::open_database_pool(data_dir(), KsefEnvironment::Production));
    auto reader = MUST(reader_pool->acquire());
    MUST(reader->execute("INSERT INTO app_preferences (key, value) VALUES ('x', 'y')"));
    // A deferred transaction takes its snapshot only at the first read, so the SELECT that follows
    // is what pins the log. The insert before it makes sure the log has content to checkpoint.
    auto snapshot = MUST(db::Transaction::begin(*reader, db::Begin::Deferred));
    (void)MUST(snapshot->query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences"));

    LogCapture capture;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Demo));
    auto took = std::chrono::steady_clock::now() - started;
    // Shows that the switch really waited for the checkpoint up to the limit. Had the checkpoint
    // finished early, the reader would not have held it up and the rest of the test would prove
    // nothing.
    EXPECT_GE(took, commands::switch_checkpoint_limit);
    // The reader still holds the log: the switch went on without the checkpoint.
    EXPECT_TRUE(
        capture.contains(Level::Warn, "app_lib::commands::environment",
                         "Checkpoint WAL przy przełączeniu środowiska production -> demo nie zakończył się w 5 s"));
    EXPECT_EQ(app_state::read_environment(*state_), KsefEnvironment::Demo);

    // The checkpoint goes on, owned by the state, and finishes on its own.
    EXPECT_EQ(state_->background.running(), 1u);
    // Ending the snapshot removes what held the checkpoint up, so this has to come before waiting
    // for the background task. The final message can only be logged once that task has ended.
    MUST(snapshot.rollback());
    state_->background.wait_idle();
    EXPECT_TRUE(capture.any_message_contains("GUI, przełączenie środowiska production -> demo: "));
}

// A switch that has stored its choice but not yet taken the state's locks
// (here: held up by the new database's queue check) must not be overtaken by
// a second switch, or preferences.json and the state would disagree.
TEST_F(EnvironmentSwitch, OverlappingSwitchesAreSerialised) {
    // Invoice 11 is a correction without an original, so the queue check on entering demo has to
    // write, and a held write lock can stop it there.
    sql(KsefEnvironment::Demo, R"sql(
        INSERT OR IGNORE INTO company_config (id, company_name, nip) VALUES (1, 'F', '5260250274');
        INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
          (11, 1, 'issued', 'KOR/11', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send');
    )sql");
    (void)startup::open_database_pool(data_dir(), KsefEnvironment::Test);
    auto blocker_pool = MUST(startup::open_database_pool(data_dir(), KsefEnvironment::Demo));
    auto blocker = MUST(blocker_pool->acquire());
    // An immediate transaction takes SQLite's write lock at once. Other connections can still read
    // in WAL mode, so the first switch gets as far as its write to invoice 11 and waits there.
    auto hold = MUST(db::Transaction::begin(*blocker, db::Begin::Immediate));

    std::jthread first(
        [&] { ASSERT_TRUE(commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Demo)); });
    // Waits at most 5 seconds, 500 rounds of 10 ms, for the first switch to store its choice. Only
    // then is it in the gap this test is about, so the second switch must not start earlier.
    for (int i = 0; i < 500 && preferences::load_environment(data_dir()) != KsefEnvironment::Demo; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(preferences::load_environment(data_dir()), KsefEnvironment::Demo);
    std::jthread second(
        [&] { ASSERT_TRUE(commands::perform_environment_switch(*state_, app_.handle(), KsefEnvironment::Test)); });
    // Gives the second switch time to overtake the first, if it could, while the first is still
    // held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MUST(hold.rollback());
    first.join();
    second.join();
    // The second switch was requested last and must also take effect last, in the state as well as
    // in the file.
    EXPECT_EQ(app_state::read_environment(*state_), KsefEnvironment::Test);
    EXPECT_EQ(preferences::load_environment(data_dir()), KsefEnvironment::Test);
}

TEST_F(EnvironmentSwitch, CommandsAndOverlappingSwitchesEndConsistent) {
    // Each environment gets exactly one company with an id of its own: 31 for test, 32 for demo
    // and 33 for production. The id read through a pool therefore tells which environment's
    // database it belongs to.
    sql(KsefEnvironment::Test, "DELETE FROM company_config; INSERT INTO company_config (id, company_name, nip) VALUES "
                               "(31, 'T', '5260250274');");
    sql(KsefEnvironment::Demo, "DELETE FROM company_config; INSERT INTO company_config (id, company_name, nip) VALUES "
                               "(32, 'D', '5260250274');");
    sql(KsefEnvironment::Production, "DELETE FROM company_config; INSERT INTO company_config (id, company_name, nip) "
                                     "VALUES (33, 'P', '5260250274');");
    sql(KsefEnvironment::Demo,
        "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, "
        "ksef_status) VALUES (21, 32, 'issued', 'KOR/21', '2026-01-02', 'VAT_CORRECTING', 'ready_to_send');");
    // Rebuilt because the fixture's state resolved its company before the rows above were
    // replaced.
    state_ = MUST(startup::run_startup_db_tasks(data_dir(), "gui", KsefEnvironment::Production));
    auto expected_company = [](KsefEnvironment environment) {
        return environment == KsefEnvironment::Test ? 31 : environment == KsefEnvironment::Demo ? 32 : 33;
    };
    commands::TaskPool tasks(4);
    commands::CommandContext context{state_, app_.handle(), nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            // Each pass is an optimistic read: note the generation, read the environment, the
            // company and a database row, then look at the generation again. A pass counts only if
            // the number was even and has not changed. One that overlapped a switch may rightly
            // see parts of two environments and is ignored.
            while (!done) {
                // Session fields first, then the pool: the order the switch keeps.
                auto generation = state_->environment_epoch.current().generation;
                auto environment = app_state::read_environment(*state_);
                auto company = app_state::read_active_company_id(*state_);
                std::int64_t id = 0;
                {
                    // The block ends the pool's guard and the connection before the command call
                    // and the next pass. Session locks must not be waited for while the database
                    // lock is held.
                    auto pool = app_state::read_db_pool(*state_);
                    auto connection = MUST(pool->acquire());
                    id = MUST(connection->query_scalar<std::int64_t>("SELECT id FROM company_config"));
                }
                // Sends an ordinary command through the same task pool as the switches, so that
                // both compete for its four workers and for the state's locks.
                auto current = commands::call_command(commands::command_table(), context, tasks,
                                                      "get_current_environment", nlohmann::json::object());
                ASSERT_TRUE(current);
                // Unchanged generation: all reads saw one environment.
                if (generation % 2 == 0 && generation == state_->environment_epoch.current().generation &&
                    (id != expected_company(environment) || company != id))
                    ++mismatches;
            }
        });
    const KsefEnvironment order[] = {KsefEnvironment::Demo, KsefEnvironment::Test, KsefEnvironment::Production};
    std::vector<std::jthread> switchers;
    for (int s = 0; s < 2; ++s)
        switchers.emplace_back([&, s] {
            for (int i = 0; i < 4; ++i) {
                // The first thread asks for demo, test, production and demo, the second for test,
                // production, demo and test. At the same step their targets always differ.
                auto target = order[(i + s) % 3];
                auto result = commands::call_command(commands::command_table(), context, tasks, "switch_environment",
                                                     {{"environment", std::string(db::to_text(target))}});
                ASSERT_TRUE(result) << result.error().dump();
                EXPECT_EQ(*result, db::to_text(target));
            }
        });
    // Destroying a jthread joins it, so this waits until all switches are over while the readers
    // still run. The flag must be set before the readers are joined, because their loops end only
    // on it; the other way round this would wait forever.
    switchers.clear();
    done = true;
    readers.clear();

    EXPECT_EQ(mismatches.load(), 0);
    // Which switch comes last depends on the scheduling, so the test does not expect a certain
    // environment, only that the state, the file and the company agree on one.
    auto environment = app_state::read_environment(*state_);
    EXPECT_EQ(preferences::load_environment(data_dir()), environment);
    EXPECT_EQ(app_state::read_active_company_id(*state_), expected_company(environment));
    EXPECT_EQ(state_->environment_epoch.current().generation % 2, 0u);
    // The demo correction was returned by the first switch into demo, once.
    auto returned = app_.sink->payloads_of(core_events::CoreEvent::KsefQueueReturnedToDraft);
    // Demo is requested three times, but after the first entry the invoice is a draft and later
    // checks have nothing to return.
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0]["documents"][0]["invoice_id"], 21);
}

} // namespace

#ifndef NDEBUG
// Waiting for a session lock while holding the database lock could deadlock
// against a switch; debug builds stop at the first such wait.
TEST(LockOrderDeathTest, SessionLockUnderTheDatabaseLock) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, which is dependable even when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null pool and a folder that does not exist are enough, since the test only takes the
    // guards and never uses the database.
    app_state::AppState state(nullptr, KsefEnvironment::Test, "/nonexistent", std::nullopt);
    // The statement runs in a child process, so the database lock taken in it is not held in this
    // one and the checks below start without any lock.
    EXPECT_DEATH(
        {
            auto pool = app_state::read_db_pool(state);
            (void)app_state::read_active_company_id(state);
        },
        "");
    // The fixed order itself is fine.
    auto company = app_state::read_active_company_id(state);
    // The guard has to stay in a variable: the next line checks that this thread holds the
    // database lock, and a temporary would already have released it.
    auto pool = app_state::read_db_pool(state);
    EXPECT_TRUE(app_state::detail::holds(app_state::LockRank::Database));
    EXPECT_EQ(company, std::nullopt);
}
#endif
