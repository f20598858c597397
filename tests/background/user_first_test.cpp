// The user's own work goes first: a send asked for by the user while the
// background work of the same process holds the company's lease (a
// synchronisation, the UPO catch-up) goes within seconds, no due work starts
// while it waits, and the work that gave way resumes after it to its end.
#include "loop_fixture.hpp"

#include <algorithm>
#include <future>

#include "crypto/token_crypto.hpp"
#include "ksef/send.hpp"
#include "ksef/upo_fetch.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;

namespace user_first_test {

class UserFirst : public loop_fixture::LoopAtPeer {
  protected:
    // The send as the service runs one for the window, and how long it took.
    std::chrono::steady_clock::duration timed_send(std::int64_t id) {
        const auto started = std::chrono::steady_clock::now();
        auto sent = ksef::send::send_invoice_within(240s, *state_, sink_, {}, 1, id);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(sent) << sent.error().text();
        if (sent) {
            EXPECT_EQ(sent->ksef_status, "accepted") << sent->error.value_or("");
        }
        return took;
    }
    // The draft put in the queue and the queue ordered: it reaches KSeF within seconds.
    void order_the_queue(std::int64_t id) {
        sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = {}", id));
        const auto asked = std::chrono::steady_clock::now();
        requests_.request_company_send(1);
        ASSERT_TRUE(eventually([&] { return accepted({id}); }, 120s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    }
    std::int64_t with_upo() { return count("SELECT COUNT(*) FROM invoices WHERE upo_xml IS NOT NULL"); }
    bool synchronised() {
        return count("SELECT COUNT(*) FROM company_config WHERE id = 1 AND last_background_sync_at IS NOT NULL") == 1;
    }
};

} // namespace user_first_test

using namespace user_first_test;

// The service's start-up synchronisation waits for KSeF's export while the
// user sends: it gives way, the send goes within seconds, and the
// synchronisation runs again afterwards to its end, with no failure told.
TEST_F(UserFirst, ASendGoesWhileTheSynchronisationHoldsTheLease) {
    sql("UPDATE app_preferences SET value = 'true' WHERE key = 'auto_sync'");
    peer().add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
    const auto id = invoice("FV/U/1", "draft");
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    EXPECT_LT(timed_send(id), 10s);
    peer().release_held();
    ASSERT_TRUE(eventually([&] { return synchronised(); }));
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).empty());
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// Six accepted invoices miss their UPO, and the user sends while the
// catch-up fetches them: the send goes within seconds, and the catch-up
// resumes afterwards until every UPO is there; with a synchronisation due,
// it starts only once the user's send is done.
TEST_F(UserFirst, TheUpoCatchUpGivesWayAndEndsWithEveryUpo) {
    for (const bool sync_due : {false, true}) {
        SCOPED_TRACE(sync_due ? "a synchronisation due" : "nothing else due");
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
        sql("DELETE FROM invoices; UPDATE company_config SET last_background_sync_at = NULL");
        peer().clear_faults();
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(MUST(send(invoice(fmt::format("FV/C/{}/{}", sync_due, i)))).ksef_status, "accepted");
        sql(fmt::format("UPDATE invoices SET upo_xml = NULL, upo_timestamp = NULL; DELETE FROM ksef_session_invoices; "
                        "DELETE FROM ksef_scanned_sessions; DELETE FROM invoice_upo_data;"
                        "UPDATE app_preferences SET value = '{}' WHERE key = 'auto_sync'",
                        sync_due));
        peer().add_fault(ksef_peer::Fault::slow("GET /sessions/*/invoices/ksef/*/upo", 300ms, 6));
        const auto id = invoice(fmt::format("FV/C/{}/U", sync_due), "draft");
        peer().clear_journal();
        start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
        ASSERT_TRUE(
            peer().wait_for_requests("GET /sessions/*/invoices/ksef/*/upo", 1, ksef_peer::Peer::Stage::Arrived, 20s));

        sink_.clear();
        EXPECT_LT(timed_send(id), 10s);
        ASSERT_TRUE(eventually([&] { return with_upo() == 7; }));
        if (!sync_due) continue;
        ASSERT_TRUE(eventually([&] { return synchronised(); }));
        // The synchronisation began only once the user's invoice was accepted.
        std::vector<std::string> order;
        for (const auto& [event, payload] : sink_.events())
            if (event == CoreEvent::KsefBackgroundSyncStarted)
                order.push_back("sync started");
            else if (event == CoreEvent::InvoiceStatusChanged && payload.at("new_status") == "accepted")
                order.push_back("sent");
        EXPECT_EQ(order, (std::vector<std::string>{"sent", "sync started"}));
    }
}

// The loop synchronises another company, held up by KSeF's export, when the
// user asks for the active company's synchronisation: the other company's
// run gives way, the user's goes within seconds, and the other one comes
// back after it to its end.
TEST_F(UserFirst, ASynchronisationAskedForGoesBeforeAnotherCompanys) {
    constexpr const char* other_nip = "3935777054";
    ksef_peer::Account account;
    account.nip = other_nip;
    account.tokens = {"token-2"};
    peer().add_account(account);
    MUST(MUST(pool_->acquire())
             ->execute("INSERT INTO company_config (id, company_name, nip, is_active, ksef_token_encrypted) VALUES (2, "
                       "'Druga', ?, 1, ?)",
                       other_nip, MUST(crypto::encrypt_stored_secret("token-2"))));
    sql(fmt::format("UPDATE app_preferences SET value = 'true' WHERE key = 'auto_sync';"
                    "UPDATE company_config SET last_background_sync_at = '{}' WHERE id = 1",
                    util::rfc3339(util::now())));
    peer().add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    const auto asked = std::chrono::steady_clock::now();
    const auto done_of = [&](std::int64_t id) {
        std::size_t n = 0;
        for (const auto& payload : sink_.payloads_of(CoreEvent::KsefBackgroundSyncDone))
            n += payload.at("company_id") == id && payload.at("aborted").is_null();
        return n;
    };
    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return done_of(1) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    peer().release_held();
    ASSERT_TRUE(eventually([&] { return done_of(2) == 1; }));
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).empty());
}

// The user asks for the company's synchronisation while the catch-up
// fetches six UPOs that KSeF takes six seconds each to give: the catch-up
// gives way after the UPO in flight, and the synchronisation starts within
// seconds, not after the last UPO.
TEST_F(UserFirst, ASynchronisationAskedForDuringTheUpoCatchUpStartsWithinSeconds) {
    for (int i = 0; i < 6; ++i) ASSERT_EQ(MUST(send(invoice(fmt::format("FV/S/{}", i)))).ksef_status, "accepted");
    sql("UPDATE invoices SET upo_xml = NULL, upo_timestamp = NULL; DELETE FROM invoice_upo_data");
    peer().add_fault(ksef_peer::Fault::slow("GET /sessions/*/invoices/ksef/*/upo", 6s, 6));
    peer().clear_journal();
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(
        peer().wait_for_requests("GET /sessions/*/invoices/ksef/*/upo", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    sink_.clear();
    const auto asked = std::chrono::steady_clock::now();
    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return !sink_.payloads_of(CoreEvent::KsefBackgroundSyncStarted).empty(); }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

// The user orders the company's queue while the loop synchronises the same
// company and KSeF prepares both subjects' exports slowly: the
// synchronisation gives way at its next poll, the queue goes within seconds,
// and the synchronisation comes back after it to its end.
TEST_F(UserFirst, TheQueueOrderedDuringTheCompanysSynchronisationGoesWithinSeconds) {
    sql("UPDATE app_preferences SET value = 'true' WHERE key = 'auto_sync'");
    auto settings = peer().settings();
    settings.export_pending_polls = 6;
    peer().set_settings(settings);
    peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", 3s, 100));
    const auto id = invoice("FV/Q/1", "draft");
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    ASSERT_NO_FATAL_FAILURE(order_the_queue(id));
    ASSERT_TRUE(eventually([&] { return synchronised(); }, 120s));
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).empty());
}

// The user asks for an invoice's UPO while the loop synchronises the same
// company, KSeF preparing the exports slowly: the UPO goes at once, the
// synchronisation sends no further poll while it runs, and comes back after
// it to its end; what the run logs of its end says that it gave way.
TEST_F(UserFirst, AUpoAskedForMakesTheCompanysSynchronisationGiveWay) {
    const test_support::LogCapture log;
    const auto id = invoice("FV/P/1");
    ASSERT_EQ(MUST(send(id)).ksef_status, "accepted");
    sql("UPDATE app_preferences SET value = 'true' WHERE key = 'auto_sync'");
    peer().clear_journal();
    auto settings = peer().settings();
    settings.export_pending_polls = 6;
    peer().set_settings(settings);
    peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", 1500ms, 100));
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 2, ksef_peer::Peer::Stage::Arrived, 20s));
    // Missing only now, so that the loop's own catch-up, done before the synchronisation, leaves it to the user.
    sql("UPDATE invoices SET upo_xml = NULL, upo_timestamp = NULL; DELETE FROM invoice_upo_data");

    constexpr const char* upo_route = "GET /sessions/*/invoices/ksef/*/upo";
    peer().add_fault(ksef_peer::Fault::hold(upo_route));
    const auto asked = std::chrono::steady_clock::now();
    auto fetched =
        std::async(std::launch::async, [&] { return ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, id); });
    ASSERT_TRUE(peer().wait_for_requests(upo_route, 1, ksef_peer::Peer::Stage::Arrived, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    // The poll in flight may still arrive; no other one does while the user's UPO is fetched.
    const auto journal = peer().journal();
    const auto polls = std::ranges::count_if(journal, [](const ksef_peer::JournalEntry& entry) {
        return entry.method == "GET" && entry.path.find("/invoices/exports/") != std::string::npos;
    });
    EXPECT_FALSE(peer().wait_for_requests("GET /invoices/exports/", static_cast<int>(polls) + 2,
                                          ksef_peer::Peer::Stage::Arrived, 5s));
    peer().release_held();
    const auto upo = fetched.get();
    ASSERT_TRUE(upo) << upo.error().text();
    EXPECT_EQ(with_upo(), 1);
    peer().clear_faults();
    ASSERT_TRUE(eventually([&] { return synchronised(); }, 120s));
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).empty());
    EXPECT_TRUE(log.any_message_contains("praca w tle ustępuje pracy użytkownika"));
    EXPECT_FALSE(log.any_message_contains("zatrzymywana"));
}

namespace user_first_test {

// KSeF prepares each export slowly and holds three invoices of each
// subject; the company's documents stored and the loop's ending events.
class UserOrders : public UserFirst {
  protected:
    void SetUp() override {
        UserFirst::SetUp();
        for (const auto& [seller, buyer] : {std::pair{send_fixture::seller_nip, send_fixture::buyer_nip},
                                            std::pair{send_fixture::buyer_nip, send_fixture::seller_nip}})
            (void)peer().seed_generated(seller, buyer, 3, peer().now() - 3h, 60s);
        auto settings = peer().settings();
        settings.export_pending_polls = 6;
        peer().set_settings(settings);
        peer().add_fault(ksef_peer::Fault::slow("GET /invoices/exports/", 2s, 1000));
        // Synchronised a day ago: each run starts where that one ended.
        for (const char* subject : {"Subject1", "Subject2"})
            sql(fmt::format("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) VALUES (1, '{}', "
                            "'{}')",
                            subject, util::rfc3339(util::now() - 24h)));
    }
    std::int64_t stored_documents() { return count("SELECT COUNT(*) FROM invoices WHERE ksef_number IS NOT NULL"); }
    // The company's runs that ended, not counting one that gave way.
    std::vector<nlohmann::json> runs_done() {
        std::vector<nlohmann::json> done;
        for (const auto& payload : sink_.payloads_of(CoreEvent::KsefBackgroundSyncDone))
            if (payload.at("company_id") == 1) done.push_back(payload);
        return done;
    }
    // No error of the background work, its KSeF requests or their context.
    bool no_error_logged(const test_support::LogCapture& log) {
        for (const auto& record : log.records())
            if (record.level == log::Level::Error &&
                (record.target.starts_with("app_lib::ksef") || record.target.starts_with("app_lib::background") ||
                 record.target == "app_lib::util")) {
                ADD_FAILURE() << record.target << ": " << record.message;
                return false;
            }
        return true;
    }
};

} // namespace user_first_test

// The user orders the company's synchronisation, then its queue: the queue
// outranks the synchronisation, which gives way to it, and reaches KSeF
// within seconds; the synchronisation ends once afterwards with every
// document stored, taking up the export it had ordered instead of ordering
// it again; nothing of the giving way is logged as an error.
TEST_F(UserOrders, AQueueOrderedAfterASynchronisationGoesFirst) {
    const test_support::LogCapture log;
    const auto id = invoice("FV/O/1", "draft");
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    requests_.request_company_sync(1);
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    ASSERT_NO_FATAL_FAILURE(order_the_queue(id));
    ASSERT_TRUE(eventually([&] { return !runs_done().empty(); }, 120s));
    EXPECT_EQ(stored_documents(), 7);
    const auto done = runs_done();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].at("aborted").is_null()) << done[0].dump();
    EXPECT_EQ(requests_to("POST", "/invoices/exports"), 2);
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).empty());
    EXPECT_TRUE(no_error_logged(log));
}

// The user orders the company's synchronisation while the loop's own
// synchronisation of it waits for KSeF's exports: that run takes the order
// as its own, its ending answers it, and no second run orders the exports
// again.
TEST_F(UserOrders, ASynchronisationOrderedDuringTheLoopsOwnIsThatRun) {
    sql("UPDATE app_preferences SET value = 'true' WHERE key = 'auto_sync'");
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));

    requests_.request_company_sync(1);
    ASSERT_TRUE(eventually([&] { return !runs_done().empty(); }, 120s));
    const auto done = runs_done();
    EXPECT_EQ(done[0].at("requested"), true) << done[0].dump();
    EXPECT_EQ(stored_documents(), 6);
    // The loop goes idle: no second run, and the order is not kept for one.
    ASSERT_TRUE(eventually([&] { return !requests_.has_pending(); }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(runs_done().size(), 1u);
    EXPECT_EQ(requests_to("POST", "/invoices/exports"), 2);
}

// The user orders the company's synchronisation and, 0.2 s later, before
// the synchronisation has reached its export, the queue: whether the loop
// was idle or had not yet made its first pass, the queue goes first, within
// seconds, and the synchronisation completes afterwards.
TEST_F(UserOrders, AQueueOrderedRightAfterASynchronisationOrderGoesFirst) {
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "the loop idle" : "before the loop's first pass");
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
        sink_.clear();
        sql("UPDATE ksef_sync_state SET last_sync_at = '" + util::rfc3339(util::now() - 24h) + "'");
        const auto id = invoice(fmt::format("FV/O/2/{}", started), started ? "draft" : "ready_to_send");
        start_loop({.start_delay = started ? 0ms : 1500ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
        if (started) {
            // Past the loop's first look at the queues: the invoice waits for the user's order.
            std::this_thread::sleep_for(1s);
            sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = {}", id));
        }
        requests_.request_company_sync(1);
        std::this_thread::sleep_for(200ms);
        const auto asked = std::chrono::steady_clock::now();
        requests_.request_company_send(1);
        ASSERT_TRUE(eventually([&] { return accepted({id}); }, 120s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
        ASSERT_TRUE(eventually([&] { return !runs_done().empty(); }, 120s));
        const auto done = runs_done();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].at("aborted").is_null()) << done[0].dump();
        // KSeF's six documents and the user's invoices sent so far.
        EXPECT_EQ(stored_documents(), started ? 8 : 7);
    }
}

// The company's first synchronisation, which starts three months back,
// gives way to the user's queue: when it comes back it takes up the export
// it had ordered for each subject type under the start kept with it,
// ordering the window that starts three months back once per subject type.
TEST_F(UserOrders, AFirstSynchronisationThatGaveWayOrdersEachExportOnce) {
    sql("DELETE FROM ksef_sync_state");
    const auto id = invoice("FV/O/3", "draft");
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    requests_.request_company_sync(1);
    ASSERT_TRUE(peer().wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived, 20s));
    // The run that comes back counts its three months from a later second.
    std::this_thread::sleep_for(1500ms);

    ASSERT_NO_FATAL_FAILURE(order_the_queue(id));
    ASSERT_TRUE(eventually([&] { return !runs_done().empty(); }, 120s));
    EXPECT_TRUE(runs_done()[0].at("aborted").is_null()) << runs_done()[0].dump();
    EXPECT_EQ(stored_documents(), 7);
    // A start whose day the month lacks (the 31st) leaves a day for a second window; only the first counts here.
    std::map<std::string, int> first_windows;
    for (const auto& entry : peer().journal()) {
        if (entry.method != "POST" || !entry.path.ends_with("/invoices/exports")) continue;
        const auto order = nlohmann::json::parse(entry.body);
        const auto from = util::parse_rfc3339(order.at("filters").at("dateRange").at("from").get<std::string>());
        ASSERT_TRUE(from);
        if (*from < util::now() - 24h * 30) ++first_windows[order.at("filters").at("subjectType").get<std::string>()];
    }
    EXPECT_EQ(first_windows, (std::map<std::string, int>{{"Subject1", 1}, {"Subject2", 1}}));
}
