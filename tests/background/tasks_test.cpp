// The background task set, the NBP-rate back-fill against a fake NBP and the
// recurring-invoice task over a small generation function.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <latch>
#include <thread>

#include "background/recurring.hpp"
#include "background/tasks.hpp"
#include "fixture.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using background_test::BackgroundDbTest;
using core_events::CoreEvent;
using test_support::LogCapture;

namespace {

// Builds one schedule's outcome. Without an error it carries an invoice derived from the id, so
// generated(2) gives invoice 102 with number "FV/2"; with an error both invoice fields stay unset,
// which is how a failed schedule looks.
core_events::RecurringGenerationResult generated(std::int64_t id, std::optional<std::string> error = std::nullopt) {
    core_events::RecurringGenerationResult result;
    result.recurring_id = id;
    result.recurring_name = fmt::format("Abonament {}", id);
    if (!error) {
        result.invoice_id = 100 + id;
        result.invoice_number = fmt::format("FV/{}", id);
    }
    result.error = std::move(error);
    return result;
}

} // namespace

// Supplies the options and the recording sink that the spawning tests share. The back-fill and
// recurring tests call the passes directly on the test's own thread, so they need no task set.
class Tasks : public BackgroundDbTest {
  protected:
    // Every task waits at its start; no KSeF pass would be reached anyway.
    background::BackgroundTaskOptions options() {
        background::BackgroundTaskOptions options;
        options.sync_services = {};
        // An empty but successful result: should the recurring task ever get to a pass, it would
        // touch neither the database nor the NBP client.
        options.due_recurring_invoices = [](const db::Pool&, std::int64_t, nbp::NbpRateClient&) {
            return Result<std::vector<core_events::RecurringGenerationResult>>{};
        };
        return options;
    }
    std::shared_ptr<core_events::RecordingSink> sink_ = std::make_shared<core_events::RecordingSink>();
};

TEST_F(Tasks, AStopEndsWaitingTasksAtOnce) {
    auto tasks = background::spawn_background_tasks(state_, sink_, options());
    // The count depends on the options: leaving recover_sending_documents unset gives four tasks,
    // and setting it, as the next test does, gives five.
    EXPECT_EQ(tasks.task_count(), 4u); // no recovery task given
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(background::stop_background_tasks(std::move(tasks), 30s));
    // Ended by the stop, far within the 30 s the tasks are given.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Stopping is silent towards the window: a task ended while waiting reports neither a result
    // nor an error.
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Tasks, AThrowingTaskCountsAsEndedAndASlowOneIsLeftRunningButOwned) {
    auto throwing = options();
    throwing.recover_sending_documents = [](const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                            const std::stop_token&, std::chrono::seconds period) {
        // The hook is handed its period by the spawning code; this pins the value used when the
        // options name none.
        EXPECT_EQ(period, 600s);
        // The exception leaves the hook on the task's own thread, where an uncaught one would
        // terminate the process. The stop below returning true shows that it is contained and that
        // the task counts as ended.
        throw std::runtime_error("recovery failed");
    };
    auto tasks = background::spawn_background_tasks(state_, sink_, std::move(throwing));
    EXPECT_EQ(tasks.task_count(), 5u);
    EXPECT_TRUE(background::stop_background_tasks(std::move(tasks), 5s));

    // A pass that ignores the stop beyond the limit: the stop reports it, the
    // pass completes afterwards and its thread is joined, not left running.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The latch keeps the hook blocked until the test opens it, so the overrun does not depend on
    // timing. Both objects are shared and captured by value because the hook outlives the stop
    // call that consumes the task set.
    auto release = std::make_shared<std::latch>(1);
    auto slow = options();
    slow.recover_sending_documents = [finished, release](const app_state::SharedAppState&,
                                                         const core_events::EventSinkPtr&, const std::stop_token&,
                                                         std::chrono::seconds) {
        release->wait();
        finished->store(true);
    };
    auto slow_tasks = background::spawn_background_tasks(state_, sink_, std::move(slow));
    // With a limit of 0 ms and the latch still closed, the recovery task cannot have ended, so the
    // stop must return false.
    EXPECT_FALSE(background::stop_background_tasks(std::move(slow_tasks), 0ms));
    // At least one, not exactly one: the other four tasks may also need longer than 0 ms to end.
    EXPECT_GE(background::overdue_task_count(), 1u);
    EXPECT_FALSE(finished->load());
    // The latch must open before the join, which would otherwise wait forever for the blocked
    // hook.
    release->count_down();
    background::join_overdue_tasks();
    EXPECT_TRUE(finished->load());
    EXPECT_EQ(background::overdue_task_count(), 0u);
    // The fixture's own pointer is the one reference left, so the joined threads have also
    // released their copies of the state.
    EXPECT_EQ(state_.use_count(), 1); // no thread holds the state any more
}

TEST_F(Tasks, NbpBackfillFillsForeignCurrencyInvoicesWithoutARate) {
    test_support::FakeHttpPeer nbp;
    std::atomic<int> requests{0};
    nbp.server().Get(R"(/api/exchangerates/rates/a/(\w+)/([0-9-]+)/)",
                     [&](const httplib::Request& request, httplib::Response& response) {
                         ++requests;
                         // Only EUR has a rate here, so the USD invoice takes the path of a failed
                         // fetch while the pass carries on with the others.
                         if (request.matches[1].str() != "EUR") {
                             response.status = 404;
                             response.set_content("404 NotFound - Not Found - Brak danych", "text/plain");
                             return;
                         }
                         // The answer is the same for whichever date is asked. Its effective date,
                         // 2026-11-30, lies a day before the invoices' issue date.
                         response.set_content(R"({"table":"A","code":"EUR","rates":[{"no":"235/A/NBP/2026",)"
                                              R"("effectiveDate":"2026-11-30","mid":4.2187}]})",
                                              "application/json");
                     });
    nbp.start();
    state_->nbp_client.set_base_address(nbp.base_url());
    // Rows 1, 2 and 5 are candidates: foreign currency and no rate. Row 3 is in PLN and row 4
    // already has a rate. Row 5 stores its currency as a blob instead of text, which makes the
    // code unreadable for the pass.
    sql(R"sql(
        INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, currency_code, nbp_rate) VALUES
          (1, 1, 'issued', 'F/1', '2026-12-01', 'EUR', NULL),
          (2, 2, 'received', 'Z/1', '2026-12-01', 'USD', NULL),
          (3, 1, 'issued', 'F/2', '2026-12-01', 'PLN', NULL),
          (4, 1, 'issued', 'F/3', '2026-12-01', 'EUR', 4.1),
          (5, 3, 'issued', 'F/4', '2026-12-01', X'4555', NULL);
    )sql");

    std::stop_source running;
    LogCapture capture;
    background::backfill_nbp_rates(state_->db_pool, state_->nbp_client, running.get_token(), {0ms, 0ms});
    EXPECT_DOUBLE_EQ(scalar<double>("SELECT nbp_rate FROM invoices WHERE id = 1"), 4.2187);
    EXPECT_EQ(scalar<std::string>("SELECT nbp_rate_table_no FROM invoices WHERE id = 1"), "235/A/NBP/2026");
    // Still without a rate are 2 (fetch failed), 3 (PLN, never a candidate) and 5 (skipped).
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE nbp_rate IS NULL"), 3);
    // A rate already present is kept, although the fake NBP would have answered 4.2187 for this
    // invoice too.
    EXPECT_DOUBLE_EQ(scalar<double>("SELECT nbp_rate FROM invoices WHERE id = 4"), 4.1);
    constexpr std::string_view target = "app_lib::background";
    // The unreadable row counts among the three, since it is rejected only when its turn comes;
    // the closing line therefore says 1/3.
    EXPECT_TRUE(capture.contains(log::Level::Info, target, "NBP backfill: 3 invoices need rates"));
    EXPECT_TRUE(capture.contains(log::Level::Info, target, "NBP backfill: completed — 1/3 rates populated"));
    EXPECT_TRUE(capture.any_message_contains("NBP backfill: failed to fetch rate for invoice 2 (USD 2026-12-01): "));
    EXPECT_TRUE(capture.any_message_contains("NBP backfill: skipping invoice 5, bad currency_code: "));

    // Nothing left that a rate could fill: no INFO line at all; a stop before the pass ends it silently.
    capture.clear();
    // Without the two rows that can never be filled, only rated invoices and the PLN one remain,
    // so the next pass finds no candidate.
    sql("DELETE FROM invoices WHERE id IN (2, 5)");
    background::backfill_nbp_rates(state_->db_pool, state_->nbp_client, running.get_token(), {0ms, 0ms});
    std::stop_source stopped;
    stopped.request_stop();
    // Gives the stopped pass real work. Without this reset its silence would prove nothing, as
    // there would be no candidate anyway.
    sql("UPDATE invoices SET nbp_rate = NULL WHERE id = 1");
    background::backfill_nbp_rates(state_->db_pool, state_->nbp_client, stopped.get_token(), {0ms, 0ms});
    // Covers both passes since the capture was cleared: the one without candidates and the stopped
    // one.
    EXPECT_FALSE(capture.any_message_contains("NBP backfill"));
    EXPECT_EQ(scalar("SELECT nbp_rate IS NULL FROM invoices WHERE id = 1"), 1);
}

TEST_F(Tasks, RecurringPassReportsTheActiveCompanysSchedules) {
    std::vector<std::int64_t> asked;
    auto results = Result<std::vector<core_events::RecurringGenerationResult>>{};
    // Captures by reference, so assigning to results changes what the next pass receives, and
    // asked collects the company of each call across the whole test.
    const background::DueRecurringInvoices due = [&](const db::Pool&, std::int64_t company_id, nbp::NbpRateClient&) {
        asked.push_back(company_id);
        return results;
    };

    auto missing = generated(2);
    // The invoice was generated but its rate could not be had, which is a warning beside a success
    // and not a failure.
    missing.nbp_rate_missing = core_events::InvoiceNbpRateMissingPayload{102, "FV/2", "EUR", "2026-12-15", "brak"};
    results = std::vector{generated(1), missing, generated(3, "Brak kontrahenta")};
    LogCapture capture;
    background::run_recurring_pass_for_active_company(state_->ksef_session, state_->db_pool, state_->nbp_client, *sink_,
                                                      due);
    auto events = sink_->events();
    ASSERT_EQ(events.size(), 2u);
    // Missing rates are told one by one before the summary event that closes the pass.
    EXPECT_EQ(events[0].first, CoreEvent::InvoiceNbpRateMissing);
    EXPECT_EQ(events[1].first, CoreEvent::RecurringInvoicesGenerated);
    EXPECT_EQ(events[1].second["company_id"], 1);
    // Schedules 1 and 2 count as generated, the latter despite its missing rate; schedule 3 goes
    // to the failed list with its error text.
    ASSERT_EQ(events[1].second["generated"].size(), 2u);
    EXPECT_EQ(events[1].second["generated"][1]["recurring_id"], 2);
    EXPECT_EQ(events[1].second["failed"][0]["error"], "Brak kontrahenta");
    constexpr std::string_view target = "app_lib::background::recurring";
    EXPECT_TRUE(capture.contains(log::Level::Info, target, "Wygenerowano 2 faktur cyklicznych"));
    EXPECT_TRUE(capture.contains(log::Level::Error, target, "Błąd generowania 1 faktur cyklicznych"));

    sink_->clear();
    Error locked(ErrorKind::Database, "database is locked");
    // The SQLite code accompanies the error so that the pass can tell a busy database: the user
    // gets a readable message, and the raw text is kept in the details.
    locked.sqlite_code = 5; // SQLITE_BUSY
    results = fail(std::move(locked));
    background::run_recurring_pass_for_active_company(state_->ksef_session, state_->db_pool, state_->nbp_client, *sink_,
                                                      due);
    events = sink_->events();
    // When the whole call fails, the processing error stands alone, with no summary event beside
    // it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, CoreEvent::RecurringProcessingError);
    EXPECT_EQ(events[0].second["message"], "Baza danych aplikacji była w tym momencie zajęta innym zapisem.");
    EXPECT_EQ(events[0].second["details"], "database is locked");

    // The next pass follows the active company; without one nothing happens.
    sink_->clear();
    // Replaces the stored error with an empty success. The pass still sends its summary then, with
    // an empty list.
    results = std::vector<core_events::RecurringGenerationResult>{};
    state_->ksef_session.active_company_id.write([](auto& id) { id = 2; });
    background::run_recurring_pass_for_active_company(state_->ksef_session, state_->db_pool, state_->nbp_client, *sink_,
                                                      due);
    events = sink_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["company_id"], 2);
    EXPECT_TRUE(events[0].second["generated"].empty());
    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    background::run_recurring_pass_for_active_company(state_->ksef_session, state_->db_pool, state_->nbp_client, *sink_,
                                                      due);
    // The sink was not cleared, so the single event is still company 2's; the pass without an
    // active company added none.
    EXPECT_EQ(sink_->events().size(), 1u);
    // One call for each of the first three passes; the fourth never reached the generation
    // function.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 1, 2}));

    // The task: a stop during the first wait means no pass at all.
    std::stop_source stop;
    // Requested before the task starts, so the stop must win even though the waits are zero; the
    // count of calls stays at three.
    stop.request_stop();
    background::run_recurring_task(state_->ksef_session, state_->db_pool, state_->nbp_client, *sink_, stop.get_token(),
                                   due, {0ms, 0ms});
    EXPECT_EQ(asked.size(), 3u);
}
