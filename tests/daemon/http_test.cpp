#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "companies/credential_error.hpp"
#include "daemon/http.hpp"
#include "daemon/records.hpp"
#include "db/sqlite.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/sync_failures.hpp"
#include "raw_connection.hpp"
#include "startup/database.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib;
using namespace app_lib::daemon;
using test_support::LogCapture;

namespace {
// One value serves as the state's token and as the bearer of the accepted requests. Its length of
// 64 matters to the token test, which cuts it at 63 to change the last byte alone.
const std::string token_text(64, 'a');

// Fills in the accepted token, so that a raw request gets past the token check and fails, if at
// all, for the reason under test. Callers pass extra as whole field lines, each with its own CRLF,
// and append the body straight after the returned text.
std::string request_head(std::string_view method, std::string_view path, std::string_view extra = "") {
    return test_support::raw_request_head(method, path, token_text, extra);
}
} // namespace

// The members are declared in the order they depend on each other. Destruction runs backwards, so
// the client and the server go before the state and the app that the server was started with.
class DaemonHttp : public test_support::SandboxTest {
  protected:
    // An ASSERT that fails here leaves the function early and the test body is not run, but
    // TearDown still is; state and server may then be null.
    void SetUp() override {
        data_dir = app_data_dir();
        fs::create_directories(data_dir);
        auto pool = test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test);
        ASSERT_TRUE(pool) << pool.error().text();
        app = app_state::new_app_state(*pool, db::KsefEnvironment::Test, data_dir, std::nullopt);
        state = std::make_shared<DaemonState>();
        state->token = Secret(token_text);
        // Fixed values that the status test expects back unchanged. The parent's pid is left
        // unset, and the same test expects it to be absent.
        state->version = "0.19.1";
        state->started_at = "2026-12-17T10:00:00Z";
        state->pid = 4242;
        state->app = app;
        // Started before the server, so that the first request already finds the snapshots at
        // work.
        state->status_snapshots->start(app, snapshot_timings());
        // limits() is virtual and is called from SetUp, not from a constructor, where the override
        // of a derived fixture would not yet take effect.
        auto bound = HttpServer::bind(limits());
        ASSERT_TRUE(bound) << bound.error().text();
        server = std::move(*bound);
        server->start(state);
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        // Bounds the wait on a silent server. After 20 seconds the call gives a Result that tests
        // false, and an ASSERT_TRUE on the reply fails instead of the test hanging.
        client->set_read_timeout(20, 0);
    }
    // The null checks cover a SetUp that broke off, and the shutdown test, which resets the server
    // itself.
    void TearDown() override {
        // The stop has to be set before the wait, since it is what makes the server end. Tests
        // that have set it already may see it set a second time here.
        if (state) state->server_stop.set();
        if (server) {
            EXPECT_TRUE(server->wait_for_end(std::chrono::seconds(10)));
        }
    }
    // The defaults of HttpLimits apply unless a derived fixture overrides this, as DaemonHttpTight
    // does to reach its bounds quickly.
    virtual HttpLimits limits() const { return {}; }
    virtual StatusSnapshotTimings snapshot_timings() const { return {}; }

    // Borrows a connection of the app's own pool for the length of the call, so it needs one to be
    // free. The text may hold several statements parted by semicolons. A failing ASSERT leaves
    // only this helper: the failure is recorded, but the calling test runs on.
    void sql(const std::string& text) {
        auto connection = (*app_state::read_db_pool(*app))->acquire();
        ASSERT_TRUE(connection);
        auto done = (*connection)->execute_batch(text);
        ASSERT_TRUE(done) << done.error().text();
    }
    // A company that background work serves.
    void served_company(int id) {
        // The id is padded to two digits, so company 1 gets the nip 5260250201, ten digits like
        // the others. The stored token is what makes the company served: the rows that tests
        // insert without one are expected to be left out of background work.
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES ({0}, "
                        "'Firma {0}', '52602502{0:02}', 'x')",
                        id));
    }

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_text}}; }
    httplib::Result get(const std::string& path) { return client->Get(path, auth()); }
    httplib::Result post(const std::string& path, const std::string& body = "") {
        return client->Post(path, auth(), body, "application/json");
    }
    // A body that is no JSON throws here, which gtest reports as a failure of the running test.
    static nlohmann::json json_of(const httplib::Result& reply) { return nlohmann::json::parse(reply->body); }

    fs::path data_dir;
    app_state::SharedAppState app;
    SharedDaemonState state;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<httplib::Client> client;
};

// Each refused header is tried on a path that exists and on one that does not. Both must give the
// same 401 with an empty body, so a caller without the token cannot learn from the answer which
// paths there are.
TEST_F(DaemonHttp, TokenCheckRunsBeforeRoutingAndTakesOnlyTheExactBearer) {
    struct Case {
        const char* name;
        std::optional<std::string> authorization;
    };
    // As long as the right token and equal to it up to the 63rd character, so only a comparison
    // that reaches the last byte refuses it.
    const std::string wrong_last = "Bearer " + token_text.substr(0, 63) + "b";
    // The near misses differ from the accepted header in one point each: the scheme's case, the
    // number of blanks, the length, one byte or something after the token. In the escaped case %61
    // stands for the letter a, so the header would match if the value were percent-decoded before
    // the comparison.
    const Case refused[] = {
        {"missing", std::nullopt},
        {"small b", "bearer " + token_text},
        {"two blanks", "Bearer  " + token_text},
        {"too short", "Bearer " + token_text.substr(1)},
        {"one wrong byte", wrong_last},
        {"scheme alone", "Bearer"},
        {"trailing blank", "Bearer " + token_text + " "},
        {"trailing tab", "Bearer " + token_text + "\t"},
        {"percent-escaped byte", "Bearer %61" + token_text.substr(1)},
    };
    for (const auto& c : refused) {
        for (const char* path : {"/status", "/no-such-path"}) {
            httplib::Headers headers;
            // With no value the field is left out altogether, which is a different request from
            // one with an empty value.
            if (c.authorization) headers.emplace("Authorization", *c.authorization);
            auto reply = client->Get(path, headers);
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, 401) << c.name << " " << path;
            EXPECT_EQ(reply->body, "") << c.name;
        }
    }
    // With the right token the request does reach routing: an unknown path gives 404, a known path
    // with the wrong method 405.
    EXPECT_EQ(get("/no-such-path")->status, 404);
    EXPECT_EQ(get("/sync-now")->status, 405);
    EXPECT_EQ(post("/status")->status, 405);
    EXPECT_EQ(get("/status")->status, 200);
    EXPECT_TRUE(check_bearer_token("Bearer " + token_text, Secret(token_text)));

    // A refusal, and a request without a token, end their connection after the reply.
    test_support::RawConnection refused_stop(server->port());
    // The blank after the token is written to the socket by hand, so it surely reaches the server.
    // The request does not ask for the connection to be closed, so the end that read_to_end waits
    // for comes from the server's side.
    ASSERT_TRUE(refused_stop.send("POST /shutdown HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_text +
                                  " \r\nContent-Length: 0\r\n\r\n"));
    const auto reply = refused_stop.read_to_end();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 401 Unauthorized\r\n")) << *reply;
    // A refused /shutdown must have had no effect, not merely a refusing status.
    EXPECT_FALSE(state->shutting_down.is_set());
}

TEST_F(DaemonHttp, StatusReportsTheServiceAndItsCompanies) {
    served_company(1);
    // Company 2 has no token and so is reported without background work. Of the leases, the one of
    // company 7 runs until 2999 and the one of company 8 ended in 2020, so a single lease is
    // expected; neither company is in company_config, which shows that leases are told regardless
    // of it. Subject2 is inserted before Subject1 and the latter has no time, yet both are
    // expected, sorted by subject.
    sql("INSERT INTO company_config (id, company_name, nip, last_background_sync_at) VALUES (2, 'Bez KSeF', "
        "'1111111111', '2026-12-01T00:00:00Z');"
        "INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) VALUES (1, 'Subject2', "
        "'2026-12-02T00:00:00Z'), (1, 'Subject1', NULL);"
        "INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES (7, 'gui', 1, 't', "
        "'2026-12-17T10:00:00.000Z', '2999-01-01T00:00:00.000Z'), (8, 'cli', 2, 'u', '2020-01-01T00:00:00.000Z', "
        "'2020-01-01T00:02:00.000Z');");
    // Issued invoices waiting to be sent and being sent; a received one in neither count.
    for (const char* state : {"ready_to_send", "ready_to_send", "sending"})
        sql(fmt::format("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status) VALUES "
                        "(1, 'issued', 'FV', '2026-12-01', '{}')",
                        state));
    // Has the status that would be counted, in the same company, and differs by its direction. If
    // the direction were ignored, the count of invoices being sent would be 2 instead of 1.
    sql("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status, is_read) VALUES (1, "
        "'received', 'FV', '2026-12-01', 'sending', 1)");
    auto reply = get("/status");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    // The body is read back by the daemon's own record reader, so what the server writes is
    // checked against what that reader takes.
    auto status = read_daemon_status(reply->body);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->version, "0.19.1");
    EXPECT_EQ(status->pid, 4242u);
    EXPECT_EQ(status->parent_pid, std::nullopt);
    EXPECT_FALSE(status->shutting_down);
    EXPECT_EQ(status->environment, db::KsefEnvironment::Test);
    EXPECT_FALSE(status->migrations.empty());
    ASSERT_EQ(status->companies.size(), 2u);
    EXPECT_TRUE(status->companies[0].background);
    EXPECT_EQ(status->companies[0].ready_to_send, 2);
    EXPECT_EQ(status->companies[0].sending, 1);
    EXPECT_EQ(status->companies[1].sending, 0);
    ASSERT_EQ(status->companies[0].last_sync_at.size(), 2u);
    EXPECT_EQ(status->companies[0].last_sync_at[0].subject_type, "Subject1");
    EXPECT_FALSE(status->companies[1].background);
    EXPECT_TRUE(status->companies[1].last_sync_at.empty());
    EXPECT_EQ(status->companies[1].last_background_sync_at, "2026-12-01T00:00:00Z");
    ASSERT_EQ(status->leases.size(), 1u);
    EXPECT_EQ(status->leases[0].company_id, 7);
    // Every key is present, in the record's order.
    auto document = nlohmann::ordered_json::parse(reply->body);
    // The body is parsed again as ordered_json because that type keeps the order of the text. The
    // plain json type sorts its keys, and the order could not be seen. The pid of the parent is
    // among the keys although it has no value here.
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "pid", "started_at", "parent_pid", "shutting_down",
                                              "environment", "migrations", "companies", "leases"}));
}

// A refusal of the company's credentials is in the status while it applies
// to the credentials stored now; the last failure is marked when it was a
// refusal, so that it is not told again, nor after new credentials.
TEST_F(DaemonHttp, StatusTellsARefusalOfTheCredentialsWhileItApplies) {
    served_company(1);
    const std::string refusal = "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu.";
    core_events::RecordingSink sink;
    // Puts the refusal on record directly, for the credentials that company 1 has at this moment,
    // without any KSeF request.
    ASSERT_TRUE(ksef::record_credential_error(*app_state::read_db_pool(*app), 1,
                                              ksef::refused_after_reauthentication(refusal), std::nullopt, sink));
    struct Case {
        const char* what;
        const char* sql;
        // The refusal that holds against the credentials stored now; empty once they have been
        // replaced.
        std::optional<ksef::CredentialErrorKind> in_force;
        // Whether the last failed synchronisation is marked as a refusal. The mark belongs to that
        // failure and outlasts a change of token.
        bool refused;
    };
    // The cases build on each other in one database, so their order matters. The refusal alone
    // marks no failure, since no synchronisation has failed yet. The failed attempt, whose text
    // contains the refusal's sentence, gets the mark. The new token ends the refusal but leaves
    // the mark, and a failure with another text takes the mark away as well.
    const Case cases[] = {
        {"the refusal", "", ksef::CredentialErrorKind::NoPermission, false},
        {"its failed synchronisation",
         "INSERT INTO ksef_sync_attempts (company_id, failed_at, failure) VALUES (1, '2026-12-18T09:27:00Z', "
         "'nie pobrano faktur wystawionych — Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu.')",
         ksef::CredentialErrorKind::NoPermission, true},
        {"a new token", "UPDATE company_config SET ksef_token_encrypted = 'y' WHERE id = 1", std::nullopt, true},
        {"another failure", "UPDATE ksef_sync_attempts SET failure = 'awaria'", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case has no statement: it looks at the state left by the recorded refusal.
        if (*c.sql) sql(c.sql);
        auto reply = get("/status");
        ASSERT_TRUE(reply);
        auto status = read_daemon_status(reply->body);
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_EQ(status->companies.size(), 1u);
        EXPECT_EQ(status->companies[0].credential_error, c.in_force);
        EXPECT_EQ(status->companies[0].last_sync_failure_refused, c.refused);
    }
}

// The status says for which companies the service holds a KSeF session at
// the moment of the request, the active company's and the others', which
// no change of the database announces.
TEST_F(DaemonHttp, StatusTellsWhichCompaniesTheServiceHoldsASessionFor) {
    served_company(1);
    served_company(2);
    // Makes company 1 the active one, so the steps below cover both the active company's session
    // and that of another company.
    app->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    // Asks anew at every call and gives one flag per company in the order of the reply, which the
    // expected pairs read as company 1, then company 2.
    const auto sessions = [&] {
        std::vector<bool> out;
        const auto document = json_of(get("/status"));
        for (const auto& company : document["companies"]) out.push_back(company["ksef_session"]);
        return out;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<bool> held;
    };
    // Each step works on the sessions left by the one before. Clearing company 2 at the end has to
    // leave the session of company 1 in place.
    const Step steps[] = {
        {"none yet", [] {}, {false, false}},
        {"another company's",
         [&] {
             ksef::orchestration::store_session(app->ksef_session, 2, {"access-2", std::nullopt});
         },
         {false, true}},
        {"the active company's too",
         [&] {
             ksef::orchestration::store_session(app->ksef_session, 1, {"access-1", "refresh-1"});
         },
         {true, true}},
        {"the other one cleared",
         [&] { ksef::orchestration::clear_cached_session(app->ksef_session, 2); },
         {true, false}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(sessions(), step.held);
        // Nothing has changed since the request before, so the second answer must be the same as
        // the first.
        EXPECT_EQ(sessions(), step.held) << "asked again";
    }
}

// The stored code of a failure's storage cause reads back as stored; one
// that is no code (written past the program) counts as none and leaves the
// rest of the status standing. A later failure of another cause takes the
// code away with its reason.
TEST_F(DaemonHttp, StatusTellsTheStoredCodeOfAFailuresStorageCause) {
    served_company(1);
    // One failed attempt serves all the cases: they rewrite only its code, so the reason must come
    // back the same whatever the code holds.
    sql("INSERT INTO ksef_sync_attempts (company_id, failed_at, failure) VALUES (1, '2026-12-18T09:27:00Z', "
        "'Synchronizacja nie ruszyła — baza danych jest zajęta')");
    // The column's affinity keeps '5' and 5.0 as the integer 5.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"NULL", std::nullopt},
        {"5", 5},
        {"'5'", 5},
        {"0", 0},
        {"'zajęta'", std::nullopt},
        {"5.5", std::nullopt},
        {"-1", std::nullopt},
        {"x'05'", std::nullopt},
        {"3000000000", std::nullopt},
    };
    // Zero is a code like any other and is told apart from none. Text, a blob, a fraction, a
    // negative number and 3000000000, which is more than the 2147483647 that a 32-bit int can
    // hold, all count as none.
    for (const auto& [value, code] : cases) {
        SCOPED_TRACE(value);
        // The value goes into the statement as an SQL literal, unquoted, so that NULL, text, blob
        // and number each reach the column in their own type.
        sql(fmt::format("UPDATE ksef_sync_attempts SET failure_sqlite_code = {}", value));
        auto reply = get("/status");
        ASSERT_TRUE(reply);
        auto status = read_daemon_status(reply->body);
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_EQ(status->companies.size(), 1u);
        EXPECT_EQ(status->companies[0].last_sync_failure, "Synchronizacja nie ruszyła — baza danych jest zajęta");
        EXPECT_EQ(status->companies[0].last_sync_failure_sqlite_code, code);
    }
    // A code is stored first, so that its disappearance after the next failure can be seen.
    sql("UPDATE ksef_sync_attempts SET failure_sqlite_code = 8");
    ksef::record_sync_attempt(*app_state::read_db_pool(*app), 1, std::string("awaria"));
    auto status = read_daemon_status(get("/status")->body);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->companies[0].last_sync_failure, "awaria");
    EXPECT_EQ(status->companies[0].last_sync_failure_sqlite_code, std::nullopt);
}

TEST_F(DaemonHttp, StatusFailureIsOneErrorLineAndA500) {
    LogCapture capture;
    // The status lists the applied migrations, so without this table its reading of the database
    // fails. The next request must report that and not fall back on anything read earlier.
    sql("DROP TABLE _migrations");
    auto reply = get("/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    const std::string text = json_of(reply)["error"];
    // Only the beginning is compared, as the database's own message follows it.
    EXPECT_TRUE(text.starts_with("Nie udało się odczytać listy migracji: ")) << text;
    // The log line carries the same text as the reply, after the method and path, and is written
    // exactly once for the request.
    EXPECT_EQ(capture.count(log::Level::Error, "app_lib::daemon::http", "GET /status: " + text), 1u);
}

// Concurrent requests must not each hold a connection while waiting for
// another: with all but one connection of the pool taken, status still answers.
TEST_F(DaemonHttp, StatusNeedsOnlyOneFreeConnectionOfThePool) {
    served_company(1);
    const auto pool = *app_state::read_db_pool(*app);
    const auto size = startup::database_pool_options(data_dir / startup::database_file_name(db::KsefEnvironment::Test))
                          .max_connections;
    std::vector<db::PooledConnection> held;
    // Takes all but one: with a size of 4 the loop runs for 0, 1 and 2. The bound is written as i
    // + 1 < size because the size is unsigned, and size - 1 would wrap round for zero.
    for (std::size_t i = 0; i + 1 < size; ++i) {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection) << connection.error().text();
        // The vector keeps each connection out of the pool until the end of the test body.
        held.push_back(std::move(*connection));
    }
    auto reply = get("/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

// The status's database part is a snapshot: a request reads none of the
// pool, and what depends on the time moves with the clock alone.
TEST_F(DaemonHttp, StatusAnswersFromTheSnapshotWhileThePoolIsHeld) {
    // Static storage keeps the clock alive beyond the test body, while the server's threads run on
    // until TearDown. It starts at midnight, which the lease and the rate limit below are measured
    // against.
    static util::FixedClock clock(util::SysTime(std::chrono::sys_days(std::chrono::December / 18 / 2026)));
    util::ScopedClock pinned(clock);
    served_company(1);
    // The lease has 5 seconds left, so it is shown in the first reply and gone once the clock has
    // moved by 10, although its row stays in the table.
    sql("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES (1, 'gui', 1, 't', "
        "'2026-12-18T00:00:00.000Z', '2026-12-18T00:00:05.000Z')");
    // A block of 61.2 seconds, told rounded up: 62 at first, 52 after 10 seconds (51.2 left), and
    // none after 52 more, when 62 seconds have passed.
    app->ksef_availability.rate_limit_blocks.with([](auto& blocks) {
        blocks[{db::KsefEnvironment::Test, 1}] = util::now() + std::chrono::milliseconds(61'200);
    });
    // This request has to come before the pool is emptied: it brings the rows inserted above into
    // the snapshot that the later replies rely on.
    auto first = get("/status");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(json_of(first)["companies"][0]["rate_limited_for_secs"], 62);
    EXPECT_EQ(json_of(first)["leases"].size(), 1u);

    const auto pool = *app_state::read_db_pool(*app);
    std::vector<db::PooledConnection> held;
    // Takes every connection, unlike the test before, so a request that needed the pool could not
    // be answered properly.
    for (std::size_t i = 0; i < pool->options().max_connections; ++i) {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection) << connection.error().text();
        held.push_back(std::move(*connection));
    }
    // Compared again at the end. The lease and the rate limit change in between, so an equal count
    // shows that they are worked out from the snapshot and the clock at each request.
    const auto rebuilds = state->status_snapshots->rebuilds();
    clock.advance(std::chrono::seconds(10));
    auto later = get("/status");
    ASSERT_TRUE(later);
    ASSERT_EQ(later->status, 200) << later->body;
    EXPECT_EQ(json_of(later)["companies"][0]["rate_limited_for_secs"], 52);
    // The lease ended at 5 seconds and the clock stands at 10.
    EXPECT_TRUE(json_of(later)["leases"].empty());
    clock.advance(std::chrono::seconds(52));
    EXPECT_TRUE(json_of(get("/status"))["companies"][0]["rate_limited_for_secs"].is_null());
    EXPECT_EQ(state->status_snapshots->rebuilds(), rebuilds);
}

// What another connection commits shows in the very next reply, with no
// notice; a notice has the status read again before anybody asks.
TEST_F(DaemonHttp, EveryCommittedChangeShowsInTheNextStatus) {
    served_company(1);
    // Each call is a new request, so a change made just before must already be in its answer.
    auto names = [&] {
        std::vector<std::string> out;
        const auto document = json_of(get("/status"));
        for (const auto& company : document["companies"]) out.push_back(company["name"]);
        return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"Firma 1"});
    served_company(2);
    EXPECT_EQ(names(), (std::vector<std::string>{"Firma 1", "Firma 2"}));
    sql("UPDATE company_config SET company_name = 'Firma B' WHERE id = 2");
    EXPECT_EQ(names(), (std::vector<std::string>{"Firma 1", "Firma B"}));

    const auto rebuilds = state->status_snapshots->rebuilds();
    // The notice is answered with 202 before its work need be done, hence the wait that follows.
    ASSERT_EQ(post("/data-changed", R"({"environment":"test"})")->status, 202);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Watches the counter and does not ask for the status, since such a request could itself have
    // the snapshot rebuilt and hide a notice without effect.
    while (state->status_snapshots->rebuilds() == rebuilds && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(state->status_snapshots->rebuilds(), rebuilds);
}

// The cases run in order against one state, and the accepted orders stay pending, so the two
// checks at the end see them all merged together.
TEST_F(DaemonHttp, SyncAndSendRequestsAreQueuedForTheBackgroundLoop) {
    served_company(1);
    served_company(3);
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (5, 'Bez KSeF', '1111111111')");
    // An order may name the database it is meant for, and the whole text has to match. The cases
    // change the part after the colon in one place and the part before it in another, and both are
    // refused.
    state->database = "64769:4242";
    struct Case {
        const char* path;
        std::string body;
        int status;
        // Empty where the reply is not an error; otherwise the error only has to begin with this
        // text.
        std::string error_prefix;
    };
    constexpr const char* other_database =
        "Ta praca w tle obsługuje inną bazę danych niż program, który wydał zlecenie; wykona je ten program.";
    // No body, a body of white space alone and a null company all mean an order for every served
    // company. The order for invoice 1 of another database gets 409 although no such invoice
    // exists, which shows that the database is compared before the invoice is looked up; invoice
    // 999, with no database named, gets as far as the 404.
    const Case cases[] = {
        {"/sync-now", "", 202, ""},
        // An order of a program on another database (a copied folder) is refused; one on this database is taken.
        {"/sync-now", R"({"company_id":3,"database":"64769:4243"})", 409, other_database},
        {"/send-now", R"({"company_id":1,"database":"64769:4243"})", 409, other_database},
        {"/send-now", R"({"invoice_id":1,"database":"1:4242"})", 409, other_database},
        {"/sync-now", R"({"company_id":3,"database":"64769:4242"})", 202, ""},
        {"/sync-now", "  \n", 202, ""},
        {"/sync-now", R"({"company_id":3})", 202, ""},
        {"/sync-now", R"({"company_id":null})", 202, ""},
        {"/sync-now", R"({"company_id":5})", 409,
         "Firma 5 nie jest obsługiwana przez pracę w tle: nie istnieje, nie ma danych logowania KSeF albo ma "
         "wyłączoną pracę w tle"},
        {"/sync-now", R"({"company":3})", 400, "Nieprawidłowe ciało żądania: Pole company: "},
        {"/sync-now", R"({"company_id":3,"company_id":1})", 400, "Nieprawidłowe ciało żądania: "},
        {"/sync-now", R"({}x)", 400, "Nieprawidłowe ciało żądania: "},
        {"/sync-now", R"({"company_id":"3"})", 400, "Nieprawidłowe ciało żądania: "},
        {"/send-now", R"({"company_id":1})", 202, ""},
        {"/send-now", R"({"invoice_id":1,"company_id":1})", 400,
         "Podaj invoice_id albo company_id, nie oba: dokument wskazuje firmę sam"},
        {"/send-now", R"({"invoice_id":999})", 404, "Faktura 999 nie istnieje"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body);
        ASSERT_TRUE(reply) << c.path << c.body;
        EXPECT_EQ(reply->status, c.status) << c.path << " " << c.body << " " << reply->body;
        if (c.status == 202) {
            EXPECT_EQ(reply->body, R"({"accepted":true})");
        }
        if (!c.error_prefix.empty()) {
            const std::string text = json_of(reply)["error"];
            EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
        }
    }
    // The first case ordered all companies, and the later orders for company 3 must not narrow
    // that down.
    EXPECT_EQ(state->background_requests->pending_sync(), CompanyRequest(AllCompanies{}));
    // Only the one accepted /send-now is left. The refused ones, which name an invoice, another
    // database or both an invoice and a company, added nothing.
    EXPECT_EQ(state->background_requests->pending_send(), CompanyRequest(std::set<std::int64_t>{1}));
}

// A body the routes cannot take is told in Polish, naming the field at fault
// (a value of the wrong kind, a key outside the body, a repeated key) or
// where the text breaks; nothing is ordered.
TEST_F(DaemonHttp, ABodyItCannotTakeIsToldInPolishNamingItsField) {
    served_company(1);
    const std::string head = "Nieprawidłowe ciało żądania: ";
    // A null database is allowed, so in the second case the fault told is that of company_id. 1.0
    // is refused although it is a whole number, and 9223372036854775808 is one more than a signed
    // 64-bit integer holds. In the last case the object takes 16 characters and a blank follows,
    // so the stray x stands in column 18, counted from 1.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"database":12})", "Pole database: wartość musi być tekstem (jest 12)."},
        {R"({"database":null,"company_id":"1"})", "Pole company_id: wartość musi być liczbą całkowitą (jest \"1\")."},
        {R"({"company_id":1.0})",
         "Pole company_id: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 1.0)."},
        {R"({"company_id":9223372036854775808})",
         "Pole company_id: wartość musi być liczbą całkowitą od -9223372036854775808 do 9223372036854775807 (jest "
         "9223372036854775808)."},
        {R"({"company_id":true})", "Pole company_id: wartość musi być liczbą całkowitą (jest true)."},
        {R"({"company":1})", "Pole company: zlecenie nie ma takiego pola (dozwolone: company_id, database)."},
        {R"({"company_id":1,"company_id":1})", "Pole company_id: podane więcej niż raz."},
        {R"({"company_id":1} x)", "Błąd składni JSON w wierszu 1, kolumnie 18."},
    };
    for (const auto& [body, text] : cases) {
        auto reply = post("/sync-now", body);
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 400) << body;
        // Compared whole, so the field named, the reason and the quoted value all have to be
        // right.
        EXPECT_EQ(json_of(reply)["error"], head + text) << body;
    }
    // A default CompanyRequest orders nothing, so none of the refused bodies left a trace.
    EXPECT_EQ(state->background_requests->pending_sync(), CompanyRequest());
    // The same value in its kind is taken.
    EXPECT_EQ(post("/sync-now", R"({"company_id":1,"database":null})")->status, 202);
}

// A synchronisation needs the database's writes: ordered on a data folder
// that takes none (one that turned read-only while the service runs, or
// whose disk has no room left) it is refused by that cause, with the
// storage's code, and nothing is recorded for the loop; the company's status
// tells it as a synchronisation that did not start, by that cause and its
// code: an order of one company for that company alone, one naming none for
// every company served. Once the folder takes writes again the order is taken.
TEST_F(DaemonHttp, ASyncOrderedOnAFolderThatTakesNoWritesIsRefusedByItsCause) {
    served_company(1);
    served_company(2);
    struct Case {
        const char* name;
        // Makes the folder take no writes; false where it cannot be done here.
        std::function<bool()> refuse_writes;
        // Expected as it stands in the reply's error and, behind a lead-in, as the company's last
        // failure.
        std::string cause;
        int sqlite_code;
    };
    const Case cases[] = {
        {"read-only",
         [&] {
             // Binding the folder onto itself makes it a mount of its own, so that it alone turns
             // read-only and not the file system around it. Linux ignores the read-only flag in
             // the call that creates a bind mount, hence the second call, which remounts it.
             return ::mount(data_dir.c_str(), data_dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, data_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         fmt::format("folder danych programu ({}) jest tylko do odczytu: nadaj prawo zapisu do niego i do jego "
                     "plików albo przenieś dane w miejsce z prawem zapisu, potem spróbuj ponownie",
                     data_dir.string()),
         8},
        // A disk of less room than the writes need, over the folder: the
        // open database stays beneath it.
        {"full", [&] { return ::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0; },
         fmt::format("brak miejsca na dysku z danymi programu ({}): zwolnij miejsce na tym dysku i spróbuj ponownie",
                     data_dir.string()),
         13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the mounts at the end of each turn of the loop, also when a failing ASSERT or the
        // skip leaves the test early. The next case, and the removal of the sandbox, then meet the
        // plain folder again.
        struct Unmount {
            const fs::path& folder;
            ~Unmount() {
                // Repeats until the call fails because nothing is mounted there any more, so
                // mounts stacked on the folder all go. MNT_DETACH takes a mount away even while
                // files on it are open.
                while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
                }
            }
        } unmount{data_dir};
        // Mounting needs privileges that a test run may lack, so a failure skips the rest of the
        // test. The guard above already exists by then and takes back a bind mount whose remount
        // failed.
        if (!c.refuse_writes()) GTEST_SKIP() << "the folder cannot be mounted here: " << std::strerror(errno);
        // Each company's last failure, its code and whether it stands, as the status tells them.
        const auto failures = [&] {
            // Maps each company's id to an array of three values, in the same order as the
            // expected one below, so that a single comparison covers all companies.
            std::map<std::int64_t, nlohmann::json> told;
            auto status = json_of(get("/status"));
            for (auto& company : status["companies"])
                told[company["id"]] = {company["last_sync_failure"], company["last_sync_failure_sqlite_code"],
                                       company["last_sync_failure_stands"]};
            return told;
        };
        // With the cause's code, which a line too short for the path tells it by.
        const nlohmann::json refused = {"Synchronizacja nie ruszyła — " + c.cause, c.sqlite_code, true};
        // Serves as the expected state: only the companies an order concerns are changed in it, so
        // a failure told for any other company shows as a difference.
        auto told = failures(); // as the case before left them
        // The order for company 2 comes first. After one for all companies both would already
        // carry the failure, and it could not be seen that company 1 was left alone.
        for (const auto& [body, ordered] :
             {std::pair<const char*, std::vector<std::int64_t>>{R"({"company_id":2})", {2}}, {"", {1, 2}}}) {
            SCOPED_TRACE(body);
            auto reply = post("/sync-now", body);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 507);
            EXPECT_EQ(json_of(reply)["error"], c.cause);
            EXPECT_EQ(json_of(reply)["sqlite_code"], c.sqlite_code);
            for (const auto id : ordered) told[id] = refused;
            EXPECT_EQ(failures(), told);
        }
        // Refused orders are not kept for later: the queue is still empty after both of them.
        EXPECT_EQ(state->background_requests->pending_sync(), CompanyRequest());
    }
    // The last mount is gone by now. The same order is accepted, so the refusal followed the
    // folder's present state and was not remembered.
    EXPECT_EQ(post("/sync-now")->status, 202);
}

// The database has no company at all here. An order for all companies would then reach nobody, so
// it is refused instead of being accepted without effect.
TEST_F(DaemonHttp, NoServedCompanyRefusesEvenAnAllCompaniesRequest) {
    auto reply = post("/sync-now");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409);
    EXPECT_EQ(json_of(reply)["error"],
              "Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF albo wyłączona praca w "
              "tle");
    EXPECT_EQ(state->background_requests->pending_sync(), CompanyRequest());
}

TEST_F(DaemonHttp, RateLimitedCompanyGetsRetryAfterRoundedUp) {
    served_company(1);
    // Rate limits are kept per environment and company. The 61.2 seconds come out as 62 rounded
    // up, and the clock is the real one here, so the fraction leaves the request 200 milliseconds
    // before the answer would drop to 61.
    app->ksef_availability.rate_limit_blocks.with([](auto& blocks) {
        blocks[{db::KsefEnvironment::Test, 1}] = util::now() + std::chrono::milliseconds(61'200);
    });
    auto reply = post("/sync-now", R"({"company_id":1})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->get_header_value("Retry-After"), "62");
    // The whole body is compared: 62 seconds are given exactly in the field and as 2 minutes,
    // rounded up once more, in the text.
    EXPECT_EQ(
        reply->body,
        R"({"error":"KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.","retry_after_secs":62})");
    // Without a company no rate limit is looked at.
    EXPECT_EQ(post("/sync-now")->status, 202);

    struct Case {
        std::uint64_t whole;
        bool fraction;
        std::uint64_t seconds, minutes;
    };
    // Seconds go up by one when there is a fraction, so 59 and a bit makes 60. The minutes are
    // worked out from those rounded seconds and rounded up in turn: 61 gives 2, 60 gives 1, and
    // 3600 gives exactly 60. Zero seconds still read as 1 minute, so the message never speaks of
    // none.
    for (auto c : {Case{61, false, 61, 2}, Case{59, true, 60, 1}, Case{0, false, 0, 1}, Case{3600, false, 3600, 60}}) {
        EXPECT_EQ(rate_limit_seconds(c.whole, c.fraction), c.seconds);
        EXPECT_EQ(rate_limit_minutes(c.seconds), c.minutes);
    }
}

// The daemon goes on answering after /shutdown, so that its stopping can be followed in the
// status; what it no longer takes is new work.
TEST_F(DaemonHttp, WhileStoppingWorkIsRefusedButStatusAnswers) {
    served_company(1);
    EXPECT_FALSE(json_of(get("/status"))["shutting_down"].get<bool>());
    LogCapture capture;
    EXPECT_EQ(post("/shutdown")->status, 202);
    // Asking again while the stop is under way is accepted like the first time and is no error.
    EXPECT_EQ(post("/shutdown")->status, 202);
    for (const char* path : {"/sync-now", "/send-now"}) {
        // The body is deliberately broken. The answer is 503 and not 400, so the stop is checked
        // before the body is read as JSON.
        auto reply = post(path, "{malformed");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503) << path;
        EXPECT_EQ(json_of(reply)["error"], "Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu.");
    }
    EXPECT_EQ(capture.count(log::Level::Info, "app_lib::daemon::http", "POST /sync-now: odrzucone, demon się zamyka"),
              1u);
    auto status = get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_TRUE(json_of(status)["shutting_down"].get<bool>());
}

TEST_F(DaemonHttp, RecoveryNoticeIsHandedOutOnce) {
    // With nothing stored the answer is a success with a null notice, not an error.
    EXPECT_EQ(post("/recovery-notice")->body, R"({"notice":null})");
    // The last value of the payload is the one that comes back as listing_failed; the lists before
    // it are left empty.
    app_state::store_sending_recovery_notice(app->sending_recovery_notice,
                                             daemon::SendingRecoveredPayload{{}, {}, {}, true});
    auto first = post("/recovery-notice");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(json_of(first)["notice"]["listing_failed"].get<bool>());
    // The reply before took the notice out of the state, so a second caller gets none.
    EXPECT_EQ(post("/recovery-notice")->body, R"({"notice":null})");
}

TEST_F(DaemonHttp, DataChangedIsRelayedOnlyForTheServiceEnvironment) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Unlike /sync-now, this route needs a body, so an empty one is a 400. "Demo" with a capital
    // is no environment's name and is refused as a bad body, while "demo" is a valid name that
    // merely does not fit this service, hence 409.
    const Case cases[] = {
        {"", 400, "Nieprawidłowe ciało żądania: "},
        {R"({"environment":"Demo"})", 400, "Nieprawidłowe ciało żądania: "},
        {R"({"environment":"demo"})", 409, "Demon pracuje na środowisku test, powiadomienie dotyczy demo."},
        {R"({"environment":"test"})", 202, ""},
    };
    // Subscribed before the first request, because a receiver gets only what is sent after it
    // joined.
    auto receiver = state->event_broadcast->subscribe();
    for (const auto& c : cases) {
        auto reply = post("/data-changed", c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << c.body;
        if (!c.error.empty()) {
            const std::string text = json_of(reply)["error"];
            EXPECT_TRUE(text.starts_with(c.error)) << text;
        }
    }
    auto next = receiver->next(std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<BroadcastEvent>(next));
    EXPECT_EQ(sse_event_for(std::get<BroadcastEvent>(next)),
              "event: data:changed\ndata: {\"environment\":\"test\"}\n\n");
    // Nothing follows the one event, so the three refused requests were not relayed. The timeout
    // is short, as the requests have all been answered by now.
    EXPECT_TRUE(std::holds_alternative<EventReceiver::TimedOut>(receiver->next(std::chrono::milliseconds(50))));
}

TEST_F(DaemonHttp, EventStreamCarriesOnlyLaterEventsAndEndsOnServerStop) {
    // Sent while nobody listens; it must not turn up in the stream opened afterwards.
    state->event_sink->emit(core_events::CoreEvent::InvoiceUpdated, nlohmann::json{{"invoice_id", 1}});
    std::string received;
    // The GET of an event stream does not return until the stream ends, so it needs a thread and a
    // client of its own.
    std::thread reader([&] {
        httplib::Client stream_client("127.0.0.1", server->port());
        stream_client.set_read_timeout(20, 0);
        stream_client.Get("/events", auth(), [&](const char* data, std::size_t size) {
            received.append(data, size);
            // Returning false would make httplib break off the stream.
            return true;
        });
    });
    // The stream subscribes when its request is handled.
    for (int i = 0; i < 200 && state->event_broadcast->receiver_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this check the next event could be sent to no receiver and be lost, and the test
    // would fail for the wrong reason.
    ASSERT_EQ(state->event_broadcast->receiver_count(), 1u);
    // The keys come out sorted, b before invoice_id, because nlohmann::json orders them. The
    // Polish letter is sent as UTF-8 and not escaped.
    state->event_sink->emit(core_events::CoreEvent::InvoiceUpdated, nlohmann::json{{"invoice_id", 2}, {"b", "ą"}});
    // Gives the event time to reach the reader before the stop ends the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state->server_stop.set();
    reader.join();
    // Read only after the join, as the other thread was appending to the text until then.
    EXPECT_EQ(received, "event: invoice:updated\ndata: {\"b\":\"ą\",\"invoice_id\":2}\n\n");
}

TEST_F(DaemonHttp, BodiesAreBoundedAsReceivedAndAStalledClientCutOff) {
    served_company(1);
    // One byte over 64 KiB is refused and exactly 64 KiB is taken. Blanks are used because a body
    // of white space alone counts as no body, so the accepted one is a valid order for all
    // companies.
    auto big = post("/sync-now", std::string(64 * 1024 + 1, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(post("/sync-now", std::string(64 * 1024, ' '))->status, 202);

    // Chunked bodies count what arrives, and the connection ends at the refusal.
    const std::string piece(4096, ' ');
    std::string at_limit;
    // 16 chunks of 4096 bytes make exactly 65536, the limit. The size lines and line ends of the
    // chunks must not count towards it, or the first case would be refused.
    for (int i = 0; i < 16; ++i) at_limit += test_support::raw_chunk(piece);
    struct Case {
        const char* name;
        std::string body;
        const char* status_line;
    };
    // The last chunk announces 11E1A300 in hex, 300000000 bytes, of which only 1 MiB is sent. The
    // refusal therefore cannot wait for the chunk to be complete.
    const Case cases[] = {
        {"64 KiB in chunks", at_limit + "0\r\n\r\n", "HTTP/1.1 202 Accepted\r\n"},
        {"one byte more", at_limit + test_support::raw_chunk(" ") + "0\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
        {"a chunk of 300 MB on its way", "11E1A300\r\n" + std::string(1 << 20, ' '),
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    for (const auto& c : cases) {
        test_support::RawConnection connection(server->port());
        // Whether everything could be sent is not checked: the server may close the connection at
        // the refusal while the body is still being written.
        connection.send(request_head("POST", "/sync-now", "Transfer-Encoding: chunked\r\nConnection: close\r\n") +
                        c.body);
        const auto reply = connection.read_to_end();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_TRUE(reply->starts_with(c.status_line)) << c.name << ": " << reply->substr(0, 200);
    }

    // Headers sent, the promised body never comes.
    test_support::RawConnection stalled(server->port());
    // Promises 100 bytes and sends one, leaving the server to wait for the rest.
    ASSERT_TRUE(stalled.send(request_head("POST", "/sync-now", "Content-Length: 100\r\n") + "{"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.read_to_end());
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that a slow client is given time, the upper one that it does not hold
    // its connection for good.
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

// The statuses of the answers on a connection, in order, each answer taken
// whole by its length; -1 for bytes that are no answer.
std::vector<int> statuses_of(std::string_view replies) {
    std::vector<int> out;
    while (!replies.empty()) {
        // An answer counts only when its whole head is there; a head that was cut short is told as
        // -1, as is anything else that does not begin like an answer. Reading stops there, since
        // no later boundary could be relied on.
        const std::size_t head_end = replies.find("\r\n\r\n");
        if (!replies.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos) {
            out.push_back(-1);
            break;
        }
        // The version and the blank after it take 9 characters, so in "HTTP/1.1 200 OK" the three
        // from position 9 are the 200.
        out.push_back(std::stoi(std::string(replies.substr(9, 3))));
        const std::string_view head = replies.substr(0, head_end);
        // Stays zero for an answer that declares no length, and the next one is then looked for
        // right after the head.
        std::size_t length = 0;
        // Searched in the head only, so the same words in a body are not mistaken for the field.
        // The text searched for is 18 characters long. The end of the value is looked for from at
        // + 2, past the CRLF that opens the match; if the field is the last one there is none, and
        // substr stops at the end of the head.
        if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
            length = std::stoul(std::string(head.substr(at + 18, head.find("\r\n", at + 2) - at - 18)));
        // The 4 is the blank line's CRLFCRLF. The minimum guards against a body that was cut off,
        // as removing more than the view holds is undefined; such an answer still has its status
        // counted.
        replies.remove_prefix(std::min(replies.size(), head_end + 4 + length));
    }
    return out;
}

// The service's HTTP door (RFC 9112): a body is read by its declared length
// or chunks and never as a request; a request with neither has an empty
// body and is answered; a malformed head, a field name with white space
// before its colon, a chunk line without CRLF or a bad chunk size is
// answered 400, and after any 400 the connection is closed. Each request
// carries another hidden in its body or after the bad part: it is never
// answered.
TEST_F(DaemonHttp, HttpDoorFramesEveryBodyByItsLengthOrChunksAndClosesAfterA400) {
    // Would be answered 404 if it were ever taken for a request, so that an extra 404 in the list
    // gives it away.
    const std::string hidden = request_head("GET", "/no-such-path");
    // Asks for the connection to be closed, which lets read_to_end finish. Its 200 also shows that
    // the server found the exact end of the body before it.
    const std::string last = request_head("GET", "/status", "Connection: close\r\n");
    const std::string length_of_hidden = fmt::format("Content-Length: {}\r\n", hidden.size());
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> statuses; // the connection ends after the last
    };
    // Two statuses mean that the body was passed over and the next request served, a lone 400 that
    // the connection ended there. The chunked POST to an unknown path expects 404 and 200: had its
    // body been read as a request, there would be a second 404 between them. The size
    // 10000000000000000 in hex is 2 to the power of 64, which wraps to 0 in 64 bits; it would then
    // look like the last chunk, with the hidden request coming next.
    const Case cases[] = {
        {"a GET with a body of its length",
         request_head("GET", "/status", length_of_hidden) + hidden + last,
         {200, 200}},
        {"a GET with a chunked body",
         request_head("GET", "/status", chunked) + test_support::raw_chunk(hidden) + "0\r\n\r\n" + last,
         {200, 200}},
        {"a POST with a body of its length",
         request_head("POST", "/recovery-notice", length_of_hidden) + hidden + last,
         {200, 200}},
        {"chunks with extensions and a trailer",
         request_head("POST", "/recovery-notice", chunked) + "2 ; a=b\r\n{}\r\n0;x\r\nX-Po: 1\r\n\r\n" + last,
         {200, 200}},
        {"a POST with neither length nor chunks", request_head("POST", "/recovery-notice") + last, {200, 200}},
        {"chunk data without its CRLF",
         request_head("POST", "/recovery-notice", chunked) + "2\r\n{}0\r\n\r\n" + hidden,
         {400}},
        {"chunk data ending in LF alone",
         request_head("POST", "/recovery-notice", chunked) + "2\r\n{}\n0\r\n\r\n" + hidden,
         {400}},
        {"a chunked POST that no route reads",
         request_head("POST", "/no-such-path", chunked) + test_support::raw_chunk(hidden) + "0\r\n\r\n" + last,
         {404, 200}},
        {"chunk lines ending in LF alone",
         request_head("POST", "/recovery-notice", chunked) + "2\n{}\n0\n\n" + hidden,
         {400}},
        {"a chunk size that is no hex number",
         request_head("POST", "/recovery-notice", chunked) + "zz\r\n" + hidden,
         {400}},
        {"a chunk size with a sign",
         request_head("POST", "/recovery-notice", chunked) + "+2\r\n{}\r\n0\r\n\r\n" + hidden,
         {400}},
        {"a chunk size past 64 bits",
         request_head("POST", "/recovery-notice", chunked) + "10000000000000000\r\n" + hidden,
         {400}},
        {"a GET whose chunks break their form",
         request_head("GET", "/status", chunked) + "2\n{}\n0\n\n" + hidden,
         {400}},
        {"white space before a field's colon",
         request_head("GET", "/status", "Transfer-Encoding : chunked\r\n") + test_support::raw_chunk(hidden) +
             "0\r\n\r\n" + last,
         {400}},
        {"a folded field line", request_head("GET", "/status", "X-A: 1\r\n  2\r\n") + hidden, {400}},
        {"a field line without a colon", request_head("GET", "/status", "X-A\r\n") + hidden, {400}},
        {"a control byte in a field value", request_head("GET", "/status", "X-A: \x01\r\n") + hidden, {400}},
        {"a LF alone in the head",
         "GET /status HTTP/1.1\nHost: x\r\nAuthorization: Bearer " + token_text + "\r\n\r\n" + hidden,
         {400}},
        {"two blanks in the request line",
         "GET  /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_text + "\r\n\r\n" + hidden,
         {400}},
        {"no version in the request line",
         "GET /status\r\nHost: x\r\nAuthorization: Bearer " + token_text + "\r\n\r\n" + hidden,
         {400}},
        {"a method the parser does not know", request_head("BREW", "/status") + hidden, {400}},
        {"a 400 of a route", request_head("POST", "/data-changed", "Content-Length: 1\r\n") + "{" + hidden, {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, as every one of them ends with the connection closed.
        test_support::RawConnection connection(server->port());
        ASSERT_TRUE(connection.send(c.bytes));
        const auto replies = connection.read_to_end();
        ASSERT_TRUE(replies) << "the connection stayed open";
        EXPECT_EQ(statuses_of(*replies), c.statuses) << *replies;
    }
    // `curl -X POST /shutdown` sends neither a length nor chunks: it is answered at once.
    test_support::RawConnection shutdown(server->port());
    ASSERT_TRUE(shutdown.send(request_head("POST", "/shutdown")));
    const auto reply = shutdown.read_to_end();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 202 Accepted\r\n")) << *reply;
    EXPECT_TRUE(reply->ends_with("{\"accepted\":true}")) << *reply;
    EXPECT_TRUE(state->shutting_down.is_set());
}

// Heads that RFC 9112 answers without waiting for anything more: lines that
// end in LF alone (400, not dropped after the head time-out), a chunk size
// past the body limit (413, before any of its bytes come), no Host or two
// (400), and the absolute form of the target (served as its path). After a
// 400 or a 413 the connection is closed.
TEST_F(DaemonHttp, HeadsAreAnsweredAtOnceAsHttpSays) {
    served_company(1);
    // Some of the heads are written out by hand, because request_head brings a Host field with it.
    // The same field makes a second Host out of the one added in the case with two.
    const std::string authorization = "Authorization: Bearer " + token_text;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> statuses; // the connection ends after the last
    };
    // In the case of chunks adding up, 8000 and 8001 in hex are 32768 and 32769 bytes, together
    // 65537 and so one past the 64 KiB limit. The second chunk is refused on its size line alone,
    // as none of its bytes are sent. In the absolute form the scheme may be in capitals, and
    // neither the host named there nor the query changes which path is served.
    const Case cases[] = {
        {"lines that end in LF alone", "GET /status HTTP/1.1\nHost: x\n" + authorization + "\n\n", {400}},
        {"a LF alone ending the head", "GET /status HTTP/1.1\r\nHost: x\r\n" + authorization + "\r\n\n", {400}},
        {"a chunk size past the body limit",
         request_head("POST", "/sync-now", "Transfer-Encoding: chunked\r\n") + "11E1A300\r\n",
         {413}},
        {"chunks that together pass the body limit",
         request_head("POST", "/sync-now", "Transfer-Encoding: chunked\r\n") + "8000\r\n" + std::string(0x8000, ' ') +
             "\r\n8001\r\n",
         {413}},
        {"no Host", "GET /status HTTP/1.1\r\n" + authorization + "\r\n\r\n", {400}},
        {"two Host fields", request_head("GET", "/status", "Host: y\r\n"), {400}},
        {"the absolute form",
         fmt::format("GET http://127.0.0.1:{}/status HTTP/1.1\r\nHost: x\r\n{}\r\nConnection: close\r\n\r\n",
                     server->port(), authorization),
         {200}},
        {"the absolute form with a query",
         fmt::format("GET HTTP://localhost/status?a=1 HTTP/1.1\r\nHost: x\r\n{}\r\nConnection: close\r\n\r\n",
                     authorization),
         {200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::RawConnection connection(server->port());
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(connection.send(c.bytes));
        const auto replies = connection.read_to_end();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(replies) << "the connection stayed open";
        EXPECT_EQ(statuses_of(*replies), c.statuses) << *replies;
        // Measured from before the sending to the close of the connection. A server that waited
        // for more bytes until a time-out would take longer than this.
        EXPECT_LT(took, std::chrono::seconds(1));
    }
}

TEST_F(DaemonHttp, ADeepBodyIsABadRequest) {
    served_company(1);
    // Nested well past the bound, yet within the size limit, where the record reader would skip it.
    const std::string deep = R"({"pad":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}";
    // The body is 40008 bytes, below the 64 KiB limit, so size is not what refuses it. The error
    // speaks of the depth and not of the unknown field "pad", so the nesting is checked before the
    // fields are, and on all three routes alike.
    for (const char* path : {"/sync-now", "/send-now", "/data-changed"}) {
        auto reply = post(path, deep);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 400) << path;
        EXPECT_EQ(json_of(reply)["error"],
                  "Nieprawidłowe ciało żądania: dane JSON są zagnieżdżone głębiej niż na 128 poziomach")
            << path;
    }
}

// The same fixture with bounds small enough to be reached by a handful of connections and time
// limits short enough to wait out.
class DaemonHttpTight : public DaemonHttp {
  protected:
    HttpLimits limits() const override {
        HttpLimits tight;
        // An open event stream counts among these three, so with one stream running two places are
        // left for requests.
        tight.max_connections = 3;
        tight.max_event_streams = 1;
        // How long a connection may take to send its head before it is dropped.
        tight.head_timeout = std::chrono::milliseconds(500);
        // How long a request waits for a place to come free before it is refused with 503.
        tight.place_patience = std::chrono::milliseconds(200);
        return tight;
    }
};

TEST_F(DaemonHttpTight, EventStreamsHaveABoundOfTheirOwnAndRequestsKeepRoom) {
    test_support::RawConnection first(server->port());
    first.send(request_head("GET", "/events"));
    // Only the head is read, as the stream itself has no end while the server runs. The connection
    // stays open until the end of the test and keeps the single stream place taken.
    const std::string first_head = first.read_reply_head();
    EXPECT_TRUE(first_head.starts_with("HTTP/1.1 200 OK\r\n")) << first_head;
    test_support::RawConnection second(server->port());
    second.send(request_head("GET", "/events"));
    // The refusal ends its connection.
    const std::string second_reply = second.read_to_end().value_or("");
    EXPECT_TRUE(second_reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << second_reply;
    // The text is the one about event streams, not the one about connections seen further down, so
    // it was the streams' own bound that refused the second.
    EXPECT_NE(second_reply.find("Za dużo otwartych strumieni zdarzeń demona; ponów połączenie za chwilę."),
              std::string::npos)
        << second_reply;
    EXPECT_EQ(get("/status")->status, 200);
    EXPECT_EQ(post("/data-changed", R"({"environment":"test"})")->status, 202);

    // Kept-alive connections between requests hold no place.
    std::vector<std::unique_ptr<test_support::RawConnection>> kept;
    // Four connections are more than the three places. All of them are answered and kept open,
    // which works only if an idle connection gives its place back.
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        kept.back()->send(request_head("GET", "/status"));
        EXPECT_TRUE(kept.back()->read_reply_head().starts_with("HTTP/1.1 200 OK\r\n")) << i;
    }
    // Two bodies that never come fill the served places: the next request is refused once it has waited.
    std::vector<std::unique_ptr<test_support::RawConnection>> stalled;
    // Each head is complete, so the request has a place, and holds it while the server waits for
    // the other 99 bytes.
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        stalled.back()->send(request_head("POST", "/data-changed", "Content-Length: 100\r\n") + "{");
    }
    // Lets the server take up both stalled requests first; otherwise the next one might still find
    // a place.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A client of its own, so that the refusal falls on a new connection and leaves the fixture's
    // client alone.
    httplib::Client fresh("127.0.0.1", server->port());
    auto refused = fresh.Get("/status", auth());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(json_of(refused)["error"], "Za dużo połączeń z demonem; ponów zapytanie za chwilę.");
    // Dropping the two connections frees their places, and the next request is served again.
    stalled.clear();
    EXPECT_EQ(get("/status")->status, 200);
    // Ends the event stream that is still open on the first connection.
    state->server_stop.set();
}

TEST_F(DaemonHttpTight, HeadsThatDoNotComeInTimeAreDroppedWithoutTakingAPlace) {
    // Far more than the served places, each with half a head.
    std::vector<std::unique_ptr<test_support::RawConnection>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->connected());
        // The blank line that ends a head is missing, so none of the 20 is a request yet. They
        // outnumber the three places, and requests could not be served if each took one.
        slow.back()->send("GET /status HTTP/1.1\r\nHost: x\r\n");
    }
    test_support::RawConnection oversized(server->port());
    // A single field of 20 KiB with no end of line: a head that is too long and also never
    // complete.
    oversized.send("GET /status HTTP/1.1\r\nX-Pad: " + std::string(20 * 1024, 'x'));
    // These have to be answered while the half-sent heads above are still open.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/status")->status, 200);
    // A value holding an empty text means that the connection was closed without one byte of
    // reply; an empty optional would not be equal to it.
    for (auto& connection : slow) EXPECT_EQ(connection->read_to_end(), std::optional<std::string>(""));
    EXPECT_EQ(oversized.read_to_end(), std::optional<std::string>(""));
}

TEST_F(DaemonHttp, ShutdownAsksASendInFlightToStopAndJoinsItsThread) {
    served_company(1);
    // The invoice belongs to company 1. The order below names only the invoice, and the company
    // has to be found from this row.
    sql("INSERT INTO invoices (id, invoice_number, issue_date, direction, ksef_status, company_id) VALUES "
        "(7, 'FV/1', '2026-12-01', 'issued', 'ready_to_send', 1)");
    // The send waits until it is asked to stop; the flags outlive the server.
    struct Seen {
        std::mutex mutex;
        // The _any variant is needed because only it has a wait that takes a stop token.
        std::condition_variable_any changed;
        bool started = false;
        bool returned = false;
    };
    // Shared with the lambda, which stays stored in the state after the test body has left its
    // scope.
    auto seen = std::make_shared<Seen>();
    // Takes the place of the real sending, so no invoice leaves the test. It is set before the
    // first request, as the server calls it from one of its own threads.
    state->send_invoice = [seen](const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                 std::int64_t invoice_id, std::int64_t company_id,
                                 std::stop_token stop) -> Result<nlohmann::ordered_json> {
        EXPECT_EQ(invoice_id, 7);
        EXPECT_EQ(company_id, 1);
        std::unique_lock lock(seen->mutex);
        seen->started = true;
        seen->changed.notify_all();
        // The condition is never true, so only a stop request ends this wait. If none came, the
        // send would hang and the server's threads could not be joined.
        seen->changed.wait(lock, stop, [] { return false; });
        seen->returned = true;
        return fail("wysyłka przerwana przy zamykaniu");
    };
    std::optional<httplib::Result> reply;
    // Sending a single invoice is answered with its outcome, so the request blocks until the send
    // is over and needs a thread of its own.
    std::thread sender([&] { reply.emplace(post("/send-now", R"({"invoice_id":7})")); });
    {
        std::unique_lock lock(seen->mutex);
        // Waits until the send is really under way, so that the stop meets one in flight and not a
        // request still on its way.
        seen->changed.wait(lock, [&] { return seen->started; });
    }
    state->server_stop.set();
    // The stop has to reach the token handed to the send before the server is destroyed, because
    // the next line waits for that thread.
    state->interrupt_requests.request_stop();
    server.reset(); // joins every thread the server started
    // Read without the lock: the thread that wrote it has been joined, which orders the write
    // before this read.
    EXPECT_TRUE(seen->returned);
    sender.join();
    // The first check is that the thread stored a result, the second that the result holds a
    // reply: the client gets its answer although the server was stopping.
    ASSERT_TRUE(reply && *reply);
    // The failure returned by the send comes back as a 422 with its text, told apart from the 503
    // for orders that arrive during the stop.
    EXPECT_EQ((*reply)->status, 422);
    EXPECT_EQ(json_of(*reply)["error"], "wysyłka przerwana przy zamykaniu");
}
