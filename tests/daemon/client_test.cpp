/*
 * Exercises the client side of the local service: finding it through daemon.json, calling it over
 * HTTP, sorting its failures and reading its event stream. Response parsing and stream decoding
 * are tested on literal input; the fixture tests run a FakeDaemon that publishes a descriptor in
 * the sandbox's data folder, and several then replace that file to provoke one failure at a time.
 * The last test follows database writes from a connection pool to the notices sent about them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "daemon/client.hpp"
#include "daemon/data_changed.hpp"
#include "daemon/fake_daemon.hpp"
#include "db/connection_pool.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::daemon;
using namespace std::string_literals;

// The client's failure as the callers tell it apart, from its kind and status.
enum class Kind { NotRunning, Unauthorized, RateLimited, ShuttingDown, Conflict, Status, Connection, Other };
// The specific checks come before the two general kinds, so those receive what is left: a 404 ends
// as Status, and an unreadable reply to /status as Connection.
Kind kind_of(const app_lib::Error& error) {
    if (is_daemon_not_running(error)) return Kind::NotRunning;
    if (is_daemon_token_refused(error)) return Kind::Unauthorized;
    if (app_lib::is_rate_limited(error)) return Kind::RateLimited;
    if (is_daemon_shutting_down(error)) return Kind::ShuttingDown;
    if (is_daemon_conflict(error)) return Kind::Conflict;
    if (error.kind == app_lib::ErrorKind::Http) return Kind::Status;
    if (error.kind == app_lib::ErrorKind::Network) return Kind::Connection;
    return Kind::Other;
}
using coordination_test::daemon_json;
using coordination_test::FakeDaemon;
using test_support::SandboxTest;
using test_support::write_file;

// Picks the client's own records out of the captured log.
constexpr std::string_view target = "app_lib::daemon::client";

// With no content type given, the header is left out altogether rather than sent empty.
app_lib::net::Response answer(long status, std::string body, std::string content_type = "") {
    app_lib::net::Response response;
    response.status = status;
    response.body = std::move(body);
    if (!content_type.empty()) response.headers.push_back({"Content-Type", std::move(content_type)});
    return response;
}

using test_support::ended_pid;

// A port on which nothing listens any more.
int closed_port() {
    // The address leaves the port at 0, so the system picks a free one; getsockname then tells
    // which, and closing the socket leaves it without a listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is held in network byte order.
    return ntohs(address.sin_port);
}

// Statuses 401, 503, 429 and 409 each have a kind of their own; the remaining failures become
// Status with the number in the text. For 401 and 503 the body has no say in the message.
TEST(DaemonResponse, EveryFailureBecomesItsKindWithItsText) {
    // Longer than the 200 characters that a summary keeps.
    const std::string long_word(300, 'x');
    struct Case {
        long status;
        std::string content_type;
        std::string body;
        Kind kind;
        std::string display;
    };
    // A 429 takes its wait from retry_after_secs only when that is a whole number and not
    // negative; -1, 2.5, "30", a missing field or a body that is no object all give 60 s. A 409
    // shows its error text as it is, even empty. Elsewhere a textual "error" is shown, and any
    // other body is summarised with runs of white space made one space. Text is decoded by
    // byte-order mark, then by the declared charset, and an unknown charset still leaves plain
    // ASCII readable.
    const std::vector<Case> cases = {
        {401, "", R"({"error":"ignored"})", Kind::Unauthorized, "demon odrzucił token z daemon.json"},
        {503, "", R"({"error":"ignored"})", Kind::ShuttingDown, "demon się zamyka"},
        {429, "", R"({"retry_after_secs":90})", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 90 s"},
        {429, "", R"({"retry_after_secs":-1})", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {429, "", R"({"retry_after_secs":2.5})", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {429, "", R"({"retry_after_secs":"30"})", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {429, "", R"({})", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {429, "", "", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {429, "", "[30]", Kind::RateLimited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {409, "", R"({"error":"Synchronizacja już trwa"})", Kind::Conflict, "Synchronizacja już trwa"},
        {409, "", R"({"error":""})", Kind::Conflict, ""},
        {500, "text/plain", "  Internal\n\n   error \t ", Kind::Status,
         "demon odpowiedział 500: odpowiedź 500: Internal error"},
        {404, "", "", Kind::Status, "demon odpowiedział 404: odpowiedź 404 bez treści"},
        {500, "", " \n\t ", Kind::Status, "demon odpowiedział 500: odpowiedź 500 bez treści"},
        {500, "", R"({"error": 7})", Kind::Status, R"(demon odpowiedział 500: odpowiedź 500: {"error": 7})"},
        {500, "", long_word, Kind::Status, "demon odpowiedział 500: odpowiedź 500: " + long_word.substr(0, 200) + "…"},
        {400, "application/json", R"({"error":"zły NIP"})", Kind::Status, "demon odpowiedział 400: zły NIP"},
        // The byte-order mark decides over the declared charset and is dropped.
        {500, "text/plain; charset=iso-8859-2", "\xEF\xBB\xBFzażółć", Kind::Status,
         "demon odpowiedział 500: odpowiedź 500: zażółć"},
        {500, "text/plain; charset=iso-8859-2", "\xBF\xF3\xB3w", Kind::Status,
         "demon odpowiedział 500: odpowiedź 500: żółw"},
        {500, "text/plain; charset=no-such-charset", "abc", Kind::Status, "demon odpowiedział 500: odpowiedź 500: abc"},
        {500, "", "\xFF\xFEo\0k\0"s, Kind::Status, "demon odpowiedział 500: odpowiedź 500: ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto result = read_daemon_response(answer(c.status, c.body, c.content_type));
        ASSERT_FALSE(result);
        EXPECT_EQ(kind_of(result.error()), c.kind);
        EXPECT_EQ(daemon_error_display(result.error()), c.display);
    }
    // A 2xx status is a success whatever the body holds, JSON or not.
    EXPECT_TRUE(read_daemon_response(answer(204, "whatever")));
}

TEST(DaemonResponse, ABodyThatIsNotJsonIsLoggedOnlyWhenItHasText) {
    test_support::LogCapture logs;
    (void)read_daemon_response(answer(500, "two\n   words"));
    (void)read_daemon_response(answer(500, "   "));
    // Two failures are read but one warning is expected: the body made of spaces has nothing to
    // report.
    std::size_t warnings = 0;
    for (const auto& record : logs.records())
        if (record.target == target) {
            ++warnings;
            EXPECT_TRUE(record.message.starts_with("Odpowiedź demona 500 Internal Server Error bez JSON ("))
                << record.message;
            // The log shows the same shortened form as the error, with the line break and spaces
            // made one space.
            EXPECT_TRUE(record.message.ends_with("): two words")) << record.message;
        }
    EXPECT_EQ(warnings, 1u);
}

TEST(DaemonResponse, SummaryCountsCharactersNotBytes) {
    const std::string polish = std::string(199, 'a') + "żź";
    // The text has 201 characters in 203 bytes. The 200th, ż, takes two bytes and must survive
    // whole; the 201st gives way to the ellipsis.
    EXPECT_EQ(summarize_response_body(polish), std::string(199, 'a') + "ż…");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(summarize_response_body(std::string(200, 'b')), std::string(200, 'b'));
    // A no-break space and an em space count as white space too, and together become one ordinary
    // space.
    EXPECT_EQ(summarize_response_body("a\u00A0\u2003b"), "a b");
}

TEST(Sse, DecodesEventsAcrossChunks) {
    struct Case {
        // Pieces as they might arrive from the network, which may split a line anywhere.
        std::vector<std::string> chunks;
        std::vector<SseEvent> events;
    };
    // A blank line completes an event, so "data: 9" with one line break stays pending, and an
    // event without data is dropped. The name defaults to "message", the last event line wins, and
    // the name does not carry over to the next event. Data lines are joined with a line break and
    // then tried as JSON: "1\n2" is not JSON and stays text, while an empty line before 3 still
    // parses as 3. Comments, id and retry add nothing, and an invalid byte becomes U+FFFD.
    const std::vector<Case> cases = {
        {{"event: x\n\n"}, {}},
        {{"data: {\"a\":1}\n\n"}, {{"message", nlohmann::json{{"a", 1}}}}},
        {{"data: not json\n\n"}, {{"message", "not json"}}},
        {{"event:ksef:done\ndata: 1\ndata: 2\n\n"}, {{"ksef:done", "1\n2"}}},
        {{"data: [1]\r\n\r\n"}, {{"message", nlohmann::json::array({1})}}},
        {{"da", "ta: 5", "\n", "\n"}, {{"message", 5}}},
        {{": keep-alive\nid: 7\nretry: 10\ndata\ndata:3\n\n"}, {{"message", 3}}},
        {{"event: a\nevent: b\ndata: 1\n\nevent: c\ndata: 2\n\n"}, {{"b", 1}, {"c", 2}}},
        {{"data: \"\xC3\"\n\n"}, {{"message", "\xEF\xBF\xBD"}}},
        {{"data: 9\n"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        // One decoder serves all chunks of a case, since it holds the unfinished line and event
        // between calls.
        SseDecoder decoder;
        std::vector<SseEvent> events;
        for (const auto& chunk : c.chunks)
            for (auto& event : decoder.feed(chunk)) events.push_back(std::move(event));
        EXPECT_EQ(events, c.events);
    }
}

TEST(ProcessAlive, EndedAndUnreapedProcessesCountAsGone) {
    EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
    // Zero is no process of its own; kill() takes it to mean the caller's process group.
    EXPECT_FALSE(process_alive(0));
    // As a signed pid this is -1, which kill() takes to mean every process it may signal, so it
    // must not pass for a live one.
    EXPECT_FALSE(process_alive(0xFFFFFFFFu));
    EXPECT_FALSE(process_alive(ended_pid()));

    const pid_t zombie = ::fork();
    // _exit ends the child at once, without running the exit handlers and buffers it inherited
    // from the test program.
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT); // ended, not reaped
    // The ended child still has its entry in the process table, so the mere existence of the pid
    // is not enough to call it alive.
    EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(zombie)));
    ::waitpid(zombie, nullptr, 0);
}

class DaemonClientTest : public SandboxTest {
  protected:
    // The folder in which FakeDaemon publishes daemon.json and the client looks for it.
    std::filesystem::path data_dir() const { return app_data_dir(); }
};

TEST_F(DaemonClientTest, ReadsTheStatusWithTheTokenAndNoProxy) {
    // Both variables point at a port where no proxy is set up. A client that obeyed them would not
    // reach the service, and the status read below would fail.
    test_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    test_support::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    FakeDaemon daemon;
    daemon.parent_pid = 77;
    daemon.start(data_dir());

    // The result has two layers: an error if the service could not be asked, and an empty value if
    // there is no service to ask.
    auto read = read_daemon_status(data_dir());
    ASSERT_TRUE(read) << daemon_error_display(read.error());
    ASSERT_TRUE(*read);
    // The fake service runs inside this process, so the pid it reports is the test's own.
    EXPECT_EQ((*read)->status.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ((*read)->status.parent_pid, 77u);
    EXPECT_EQ((*read)->client.base_url, fmt::format("http://127.0.0.1:{}", daemon.port()));
    EXPECT_EQ((*read)->client.port, daemon.port());

    ASSERT_TRUE(request_daemon_shutdown((*read)->client));
    EXPECT_EQ(daemon.shutdown_requests.load(), 1);
    // The list is filled by the fake service while it handles requests, so it is read under the
    // service's mutex.
    std::lock_guard lock(daemon.mutex);
    for (const auto& header : daemon.authorizations) EXPECT_EQ(header, "Bearer " + daemon.token());
}

// An unusable descriptor reads as "no service" and not as an error. The fake service is up and
// reachable, so any request sent by mistake would show in its list of authorizations.
TEST_F(DaemonClientTest, NoUsableDescriptorMeansNoServiceAndNoRequest) {
    FakeDaemon daemon;
    daemon.start(data_dir());
    // A live pid, so that in the cases using it the missing port or token is what decides.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // The "ended process" entry has the right port and token; its pid alone rules it out.
    const std::vector<std::pair<std::string, std::optional<std::string>>> descriptors = {
        {"missing", std::nullopt},
        {"not json", "{"},
        {"not a descriptor", R"({"pid":"x"})"},
        {"ended process", daemon_json(ended_pid(), daemon.port(), daemon.token())},
        {"no port", daemon_json(self, std::nullopt, daemon.token())},
        {"no token", daemon_json(self, daemon.port(), std::nullopt)},
    };
    for (const auto& [name, text] : descriptors) {
        SCOPED_TRACE(name);
        // Removes the descriptor of the round before, so that the "missing" case really finds
        // none.
        std::filesystem::remove(data_dir() / "daemon.json");
        if (text) write_file(data_dir() / "daemon.json", *text);
        auto read = read_daemon_status(data_dir());
        ASSERT_TRUE(read) << daemon_error_display(read.error());
        EXPECT_FALSE(*read);
    }
    std::lock_guard lock(daemon.mutex);
    EXPECT_TRUE(daemon.authorizations.empty());
}

TEST_F(DaemonClientTest, ADescriptorThatIsNoSmallRegularFileIsRefusedAtOnceAndNamesNoService) {
    FakeDaemon daemon;
    daemon.start(data_dir());
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    const auto descriptor = data_dir() / "daemon.json";
    // A fully valid descriptor of the running service. The refused files are turned down for their
    // size or type, even where the content would do.
    const std::string valid = daemon_json(self, daemon.port(), daemon.token());
    // White space may follow the object: a file past the bound would still parse.
    auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
    const auto elsewhere = data_dir() / "elsewhere.json";
    struct Case {
        const char* name;
        // Puts the file under test in place of the descriptor.
        std::function<void()> make;
        std::optional<std::string> refusal; // none: read as the service's descriptor
    };
    // The bound itself is still allowed: 65536 bytes are read and 65537 refused. Links are
    // followed and judged by their target, so one to a regular file passes and one to /dev/zero
    // does not. The type has to be settled without waiting for data: opening a FIFO for plain
    // reading blocks until a writer comes, and /dev/zero has no end.
    const Case cases[] = {
        {"at the bound", [&] { write_file(descriptor, padded(daemon_info_max_bytes)); }, std::nullopt},
        {"a link to a regular file",
         [&] {
             write_file(elsewhere, valid);
             std::filesystem::create_symlink(elsewhere, descriptor);
         },
         std::nullopt},
        {"one byte past the bound", [&] { write_file(descriptor, padded(daemon_info_max_bytes + 1)); },
         descriptor.string() + " jest za duży (ponad 65536 bajtów)"},
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(descriptor.c_str(), 0600), 0); },
         descriptor.string() + " nie jest zwykłym plikiem"},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", descriptor); },
         descriptor.string() + " nie jest zwykłym plikiem"},
        {"a folder", [&] { std::filesystem::create_directory(descriptor); },
         descriptor.string() + " nie jest zwykłym plikiem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove() takes away a link and not its target, and also deletes the empty folder of the
        // last case.
        std::filesystem::remove(descriptor);
        std::filesystem::remove(elsewhere);
        c.make();
        // Both levels are tried on the same file: load_daemon_info reports why it refuses, while
        // read_daemon_status turns the refusal into "no service".
        auto loaded = load_daemon_info(data_dir());
        auto read = read_daemon_status(data_dir());
        if (!c.refusal) {
            ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
            EXPECT_EQ((*loaded)->port, daemon.port());
            ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
            continue;
        }
        ASSERT_FALSE(loaded);
        // The kind sets a file that is there but unfit apart from one that is missing.
        EXPECT_EQ(loaded.error().kind, app_lib::ErrorKind::Damaged);
        EXPECT_EQ(loaded.error().text(), *c.refusal);
        // No service publishes such a file: the status reads as no service.
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_FALSE(*read);
        EXPECT_FALSE(find_daemon(data_dir()));
        EXPECT_FALSE(read_daemon_info(data_dir()));
    }
}

TEST_F(DaemonClientTest, TransportAndAnswerFailures) {
    // Made by hand, because no fake service has started yet to publish anything here.
    std::filesystem::create_directories(data_dir());
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // The pid is alive and a token is present, so the client does send a request, and the refused
    // connection is what tells it that the service is not running.
    write_file(data_dir() / "daemon.json", daemon_json(self, closed_port(), std::string(64, 'a')));
    auto refused = read_daemon_status(data_dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(daemon_error_display(refused.error()), "demon nie działa");

    FakeDaemon daemon;
    daemon.start(data_dir());
    // Replaces the descriptor written at start. The service is reached this time but answers that
    // the token is wrong.
    write_file(data_dir() / "daemon.json", daemon_json(self, daemon.port(), "wrong"));
    auto rejected = read_daemon_status(data_dir());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(kind_of(rejected.error()), Kind::Unauthorized);

    write_file(data_dir() / "daemon.json", daemon_json(self, daemon.port(), daemon.token()));
    // An environment name that the client does not know. The request succeeds and the failure lies
    // in reading the answer, which counts as Connection and not as Status.
    daemon.environment = "moon";
    auto malformed = read_daemon_status(data_dir());
    ASSERT_FALSE(malformed);
    EXPECT_EQ(kind_of(malformed.error()), Kind::Connection);
    EXPECT_TRUE(malformed.error().text().starts_with("niepoprawna odpowiedź /status: ")) << malformed.error().text();
}

TEST_F(DaemonClientTest, RecoveryNoticeReply) {
    FakeDaemon daemon;
    daemon.start(data_dir());
    // Builds the client once from the published descriptor; the replies are then varied on the
    // service's side.
    auto client = *daemon_client_from_info(*find_daemon(data_dir()), daemon_http_client());
    ASSERT_TRUE(client);

    // A null notice and a missing one both mean that there is nothing to tell, and neither is an
    // error.
    for (const char* body : {R"({"notice":null})", "{}"}) {
        daemon.recovery_body = body;
        auto notice = post_recovery_notice(*client);
        ASSERT_TRUE(notice) << body;
        EXPECT_FALSE(*notice);
    }
    daemon.recovery_body =
        R"({"notice":{"resent":[{"invoice_id":5,"invoice_number":"FV/1","ksef_status":"accepted","company_id":1,)"
        R"("company_name":"A"}],"reverted":[],"stuck":[],"listing_failed":false}})";
    auto notice = post_recovery_notice(*client);
    ASSERT_TRUE(notice && *notice);
    ASSERT_EQ((*notice)->resent.size(), 1u);
    EXPECT_EQ((*notice)->resent[0].invoice_number, "FV/1");

    // A successful status with a body that is not JSON is an error, unlike the empty notices
    // above.
    daemon.recovery_body = "not json";
    auto broken = post_recovery_notice(*client);
    ASSERT_FALSE(broken);
    EXPECT_EQ(kind_of(broken.error()), Kind::Connection);
}

TEST_F(DaemonClientTest, EventStreamDeliversEventsUntilClosed) {
    FakeDaemon daemon;
    // The second piece is a comment, which yields no event, so the second read has to go on to
    // "plain".
    daemon.events = {"event: daemon:ready\ndata: {\"a\":1}\n\n", ": ping\n", "data: plain\n\n"};
    daemon.start(data_dir());
    auto client = **daemon_client_from_info(*find_daemon(data_dir()), daemon_http_client());

    // Opening already reports a refusal by the service; events are then pulled one at a time with
    // next_daemon_event.
    auto stream = open_daemon_event_stream(client);
    ASSERT_TRUE(stream) << daemon_error_display(stream.error());
    auto first = next_daemon_event(**stream);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (SseEvent{"daemon:ready", nlohmann::json{{"a", 1}}}));
    auto second = next_daemon_event(**stream);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, (SseEvent{"message", "plain"}));

    // Closing from another thread ends a read that waits for data.
    std::jthread closer([&] {
        // The pause gives the read below time to start waiting, so that close() meets a pending
        // read. The thread is joined at the end of the test, before the stream it refers to is
        // destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (*stream)->close();
    });
    auto end = next_daemon_event(**stream);
    // An end caused by close() is a normal result without an event, not a failure.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    // A copy of the client with another token; the service refuses it when the stream is opened,
    // before any event is read.
    auto bad_client = client;
    bad_client.token = app_lib::Secret("wrong");
    auto refused = open_daemon_event_stream(bad_client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(kind_of(refused.error()), Kind::Unauthorized);
}

} // namespace

// The desktop program's writes reach a running service as one notice per burst.
TEST(WriteNotices, APoolsWritesBecomeOneNoticePerBurst) {
    using namespace std::chrono_literals;
    test_support::TempDir dir;
    // Guards sent, which the notice callback may fill from another thread. Both are declared
    // before the notices and the pool because the callback holds them by reference and they must
    // outlive it.
    std::mutex mutex;
    std::vector<std::string> sent;
    // A burst's writes gather for a second: long enough for five statements
    // on a loaded machine under the sanitizers.
    auto notices = std::make_shared<app_lib::daemon::WriteNotices>(
        std::chrono::milliseconds(1000), [&](const std::filesystem::path& data_dir, app_lib::db::KsefEnvironment env) {
            std::lock_guard lock(mutex);
            sent.push_back(data_dir.filename().string() + " " + std::string(app_lib::db::to_text(env)));
        });
    app_lib::db::PoolOptions options;
    options.connect.path = dir.path() / "notices.db";
    options.connect.mode = app_lib::db::OpenMode::ReadWriteCreate;
    // The hook holds its own share of the notices, so they live at least as long as the pool that
    // calls them.
    options.after_write = [notices] { notices->note_write(); };
    auto pool = app_lib::db::ConnectionPool::open(options);
    ASSERT_TRUE(pool) << pool.error().text();
    // The connection goes back to the pool when the lambda returns, so each call stands for one
    // separate use. A failed assertion leaves the lambda, not the test.
    auto run = [&](const char* sql) {
        auto connection = (*pool)->acquire();
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)->execute_batch(sql));
    };
    // Returns a copy made under the lock, so callers can inspect it freely.
    auto sent_now = [&] {
        std::lock_guard lock(mutex);
        return sent;
    };
    // Polls for up to 400 * 50 ms = 20 s and stops as soon as the count is reached. The final test
    // is for equality, so one notice too many fails as well.
    auto sends_reach = [&](std::size_t count) {
        for (int i = 0; i < 400 && sent_now().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return sent_now().size() == count;
    };
    run("CREATE TABLE t (x INTEGER)"); // before the notices are aimed: not announced
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sent_now().empty());

    // From here on writes are announced. The environment is given as a function and not as a fixed
    // value.
    notices->aim({dir.path() / "dane", [] { return app_lib::db::KsefEnvironment::Demo; }});
    run("SELECT * FROM t"); // a read is no write
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sent_now().empty());
    // Five separate writes that have to fall within the one second in which a burst gathers.
    for (int i = 0; i < 5; ++i) run("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(sends_reach(1));
    std::this_thread::sleep_for(300ms);
    // Waiting a little longer and comparing the whole list shows that no second notice trails
    // behind. The text is the folder's name followed by the environment.
    EXPECT_EQ(sent_now(), std::vector<std::string>{"dane demo"});
    // A write after the burst has been announced opens a new one, so the total rises to two.
    run("UPDATE t SET x = 2");
    EXPECT_TRUE(sends_reach(2));
}
