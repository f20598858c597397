/*
 * Checks how the daemon reports its start: send_usage_event takes the install tag from usage.json
 * in a temporary directory, makes a GET to a local HTTP peer and logs the result. The fixture
 * passes in a pause callback that records the waiting time instead of sleeping, so retries run at
 * once. Log records and the peer's request handlers supply what the tests compare. Peers get their
 * handlers before start(), because the base URL is used straight afterwards. The last test checks
 * the URL builder without a network.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "daemon/usage_report.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace usage_report_test {

using app_lib::log::Level;
using namespace app_lib::daemon;

constexpr std::string_view target = "app_lib::usage";

struct UsageReport : ::testing::Test {
    void write_usage(std::string_view tag) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a send reads it.
        std::ofstream(dir.path() / "usage.json") << R"({"install_tag": ")" << tag << R"(", "last_version": "0.1.0"})";
    }
    // Sends through the peer's manifest address; the pauses are recorded, not slept.
    void send(std::string url) {
        // The callback's false means carry on with the next try; true would end the report. The
        // empty third member is a stop token with no stop source, so these sends cannot be
        // cancelled.
        send_usage_event(dir.path(), "1.2.3",
                         {std::move(url),
                          [this](std::chrono::seconds pause) {
                              pauses.push_back(pause.count());
                              return false;
                          },
                          {}});
    }
    test_support::TempDir dir;
    test_support::LogCapture logs;
    std::vector<long> pauses;
};

TEST_F(UsageReport, WithoutATagNothingIsSent) {
    test_support::FakeHttpPeer peer;
    std::atomic<int> hits = 0;
    peer.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    peer.start();
    // A missing file, an empty tag and unparsable JSON must end alike: one Info message and no
    // request. The missing-file case has to come first, since later cases leave a usage.json
    // behind.
    for (const char* usage : {"", "{\"install_tag\": \"\", \"last_version\": \"0.1.0\"}", "{broken"}) {
        if (*usage) std::ofstream(dir.path() / "usage.json") << usage;
        send(peer.base_url() + "/latest.json");
        EXPECT_TRUE(logs.contains(Level::Info, target,
                                  "Usage: brak identyfikatora instalacji w usage.json, pomijam daemon_start"))
            << usage;
        // Without this, the message from one case would satisfy the check of the next.
        logs.clear();
    }
    EXPECT_EQ(hits, 0);
}

TEST_F(UsageReport, OneRequestWithTagEventAndQueryWhateverTheAnswer) {
    write_usage("0b8e9c3e-5a4c-4b51-9d3f-2a1c8e7f6d5b");
    struct Case {
        int status;
        Level level;
        const char* message;
    };
    // 304 counts as sent although it is not a 2xx status. 404 and 500 are logged as refusals at
    // Warn.
    for (const Case& c : {Case{200, Level::Info, "Usage: daemon_start wysłane (200 OK)"},
                          Case{304, Level::Info, "Usage: daemon_start wysłane (304 Not Modified)"},
                          Case{404, Level::Warn, "Usage: serwer odrzucił daemon_start (404 Not Found)"},
                          Case{500, Level::Warn, "Usage: serwer odrzucił daemon_start (500 Internal Server Error)"}}) {
        test_support::FakeHttpPeer peer;
        std::vector<std::string> seen;
        peer.server().Get("/latest.json", [&](const httplib::Request& request, httplib::Response& response) {
            seen.push_back(fmt::format("{} {} v={} t={} a={}", request.get_header_value("X-Tolvka-Install"),
                                       request.get_header_value("X-Tolvka-Event"), request.get_param_value("v"),
                                       request.get_param_value("t"), request.get_param_value("a")));
            response.status = c.status;
        });
        peer.start();
        send(peer.base_url() + "/latest.json");
        // An assertion that ends the test, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 1U) << c.status;
        // The value after a= is left open because it depends on the machine running the test.
        EXPECT_TRUE(seen[0].starts_with("0b8e9c3e-5a4c-4b51-9d3f-2a1c8e7f6d5b daemon_start v=1.2.3 t=linux a="))
            << seen[0];
        EXPECT_TRUE(logs.contains(c.level, target, c.message)) << c.message;
        // An answer of whatever status ends the report; even the 500 is not retried.
        EXPECT_TRUE(pauses.empty());
        logs.clear();
    }
}

TEST_F(UsageReport, UnreachableServerIsTriedSixTimesWithGrowingPauses) {
    write_usage("tag");
    std::string url;
    {
        // Started just to obtain a real address. The peer is destroyed at the end of the block, so
        // the send that follows finds no server there.
        test_support::FakeHttpPeer closed;
        closed.start();
        url = closed.base_url() + "/latest.json";
    }
    send(url);
    // Six tries have five gaps, and each gap doubles the one before: 15, 30, 60, 120, 240.
    EXPECT_EQ(pauses, (std::vector<long>{15, 30, 60, 120, 240}));
    const auto records = logs.records();
    // Five records announce a retry and the sixth gives up.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.target == target; }), 6);
    EXPECT_TRUE(logs.any_message_contains("Usage: nie udało się wysłać daemon_start (próba 5/6): "));
    EXPECT_TRUE(logs.any_message_contains("; ponawiam za 240 s"));
    EXPECT_TRUE(logs.any_message_contains("Usage: nie udało się wysłać daemon_start po 6 próbach: "));
}

TEST_F(UsageReport, AStopDuringAPauseEndsTheReport) {
    write_usage("tag");
    std::string url;
    {
        test_support::FakeHttpPeer closed;
        closed.start();
        url = closed.base_url() + "/latest.json";
    }
    int waits = 0;
    // Returns false for the first pause and true for the second, so the report ends there instead
    // of going through all five pauses.
    send_usage_event(dir.path(), "1.2.3", {url, [&](std::chrono::seconds) { return ++waits == 2; }, {}});
    EXPECT_EQ(waits, 2);
}

TEST_F(UsageReport, TheHeadOfTheAnswerIsEnoughAndAStopEndsTheRequest) {
    write_usage("tag");
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
    std::atomic<int> hits = 0;
    test_support::FakeHttpPeer peer;
    // The head of an answer goes out at once; its body, or a second answer, never comes.
    peer.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
        // The second request gets no head at all: its handler blocks until let_go is set or 60 s
        // pass.
        if (++hits > 1) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
            return;
        }
        // With a chunked provider the status and headers are sent before the provider is asked for
        // data, so the client sees 200 while the body is held back here.
        response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
            sink.done();
            return true;
        });
    });
    peer.start();
    // Declared after the peer and therefore destroyed before it, also when an assertion leaves the
    // test early. Its destructor wakes the waiting handlers; otherwise they could block for up to
    // 60 s while the peer shuts down.
    struct LetGo {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& let_go;
        ~LetGo() {
            std::lock_guard lock(mutex);
            let_go = true;
            changed.notify_all();
        }
    } release{mutex, changed, let_go};

    send(peer.base_url() + "/latest.json");
    EXPECT_TRUE(logs.contains(Level::Info, target, "Usage: daemon_start wysłane (200 OK)"));
    EXPECT_TRUE(pauses.empty());

    std::stop_source stop;
    // Waits until the second request has reached its handler, so the stop interrupts a request in
    // flight and not one that has yet to start.
    std::jthread stopper([&] {
        while (hits < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    send_usage_event(dir.path(), "1.2.3",
                     {peer.base_url() + "/latest.json", [](std::chrono::seconds) { return true; }, stop.get_token()});
    // Ending within 5 s shows that the stop, not the 10 s time-out, broke off the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the request's time-out is 10 s";
    EXPECT_EQ(hits, 2);
}

TEST(UsageReportUrl, QueryInOrder) {
    EXPECT_TRUE(
        usage_report_url("https://x/latest.json", "0.19.1").starts_with("https://x/latest.json?v=0.19.1&t=linux&a="));
    // An address that already has a query is extended with & instead of a second question mark.
    EXPECT_TRUE(
        usage_report_url("https://x/latest.json?c=1", "1").starts_with("https://x/latest.json?c=1&v=1&t=linux"));
    // The vendor site's address names its query itself: filled in, not added again.
    const auto filled = usage_report_url("https://x/latest.json?v={{current_version}}&t={{target}}&a={{arch}}", "1");
    // Here v follows the question mark directly, so an &v= in the result would mean that the
    // parameters had been appended a second time.
    EXPECT_TRUE(filled.starts_with("https://x/latest.json?v=1&t=linux&a=")) << filled;
    EXPECT_EQ(filled.find('{'), std::string::npos) << filled;
    EXPECT_EQ(filled.find("&v="), std::string::npos) << filled;
}

} // namespace usage_report_test
