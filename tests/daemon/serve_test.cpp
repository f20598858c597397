/*
 * Runs the command-line program as a real `serve` child process in a sandboxed data directory and
 * checks it from outside: exit codes, stderr, log, descriptor file and HTTP replies. The tests put
 * a database in place, start the service, then poll for the descriptor, whose port and token every
 * later request needs. Stops are tried over HTTP, by signal, by the death of a followed parent and
 * through `daemon stop`. Log and descriptor are examined after the process has exited, because the
 * service is still writing or removing them until then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "db/sqlite.hpp"
#include "raw_connection.hpp"
#include "support/child_process.hpp"
#include "support/fake_http.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::read_file;

// Fixture that holds no running service: each test owns the processes it starts and ends them
// itself, so that it can check the exit code.
class ServeProcess : public test_support::SandboxTest {
  protected:
    // The directory has to exist before the test body runs, since tests write the database and
    // other files straight into it before any service is started.
    void SetUp() override {
        data_dir = app_data_dir();
        fs::create_directories(data_dir);
    }
    fs::path log_file() const { return temp_.path() / "data" / "pl.tovo.tolvka" / "logs" / "daemon.log"; }

    // Global options go before the subcommand and extra ones after it: global {"--env", "demo"}
    // gives `--env demo serve`, extra {"--follow-parent", "7"} gives `serve --follow-parent 7`. A
    // test that runs several services names a separate stderr file for those whose output it must
    // tell apart.
    std::unique_ptr<ChildProcess> serve(std::vector<std::string> extra = {},
                                        const std::string& stderr_name = "serve.err",
                                        std::vector<std::string> global = {}) {
        std::vector<std::string> args = global;
        args.push_back("serve");
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(test_support::sibling_program("tolvka-cli"), args,
                                              temp_.path() / stderr_name);
    }
    // The published descriptor, once the service listens.
    std::optional<daemon::DaemonInfo> wait_for_endpoint() {
        // Polls 600 times at 50 ms, about 30 seconds in all. A descriptor without a port does not
        // count, so callers may dereference the port once they have checked the result.
        for (int i = 0; i < 600; ++i) {
            if (auto info = daemon::read_daemon_info(data_dir); info && info->port) return info;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    // Needs a descriptor with its port set, as wait_for_endpoint returns it. Any method other than
    // "GET" is sent as a POST with an empty body. The result is empty when no reply came, which
    // the 10-second read timeout also brings about.
    httplib::Result call(const daemon::DaemonInfo& info, const std::string& method, const std::string& path) {
        httplib::Client client("127.0.0.1", *info.port);
        client.set_read_timeout(10, 0);
        httplib::Headers headers{{"Authorization", "Bearer " + info.token->reveal()}};
        return method == "GET" ? client.Get(path, headers) : client.Post(path, headers, "", "application/json");
    }
    // Puts the migrated database in place itself, so it works with or without one placed earlier.
    // A failed ASSERT leaves only this function, not the calling test. The connection is closed on
    // return, before the service is started.
    void set_preference(const std::string& key, const std::string& value) {
        test_support::place_migrated_database(data_dir / "tolvka-production.db");
        auto connection = db::Connection::open({data_dir / "tolvka-production.db"});
        ASSERT_TRUE(connection) << connection.error().text();
        auto done = connection->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", key, value);
        ASSERT_TRUE(done) << done.error().text();
    }

    fs::path data_dir;
};

TEST_F(ServeProcess, RunsOnAFreshDatabaseRefusesASecondServiceAndStopsCleanly) {
    // SQLite takes a zero-byte file for an empty database, so the service has to build the whole
    // schema. The file must be there all the same: a missing one ends the start with an error, as
    // StartFailuresNameTheirCause shows.
    test_support::write_file(data_dir / "tolvka-production.db", "");
    auto service = serve();
    auto info = wait_for_endpoint();
    ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(service->pid()));
    // The descriptor carries the bearer token, so nobody but its owner may read or write it.
    EXPECT_EQ(fs::status(data_dir / "daemon.json").permissions(), fs::perms(0600));
    const std::string descriptor = read_file(data_dir / "daemon.json");

    // Same data directory, own stderr file: the second process must give up with code 5 and name
    // the PID of the first.
    auto second = serve({}, "second.err");
    EXPECT_EQ(second->wait(20s), 5);
    EXPECT_NE(read_file(temp_.path() / "second.err").find(fmt::format("Demon już działa (PID {})", service->pid())),
              std::string::npos)
        << read_file(temp_.path() / "second.err");
    // Had the refused process rewritten the descriptor, clients would lose the port and token of
    // the service that is still running.
    EXPECT_EQ(read_file(data_dir / "daemon.json"), descriptor);

    auto status = call(*info, "GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(nlohmann::json::parse(status->body)["environment"], "production");

    EXPECT_EQ(call(*info, "POST", "/shutdown")->status, 202);
    EXPECT_EQ(service->wait(20s), 0);
    // The descriptor goes with the service, while the lock file stays behind; its mere presence
    // therefore does not mean that a service runs.
    EXPECT_FALSE(fs::exists(data_dir / "daemon.json"));
    EXPECT_TRUE(fs::exists(data_dir / "daemon.lock"));
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Demon kończy pracę: POST /shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Demon zakończył pracę"), std::string::npos);
}

TEST_F(ServeProcess, TerminationSignalStopsTheService) {
    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    auto service = serve();
    ASSERT_TRUE(wait_for_endpoint()) << read_file(temp_.path() / "serve.err");
    // Exit code 0 shows that the signal was handled and led to an orderly end, instead of killing
    // the process.
    EXPECT_EQ(service->stop(SIGTERM, 20s), 0);
    EXPECT_NE(read_file(log_file()).find("Demon kończy pracę: SIGTERM"), std::string::npos);
}

TEST_F(ServeProcess, FollowedParentEndsTheServiceOnlyInWithAppMode) {
    struct Case {
        // Empty means that no preference row is written, so the service falls back on its default
        // mode.
        std::optional<std::string> mode;
        bool stops;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{std::string("always"), false}}) {
        SCOPED_TRACE(c.mode.value_or("not stored"));
        // Starts each case from an empty directory, so that no database, preference or descriptor
        // of the previous case carries over.
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        test_support::place_migrated_database(data_dir / "tolvka-production.db");
        if (c.mode) set_preference("background_mode", *c.mode);
        // Stands in for the parent. SIGKILL below gives it no chance to tell anyone, so the
        // service has to notice the death by itself.
        ChildProcess parent("/bin/sleep", {"60"}, temp_.path() / "parent.err");
        auto service = serve({"--follow-parent", std::to_string(parent.pid())});
        auto info = wait_for_endpoint();
        ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
        parent.stop(SIGKILL, 5s);
        if (c.stops) {
            EXPECT_EQ(service->wait(15s), 0);
            const std::string log = read_file(log_file());
            EXPECT_NE(log.find(fmt::format("Rodzic (PID {}) zakończył pracę", parent.pid())), std::string::npos);
            EXPECT_NE(log.find("Demon kończy pracę: rodzic (GUI) zakończył pracę"), std::string::npos);
        } else {
            // No exit code after 8 seconds means the service is still running; it is then shut
            // down by request to show that it still answers.
            EXPECT_EQ(service->wait(8s), std::nullopt);
            EXPECT_EQ(call(*info, "POST", "/shutdown")->status, 202);
            EXPECT_EQ(service->wait(20s), 0);
        }
    }
}

TEST_F(ServeProcess, StartFailuresNameTheirCause) {
    // The number lies above the highest process ID Linux gives out (4194304). No database has been
    // placed either, yet the message must name the parent.
    auto no_parent = serve({"--follow-parent", "999999999"});
    EXPECT_EQ(no_parent->wait(20s), 1);
    EXPECT_NE(read_file(temp_.path() / "serve.err")
                  .find("nie udało się otworzyć procesu rodzica 999999999: nie ma takiego procesu"),
              std::string::npos)
        << read_file(temp_.path() / "serve.err");

    auto no_database = serve({}, "demo.err", {"--env", "demo"});
    EXPECT_EQ(no_database->wait(20s), 1);
    EXPECT_NE(read_file(temp_.path() / "demo.err")
                  .find(fmt::format("Baza danych nie istnieje: {}. Uruchom najpierw aplikację Tolvka.",
                                    (data_dir / "tolvka-demo.db").string())),
              std::string::npos)
        << read_file(temp_.path() / "demo.err");
    EXPECT_FALSE(fs::exists(data_dir / "daemon.json"));
}

TEST_F(ServeProcess, HostileClientsNeverKeepTheOwnerWaiting) {
    // A thousand sockets here and as many in the service, which inherits the limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Takes the hard limit or 4096, whichever is lower: a hard limit of 1048576 gives 4096, one of
    // 1024 stays 1024 and fails the check below. It must be set before serve(), or the child would
    // start with the old limit.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 2048u) << "the test needs 2048 descriptors";

    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    auto service = serve();
    auto info = wait_for_endpoint();
    ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
    const std::string token = info->token->reveal();
    // Opens a new connection each time, so it shows that a newcomer with the token still gets in.
    // A reply that takes over 10 seconds counts as none.
    auto owner_answered = [&] {
        auto status = call(*info, "GET", "/status");
        return status && status->status == 200;
    };

    // A thousand connections that never finish their head, and no token.
    std::vector<std::unique_ptr<test_support::RawConnection>> slow;
    for (int i = 0; i < 1000; ++i) {
        slow.push_back(std::make_unique<test_support::RawConnection>(*info->port));
        ASSERT_TRUE(slow.back()->connected()) << i;
        // The last header line has no line end, so the request head stays incomplete. The vector
        // keeps each socket open.
        slow.back()->send("GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        // True for i = 99, 199 and so on up to 999: ten checks, as the load grows.
        if (i % 100 == 99) {
            EXPECT_TRUE(owner_answered()) << "after " << i + 1 << " slow connections";
        }
    }

    // Two hundred event streams: they get a bound of their own.
    std::vector<std::unique_ptr<test_support::RawConnection>> streams;
    int open = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        streams.push_back(std::make_unique<test_support::RawConnection>(*info->port));
        streams.back()->send(test_support::raw_request_head("GET", "/events", token));
        const std::string head = streams.back()->read_reply_head();
        if (head.starts_with("HTTP/1.1 200 OK\r\n")) ++open;
        if (head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++refused;
    }
    // The streams stay open in the vector, so no place is freed during the loop. 64 + 136 = 200:
    // each request was either accepted or refused at once, and none was left without a reply.
    EXPECT_EQ(open, 64);
    EXPECT_EQ(refused, 136);
    EXPECT_TRUE(owner_answered());
    {
        httplib::Client client("127.0.0.1", *info->port);
        auto changed = client.Post("/data-changed", {{"Authorization", "Bearer " + token}},
                                   R"({"environment":"production"})", "application/json");
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->status, 202);
    }

    // A chunked body far over the limit, and a body nested deeper than any record.
    test_support::RawConnection chunked(*info->port);
    // The chunk announces 0x11E1A300 = 300,000,000 bytes but only 1 MiB follows, so the 413 has to
    // come without waiting for the whole chunk.
    chunked.send(test_support::raw_request_head("POST", "/sync-now", token, "Transfer-Encoding: chunked\r\n") +
                 "11E1A300\r\n" + std::string(1 << 20, ' '));
    const auto too_large = chunked.read_to_end();
    ASSERT_TRUE(too_large);
    EXPECT_TRUE(too_large->starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << too_large->substr(0, 100);
    // Well-formed JSON of only 60,000 bytes, so it is the depth that gets it refused, not its
    // syntax.
    const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
    test_support::RawConnection nested(*info->port);
    nested.send(
        test_support::raw_request_head("POST", "/sync-now", token,
                                       fmt::format("Content-Length: {}\r\nConnection: close\r\n", deep.size())) +
        deep);
    const auto bad = nested.read_to_end();
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad->substr(0, 100);
    EXPECT_NE(bad->find("Nieprawidłowe ciało żądania: dane JSON są zagnieżdżone głębiej niż na 128 poziomach"),
              std::string::npos)
        << *bad;

    // The slow ones were dropped by now.
    for (std::size_t i = slow.size() - 10; i < slow.size(); ++i)
        EXPECT_EQ(slow[i]->read_to_end(), std::optional<std::string>("")) << i;
    EXPECT_TRUE(owner_answered());
    EXPECT_EQ(call(*info, "POST", "/shutdown")->status, 202);
    EXPECT_EQ(service->wait(20s), 0);
}

TEST_F(ServeProcess, AStopIsPromptIdleOrBusy) {
    // Takes every request and answers none until the test ends.
    std::mutex mutex;
    // Signals a change of `asked`, which the mutex guards because the peer's handler runs on other
    // threads than the test.
    std::condition_variable asked_changed;
    std::set<std::string> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    test_support::FakeHttpPeer silent;
    silent.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            // Exchange-rate paths vary, so they are all recorded under one name that the test can
            // wait for.
            asked.insert(request.path.starts_with("/api/exchangerates/") ? "nbp" : request.path);
        }
        asked_changed.notify_all();
        released.wait_for(60s);
        response.status = 503;
    });
    silent.start();
    // Let go before the peer goes, however the test ends.
    struct Release {
        std::promise<void>& promise;
        // Locals are destroyed in reverse order, so this runs before the peer's destructor and
        // frees handlers still waiting on the shared future, even when an ASSERT returns early.
        ~Release() { promise.set_value(); }
    } let_go{release};
    // Both variables must be set before serve(), since the child takes its environment when it
    // starts.
    test_support::ScopedEnv endpoints("TOLVKA_UPDATE_ENDPOINTS", silent.base_url() + "/latest.json");
    test_support::ScopedEnv rates("TOLVKA_NBP_API_URL", silent.base_url());
    test_support::place_migrated_database(data_dir / "tolvka-production.db");

    // `daemon stop` as the user runs it: within two seconds, a little more for a loaded machine.
    auto stop_and_time = [&](ChildProcess& service, const daemon::DaemonInfo& info) {
        // The command gets 4 seconds and the service 1 more after it. A service still running then
        // yields no exit code, which the callers' comparison with 0 reports as a failure.
        ChildProcess stop(test_support::sibling_program("tolvka-cli"), {"daemon", "stop"}, temp_.path() / "stop.out");
        EXPECT_EQ(stop.wait(4s), 0) << read_file(temp_.path() / "stop.out");
        EXPECT_NE(read_file(temp_.path() / "stop.out").find(fmt::format(R"("pid": {})", info.pid)), std::string::npos)
            << read_file(temp_.path() / "stop.out");
        return service.wait(1s);
    };

    {
        SCOPED_TRACE("idle");
        auto service = serve();
        auto info = wait_for_endpoint();
        ASSERT_TRUE(info) << read_file(temp_.path() / "serve.err");
        EXPECT_EQ(stop_and_time(*service, *info), 0);
    }
    {
        SCOPED_TRACE("a usage report and an exchange-rate request that get no answer");
        test_support::write_file(data_dir / "usage.json", R"({"install_tag": "tag", "last_version": "0.19.1"})");
        auto connection = db::Connection::open({data_dir / "tolvka-production.db"});
        ASSERT_TRUE(connection) << connection.error().text();
        // An invoice in EUR gives the service a reason to ask for an exchange rate, which the idle
        // case lacks.
        ASSERT_TRUE(connection->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, currency_code, net_total, vat_total, gross_total)
              VALUES (1, 1, 'issued', 'FV 1/2025', '2025-03-03', 'VAT', 'draft', 'invoice', 'EUR', 100, 23, 123);
        )"));
        auto service = serve({}, "busy.err");
        auto info = wait_for_endpoint();
        ASSERT_TRUE(info) << read_file(temp_.path() / "busy.err");
        {
            // The back-fill of exchange rates starts a few seconds after the service.
            std::unique_lock lock(mutex);
            // Passes only when both requests have reached the peer, where they are held, so the
            // stop meets them in flight. The set remembers earlier requests, so one that came
            // before this wait is not missed.
            ASSERT_TRUE(asked_changed.wait_for(
                lock, 60s, [&] { return asked.contains("/latest.json") && asked.contains("nbp"); }));
        }
        EXPECT_EQ(stop_and_time(*service, *info), 0);

        // The data directory is free again at once.
        auto next = serve({}, "next.err");
        // A lock still held by the stopped service would make this start fail, as it does for a
        // second service.
        EXPECT_TRUE(wait_for_endpoint()) << read_file(temp_.path() / "next.err");
        EXPECT_EQ(next->stop(SIGTERM, 20s), 0);
    }
}
