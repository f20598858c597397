/*
 * Runs the application's HTTP client against a local server whose routes echo, fail, stall,
 * redirect or send bodies of a chosen size. The tests fix what counts as an answer and what as an
 * error: any status is an answer, while an oversized body, a timeout, a refused connection or a
 * stop is an error with its own text. The routes are registered before the server starts, and the
 * handlers that hold a body wait on state of the fixture, which TearDown releases before the
 * server is destroyed.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace {

using app_lib::net::ClientOptions;
using app_lib::net::HttpClient;
using app_lib::net::Method;
using app_lib::net::Redirects;
using app_lib::net::Request;
using std::string;

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& server = peer_.server();
        // Answers with what it received: "METHOD|content-type|x-token|body".
        auto echo = [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Retry-After", "7");
            response.set_content(request.method + "|" + request.get_header_value("Content-Type") + "|" +
                                     request.get_header_value("X-Token") + "|" + request.body,
                                 "text/plain");
        };
        server.Get("/echo", echo);
        server.Post("/echo", echo);
        server.Put("/echo", echo);
        server.Delete("/echo", echo);
        server.Get("/status/503", [](const httplib::Request&, httplib::Response& response) {
            response.status = 503;
            response.set_content("busy", "text/plain");
        });
        // The size comes from the path, so a test can ask for a body exactly at a limit or one
        // byte above it.
        server.Get(R"(/bytes/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(string(std::stoul(request.matches[1]), 'x'), "text/plain");
        });
        server.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
            // Chunked, so the size is known only while the body arrives.
            response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                // Four pieces of 500 bytes make 2000, so a limit of 1000 is passed when the third
                // piece arrives.
                for (int i = 0; i < 4; ++i) sink.write(string(500, 'y').data(), 500);
                sink.done();
                return true;
            });
        });
        server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
            // Longer than the 300 ms a client is given in the timeout test, yet short enough not
            // to delay the server's end by much.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            response.set_content("late", "text/plain");
        });
        // The head goes out at once; the body waits until the test lets go.
        server.Get("/held-body", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(release_mutex_);
                // The predicate lets a handler that comes after the release pass at once, and the
                // limit of 60 seconds keeps a failed test from hanging for good.
                released_.wait_for(lock, std::chrono::seconds(60), [this] { return release_; });
                sink.done();
                return true;
            });
        });
        server.Get("/moved",
                   [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/echo", 302); });
        peer_.start();
    }

    void TearDown() override {
        {
            // The flag is set under the lock, so a handler cannot check it, find it false and then
            // miss the notification before it starts to wait.
            std::lock_guard lock(release_mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

    string url(const string& path) const { return peer_.base_url() + path; }
    // "127.0.0.1:PORT", as the failures name the peer.
    string host() const { return peer_.base_url().substr(string("http://").size()); }

    std::mutex release_mutex_;
    std::condition_variable released_;
    bool release_ = false;
    test_support::FakeHttpPeer peer_; // stopped first, once the held answers are let go
};

TEST_F(HttpClientTest, SendsEachMethodWithHeadersAndBodyOnOneClient) {
    auto client = HttpClient::open();
    ASSERT_TRUE(client) << client.error().text();
    struct Case {
        Method method;
        string body;
        string expected;
    };
    // One client in turn: a method must not carry over into the next request.
    const Case cases[] = {
        {Method::Get, "", "GET||abc|"},       {Method::Post, R"({"a":1})", R"(POST|application/json|abc|{"a":1})"},
        {Method::Get, "", "GET||abc|"},       {Method::Put, "p", "PUT|application/json|abc|p"},
        {Method::Delete, "", "DELETE||abc|"}, {Method::Post, "", "POST|application/json|abc|"},
    };
    for (const auto& c : cases) {
        Request request{.method = c.method, .url = url("/echo"), .headers = {{"X-Token", "abc"}}, .body = c.body};
        // The content type is added for Post and Put alone, so an empty second field in the echo
        // of Get and Delete proves that no header was left over from the request before.
        if (c.method == Method::Post || c.method == Method::Put)
            request.headers.push_back({"Content-Type", "application/json"});
        auto response = client->send(request);
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.expected);
        // The server sent "Retry-After", so header names are matched without regard to case; an
        // absent header gives nullopt and not an empty value.
        EXPECT_EQ(response->header("retry-after"), std::optional<std::string_view>("7"));
        EXPECT_EQ(response->header("X-Missing"), std::nullopt);
    }
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
    auto client = HttpClient::open();
    ASSERT_TRUE(client);
    // A 503 arrives as a normal response with its body, so a caller must look at the status itself
    // and cannot take success of the call for success of the request.
    auto unavailable = client->get(url("/status/503"));
    ASSERT_TRUE(unavailable) << unavailable.error().text();
    EXPECT_EQ(unavailable->status, 503);
    EXPECT_EQ(unavailable->body, "busy");
    auto missing = client->get(url("/nothing-here"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    struct Case {
        long status;
        const char* text;
    };
    // 599 has no registered reason phrase and shows the fallback text.
    for (const auto& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"},
                          Case{599, "599 <unknown status code>"}})
        EXPECT_EQ(app_lib::net::status_text(c.status), c.text);
}

TEST_F(HttpClientTest, RefusesBodiesOverTheLimit) {
    // The limit is inclusive: 1000 bytes pass and 1001 are refused.
    auto client = HttpClient::open({.max_response_bytes = 1000});
    ASSERT_TRUE(client);
    auto at_limit = client->get(url("/bytes/1000"));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ(at_limit->body.size(), 1000u);
    // The first path announces its length in the head, while the second is chunked and can only be
    // counted as it arrives; both must end in the same error.
    for (const char* path : {"/bytes/1001", "/stream"}) {
        auto over = client->get(url(path));
        ASSERT_FALSE(over) << path;
        EXPECT_EQ(over.error().text(), "odpowiedź serwera " + host() + " jest większa niż 1000 bajtów");
        EXPECT_EQ(over.error().kind, app_lib::ErrorKind::Http);
    }
    // The client stays usable after a refusal.
    EXPECT_TRUE(client->get(url("/bytes/10")));
}

// A fault is told by its kind and the peer's host and port, never in
// libcurl's words, which go to the log with the address.
TEST_F(HttpClientTest, TransportFaultsAreToldByTheirKind) {
    // The timeout of 300 ms is well under the 1500 ms that the slow route sleeps.
    auto client = HttpClient::open({.request_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(client);
    const string at = host();
    struct Case {
        string path;
        bool stop_the_peer;
        app_lib::net::TransportFault fault;
        string text;
        string logged; // the beginning of libcurl's words
    };
    // The row that stops the peer must stay last, because the peer is not started again.
    const Case cases[] = {
        {"/slow?sig=SECRET", false, app_lib::net::TransportFault::Timeout, "serwer " + at + " nie odpowiedział na czas",
         "Operation timed out"},
        {"/echo", true, app_lib::net::TransportFault::Connect, "brak połączenia z serwerem " + at, "Failed to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.stop_the_peer) peer_.stop();
        test_support::LogCapture log;
        auto failed = client->get(url(c.path));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.text);
        EXPECT_EQ(failed.error().kind, app_lib::ErrorKind::Network);
        EXPECT_EQ(client->last_fault(), c.fault);
        const auto records = log.records();
        // The log holds the address with its query redacted, so the expected text is built by the
        // same function, and the SECRET of the first row must not appear in any message.
        const string address = app_lib::net::redact_url_query(url(c.path));
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.level == app_lib::log::Level::Info && r.target == "app_lib::net" &&
                   r.message.starts_with("GET " + address + ": " + c.logged);
        })) << "libcurl's words in the log";
        EXPECT_FALSE(log.any_message_contains("SECRET")) << "the query stays out of the log";
    }
}

TEST_F(HttpClientTest, AStopRequestEndsTheRequestAtOnce) {
    // The client's own stop, the stop of the thread's scope for a client
    // without one, and such a scope's stop that makes background work give way.
    using app_lib::net::StopCause;
    struct Case {
        bool scoped;
        StopCause cause;
        const char* reason;
    };
    for (const auto& [scoped, cause, reason] :
         {Case{false, StopCause::Stopping, "praca jest zatrzymywana"},
          Case{true, StopCause::Stopping, "praca jest zatrzymywana"},
          Case{true, StopCause::GivingWay, "praca w tle ustępuje pracy użytkownika"}}) {
        std::stop_source stop;
        // The scope receives a pointer to this value, so it is declared first and outlives the
        // scope.
        const std::atomic<StopCause> scope_cause{cause};
        std::optional<app_lib::net::StopScope> scope;
        if (scoped) scope.emplace(stop.get_token(), &scope_cause);
        // In a scoped row the client gets an empty token, which can never ask for a stop, so the
        // stop must reach it through the thread's scope.
        auto client = HttpClient::open(
            {.request_timeout = std::chrono::seconds(60), .stop = scoped ? std::stop_token() : stop.get_token()});
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->get(url("/echo"))) << "no stop asked: the request runs";

        // Asked while the peer holds the answer's body, and asked before the request starts.
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        auto held = client->get(url("/held-body"));
        ASSERT_FALSE(held) << held->body;
        // Thirty seconds is below both the request timeout and the peer's own hold of 60 seconds,
        // so neither of them can have ended the request in time.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "ended by its stop";
        EXPECT_EQ(client->last_fault(), app_lib::net::TransportFault::Stopped);
        EXPECT_EQ(held.error().text(), "zapytanie do serwera " + host() + " przerwane: " + reason);
        // A stop once requested stays requested, so a new request on the same client fails as
        // well.
        EXPECT_FALSE(client->get(url("/echo")));
    }
    // The scope ends with its block: the thread's later requests run.
    auto client = HttpClient::open();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->get(url("/echo")));
}

TEST_F(HttpClientTest, AHeadOnlyAnswerIsCompleteWithItsHead) {
    // The held body is not released during the test, so an answer from that route shows that the
    // client did not wait for the body.
    auto client = HttpClient::open({.request_timeout = std::chrono::seconds(60), .head_only = true});
    ASSERT_TRUE(client);
    for (const char* path : {"/held-body", "/echo", "/status/503"}) {
        auto answer = client->get(url(path));
        ASSERT_TRUE(answer) << path << ": " << answer.error().text();
        EXPECT_EQ(answer->body, "") << path;
    }
    EXPECT_EQ(client->get(url("/status/503"))->status, 503);
    // The redirect is handed back as it came, with its 302 and Location, although this client was
    // not told to refuse redirects.
    auto moved = client->get(url("/moved"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), std::optional<std::string_view>("/echo"));
}

TEST_F(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
    // A proxy that refuses every connection: a request sent to it fails.
    auto client = HttpClient::open();
    ASSERT_TRUE(client);
    const char* saved = std::getenv("http_proxy");
    // The old value is copied into a string, because the pointer from getenv may not survive the
    // setenv below.
    const std::optional<string> previous = saved ? std::optional<string>(saved) : std::nullopt;
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    auto response = client->get(url("/echo"));
    // The environment is restored before the assertion, which leaves the test at once on failure
    // and would otherwise let the dead proxy leak into later tests.
    if (previous)
        setenv("http_proxy", previous->c_str(), 1);
    else
        unsetenv("http_proxy");
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
}

TEST_F(HttpClientTest, FollowsRedirectsUnlessRefused) {
    auto following = HttpClient::open();
    ASSERT_TRUE(following);
    auto followed = following->get(url("/moved"));
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->status, 200);
    // The echo shows that the request was repeated as a GET to the target, with no content type,
    // token or body.
    EXPECT_EQ(followed->body, "GET|||");
    EXPECT_EQ(followed->header("Location"), std::nullopt) << "only the last response's headers";

    // With redirects refused, the 302 itself is the answer and not an error, and the caller can
    // read its target.
    auto refusing = HttpClient::open({.redirects = Redirects::Refuse});
    ASSERT_TRUE(refusing);
    auto kept = refusing->get(url("/moved"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->header("location"), std::optional<std::string_view>("/echo"));
}

} // namespace
