// The running service tried at the edges of its HTTP interface: bytes after
// the token, request framing that does not add up, a flood of heads without
// the token while the owner polls, and many kept-alive clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "raw_connection.hpp"
#include "support/child_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using namespace std::chrono_literals;
using test_support::RawConnection;
using test_support::read_file;
using Clock = std::chrono::steady_clock;

namespace {

// The service's threads, from the kernel's count.
int thread_count(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// The service's threads once its start is over: the count held for 2 s (at
// most 20 s). A loaded machine starts the background work's threads after
// the service has published its address.
int settled_thread_count(pid_t pid) {
    int count = thread_count(pid);
    auto held_since = Clock::now();
    for (const auto until = Clock::now() + std::chrono::seconds(20);
         Clock::now() - held_since < std::chrono::seconds(2) && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const int now = thread_count(pid); now != count) {
            count = now;
            held_since = Clock::now();
        }
    }
    return count;
}

} // namespace

class ServeEdges : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        // The floods below need more sockets than the usual 1024, here and in the service.
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

        const fs::path data_dir = app_data_dir();
        fs::create_directories(data_dir);
        test_support::place_migrated_database(data_dir / "tolvka-production.db");
        // The service starts with the soft limit its starter had.
        rlimit started = files;
        started.rlim_cur = std::min(files.rlim_cur, service_files_limit());
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
        service = std::make_unique<test_support::ChildProcess>(
            test_support::sibling_program("tolvka-cli"), std::vector<std::string>{"serve"}, temp_.path() / "serve.err");
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        for (int i = 0; i < 600 && !port; ++i) {
            if (auto info = daemon::read_daemon_info(data_dir); info && info->port) {
                port = *info->port;
                token = info->token->reveal();
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_NE(port, 0) << read_file(temp_.path() / "serve.err");
    }
    void TearDown() override {
        if (!service || !port) return;
        ASSERT_EQ(service->wait(0ms), std::nullopt) << "the service is gone: " << read_file(temp_.path() / "serve.err");
        auto stopped = owner().Post("/shutdown", "", "application/json");
        ASSERT_TRUE(stopped) << read_file(temp_.path() / "data" / "pl.tovo.tolvka" / "logs" / "daemon.log");
        EXPECT_EQ(stopped->status, 202);
        EXPECT_EQ(service->wait(30s), 0) << read_file(temp_.path() / "serve.err");
    }

    virtual rlim_t service_files_limit() const { return RLIM_INFINITY; }

    httplib::Client owner() const {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(10, 0);
        client.set_default_headers({{"Authorization", "Bearer " + token}});
        return client;
    }
    // The whole answer to bytes sent on a fresh connection, and how long it took.
    std::pair<std::string, Clock::duration> exchange(const std::string& bytes) const {
        RawConnection connection(port);
        const auto start = Clock::now();
        connection.send(bytes);
        auto reply = connection.read_to_end();
        return {reply.value_or("(no answer within 30 s)"), Clock::now() - start};
    }

    std::unique_ptr<test_support::ChildProcess> service;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(ServeEdges, TheTokenIsComparedOverEveryByteSent) {
    using namespace std::string_literals;
    const std::string data_changed = R"({"environment":"production"})";
    struct Case {
        const char* name;
        std::string authorization;
        bool accepted;
        const char* refusal = "HTTP/1.1 401 Unauthorized\r\n";
    };
    // A control byte makes the head no HTTP head at all: refused before its token is looked at.
    const char* malformed = "HTTP/1.1 400 Bad Request\r\n";
    const Case cases[] = {
        {"the token", "Bearer " + token, true},
        {"a NUL and more after it", "Bearer " + token + "\0junk"s, false, malformed},
        {"a NUL after it", "Bearer " + token + "\0"s, false, malformed},
        {"a NUL in its last place", "Bearer " + token.substr(0, 63) + "\0"s, false, malformed},
        {"a byte above 0x7E after it", "Bearer " + token + "\xC3\xA9", false},
        {"a DEL after it", "Bearer " + token + "\x7F", false, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string authorization = "Authorization: " + c.authorization + "\r\n";
        const auto [status, took] =
            exchange("GET /status HTTP/1.1\r\nHost: x\r\n" + authorization + "Connection: close\r\n\r\n");
        const auto [changed, took_too] =
            exchange(fmt::format("POST /data-changed HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n"
                                 "Connection: close\r\n\r\n{}",
                                 authorization, data_changed.size(), data_changed));
        if (c.accepted) {
            EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
            EXPECT_TRUE(changed.starts_with("HTTP/1.1 202 Accepted\r\n")) << changed;
            continue;
        }
        for (const std::string& reply : {status, changed}) {
            EXPECT_TRUE(reply.starts_with(c.refusal)) << reply.substr(0, reply.find('\r'));
            EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "a refusal has no body";
        }
    }
}

TEST_F(ServeEdges, FramingThatDoesNotAddUpIsRefusedAtOnce) {
    // No company is served, so a body that frames right reaches the handler and gets its 409.
    const std::string padded_body = std::string(64 * 1024 - 2, ' ') + "{}";
    auto one_byte_chunks = [](std::string_view body) {
        std::string out;
        for (char c : body) out += test_support::raw_chunk(std::string_view(&c, 1));
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        const char* status_line;
    };
    const Case cases[] = {
        {"a plain length", "Content-Length: 2\r\n", "{}", "HTTP/1.1 409 Conflict\r\n"},
        {"a length with a plus", "Content-Length: +2\r\n", "{}", "HTTP/1.1 400 Bad Request\r\n"},
        {"a negative length", "Content-Length: -1\r\n", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"a length past any number", "Content-Length: 99999999999999999999\r\n", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"an empty length", "Content-Length: \r\n", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"a list of lengths", "Content-Length: 2, 2\r\n", "{}", "HTTP/1.1 400 Bad Request\r\n"},
        {"two lengths that differ", "Content-Length: 2\r\nContent-Length: 3\r\n", "{}", "HTTP/1.1 400 Bad Request\r\n"},
        {"a length and chunks", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"a length at the limit", "Content-Length: 65536\r\n", padded_body, "HTTP/1.1 409 Conflict\r\n"},
        {"a length past the limit", "Content-Length: 65537\r\n", "", "HTTP/1.1 413 Payload Too Large\r\n"},
        {"one-byte chunks up to the limit", "Transfer-Encoding: chunked\r\n", one_byte_chunks(padded_body),
         "HTTP/1.1 409 Conflict\r\n"},
        {"one-byte chunks past the limit", "Transfer-Encoding: chunked\r\n", one_byte_chunks(" " + padded_body),
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"chunks with extensions", "Transfer-Encoding: chunked\r\n", "2;a=b\r\n{}\r\n0;c\r\n\r\n",
         "HTTP/1.1 409 Conflict\r\n"},
        {"chunks with a trailer field", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\nX-Checksum: 1\r\n\r\n",
         "HTTP/1.1 409 Conflict\r\n"},
        {"chunks with two trailer fields and an extension", "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0;x\r\nA: 1\r\nB:\r\n\r\n", "HTTP/1.1 409 Conflict\r\n"},
        {"trailers past the limit", "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\nX-Pad: " + std::string(9 * 64 * 1024, 'x') + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection stays open from this side: a refusal must come without waiting for more.
        RawConnection connection(port);
        const auto start = Clock::now();
        ASSERT_TRUE(connection.send("POST /sync-now HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n" +
                                    c.headers + "Connection: close\r\n\r\n" + c.body));
        const std::string reply = connection.read_reply_head();
        EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
        // Far below the 10 s that a read may wait.
        EXPECT_LT(Clock::now() - start, 5s);
    }
}

TEST_F(ServeEdges, TrailersEndTheirRequestAndTheConnectionGoesOn) {
    // A kept-alive connection: the trailer fields belong to the first request, the next one is answered in turn.
    RawConnection connection(port);
    const std::string authorization = "Authorization: Bearer " + token + "\r\n";
    ASSERT_TRUE(connection.send("POST /sync-now HTTP/1.1\r\nHost: x\r\n" + authorization +
                                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n"
                                "GET /status HTTP/1.1\r\nHost: x\r\n" +
                                authorization + "Connection: close\r\n\r\n"));
    const std::string replies = connection.read_to_end().value_or("(no answer within 30 s)");
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 409 Conflict\r\n")) << replies.substr(0, 200);
    const auto second = replies.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << replies;
    EXPECT_TRUE(replies.substr(second).starts_with("HTTP/1.1 200 OK\r\n")) << replies.substr(second, 200);
}

TEST_F(ServeEdges, AFloodOfHeadsWithoutTheTokenLeavesTheOwnerAnswered) {
    const int threads_idle = settled_thread_count(service->pid());
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    // Complete heads without a token from a few clients that each keep a
    // window of connections open and never read the answers.
    std::vector<std::jthread> flood;
    for (int i = 0; i < 6; ++i)
        flood.emplace_back([&] {
            const std::string head = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
            std::deque<std::unique_ptr<RawConnection>> open;
            while (flooding) {
                auto connection = std::make_unique<RawConnection>(port);
                if (!connection->send(head)) continue;
                ++sent;
                open.push_back(std::move(connection));
                if (open.size() > 100) open.pop_front();
            }
        });
    int polls = 0, answered = 0, most_threads = 0;
    Clock::duration slowest{};
    const auto until = Clock::now() + 6s;
    httplib::Client client = owner();
    while (Clock::now() < until) {
        const auto start = Clock::now();
        auto status = client.Get("/status");
        slowest = std::max(slowest, Clock::now() - start);
        ++polls;
        if (status && status->status == 200) ++answered;
        most_threads = std::max(most_threads, thread_count(service->pid()));
        std::this_thread::sleep_for(50ms);
    }
    flooding = false;
    flood.clear();
    // A flood, however slow the machine: the heads a second go to the benchmark
    // (BM_DaemonOwnerUnderTokenlessFlood), which holds the owner's answer time.
    EXPECT_GT(sent.load(), 100);
    std::cout << sent.load() / 6 << " heads a second; the owner's slowest answer "
              << std::chrono::duration<double>(slowest).count() << " s\n";
    // Every poll answered within the owner's read time-out (10 s): a starved
    // owner would wait for the flood to end and miss its answers.
    EXPECT_EQ(answered, polls) << sent.load() << " heads sent";
    // A refused head takes no thread: the few the owner's polls need at most.
    EXPECT_LE(most_threads, threads_idle + 4) << "threads idle: " << threads_idle;
}

// Started as a login session may start it, with a soft limit of 40 open descriptors.
class ServeEdgesFewDescriptors : public ServeEdges {
  protected:
    rlim_t service_files_limit() const override { return 40; }
};

TEST_F(ServeEdgesFewDescriptors, TwoHundredKeptAliveClientsAreAllAnsweredAndTheServiceStays) {
    constexpr int client_count = 200;
    constexpr int requests_each = 20;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run + 1));
        std::atomic<int> answered{0};
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < client_count; ++i)
                clients.emplace_back([&] {
                    httplib::Client client = owner();
                    client.set_keep_alive(true);
                    for (int r = 0; r < requests_each; ++r) {
                        auto status = client.Get("/status");
                        if (status && status->status == 200) ++answered;
                    }
                });
        }
        EXPECT_EQ(answered.load(), client_count * requests_each);
        ASSERT_EQ(service->wait(0ms), std::nullopt) << "the service is gone: " << read_file(temp_.path() / "serve.err");
    }
}
