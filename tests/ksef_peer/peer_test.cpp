// The peer as a whole: its public keys, its faults, its journal and the program.
#include "flows.hpp"

#include "support/ksef_peer_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace peer_test;
using ksef_peer::ErrorBody;
using ksef_peer::Fault;

namespace {

// The tests below share this fixture: peer() comes from the base class, and faults, clock and
// journal are set or read through it directly, while client() reaches the same peer over HTTP.
class PeerTest : public test_support::KsefPeerTest {
  protected:
    // Builds a new Client on each call, so a chain such as client().get(...) carries no client
    // object over to the next request.
    Client client() { return Client(peer().api_url()); }
};

TEST_F(PeerTest, PublishesOneRsaCertificatePerUsage) {
    // The variable has to name this very peer, so that code which takes its API address from the
    // environment ends up here.
    EXPECT_EQ(std::getenv("TOLVKA_KSEF_API_URL_TEST"), peer().api_url());
    for (const char* usage : {"KsefTokenEncryption", "SymmetricKeyEncryption"}) {
        SCOPED_TRACE(usage);
        Bytes der = public_key_certificate(client(), usage);
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy and
        // der keeps its own start.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        // The get0 call lends the key out of the certificate. It is not freed here, and the
        // certificate may be freed only after the last use of the key.
        EVP_PKEY* key = X509_get0_pubkey(cert);
        EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
        X509_free(cert);
    }
}

TEST_F(PeerTest, RateLimitsCarryTheRetryAfterAsConfigured) {
    struct Case {
        const char* name;
        std::optional<std::string> retry_after;
    };
    // "soon" is neither a number nor a date. The peer must pass it on unchanged, so that a
    // client's handling of an unreadable header can be tested.
    const Case cases[] = {{"a value", "120"}, {"none", std::nullopt}, {"unreadable", "soon"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().add_fault(Fault::rate_limited("POST /auth/challenge", c.retry_after));
        auto answer = client().post_json("/auth/challenge", nlohmann::json::object());
        EXPECT_EQ(answer.status, 429);
        EXPECT_EQ(answer.headers.contains("retry-after"), c.retry_after.has_value());
        if (c.retry_after) {
            EXPECT_EQ(answer.headers["retry-after"], *c.retry_after);
        }
        // One fault answers one request. This second request shows that it is spent, and so keeps
        // a leftover fault from answering in the next case.
        EXPECT_EQ(client().post_json("/auth/challenge", nlohmann::json::object()).status, 200) << "used up";
    }
}

TEST_F(PeerTest, ServerErrorsCarryTheConfiguredBody) {
    struct Case {
        ErrorBody body;
        int status;
        const char* content_type; // prefix; empty for no body
    };
    const Case cases[] = {
        {ErrorBody::Empty, 503, ""}, {ErrorBody::Html, 502, "text/html"}, {ErrorBody::Json, 500, "application/json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The route of a fault may be a prefix: "GET /security/" also catches
        // "/security/public-key-certificates".
        peer().add_fault(Fault::server_error("GET /security/", c.status, c.body));
        auto answer = client().get("/security/public-key-certificates");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body.empty(), std::string(c.content_type).empty());
        // rfind with position 0 tests for a prefix. An empty prefix matches any value, so for
        // ErrorBody::Empty the check of the body above is the one that counts.
        EXPECT_EQ(answer.headers["content-type"].rfind(c.content_type, 0), 0u);
    }
}

TEST_F(PeerTest, FaultsCountRequestsOnTheirRouteOnly) {
    // Two matching requests pass, the next three fail, then the route is whole again.
    Fault f = Fault::server_error("POST /auth/challenge", 503, ErrorBody::Empty, 3);
    f.skip = 2;
    peer().add_fault(f);
    std::vector<long> statuses;
    for (int i = 0; i < 6; ++i) {
        statuses.push_back(client().post_json("/auth/challenge", nlohmann::json::object()).status);
        // These requests lie between the POSTs to show that they are not counted. If they were,
        // the first POST and the first GET would use up the skip of 2, and the second POST would
        // already fail.
        EXPECT_EQ(client().get("/security/public-key-certificates").status, 200);
    }
    EXPECT_EQ(statuses, (std::vector<long>{200, 200, 503, 503, 503, 200}));
}

TEST_F(PeerTest, JournalRecordsRouteAuthorizationAndStatus) {
    // A slow fault delays the answer but does not change it, hence the 200 expected in the journal
    // for this request.
    peer().add_fault(Fault::slow("GET /security/", std::chrono::milliseconds(50)));
    client().get("/security/public-key-certificates");
    client().get("/auth/20261217-AU-0000000000-0000000000-00", "some-token");
    auto journal = peer().journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].method, "GET");
    // The journal keeps the full path with "/api/v2", whereas the routes of faults are written
    // without that prefix.
    EXPECT_EQ(journal[0].path, "/api/v2/security/public-key-certificates");
    EXPECT_FALSE(journal[0].authorization);
    EXPECT_EQ(journal[0].status, 200);
    // The authorization is recorded even though the request that carried it was refused.
    EXPECT_TRUE(journal[1].authorization);
    EXPECT_EQ(journal[1].status, 400);
}

// A test can wait for the moment a request is held by a fault, and for its end.
TEST_F(PeerTest, WaitsSeeARequestArriveBeforeItIsAnswered) {
    using Stage = ksef_peer::Peer::Stage;
    using namespace std::chrono_literals;
    peer().add_fault(Fault::slow("GET /auth/*", 2s));
    // The call blocks until the answer comes, so it needs a thread of its own. The waits below use
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the whole program.
    std::thread request([&] { client().get("/auth/20261217-AU-0000000000-0000000000-00", "t"); });
    EXPECT_TRUE(peer().wait_for_requests("GET /auth/*", 1, Stage::Arrived, 20s));
    // A wait of 0 ms asks for the state right now. The fault holds the request for 2 s, which
    // leaves time to see it arrived but not yet answered.
    EXPECT_FALSE(peer().wait_for_requests("GET /auth/*", 1, Stage::Answered, 0ms));
    EXPECT_TRUE(peer().wait_for_requests("GET /auth/*", 1, Stage::Answered, 20s));
    request.join();
    EXPECT_FALSE(peer().wait_for_requests("GET /auth/*", 2, Stage::Arrived, 0ms));
    EXPECT_FALSE(peer().wait_for_requests("GET /security/", 1, Stage::Arrived, 0ms));
}

TEST_F(PeerTest, ConfigurationAndControlRoute) {
    // The control route hangs off the origin of the peer, not off the API address with its
    // "/api/v2".
    auto bad = Client(peer().origin()).post_json("/peer/config", {{"faults", {{{"kind", "meteor"}}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("unknown fault kind: meteor"), std::string::npos);
    auto ok = Client(peer().origin())
                  .post_json("/peer/config",
                             {{"accounts", {{{"nip", "5265877635"}, {"tokens", {"t1"}}}}},
                              {"faults", {{{"kind", "rateLimited"}, {"route", "GET /security/"}, {"retryAfter", "7"}}}},
                              {"clock", "2026-03-01T10:00:00Z"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(client().get("/security/public-key-certificates").headers["retry-after"], "7");
    // 1772359200 is 2026-03-01T10:00:00Z in seconds since the epoch, the clock value posted above.
    EXPECT_EQ(ksef_peer::Clock::to_time_t(peer().now()), 1772359200);
    EXPECT_FALSE(log_in(client(), "5265877635", "t1").empty());
}

// The program: binds, prints its address, lists both keys, stops on SIGTERM.
TEST(PeerProgram, StartsOnAnEphemeralPortAndStopsOnSigterm) {
    // The program is found relative to the running test binary: the first parent_path drops the
    // file name, the second its directory. From /build/tests/x this gives
    // /build/tools/ksef_peer/tolvka-ksef-peer.
    auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "ksef_peer" /
                   "tolvka-ksef-peer";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "--port", "0", static_cast<char*>(nullptr));
        // Reached only if execl fails. Without it the child would carry on as a second copy of the
        // test run, and _exit also avoids flushing output buffers copied from the parent.
        _exit(127);
    }
    // The parent must give up its write end. Otherwise fgets would see no end of file, and would
    // hang, if the program died without printing its line.
    close(out[1]);
    FILE* from_program = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, from_program), nullptr);
    std::string text = line;
    const std::string prefix = "KSeF peer listening on http://127.0.0.1:", suffix = "/api/v2\n";
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    std::string port = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    ASSERT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) << text;
    const std::size_t start = std::string_view("KSeF peer listening on ").size();
    // Drops the leading words and the final newline, which leaves the complete API address, port
    // included, for the client.
    std::string address = text.substr(start, text.size() - start - 1);
    auto answer = Client(address).get("/security/public-key-certificates");
    ASSERT_EQ(answer.status, 200);
    std::vector<std::string> usages;
    for (const auto& item : answer.json()) usages.push_back(item.at("usage").at(0));
    EXPECT_EQ(usages, (std::vector<std::string>{"KsefTokenEncryption", "SymmetricKeyEncryption"}));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(from_program);
    // The program has to catch the signal and return 0. A process killed by SIGTERM itself would
    // fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerProgram, RefusesToStartWithoutSchemas) {
    auto started = ksef_peer::Peer::start({.schemas_dir = "/nonexistent", .port = 0, .settings = {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "KSeF peer schemas: no schema catalog at /nonexistent/catalog.xml");
}

} // namespace
