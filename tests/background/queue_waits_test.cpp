// The background loop keeps what the rows of queued invoices say, with the
// program's own passes against the KSeF peer: a queue held by an outage goes
// as soon as KSeF answers again (asked by the loop, without a
// synchronisation), one held by a 429 as soon as the block ends, and a
// session that refuses the upload does not cost the invoice.
#include "loop_fixture.hpp"

#include "background/ready_queue.hpp"
#include "ksef/orchestration/outage.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;

namespace queue_waits_test {

constexpr const char* outage_note =
    "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.";

class QueueWaits : public loop_fixture::LoopAtPeer {
  protected:
    // KSeF's return was seen by the loop's own question, not by a
    // synchronisation, and the queue went after it.
    void expect_sent_after_the_loops_question(std::uint32_t sent) {
        const auto journal = peer().journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.front().path, "/api/v2/security/public-key-certificates");
        EXPECT_EQ(requests_to("POST", "/invoices/exports"), 0);
        EXPECT_EQ(invoices_in_ksef(), sent);
    }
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

// Every session refuses the upload while the background work runs here: the
// row names the time of the next try, and that is when it comes, not sooner,
// though a pass of the queue is asked for earlier (as one follows every
// synchronisation).
TEST_F(QueueWaits, ASessionRefusalsNextTryComesAtTheTimeItsRowNames) {
    util::FixedClock clock(util::parse_rfc3339("2026-03-02T10:00:20Z").value());
    const util::ScopedClock pinned(clock);
    const app_state::QueueLoopRunning loop_here(*state_);
    const auto no_pause = [](std::chrono::milliseconds) {};
    peer().add_fault(ksef_peer::Fault::session_refusing_sends(3));
    const auto id = invoice("FV/N/1");
    ASSERT_TRUE(ksef::orchestration::process_ready_queues(*state_, sink_, 1, no_pause));
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_TRUE(column(id, "ksef_send_error").value_or("").ends_with("kolejna próba wysyłki około 11:02."))
        << column(id, "ksef_send_error").value_or("");

    peer().clear_journal();
    clock.advance(99s); // 11:01:59
    ASSERT_TRUE(ksef::orchestration::process_ready_queues(*state_, sink_, 1, no_pause));
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(requests_to("POST", "/sessions/online"), 0);

    clock.advance(1s);
    ASSERT_TRUE(ksef::orchestration::process_ready_queues(*state_, sink_, 1, no_pause));
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
}
