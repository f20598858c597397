// The background loop keeps what the rows of queued invoices say, with the
// program's own passes against the KSeF peer: a queue held by an outage goes
// as soon as KSeF answers again (asked by the loop, without a
// synchronisation), one held by a 429 as soon as the block ends, and a
// session that refuses the upload does not cost the invoice.
#include <thread>

#include "ksef_send/send_fixture.hpp"

#include "background/auto_sync.hpp"
#include "background/ready_queue.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/session.hpp"
#include "net/http.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;

namespace queue_waits_test {

constexpr const char* outage_note =
    "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.";

// Company 1 takes part in background work with its session cached; no
// synchronisation is ever due, so whatever the loop does is queue work.
class QueueWaits : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        ksef::orchestration::store_session(state_->ksef_session, 1,
                                           {ksef_client_test::log_in(*client_, send_fixture::seller_nip, "token"), {}});
        sql("UPDATE company_config SET ksef_token_encrypted = 'token', is_active = 1 WHERE id = 1;"
            "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
        peer().clear_journal();
    }
    void TearDown() override {
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
        SendFixture::TearDown();
    }

    void start_loop(background::AutoSyncTimings timings) {
        loop_ = std::jthread([this, timings](std::stop_token stop) {
            const net::StopScope requests(stop);
            background::auto_sync_loop(state_, events_, requests_, stop, background::production_sync_services(),
                                       timings);
        });
    }
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    bool accepted(std::initializer_list<std::int64_t> ids) {
        for (const auto id : ids)
            if (column(id, "ksef_status") != "accepted") return false;
        return true;
    }
    // KSeF's return was seen by the loop's own question, not by a
    // synchronisation, and the queue went after it.
    void expect_sent_after_the_loops_question(std::uint32_t sent) {
        const auto journal = peer().journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.front().path, "/api/v2/security/public-key-certificates");
        EXPECT_EQ(requests_to("POST", "/invoices/exports"), 0);
        EXPECT_EQ(invoices_in_ksef(), sent);
    }
    int requests_to(std::string_view method, std::string_view path_end) {
        int n = 0;
        for (const auto& entry : peer().journal()) n += entry.method == method && entry.path.ends_with(path_end);
        return n;
    }

    std::shared_ptr<core_events::EventSink> events_{&sink_, [](core_events::EventSink*) {}};
    background::BackgroundRequests requests_;
    std::jthread loop_;
};

} // namespace queue_waits_test

using namespace queue_waits_test;

// KSeF answers every request 503 with an HTML page: the queue's failures and
// the loop's questions declare the outage, the rows say the invoices go by
// themselves once KSeF answers, and they do, within a few questions of it;
// the outage ends with its event, and no synchronisation ran for it.
TEST_F(QueueWaits, AQueueHeldByAnOutageGoesAsSoonAsKsefAnswers) {
    const auto first = invoice("FV/O/1");
    const auto second = invoice("FV/O/2");
    peer().add_fault(ksef_peer::Fault::server_error("", 503, ksef_peer::ErrorBody::Html, 1'000'000));
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});

    ASSERT_TRUE(eventually([&] { return !sink_.payloads_of(CoreEvent::KsefOutageDetected).empty(); }));
    for (const auto id : {first, second}) {
        EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
        EXPECT_EQ(column(id, "ksef_send_error"), outage_note);
    }
    peer().clear_journal();
    peer().clear_faults();

    ASSERT_TRUE(eventually([&] { return accepted({first, second}); }));
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefOutageResolved).size(), 1u);
    EXPECT_FALSE(ksef::orchestration::ksef_outage_in_force(state_->ksef_availability));
    expect_sent_after_the_loops_question(2);
}

// A 429 on the session's opening blocks the NIP for a minute: nothing goes
// while the block stands, and the queue goes at the first look of the loop
// after it has ended.
TEST_F(QueueWaits, AQueueHeldByA429GoesWhenTheBlockEnds) {
    util::FixedClock clock(util::now());
    const util::ScopedClock pinned(clock);
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /sessions/online", "20"));
    const auto id = invoice("FV/L/1");
    start_loop({.start_delay = 0ms, .poll = 100ms, .probe_first = 50ms, .probe_longest = 200ms});

    ASSERT_TRUE(eventually([&] { return column(id, "ksef_send_error").value_or("").starts_with("KSeF ograniczył"); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(requests_to("POST", "/sessions/online"), 1);

    clock.advance(61s);
    ASSERT_TRUE(eventually([&] { return accepted({id}); }, 10s));
    EXPECT_EQ(requests_to("POST", "/sessions/online"), 2);
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// One 21180 on the upload during a queue pass: the invoice goes in a new
// session and KSeF holds one copy of it.
TEST_F(QueueWaits, ASessionRefusingTheUploadCostsTheQueueNothing) {
    peer().add_fault(ksef_peer::Fault::session_refusing_sends(1));
    const auto id = invoice("FV/S/1");
    ASSERT_TRUE(ksef::orchestration::process_ready_queues(*state_, sink_, 1, [](std::chrono::milliseconds) {}));
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_EQ(requests_to("POST", "/invoices"), 2);
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// KSeF stopped answering: two synchronisations asked for by the user fail
// (no outage is declared before the third failure) while two invoices wait
// in the queue. The loop asks KSeF its light question until it answers, and
// the queue goes at once after the answer, with no synchronisation due.
TEST_F(QueueWaits, AfterTwoFailedSynchronisationsTheQueueGoesWhenKsefAnswers) {
    const auto first = invoice("FV/F/1", "draft");
    const auto second = invoice("FV/F/2", "draft");
    peer().add_fault(ksef_peer::Fault::server_error("", 503, ksef_peer::ErrorBody::Empty, 1'000'000));
    start_loop({.start_delay = 0ms, .poll = 1h, .probe_first = 50ms, .probe_longest = 200ms});
    for (std::size_t failed = 1; failed <= 2; ++failed) {
        requests_.request_company_sync(1);
        ASSERT_TRUE(eventually([&] { return sink_.payloads_of(CoreEvent::KsefBackgroundSyncError).size() == failed; }));
        // Queued after the start's pass and the first failure, so that only the loop's wait sends them.
        if (failed == 1)
            sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id IN ({}, {})", first, second));
    }
    std::this_thread::sleep_for(300ms);
    peer().clear_journal();
    peer().clear_faults();

    ASSERT_TRUE(eventually([&] { return accepted({first, second}); }, 10s));
    expect_sent_after_the_loops_question(2);
}

// While invoices wait for KSeF the loop's question never waits longer than 30 s.
TEST(AutoSyncTimings, TheQuestionsGapStaysWithinHalfAMinute) {
    EXPECT_LE(background::AutoSyncTimings{}.probe_longest, 30s);
}
