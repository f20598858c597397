// The ready queue against the KSeF peer: the order and pauses of a pass, the
// check of each queued invoice, the blocker, the stops and the skips.
#include "ksef_send/send_fixture.hpp"

#include "background/ready_queue.hpp"
#include "coordination/lease.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/send_preflight.hpp"
#include "net/http.hpp"

using namespace app_lib;
using namespace app_lib::ksef::orchestration;
using core_events::CoreEvent;

namespace ready_queue_test {

class ReadyQueue : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        // The queue sends with the state's own client and session cache.
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        store_session(state_->ksef_session, 1,
                      {ksef_client_test::log_in(*client_, send_fixture::seller_nip, "token"), {}});
    }

    bool run_queue() {
        return process_ready_queues(*state_, sink_, 1, [this](std::chrono::milliseconds wait) {
            EXPECT_EQ(wait, std::chrono::milliseconds(2000));
            pauses_.push_back(accepted_so_far());
        });
    }
    int accepted_so_far() {
        return static_cast<int>(count("SELECT COUNT(*) FROM invoices WHERE ksef_status = 'accepted'"));
    }
    std::vector<nlohmann::json> payloads(CoreEvent kind) { return sink_.payloads_of(kind); }

    std::vector<int> pauses_; // accepted invoices when each pause began
};

} // namespace ready_queue_test

using namespace ready_queue_test;

TEST_F(ReadyQueue, SendsInCreationOrderPausingOnlyBetweenSends) {
    const auto defective = invoice("FV/Q/0");
    const auto a = invoice("FV/Q/1");
    const auto b = invoice("FV/Q/2");
    const auto c = invoice("FV/Q/3");
    const auto skipped = invoice("FV/Q/4", "draft");
    sql(fmt::format("UPDATE invoices SET created_at = '2026-01-0' || CASE id WHEN {} THEN 1 WHEN {} THEN 2 WHEN {} "
                    "THEN 4 WHEN {} THEN 3 ELSE 5 END",
                    defective, c, a, b));
    sql(fmt::format("UPDATE invoices SET invoice_type = 'VAT_CORRECTING' WHERE id = {}", defective));

    ASSERT_TRUE(run_queue());

    EXPECT_EQ(pauses_, (std::vector<int>{1, 2})); // none before the first send
    std::vector<std::int64_t> accepted;
    for (const auto& p : payloads(CoreEvent::InvoiceStatusChanged))
        if (p.at("new_status") == "accepted") accepted.push_back(p.at("invoice_id").get<std::int64_t>());
    EXPECT_EQ(accepted, (std::vector<std::int64_t>{c, b, a}));
    EXPECT_EQ(column(skipped, "ksef_status"), "draft");

    EXPECT_EQ(column(defective, "ksef_status"), "draft");
    const auto reason = column(defective, "ksef_send_error");
    ASSERT_TRUE(reason);
    const auto returned = payloads(CoreEvent::KsefQueueReturnedToDraft);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(
        returned[0].at("documents"),
        (nlohmann::json::array({{{"invoice_id", defective}, {"invoice_number", "FV/Q/0"}, {"reason", *reason}}})));
    EXPECT_EQ(returned[0].at("company_name"), "Firma");

    const auto processed = payloads(CoreEvent::KsefQueueProcessed);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].at("sent"), 3);
    EXPECT_EQ(processed[0].at("failed"), 0);
    EXPECT_EQ(processed[0].at("left_in_queue"), 0); // the one returned to draft counts nowhere
    EXPECT_FALSE(state_->queue_pass_running.load());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0); // released
}

TEST_F(ReadyQueue, CompanyDefectSetsTheBlockerAndACompletePassClearsIt) {
    sql("UPDATE company_config SET city = '' WHERE id = 1");
    const auto first = invoice("FV/B/1");
    invoice("FV/B/2");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(first, "ksef_status"), "ready_to_send");
    auto changes = payloads(CoreEvent::KsefQueueBlockerChanged);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].at("blocker").at("reason").get<std::string>().find("miasto") != std::string::npos);
    EXPECT_EQ(payloads(CoreEvent::KsefQueueProcessed)[0].at("failed"), 2);

    ASSERT_TRUE(run_queue()); // the same defect: no second event
    EXPECT_EQ(payloads(CoreEvent::KsefQueueBlockerChanged).size(), 1u);

    sql("UPDATE company_config SET city = 'Warszawa' WHERE id = 1");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(first, "ksef_status"), "accepted");
    changes = payloads(CoreEvent::KsefQueueBlockerChanged);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[1].at("blocker").is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_send_queue_blockers"), 0);
}

TEST_F(ReadyQueue, RateLimitEndsThePassAndBlocksTheNip) {
    const util::FixedClock clock(util::now());
    const util::ScopedClock pinned(clock);
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /sessions/online/", "120"));
    const auto first = invoice("FV/L/1");
    const auto second = invoice("FV/L/2");
    sql(fmt::format("UPDATE invoices SET created_at = '2026-01-01' WHERE id = {}", first));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(first, "ksef_status"), "ready_to_send"); // KSeF did not take it
    EXPECT_EQ(column(second, "ksef_status"), "ready_to_send");
    const auto limited = payloads(CoreEvent::KsefRateLimited);
    ASSERT_EQ(limited.size(), 1u); // company 1 is the active company
    EXPECT_EQ(limited[0].at("retry_after_secs"), 120);
    EXPECT_EQ(payloads(CoreEvent::KsefQueueProcessed)[0].at("failed"), 1);
    EXPECT_TRUE(pauses_.empty());
    // The queue waits for the end of the block.
    const auto block_end = app_state::hold_until(clock.now() + std::chrono::seconds(120));
    EXPECT_EQ(app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1), block_end);

    // The block keeps the next pass from running at all.
    EXPECT_FALSE(run_queue());
    EXPECT_EQ(column(second, "ksef_status"), "ready_to_send");
    EXPECT_EQ(app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1), block_end);
}

// KSeF took the invoice, then answers its status polls with a 429: the send
// records the NIP's block and ends pending, its row saying when its status is
// asked, and the wait it tells of in its result (never read from its text)
// ends the pass and holds the queue.
TEST_F(ReadyQueue, A429WhilePollingEndsThePassWithTheInvoicePending) {
    const util::FixedClock clock(util::now());
    const util::ScopedClock pinned(clock);
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions/*/invoices/", "600"));
    const auto first = invoice("FV/P/1");
    const auto second = invoice("FV/P/2");
    sql(fmt::format("UPDATE invoices SET created_at = '2026-01-01' WHERE id = {}", first));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(first, "ksef_status"), "pending");
    EXPECT_EQ(column(first, "ksef_send_error"),
              "KSeF ograniczył liczbę zapytań, zanim podał status faktury, którą już otrzymał. Sprawdź jej status, "
              "wysyłając ją ponownie po " +
                  util::local_clock_time(clock.now() + std::chrono::seconds(600)) + ".");
    EXPECT_EQ(column(second, "ksef_status"), "ready_to_send");
    const auto limited = payloads(CoreEvent::KsefRateLimited);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].at("retry_after_secs"), 600);
    EXPECT_EQ(app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1),
              app_state::hold_until(clock.now() + std::chrono::seconds(600)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_rate_limits WHERE company_id = 1"), 1);
}

// A skipped pass holds the queue for the time after which its reason may
// have ended, so that the background loop looks again then.
TEST_F(ReadyQueue, SkippedWhileAnotherPassRunsOrAnotherProcessHoldsTheLease) {
    const util::FixedClock clock(util::now());
    const util::ScopedClock pinned(clock);
    const auto hold = [&] { return app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1); };
    const auto id = invoice("FV/S/1");
    state_->queue_pass_running = true;
    EXPECT_FALSE(run_queue());
    state_->queue_pass_running = false;
    EXPECT_EQ(hold(), app_state::hold_until(clock.now() + queue_busy_recheck));
    app_state::release_queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);

    const coordination::LeaseOwner other{"daemon", 4242};
    auto held = MUST(coordination::acquire_sync_lease(pool_, 1, other));
    ASSERT_TRUE(std::holds_alternative<coordination::LeaseAcquired>(held));
    EXPECT_FALSE(run_queue());
    EXPECT_FALSE(state_->queue_pass_running.load());
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(hold(), app_state::hold_until(clock.now() + queue_busy_recheck));
    coordination::release_sync_lease(std::move(std::get<coordination::LeaseAcquired>(held).lease));
}

// After a restore of an older backup: accepted invoices without their UPO,
// nothing known of their sessions. One sessions listing finds the sessions
// of all of them; each UPO is then one request, without the queue's pause;
// the catch-up stops at once when the user's own work waits, and the next
// pass fetches the rest without listing the sessions again.
TEST_F(ReadyQueue, MissingUposAreLookedUpPerSessionAndGiveWayToTheUser) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(invoice(fmt::format("FV/W/{}", i)));
        ASSERT_EQ(MUST(send(ids.back())).ksef_status, "accepted");
    }
    sql("UPDATE invoices SET upo_xml = NULL, upo_timestamp = NULL; DELETE FROM ksef_session_invoices; DELETE FROM "
        "ksef_scanned_sessions; DELETE FROM invoice_upo_data");
    const auto journal_count = [&](auto&& test) {
        int n = 0;
        for (const auto& entry : peer().journal()) n += test(entry);
        return n;
    };
    const auto listings = [&] {
        return journal_count([](const auto& e) { return e.method == "GET" && e.path == "/api/v2/sessions"; });
    };
    const auto upos = [&] { return journal_count([](const auto& e) { return e.path.ends_with("/upo"); }); };
    const auto with_upo = [&] { return count("SELECT COUNT(*) FROM invoices WHERE upo_xml IS NOT NULL"); };

    peer().clear_journal();
    sink_.clear();
    const auto first = run_queue_pass(
        *state_, sink_, 1, [](std::chrono::milliseconds) {}, [&] { return upos() >= 2; });
    const auto* summary = std::get_if<Result<QueuePassSummary>>(&first);
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->upo_missing, 2u);
    EXPECT_EQ(with_upo(), 2);
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(upos(), 2);
    const auto progress = payloads(CoreEvent::KsefSyncProgress);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[1],
              (nlohmann::json{{"kind", "upo_catch_up"}, {"company_id", 1}, {"processed", 1}, {"total", 4}}));

    peer().clear_journal();
    const auto second = run_queue_pass(*state_, sink_, 1, [](std::chrono::milliseconds) {});
    summary = std::get_if<Result<QueuePassSummary>>(&second);
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->upo_missing, 0u);
    EXPECT_EQ(with_upo(), 4);
    EXPECT_EQ(listings(), 0);
    EXPECT_EQ(upos(), 2);
}

TEST_F(ReadyQueue, EmptyQueueClearsTheBlockerSilently) {
    sql("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (1, '2026-01-01 00:00:00', "
        "'x')");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_send_queue_blockers"), 0);
    EXPECT_TRUE(payloads(CoreEvent::KsefQueueProcessed).empty());
    const auto changes = payloads(CoreEvent::KsefQueueBlockerChanged);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].at("blocker").is_null());
}

TEST(Offline24Deadline, NextWorkingDayWithoutHolidays) {
    using namespace std::chrono;
    struct Case {
        year_month_day issued, deadline;
    };
    const std::vector<Case> cases{
        {2026y / December / 17, 2026y / December / 18}, // Thursday -> Friday
        {2026y / December / 18, 2026y / December / 21}, // Friday -> Monday
        {2026y / December / 19, 2026y / December / 21}, // Saturday -> Monday
        {2026y / December / 20, 2026y / December / 21}, // Sunday -> Monday
        {2026y / December / 31, 2027y / January / 1},   // a holiday still counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(offline24_deadline(c.issued), c.deadline) << static_cast<unsigned>(c.issued.day());
}

TEST_F(ReadyQueue, OverdueInvoicesAreSentAndNamed) {
    const auto id = invoice("FV/D/1"); // issued 2026-03-01, long past its deadline
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    const auto overdue = payloads(CoreEvent::KsefQueueOverdue);
    ASSERT_EQ(overdue.size(), 1u);
    EXPECT_EQ(overdue[0].at("invoice_numbers"), nlohmann::json::array({"FV/D/1"}));
}

TEST_F(ReadyQueue, PreflightOfAQueuedDocument) {
    struct Case {
        const char* name;
        std::function<void(std::int64_t id)> arrange;
        std::string outcome; // returned, left, blocked, failed, ready
        std::string status;
    };
    auto outcome_name = [](const ksef::QueuedDocumentOutcome& o) -> std::string {
        return std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, core_events::ReturnedToDraft>) return "returned";
                if constexpr (std::is_same_v<V, ksef::QueuedLeftQueue>) return "left";
                if constexpr (std::is_same_v<V, ksef::QueuedBlockedByCompany>) return "blocked";
                if constexpr (std::is_same_v<V, ksef::QueuedFailed>) return "failed";
                return "ready";
            },
            o);
    };
    int n = 0;
    const std::vector<Case> cases{
        {"number taken by another queued invoice",
         [&](std::int64_t id) { sql(fmt::format("UPDATE invoices SET invoice_number = 'FV/P/0' WHERE id = {}", id)); },
         "returned", "draft"},
        {"correction without a corrected invoice",
         [&](std::int64_t id) {
             sql(fmt::format("UPDATE invoices SET invoice_type = 'VAT_CORRECTING' WHERE id = {}", id));
         },
         "returned", "draft"},
        {"stored document, company address incomplete",
         [&](std::int64_t id) {
             sql(fmt::format("UPDATE invoices SET xml_content = '<Faktura/>' WHERE id = {};"
                             "UPDATE company_config SET city = '' WHERE id = 1",
                             id));
         },
         "ready", "ready_to_send"},
        {"no document, company address incomplete",
         [&](std::int64_t) { sql("UPDATE company_config SET city = '' WHERE id = 1"); }, "blocked", "ready_to_send"},
        {"foreign currency without its rate, document stored",
         [&](std::int64_t id) {
             sql(fmt::format("UPDATE invoices SET currency_code = 'EUR', exchange_rate = NULL, xml_content = "
                             "'<Faktura/>' WHERE id = {}",
                             id));
         },
         "returned", "draft"},
        {"defective but moved back to draft meanwhile",
         [&](std::int64_t id) {
             sql(fmt::format("UPDATE invoices SET invoice_type = 'VAT_CORRECTING', ksef_status = 'draft' WHERE id = {}",
                             id));
         },
         "left", "draft"},
        {"deleted meanwhile", [&](std::int64_t id) { sql(fmt::format("DELETE FROM invoices WHERE id = {}", id)); },
         "failed", ""},
        {"in order", [](std::int64_t) {}, "ready", "ready_to_send"},
    };
    invoice("FV/P/0");
    for (const auto& c : cases) {
        sql("UPDATE company_config SET city = 'Warszawa' WHERE id = 1");
        const auto id = invoice(fmt::format("FV/P/{}", ++n));
        c.arrange(id);
        const auto outcome = ksef::preflight_queued_document(pool_, 1, id);
        EXPECT_EQ(outcome_name(outcome), c.outcome) << c.name;
        if (!c.status.empty()) {
            EXPECT_EQ(column(id, "ksef_status"), c.status) << c.name;
        }
        if (const auto* returned = std::get_if<core_events::ReturnedToDraft>(&outcome)) {
            EXPECT_EQ(column(id, "ksef_send_error"), returned->reason) << c.name;
        }
        if (c.outcome == "ready") {
            EXPECT_TRUE(column(id, "xml_content")) << c.name;
        }
    }
}

// KSeF decides after the send's polling budget: the send leaves the invoice
// pending, and the next pass asks KSeF again (never uploads) until it is
// accepted with its number and UPO. Without the noted session the document
// is found in the company's sessions by its hash.
TEST_F(ReadyQueue, PendingInvoicesAreSettledByLookingTheirStatusUp) {
    for (const bool noted : {true, false}) {
        SCOPED_TRACE(noted ? "session noted by the send" : "session found by the document's hash");
        auto settings = peer().settings();
        settings.invoice_pending_polls = 40;
        peer().set_settings(settings);
        const auto id = invoice(noted ? "FV/P/1" : "FV/P/2");
        const auto sent = MUST(send(id));
        EXPECT_EQ(sent.ksef_status, "pending");
        EXPECT_EQ(column(id, "ksef_status"), "pending");
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM ksef_pending_sends WHERE invoice_id = {}", id)), 1);
        if (!noted) sql("DELETE FROM ksef_pending_sends");
        peer().clear_journal();
        sink_.clear();

        ASSERT_TRUE(run_queue());
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
        EXPECT_TRUE(column(id, "ksef_number"));
        EXPECT_TRUE(column(id, "upo_xml"));
        EXPECT_EQ(column(id, "ksef_reference_number"), sent.ksef_reference_number);
        for (const auto& entry : peer().journal())
            EXPECT_FALSE(entry.method == "POST" && entry.path.ends_with("/invoices")) << entry.path;
        EXPECT_EQ(status_changes(), (std::vector<std::string>{"pending>accepted"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_pending_sends"), 0);
        const auto processed = payloads(CoreEvent::KsefQueueProcessed);
        ASSERT_EQ(processed.size(), 1u);
        EXPECT_EQ(processed[0].at("sent"), 1);
    }
    EXPECT_EQ(invoices_in_ksef(), 2u);
}

TEST_F(ReadyQueue, APendingInvoiceKsefDoesNotHoldIsSentInTheSamePass) {
    const auto id = invoice("FV/P/3", "pending");
    ASSERT_TRUE(ksef::build_and_store_invoice_xml(pool_, 1, id));
    sql(fmt::format("UPDATE invoices SET ksef_status = 'pending' WHERE id = {}", id));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_TRUE(column(id, "upo_xml"));
    EXPECT_EQ(status_changes(),
              (std::vector<std::string>{"pending>ready_to_send", "ready_to_send>sending", "sending>accepted"}));
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// The totals of a pass count each invoice once, by where it ended: a pending
// invoice whose session KSeF forgot, or whose upload KSeF cancelled, goes
// back to the queue and is sent again in the same pass (its two results are
// one invoice); one KSeF refuses at the settling is not sent, whatever queue
// it might have gone back to; and the invoices a stopped pass did not reach
// are said apart, as left in the queue.
enum class Meanwhile {
    ForgetsEverySession,         // the first is pending; KSeF answers 21173 for every session
    ForgetsTheHeldSession,       // the first is pending; KSeF answers 21173 for its session alone (its UPO too)
    CancelsThePendingUpload,     // the first is pending; KSeF then cancels its upload (550)
    CancelsItAThirdTimeInARow,   // the same after two cancellations: KSeF's refusal
    RestartsAfterTheFirstUpload, // two queued; KSeF restarts once it took the first
    // The same, the second pending but never in KSeF: settled back into the queue, it waits there.
    RestartsBeforeAPendingKsefLacks
};

struct TotalsCase {
    const char* name;
    Meanwhile meanwhile;
    const char* first_ends; // the first invoice's status after the pass
    nlohmann::json totals;  // the pass's event, but the company
    unsigned first_in_ksef = 1;
};

void PrintTo(const TotalsCase& c, std::ostream* out) { *out << c.name; }

class QueueTotals : public ReadyQueue, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(QueueTotals, CountEachInvoiceOnceByWhereItEnded) {
    const TotalsCase& c = GetParam();
    // A restarted KSeF knows no token it gave: the renewal authenticates with the company's.
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    const bool two = c.meanwhile == Meanwhile::RestartsAfterTheFirstUpload ||
                     c.meanwhile == Meanwhile::RestartsBeforeAPendingKsefLacks;
    const bool cancels =
        c.meanwhile == Meanwhile::CancelsThePendingUpload || c.meanwhile == Meanwhile::CancelsItAThirdTimeInARow;
    // KSeF decides at the upload, and tells it once the send's polls have run out.
    if (cancels) peer().add_fault(ksef_peer::Fault::cancelled_by_system());
    const auto first_id = two ? std::optional(invoice("FV/T/1")) : pending_invoice("FV/T/1");
    ASSERT_TRUE(first_id);
    const std::int64_t first = *first_id;
    std::optional<std::int64_t> second;
    if (two) {
        second = invoice("FV/T/2");
        sql(fmt::format("UPDATE invoices SET created_at = '2026-01-01' WHERE id = {}", first));
        if (c.meanwhile == Meanwhile::RestartsBeforeAPendingKsefLacks) {
            ASSERT_TRUE(ksef::build_and_store_invoice_xml(pool_, 1, *second));
            sql(fmt::format("UPDATE invoices SET ksef_status = 'pending' WHERE id = {}", *second));
        }
        peer().add_fault(ksef_peer::Fault::restart_after_upload(true));
    } else if (c.meanwhile == Meanwhile::CancelsItAThirdTimeInARow) {
        sql(fmt::format("INSERT INTO ksef_cancelled_sends (invoice_id, cancellations) VALUES ({}, 2)", first));
    } else if (!cancels) {
        const std::string held = c.meanwhile == Meanwhile::ForgetsTheHeldSession
                                     ? scalar_text("SELECT session_reference_number FROM ksef_pending_sends")
                                     : "";
        peer().add_fault(ksef_peer::Fault::session_not_found("GET /sessions/" + held, 50));
    }
    sink_.clear();

    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(first, "ksef_status"), c.first_ends);
    EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/T/1"), c.first_in_ksef);
    if (second) {
        EXPECT_EQ(column(*second, "ksef_status"), "ready_to_send");
        EXPECT_EQ(peer().stored_invoices(send_fixture::seller_nip, "FV/T/2"), 0u);
    }
    const auto processed = payloads(CoreEvent::KsefQueueProcessed);
    ASSERT_EQ(processed.size(), 1u);
    auto totals = processed[0];
    totals.erase("company_id");
    totals.erase("company_name");
    EXPECT_EQ(totals, c.totals);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, QueueTotals,
    ::testing::Values(
        TotalsCase{"EverySessionForgotten",
                   Meanwhile::ForgetsEverySession,
                   "ready_to_send",
                   {{"sent", 0}, {"failed", 0}, {"upo_missing", 0}, {"awaiting_ksef_number", 1}, {"left_in_queue", 0}}},
        TotalsCase{"HeldSessionForgotten",
                   Meanwhile::ForgetsTheHeldSession,
                   "accepted",
                   {{"sent", 1}, {"failed", 0}, {"upo_missing", 1}, {"awaiting_ksef_number", 0}, {"left_in_queue", 0}}},
        TotalsCase{"CancelledPendingSentAgain",
                   Meanwhile::CancelsThePendingUpload,
                   "accepted",
                   {{"sent", 1}, {"failed", 0}, {"upo_missing", 0}, {"awaiting_ksef_number", 0}, {"left_in_queue", 0}}},
        TotalsCase{"CancelledPendingRefused",
                   Meanwhile::CancelsItAThirdTimeInARow,
                   "rejected",
                   {{"sent", 0}, {"failed", 1}, {"upo_missing", 0}, {"awaiting_ksef_number", 0}, {"left_in_queue", 0}},
                   0},
        TotalsCase{"RestartAfterTheFirstOfTwo",
                   Meanwhile::RestartsAfterTheFirstUpload,
                   "ready_to_send",
                   {{"sent", 0}, {"failed", 0}, {"upo_missing", 0}, {"awaiting_ksef_number", 1}, {"left_in_queue", 1}}},
        TotalsCase{
            "RestartBeforeASettledBackSecond",
            Meanwhile::RestartsBeforeAPendingKsefLacks,
            "ready_to_send",
            {{"sent", 0}, {"failed", 0}, {"upo_missing", 0}, {"awaiting_ksef_number", 1}, {"left_in_queue", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadyQueue, A503OnSessionOpenEndsAcceptedAfterOneMoreRun) {
    peer().add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html));
    const auto id = invoice("FV/5/503");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    // A pass with no background work to take the queue up again, as the console runs one.
    EXPECT_EQ(column(id, "ksef_send_error"),
              "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie.");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_TRUE(column(id, "upo_xml"));
}

// The UPO route keeps refusing the token (the send and the same pass's
// catch-up each renew it once) or answers 429: the invoice is accepted
// without it, the pass says one is missing, and the next pass fetches it with
// one request, nothing uploaded again.
TEST_F(ReadyQueue, AMissedUpoIsFetchedByTheNextPass) {
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
    };
    const Case cases[] = {
        {"401",
         ksef_peer::Fault::server_error("GET /sessions/*/invoices/ksef/*/upo", 401, ksef_peer::ErrorBody::Empty, 4)},
        {"429", ksef_peer::Fault::rate_limited("GET /sessions/*/invoices/ksef/*/upo", "90")},
    };
    // The renewal after a 401 authenticates with the company's token.
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().add_fault(c.fault);
        const auto id = invoice(fmt::format("FV/U/{}", ++n));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
        EXPECT_FALSE(column(id, "upo_xml"));
        auto processed = payloads(CoreEvent::KsefQueueProcessed);
        ASSERT_FALSE(processed.empty());
        EXPECT_EQ(processed.back().at("upo_missing"), 1);

        // The block of the 429 has run out, and with it the queue's wait for it.
        sql("DELETE FROM ksef_rate_limits");
        state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
        app_state::release_queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
        peer().clear_journal();
        const auto run = run_queue_pass(*state_, sink_, 1, [](std::chrono::milliseconds) {});
        const auto* summary = std::get_if<Result<QueuePassSummary>>(&run);
        ASSERT_TRUE(summary && *summary);
        EXPECT_EQ(**summary, QueuePassSummary{});
        EXPECT_TRUE(column(id, "upo_xml"));
        EXPECT_TRUE(column(id, "upo_timestamp"));
        int upo_requests = 0;
        for (const auto& entry : peer().journal()) {
            EXPECT_FALSE(entry.method == "POST" && entry.path.ends_with("/invoices")) << entry.path;
            if (entry.path.ends_with("/upo")) ++upo_requests;
        }
        EXPECT_EQ(upo_requests, 1);
    }
}

// A pass that gives way to the user's work before its first invoice sent
// nothing, and tells so: what it left in the queue alone makes its event.
TEST_F(ReadyQueue, APassThatGivesWayAtOnceTellsWhatItLeftInTheQueue) {
    const std::int64_t queued[] = {invoice("FV/U/1"), invoice("FV/U/2")};
    peer().clear_journal();
    ASSERT_TRUE(process_ready_queues(
        *state_, sink_, 1, [](std::chrono::milliseconds) {}, [] { return true; }));
    for (const auto id : queued) EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_TRUE(peer().journal().empty());
    const auto processed = payloads(CoreEvent::KsefQueueProcessed);
    ASSERT_EQ(processed.size(), 1u);
    auto totals = processed[0];
    totals.erase("company_id");
    totals.erase("company_name");
    EXPECT_EQ(totals,
              (nlohmann::json{
                  {"sent", 0}, {"failed", 0}, {"upo_missing", 0}, {"awaiting_ksef_number", 0}, {"left_in_queue", 2}}));
}

TEST_F(ReadyQueue, AStopDuringThePauseEndsThePass) {
    const auto first = invoice("FV/X/1");
    const auto second = invoice("FV/X/2");
    sql(fmt::format("UPDATE invoices SET created_at = '2026-01-01' WHERE id = {}", first));
    std::stop_source stop;
    // The stop comes once the first invoice is accepted, while the pass waits
    // its 2 s before the second: the wait ends at once and nothing more goes.
    std::jthread stopper([&](std::stop_token done) {
        while (!done.stop_requested() && accepted_so_far() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    QueuePassRun run;
    {
        const net::StopScope scope(stop.get_token());
        run = run_queue_pass(*state_, sink_, 1);
    }
    const auto* summary = std::get_if<Result<QueuePassSummary>>(&run);
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ(**summary, (QueuePassSummary{.sent = 1, .left_in_queue = 1})); // the second, not reached
    EXPECT_EQ(column(first, "ksef_status"), "accepted");
    EXPECT_EQ(column(second, "ksef_status"), "ready_to_send");
    int opened = 0;
    for (const auto& entry : peer().journal()) opened += entry.method == "POST" && entry.path.ends_with("/online");
    EXPECT_EQ(opened, 1);
}

// With KSeF gone, the failures while getting the token count: the third
// declares the outage and the pass stops before the fourth invoice.
TEST_F(ReadyQueue, WithKsefGoneTheFailedAuthenticationsDeclareTheOutage) {
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    clear_cached_session(state_->ksef_session, 1);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(invoice(fmt::format("FV/G/{}", i)));
    peer().stop();
    ASSERT_TRUE(run_queue());
    EXPECT_TRUE(ksef_outage_in_force(state_->ksef_availability));
    EXPECT_EQ(payloads(CoreEvent::KsefOutageDetected).size(), 1u);
    for (const auto id : ids) EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(payloads(CoreEvent::KsefQueueProcessed).at(0).at("failed"), 3);
}

// KSeF refuses the stored token: the refusal is the company's credential
// error and the pass ends at the first invoice instead of asking again.
TEST_F(ReadyQueue, ATokenKsefRefusesEndsThePassAsACredentialError) {
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    clear_cached_session(state_->ksef_session, 1);
    ksef_peer::Account account;
    account.nip = send_fixture::seller_nip;
    account.tokens = {"token"};
    account.refusal_code = 450;
    peer().add_account(account);
    const auto first = invoice("FV/R/1");
    const auto second = invoice("FV/R/2");
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 1 AND kind = 'token_rejected'"), 1);
    EXPECT_EQ(payloads(CoreEvent::KsefCredentialError).size(), 1u);
    EXPECT_EQ(payloads(CoreEvent::KsefQueueProcessed).at(0).at("failed"), 1);
    for (const auto id : {first, second}) EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
}
