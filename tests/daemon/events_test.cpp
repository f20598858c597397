/*
 * Follows a core event from a sink through a broadcast to its receivers and out as server-sent
 * text, then checks the pending background requests and the summary made from a service's status.
 * A sink emits into a shared broadcast, a receiver hands the events out through next(), and
 * stream_core_events drives one receiver until it is stopped or has fallen too far behind. The
 * keep-alive test runs that stream on a second thread, so what it writes is shared under a mutex.
 * The request and summary tests work on plain values, with the current time passed in.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/control.hpp"
#include "daemon/sse.hpp"
#include "support/log_capture.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace app_lib::daemon;
using core_events::CoreEvent;
using test_support::LogCapture;

namespace {
// Any outcome that is not an event becomes a marker text, so a test compares one string instead of
// unpacking the variant.
std::string payload_of(const EventReceiver::Next& next) {
    if (!std::holds_alternative<BroadcastEvent>(next)) return "<no event>";
    return *std::get<BroadcastEvent>(next).payload_json;
}
} // namespace

TEST(EventBroadcast, ReceiversGetOnlyLaterEventsInOrder) {
    auto broadcast = EventBroadcast::create();
    DaemonEventSink sink(broadcast);
    sink.emit(CoreEvent::InvoiceUpdated, nlohmann::json{{"n", 0}}); // nobody listens: dropped
    auto first = broadcast->subscribe();
    sink.emit(CoreEvent::InvoiceUpdated, nlohmann::json{{"n", 1}});
    // Subscribed between 1 and 2, so this receiver has to start at 2 while the earlier one gets
    // both.
    auto late = broadcast->subscribe();
    sink.emit(CoreEvent::InvoiceUpdated, nlohmann::json{{"n", 2}});
    EXPECT_EQ(payload_of(first->next(std::chrono::seconds(1))), R"({"n":1})");
    EXPECT_EQ(payload_of(first->next(std::chrono::seconds(1))), R"({"n":2})");
    EXPECT_EQ(payload_of(late->next(std::chrono::seconds(1))), R"({"n":2})");
    // Its queue is drained by now; ten milliseconds are enough to see the timeout alternative.
    EXPECT_TRUE(std::holds_alternative<EventReceiver::TimedOut>(late->next(std::chrono::milliseconds(10))));
    // Destroying a receiver is what unsubscribes it: the count falls to one, the receiver still
    // held.
    late.reset();
    EXPECT_EQ(broadcast->receiver_count(), 1u);
}

TEST(EventBroadcast, ALaggingStreamIsEndedAloneAndTheLogStillGetsEveryEvent) {
    LogCapture capture("warn");
    auto broadcast = EventBroadcast::create();
    DaemonEventSink sink(broadcast);
    auto lagging = broadcast->subscribe();
    auto keeping_up = broadcast->subscribe();
    StopFlag stop;
    std::string kept;
    for (int n = 0; n < 300; ++n) {
        sink.emit(CoreEvent::KsefRateLimited, nlohmann::json{{"company_id", n}});
        // Reading after each emit keeps this receiver at most one event behind, so a gap in its
        // events could only come from the neighbour that does not read.
        auto next = keeping_up->next(std::chrono::seconds(1));
        kept += payload_of(next);
    }
    EXPECT_EQ(kept.find("<no event>"), std::string::npos);

    // Exactly 256 behind is still whole; 300 behind has lost 44.
    std::vector<std::string> written;
    // Runs on the test's own thread and returns although the stop flag stays clear: the lag ends
    // the stream, before a single block is written.
    stream_core_events(*lagging, stop, [&](std::string_view text) {
        written.emplace_back(text);
        return true;
    });
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(capture.count(log::Level::Warn, "app_lib::daemon::sse",
                            "SSE: klient nie nadąża, pominął 44 zdarzeń; zamykam strumień"),
              1u);
    EXPECT_EQ(capture.count(log::Level::Warn, "app_lib::core_events", "zdarzenie ksef:rate-limited: company_id=299"),
              1u);

    auto exact = broadcast->subscribe();
    // Fills the receiver to the brim without reading. The oldest event, 0, must still come out
    // first; a 257th would have pushed it out.
    for (int n = 0; n < 256; ++n) sink.emit(CoreEvent::InvoiceUpdated, nlohmann::json(n));
    EXPECT_EQ(payload_of(exact->next(std::chrono::seconds(1))), "0");
}

TEST(EventBroadcast, StreamWritesKeepAliveAfterSilenceAndEndsOnStop) {
    auto broadcast = EventBroadcast::create();
    auto receiver = broadcast->subscribe();
    StopFlag stop;
    std::mutex mutex;
    std::condition_variable wrote;
    std::vector<std::string> written;
    // Looks at the vector under the mutex the writer takes, so it is not read while it grows. The
    // limit bounds the wait for a write that does not come.
    const auto wait_for = [&](auto done) {
        std::unique_lock lock(mutex);
        return wrote.wait_for(lock, std::chrono::seconds(10), [&] { return done(written); });
    };
    std::thread streaming([&] {
        stream_core_events(
            *receiver, stop,
            [&](std::string_view text) {
                {
                    std::lock_guard lock(mutex);
                    written.emplace_back(text);
                }
                wrote.notify_all();
                return true;
            },
            std::chrono::milliseconds(50));
    });
    // Silence: keep-alives only.
    ASSERT_TRUE(wait_for([](const auto& w) { return w.size() >= 2; }));
    broadcast_core_event(*broadcast, CoreEvent::DataChanged, nlohmann::json{{"environment", "test"}});
    const std::string event = "event: data:changed\ndata: {\"environment\":\"test\"}\n\n";
    ASSERT_TRUE(wait_for([&](const auto& w) { return std::find(w.begin(), w.end(), event) != w.end(); }));
    // The flag goes up before the wake-up. A stream woken first could find the flag still clear
    // and go back to waiting.
    stop.set();
    broadcast->wake_all();
    streaming.join();
    // No lock is needed from here on, since the writing thread has been joined.
    const auto at = std::find(written.begin(), written.end(), event);
    EXPECT_GE(at - written.begin(), 2);
    // A line that begins with a colon is a comment in the event-stream format, so clients skip it;
    // nothing else may precede the event.
    EXPECT_TRUE(std::all_of(written.begin(), at, [](const auto& text) { return text == ":\n\n"; }));
}

TEST(BackgroundRequests, AllCompaniesAbsorbsSingleRequestsAndClearsReportedDeferrals) {
    BackgroundRequests a;
    a.mark_sync_deferral_reported(3);
    a.mark_sync_deferral_reported(4);
    // A request for company 3 withdraws the deferral reported for 3 and leaves that of 4.
    a.request_company_sync(3);
    EXPECT_EQ(a.pending_sync(), CompanyRequest(std::set<std::int64_t>{3}));
    EXPECT_EQ(a.reported_sync_deferrals(), std::set<std::int64_t>{4});
    a.request_company_sync(3);
    EXPECT_EQ(a.pending_sync(), CompanyRequest(std::set<std::int64_t>{3}));
    // No company id means all of them: the set {3} is replaced and the remaining deferral of 4
    // goes too.
    a.request_company_sync(std::nullopt);
    EXPECT_EQ(a.pending_sync(), CompanyRequest(AllCompanies{}));
    EXPECT_TRUE(a.reported_sync_deferrals().empty());
    // A later single request must not narrow "all" down to {5}.
    a.request_company_sync(5);
    EXPECT_EQ(a.pending_sync(), CompanyRequest(AllCompanies{}));
    EXPECT_EQ(a.pending_send(), CompanyRequest());

    // One stored wake-up for the loop, then the requests taken whole.
    EXPECT_TRUE(a.wait_for_wake(std::chrono::milliseconds(0)));
    // Four requests left a single wake-up, which the wait above used up. The zero wait makes this
    // a plain look.
    EXPECT_FALSE(a.wait_for_wake(std::chrono::milliseconds(0)));
    auto [sync, send] = a.take_requests();
    EXPECT_EQ(sync, CompanyRequest(AllCompanies{}));
    EXPECT_EQ(a.pending_sync(), CompanyRequest());

    BackgroundRequests b;
    b.request_company_send(2);
    // Requests put back are joined with those made meanwhile: send {2} and {7} give {2, 7}, while
    // the empty sync takes over {1}.
    b.merge_back_requests(std::set<std::int64_t>{1}, std::set<std::int64_t>{7});
    EXPECT_EQ(b.pending_send(), CompanyRequest(std::set<std::int64_t>{2, 7}));
    EXPECT_EQ(b.pending_sync(), CompanyRequest(std::set<std::int64_t>{1}));
}

TEST(DaemonSummary, LastSuccessfulSyncRateLimitAndStandalone) {
    DaemonStatus status;
    status.version = "0.19.1";
    status.pid = 7;
    status.started_at = "2026-12-17T11:00:00Z";
    status.environment = db::KsefEnvironment::Demo;
    CompanyStatus synced;
    synced.id = 1;
    synced.name = "A";
    // The last synchronisation is the last that succeeded; the markers and a later failure are not it.
    synced.last_sync_at = {
        {"Subject1", "2026-12-01T10:00:00Z"}, {"Subject2", "2026-12-02T09:30:00Z"}, {"Subject3", std::nullopt}};
    synced.last_successful_sync_at = "2026-12-02T09:00:00Z";
    synced.last_failed_sync_at = "2026-12-02T09:45:00Z";
    synced.rate_limited_for_secs = 90;
    CompanyStatus idle;
    idle.id = 2;
    idle.name = "B";
    status.companies = {synced, idle};
    // The status gives a remaining span, not an instant, so the summary needs a "now": 12:00:00
    // plus 90 s is 12:01:30.
    const auto noon = *util::parse_rfc3339("2026-12-17T12:00:00Z");

    auto summary = summarize_daemon_status(status, noon);
    EXPECT_TRUE(summary.standalone);
    ASSERT_EQ(summary.companies.size(), 2u);
    EXPECT_EQ(summary.companies[0].last_sync, "2026-12-02T09:00:00Z");
    EXPECT_EQ(summary.companies[0].rate_limited_until, "2026-12-17T12:01:30Z");
    EXPECT_EQ(summary.companies[1].last_sync, std::nullopt);
    EXPECT_EQ(summary.companies[1].rate_limited_until, std::nullopt);
    // Comparing the dumped text makes the key order and the explicit nulls part of what is
    // checked.
    EXPECT_EQ(summary_to_value(summary).dump(),
              R"({"running":true,"shutting_down":false,"version":"0.19.1","pid":7,"environment":"demo",)"
              R"("started_at":"2026-12-17T11:00:00Z","standalone":true,"companies":[{"id":1,"name":"A",)"
              R"("background":false,"last_sync":"2026-12-02T09:00:00Z","last_background_sync_at":null,)"
              R"("rate_limited_until":"2026-12-17T12:01:30Z"},{"id":2,"name":"B","background":false,)"
              R"("last_sync":null,"last_background_sync_at":null,"rate_limited_until":null}]})");

    // Nothing but the parent changes here, and that alone ends "standalone".
    status.parent_pid = 42;
    EXPECT_FALSE(summarize_daemon_status(status, noon).standalone);
}
