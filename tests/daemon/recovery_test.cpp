// Recovery of documents left in `sending` against the KSeF peer: KSeF is asked
// first whether the cut-off send reached it, so a document it holds is never
// uploaded twice; the lease, the company decision and the notice.
#include "ksef_send/send_fixture.hpp"

#include "coordination/lease.hpp"
#include "daemon/recovery.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/send_preflight.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using daemon::SendingRecoverySummary;
using send_fixture::seller_nip;

namespace recovery_test {

constexpr const char* recovery_target = "app_lib::daemon::recovery";

class Recovery : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        sql("UPDATE company_config SET ksef_token_encrypted = 'stored', background_enabled = 1 WHERE id = 1");
        // The recovery sends with the state's own client, whose pauses are not waited out.
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        ksef::orchestration::store_session(state_->ksef_session, 1,
                                           {ksef_client_test::log_in(*client_, seller_nip, "token"), {}});
    }

    // A document whose send was cut off after its upload: KSeF holds it, the row still says `sending`.
    std::int64_t uploaded_then_cut_off(const std::string& number) {
        const auto id = invoice(number, "draft");
        const auto xml = *ksef::build_and_store_invoice_xml(pool_, 1, id);
        const auto key = *ksef::mf_public_key(*client_, "SymmetricKeyEncryption");
        const auto token = ksef_client_test::log_in(*client_, seller_nip, "token");
        ksef::orchestration::AccessHolder access(token, [&]() -> Result<std::string> { return token; });
        ksef::orchestration::send_invoice_in_session({*client_, access, xml, key, sink_, id, false, {}});
        cut_off(id);
        return id;
    }
    // A document marked `sending` whose send ended before any upload.
    std::int64_t cut_off_before_upload(const std::string& number) {
        const auto id = invoice(number, "draft");
        (void)ksef::build_and_store_invoice_xml(pool_, 1, id);
        cut_off(id);
        return id;
    }
    void cut_off(std::int64_t id) {
        sql(fmt::format("UPDATE invoices SET ksef_status = 'sending', ksef_send_error = NULL, updated_at = "
                        "datetime('now', '-1 minutes') WHERE id = {}",
                        id));
    }

    SendingRecoverySummary pass() {
        peer().clear_journal();
        sink_.clear();
        return daemon::run_sending_recovery_pass(*state_, sink_, std::nullopt, {.resend_pause = {}});
    }
    int uploads() {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++n;
        return n;
    }
};

} // namespace recovery_test

using namespace recovery_test;

TEST_F(Recovery, AskKsefBeforeSendingAgain) {
    struct Case {
        const char* name;
        int pending_polls; // of the earlier upload; none uploaded when negative
        std::string status;
        int uploads;
    };
    const std::vector<Case> cases{
        {"held and accepted: recorded, no upload", 0, "accepted", 0},
        {"held, KSeF decides while it is followed: accepted, no upload", 5, "accepted", 0},
        {"held, KSeF still deciding: pending with its reference", 1000, "pending", 0},
        {"never reached KSeF: sent once", -1, "accepted", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = peer().settings();
        settings.invoice_pending_polls = c.pending_polls > 0 ? c.pending_polls : 0;
        peer().set_settings(settings);
        const auto number = fmt::format("FV/{}/2026", c.pending_polls + 2);
        const auto id = c.pending_polls < 0 ? cut_off_before_upload(number) : uploaded_then_cut_off(number);
        EXPECT_EQ(uploads(), c.pending_polls < 0 ? 0 : 1);
        settings.invoice_pending_polls = 0;
        peer().set_settings(settings);

        const auto outcome = pass();
        EXPECT_EQ(uploads(), c.uploads);
        EXPECT_EQ(column(id, "ksef_status"), c.status);
        EXPECT_TRUE(column(id, "ksef_reference_number"));
        EXPECT_EQ(column(id, "ksef_number").has_value(), c.status == "accepted");
        EXPECT_EQ(column(id, "upo_xml").has_value(), c.status == "accepted");
        ASSERT_EQ(outcome.resent.size(), 1u);
        EXPECT_EQ(outcome.resent[0],
                  (std::pair<std::int64_t, daemon::ResendOutcome>{id, daemon::ResendSent{c.status}}));
        EXPECT_TRUE(outcome.stuck_companies.empty());
    }
}

// KSeF reads the look-up's window by its own clock: the cut-off upload is found
// and recorded, never uploaded again, whichever way this machine's clock is
// off from KSeF's, by up to an hour.
TEST_F(Recovery, TheCutOffUploadIsFoundWhateverTheOffsetOfTheClocks) {
    using namespace std::chrono_literals;
    int n = 0;
    for (const auto ksef_clock_off_by : {-20min, -60min, 60min}) {
        SCOPED_TRACE(fmt::format("KSeF's clock off by {} min", ksef_clock_off_by.count()));
        peer().set_clock(ksef_peer::Clock::now() + ksef_clock_off_by);
        // A token of KSeF's present time.
        ksef::orchestration::store_session(state_->ksef_session, 1,
                                           {ksef_client_test::log_in(*client_, seller_nip, "token"), {}});
        const auto id = uploaded_then_cut_off(fmt::format("FV/Z/{}/2026", ++n));
        (void)pass();
        EXPECT_EQ(uploads(), 0);
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
        EXPECT_TRUE(column(id, "ksef_number"));
    }
}

// An earlier upload that KSeF cancelled is no copy it holds: a send cut off
// before its own upload goes out again rather than taking KSeF's old answer
// for a second cancellation.
TEST_F(Recovery, AnUploadKsefCancelledIsNotTakenForAHeldOne) {
    peer().add_fault(ksef_peer::Fault::cancelled_by_system());
    const auto id = invoice("FV/C/2026");
    EXPECT_EQ(MUST(send(id)).ksef_status, "ready_to_send");
    cut_off(id);
    (void)pass();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
}

// KSeF lists a session it no longer knows (its look-up answers 21173): the
// look-up passes over it to the sessions after it, and finds the cut-off
// upload there, so it is recorded and never uploaded again.
TEST_F(Recovery, ASessionKsefListsButNoLongerKnowsIsPassedOver) {
    EXPECT_EQ(MUST(send(invoice("FV/A/2026"))).ksef_status, "accepted");
    std::string earlier;
    for (const auto& entry : peer().journal())
        if (entry.method == "POST" && entry.path.ends_with("/invoices"))
            earlier = entry.path.substr(entry.path.find("/online/") + 8, 36);
    ASSERT_FALSE(earlier.empty());
    const auto id = uploaded_then_cut_off("FV/B/2026");
    peer().add_fault(ksef_peer::Fault::session_not_found(fmt::format("GET /sessions/{}/invoices", earlier)));
    const auto outcome = pass();
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_TRUE(column(id, "ksef_number"));
    EXPECT_TRUE(outcome.stuck_companies.empty());
    EXPECT_TRUE(std::ranges::any_of(peer().journal(), [&](const ksef_peer::JournalEntry& entry) {
        return entry.path.find(earlier + "/invoices") != std::string::npos;
    }));
}

TEST_F(Recovery, AFailedLookUpLeavesTheDocumentSendingAndTheCompanyStuck) {
    const auto id = uploaded_then_cut_off("FV/1/2026");
    const auto before = column(id, "updated_at");
    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions", 503, ksef_peer::ErrorBody::Empty, 100));
    const auto outcome = pass();
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    const std::string reason = "KSeF jest chwilowo niedostępny (HTTP 503).";
    EXPECT_EQ(column(id, "ksef_send_error"),
              "Wysyłanie przerwane przez restart aplikacji. Ponowna wysyłka nie ruszyła: " + reason);
    EXPECT_EQ(column(id, "updated_at"), before); // the time of the send, which the next look-up starts from
    EXPECT_EQ(outcome.stuck_companies, std::vector<std::int64_t>{1});
    EXPECT_EQ(outcome.resent,
              (std::vector<std::pair<std::int64_t, daemon::ResendOutcome>>{{id, daemon::ResendLeftSending{reason}}}));
    EXPECT_TRUE(outcome.reverted.empty());

    // The cycle lists it under `stuck` once its window is over.
    peer().clear_faults();
    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions", 503, ksef_peer::ErrorBody::Empty, 100));
    const auto cycle = daemon::run_sending_recovery_cycle(
        *state_, sink_, {},
        {.pass_pause = std::chrono::milliseconds(1), .window = std::chrono::milliseconds(0), .resend_pause = {}});
    EXPECT_EQ(cycle.stuck_companies, std::vector<std::int64_t>{1});
    auto notice = app_state::take_sending_recovery_notice(state_->sending_recovery_notice);
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->stuck.size(), 1u);
    EXPECT_EQ(notice->stuck[0], (daemon::RecoveredDocument{id, "FV/1/2026", "sending", 1, "Firma"}));
    EXPECT_EQ(sink_.payloads_of(core_events::CoreEvent::KsefSendingRecovered).size(), 1u);
}

TEST_F(Recovery, CompaniesTheProcessMayNotSendForKeepTheirDocumentsWithAReason) {
    const auto received = invoice("FV/R/1", "sending");
    sql(fmt::format("UPDATE invoices SET direction = 'received' WHERE id = {}", received));
    const auto issued = cut_off_before_upload("FV/1/2026");

    // Another process holds the lease: nothing is touched.
    auto held = MUST(coordination::acquire_sync_lease(pool_, 1, coordination::LeaseOwner{"daemon", 4242}));
    auto outcome = pass();
    EXPECT_EQ(outcome.stuck_companies, std::vector<std::int64_t>{1});
    EXPECT_EQ(column(issued, "ksef_status"), "sending");
    EXPECT_EQ(column(received, "ksef_status"), "sending");
    coordination::release_sync_lease(std::move(std::get<coordination::LeaseAcquired>(held).lease));

    // Outside the background work: KSeF is not asked, so the issued one stays
    // in `sending` with the reason (a draft could be one KSeF holds); the
    // received one is local; nothing sent.
    sql("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
    outcome = pass();
    EXPECT_EQ(uploads(), 0);
    EXPECT_TRUE(peer().journal().empty());
    EXPECT_EQ(outcome.reverted, (std::vector<std::int64_t>{received}));
    EXPECT_EQ(outcome.resent,
              (std::vector<std::pair<std::int64_t, daemon::ResendOutcome>>{
                  {issued, daemon::ResendLeftSending{std::string(daemon::outside_background_reason)}}}));
    EXPECT_TRUE(outcome.stuck_companies.empty());
    EXPECT_EQ(column(received, "ksef_status"), "local");
    EXPECT_EQ(column(received, "ksef_send_error"), "Wysyłanie przerwane przez restart aplikacji");
    EXPECT_EQ(column(issued, "ksef_status"), "sending");
    EXPECT_EQ(column(issued, "ksef_send_error"),
              fmt::format("Wysyłanie przerwane przez restart aplikacji. Ponowna wysyłka nie ruszyła: {}",
                          daemon::outside_background_reason));
}

TEST_F(Recovery, CycleStoresAndEmitsOneNotice) {
    const auto id = cut_off_before_upload("FV/1/2026");
    const auto cycle = daemon::run_sending_recovery_cycle(*state_, sink_, {}, {.resend_pause = {}});
    EXPECT_EQ(cycle.resent.size(), 1u);
    const auto events = sink_.payloads_of(core_events::CoreEvent::KsefSendingRecovered);
    ASSERT_EQ(events.size(), 1u);
    auto notice = app_state::take_sending_recovery_notice(state_->sending_recovery_notice);
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->resent.size(), 1u);
    EXPECT_EQ(notice->resent[0].invoice_id, id);
    EXPECT_EQ(notice->resent[0].ksef_status, "accepted");
    EXPECT_EQ(events[0], nlohmann::json(records::to_value(*notice)));
    EXPECT_FALSE(app_state::take_sending_recovery_notice(state_->sending_recovery_notice));

    // Nothing in `sending`: no notice, no summary line.
    test_support::LogCapture capture;
    sink_.clear();
    daemon::run_sending_recovery_cycle(*state_, sink_, {}, {});
    EXPECT_TRUE(sink_.payloads_of(core_events::CoreEvent::KsefSendingRecovered).empty());
    for (const auto& record : capture.records()) EXPECT_NE(record.target, recovery_target) << record.message;
}

TEST(RecoverySummary, MergeAndLogLines) {
    SendingRecoverySummary running{{{1, daemon::ResendSent{"accepted"}}}, {5}, {1, 2}, true, true};
    daemon::merge_recovery_summary(running, {{{2, daemon::ResendNotStarted{"x"}}}, {6}, {2}, false, false});
    EXPECT_EQ(
        running,
        (SendingRecoverySummary{
            {{1, daemon::ResendSent{"accepted"}}, {2, daemon::ResendNotStarted{"x"}}}, {5, 6}, {2}, true, false}));

    struct Case {
        SendingRecoverySummary summary;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{{}, {}, {}, true, false},
         {"Odzyskiwanie dokumentów w stanie 'sending' przerwane zamknięciem procesu (firmy [], odczyt listy nieudany: "
          "false): dokumenty zostają w 'sending' do następnego przebiegu odzyskiwania"}},
        {{{{7, daemon::ResendSent{"accepted"}}}, {8, 9}, {3}, false, false},
         {"Odzyskiwanie dokumentów w stanie 'sending': wysłane ponownie [7: Sent(accepted)], cofnięte [8, 9]",
          "Odzyskiwanie dokumentów w stanie 'sending' nie skończyło się w 150 s (firmy [3], odczyt listy nieudany: "
          "false): lease zajęty albo błąd bazy, zob. wcześniejsze wpisy — dokumenty zostają w 'sending' do "
          "następnego przebiegu odzyskiwania"}},
    };
    for (const auto& c : cases) {
        test_support::LogCapture capture;
        daemon::log_recovery_summary(c.summary);
        std::vector<std::string> lines;
        for (const auto& record : capture.records())
            if (record.target == recovery_target) lines.push_back(record.message);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(Recovery, AStopDuringThePauseBetweenReSendsLeavesTheRestSending) {
    const auto first = cut_off_before_upload("FV/1/2026");
    const auto second = cut_off_before_upload("FV/2/2026");
    std::stop_source stop;
    stop.request_stop();
    const auto outcome = daemon::run_sending_recovery_pass(*state_, sink_, std::nullopt,
                                                           {.resend_pause = std::chrono::hours(1)}, stop.get_token());
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(column(first, "ksef_status"), "accepted");
    EXPECT_EQ(column(second, "ksef_status"), "sending");
}

TEST_F(Recovery, ADocumentLeftInSendingForTheSameReasonIsToldOfOnce) {
    sql("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
    const auto id = cut_off_before_upload("FV/1/2026");
    EXPECT_EQ(pass().resent.size(), 1u);
    EXPECT_TRUE(pass().resent.empty()); // the next cycle: the same reason stands on the row
    EXPECT_EQ(column(id, "ksef_status"), "sending");
}

// KSeF refuses the stored token: the document stays in `sending` and the
// refusal is the company's credential error, so the background work leaves
// the company alone until its credentials change.
TEST_F(Recovery, ATokenKsefRefusesIsTheCompanysCredentialError) {
    const auto id = cut_off_before_upload("FV/1/2026");
    sql("UPDATE company_config SET ksef_token_encrypted = 'token' WHERE id = 1");
    ksef::orchestration::clear_cached_session(state_->ksef_session, 1);
    ksef_peer::Account account;
    account.nip = seller_nip;
    account.tokens = {"token"};
    account.refusal_code = 450;
    peer().add_account(account);
    (void)pass();
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 1 AND kind = 'token_rejected'"), 1);
}

// The queue pass of the background work finds, under its lease, what a run
// that ended left `sending` (a console killed after its upload, say): it is
// settled as the recovery settles it, KSeF's copy recorded without a second
// upload, before the pass takes the invoice that waits in the queue; the
// pass's counts name both.
TEST_F(Recovery, TheBackgroundQueuePassSettlesWhatAnEndedRunLeftBeforeItTakesNewOnes) {
    const auto held = uploaded_then_cut_off("FV/B/1");
    const auto queued = invoice("FV/B/2");
    peer().clear_journal();
    const core_events::EventSinkPtr sink(std::shared_ptr<core_events::EventSink>{}, &sink_);
    EXPECT_TRUE(daemon::settling_sync_services().process_ready_queue(state_, sink, 1, {}));
    EXPECT_EQ(uploads(), 1);
    for (const auto id : {held, queued}) {
        EXPECT_EQ(column(id, "ksef_status"), "accepted");
        EXPECT_TRUE(column(id, "ksef_number"));
        EXPECT_TRUE(column(id, "upo_xml"));
    }
    const auto processed = sink_.payloads_of(core_events::CoreEvent::KsefQueueProcessed);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0]["sent"], 2);
    EXPECT_EQ(processed[0]["failed"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
}

// The user's send of one company settles, under that company's lease, its
// own documents left `sending` and no other company's, and says where each
// it could not settle stays: KSeF out of reach, the document waits in
// `sending` as stored. Once KSeF answers again the next settling records it;
// the other company's document is still as its own run left it.
TEST_F(Recovery, TheUsersSettlingTakesOnlyItsCompanysDocumentsAndSaysWhereEachStays) {
    sql("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted, background_enabled) VALUES (2, "
        "'Druga', '7740001454', 'stored', 1)");
    const auto mine = uploaded_then_cut_off("FV/1/2026");
    const auto theirs = cut_off_before_upload("FV/2/2026");
    sql(fmt::format("UPDATE invoices SET company_id = 2 WHERE id = {}", theirs));
    const auto theirs_before = column(theirs, "updated_at");
    auto lease = std::move(std::get<coordination::LeaseAcquired>(
                               MUST(coordination::acquire_sync_lease(pool_, 1, coordination::LeaseOwner{"cli", 4242})))
                               .lease);
    const auto settle = [&] {
        peer().clear_journal();
        return daemon::recover_interrupted_sends(*state_, sink_, 1, lease, state_->environment_epoch.current());
    };

    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions", 503, ksef_peer::ErrorBody::Empty, 100));
    auto settled = settle();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].invoice_id, mine);
    EXPECT_EQ(settled[0].invoice_number, "FV/1/2026");
    EXPECT_EQ(settled[0].result.ksef_status, "sending");
    EXPECT_EQ(settled[0].result.error, "Wysyłka tej faktury została wcześniej przerwana, a jej stanu w KSeF nie "
                                       "udało się jeszcze sprawdzić: KSeF jest chwilowo niedostępny (HTTP 503).");
    EXPECT_EQ(column(mine, "ksef_status"), "sending");

    peer().clear_faults();
    settled = settle();
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].invoice_id, mine);
    EXPECT_EQ(settled[0].result.ksef_status, "accepted");
    EXPECT_EQ(column(mine, "ksef_status"), "accepted");
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(column(theirs, "ksef_status"), "sending");
    EXPECT_EQ(column(theirs, "ksef_send_error"), std::nullopt);
    EXPECT_EQ(column(theirs, "updated_at"), theirs_before);
    coordination::release_sync_lease(std::move(lease));
}

// The queue pass settles first what an ended run left `sending`; an upload
// KSeF still decides on stays pending from that settling, and the pass asks
// KSeF about it no more: it is settled, said and counted once.
TEST_F(Recovery, AnUploadKsefStillDecidesOnIsAskedAboutOnceInTheQueuePass) {
    auto settings = peer().settings();
    settings.invoice_pending_polls = 1000;
    peer().set_settings(settings);
    const auto held = uploaded_then_cut_off("FV/P/1");
    peer().clear_journal();
    const ksef::orchestration::SettleInterruptedSends settle_first = [&](coordination::SyncLease& lease,
                                                                         util::EpochToken generation) {
        return daemon::recover_interrupted_sends(*state_, sink_, 1, lease, generation);
    };
    auto run = ksef::orchestration::run_queue_pass(
        *state_, sink_, 1, [](std::chrono::milliseconds) {}, {}, settle_first);
    const auto* summary = std::get_if<Result<ksef::orchestration::QueuePassSummary>>(&run);
    ASSERT_TRUE(summary && *summary);
    const auto& pass = **summary;
    ASSERT_EQ(pass.settled.size(), 1u);
    EXPECT_EQ(pass.settled[0].invoice_id, held);
    EXPECT_EQ(pass.settled[0].result.ksef_status, "pending");
    EXPECT_EQ(column(held, "ksef_status"), "pending");
    EXPECT_EQ(std::tuple(pass.sent, pass.failed, pass.awaiting_ksef_number, pass.left_in_queue),
              std::tuple(0u, 0u, 1u, 0u));
    EXPECT_EQ(uploads(), 0);
}
