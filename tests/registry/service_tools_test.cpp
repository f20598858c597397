// The service tools against a stand-in service published in "daemon.json":
// the coded DAEMON_NOT_RUNNING failures, the invoice checks of send_now that
// come first, a send that outlasts its wait, the sync outcomes, and the one
// JSON form of a send's outcome.
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include "cli/mod.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "daemon/policy.hpp"
#include "support/child_process.hpp"
#include "support/fake_http.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::daemon_ops;
using app_lib::db::KsefEnvironment;

namespace {

// The exact refusal expected while no service can be reached. It goes through tool_error_text, so
// the tests pin the code and the Polish words but not the form that wraps them.
const std::string not_running = tool_error_text(
    "DAEMON_NOT_RUNNING", "Demon Tolvki nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz "
                          "aplikację Tolvka albo uruchom w terminalu: tolvka-cli daemon start.");

// A real HTTP server with the service's four routes, announced by a descriptor in the data folder,
// so that the tools find it by themselves. A test steers it through the public fields and reads
// back the recorded request bodies.
class StandInService {
  public:
    // Routes are set first, then the server starts, then its port is known and the descriptor is
    // written. The tests pass their own pid, which is sure to belong to a living process.
    StandInService(const std::filesystem::path& data_dir, KsefEnvironment environment, std::uint32_t pid) {
        status_.version = "0.19.1";
        status_.pid = pid;
        status_.started_at = "2026-12-17T09:00:00Z";
        status_.environment = environment;
        auto& server = peer_.server();
        server.Get("/status", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(app_lib::records::to_compact(status_), "application/json");
        });
        // Records the order, answers it, and only then lets the event stream go on.
        server.Post("/sync-now", [this](const httplib::Request& request, httplib::Response& response) {
            record(request.body);
            response.status = answer_status;
            response.set_content(answer_body, "application/json");
            ordered = true;
        });
        // The body is recorded before the delay, so it can be seen even when the caller has
        // stopped waiting. Status and body are read after the delay, as they stand at that moment.
        server.Post("/send-now", [this](const httplib::Request& request, httplib::Response& response) {
            record(request.body);
            std::this_thread::sleep_for(send_delay);
            response.status = answer_status;
            response.set_content(answer_body, "application/json");
        });
        // The stream may be opened before the order is sent. It then stays silent until "ordered"
        // turns true, so no ending event can arrive ahead of the order it belongs to.
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                while (!ordered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (const std::string& event : events) sink.write(event.data(), event.size());
                // Ends the stream once the events are sent; with an empty list the client sees it
                // close without any event.
                sink.done();
                return true;
            });
        });
        peer_.start();
        app_lib::daemon::DaemonInfo info;
        info.pid = pid;
        info.version = "0.19.1";
        info.started_at = "2026-12-17T09:00:00Z";
        info.port = static_cast<std::uint16_t>(peer_.port());
        info.token = app_lib::Secret("sekret");
        // The service of the folder's database.
        info.database =
            app_lib::daemon::database_identity(app_lib::daemon::environment_database_file(data_dir, environment));
        // Written after the start because it carries the port, which is read from the running
        // server.
        test_support::write_file(data_dir / "daemon.json", app_lib::daemon::write_daemon_info(info));
        // The same address and token as a ready client, for calls that go to the service directly
        // instead of through the descriptor.
        client_.base_url = peer_.base_url();
        client_.token = app_lib::Secret("sekret");
        client_.port = static_cast<std::uint16_t>(peer_.port());
    }
    // Frees a stream handler still waiting for an order that never came. Without this its loop
    // would go on while peer_ is being destroyed.
    ~StandInService() { ordered = true; }

    const app_lib::daemon::DaemonClient& client() const { return client_; }
    // Returns a copy made under the lock, as the handlers add bodies from the server's threads.
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

    int answer_status = 200;
    std::string answer_body = "{}";
    std::chrono::milliseconds send_delay{0};
    std::vector<std::string> events;
    // Set by /sync-now and awaited by /events, on different threads, hence atomic. It stays true
    // after an order, so a test that synchronizes again must set it back to false first.
    std::atomic<bool> ordered = false;

  private:
    void record(const std::string& body) {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
    }
    app_lib::daemon::DaemonStatus status_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    // Declared after the state its handlers use: members are destroyed in reverse order, so the
    // server goes before the status, the mutex and the bodies.
    test_support::FakeHttpPeer peer_;
    app_lib::daemon::DaemonClient client_;
};

// One server-sent event: a name line, a data line and the empty line that ends it. The data must
// be a single line, since a line break would cut it short.
std::string sse(std::string_view name, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

class ServiceTools : public tools_test::ToolDb {
  protected:
    explicit ServiceTools(KsefEnvironment environment = KsefEnvironment::Test) : ToolDb(environment) {}
    // Inserts an issued invoice with just the columns these tests need and returns its id. Company
    // 1 is the one the session works for; another number makes the invoice foreign to it.
    std::int64_t invoice(std::string_view status, std::int64_t company = 1) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "document_kind, invoice_type, company_id, contractor_name, gross_total, net_total) "
                                 "VALUES ('FV/1', '2025-03-01', 'issued', ?, 'invoice', 'VAT', ?, 'K', 1, 1)",
                                 status, company));
        // Asked on the connection that did the insert, because SQLite keeps the last row id for
        // each connection separately.
        return connection->last_insert_rowid();
    }
    std::uint32_t self() const { return static_cast<std::uint32_t>(::getpid()); }
};

// The text comparisons pin the key order too, with "status" first. Absent values of a finished
// send are written as null, not left out.
TEST(SendOutcome, OneJsonFormForEveryEnd) {
    app_lib::ksef::SendInvoiceResult accepted{"accepted", "REF-1", "KSEF-1", std::nullopt, std::nullopt};
    EXPECT_EQ(send_outcome_json(accepted).dump(),
              R"({"status":"done","ksef_status":"accepted","ksef_reference_number":"REF-1","ksef_number":"KSEF-1",)"
              R"("error":null,"upo_warning":null})");
    // Only the exact word "rejected" becomes a rejected status. "pending" and the capitalized
    // "Rejected" both come out as "done".
    struct Case {
        std::string ksef_status, status;
    } cases[] = {{"rejected", "rejected"}, {"pending", "done"}, {"Rejected", "done"}};
    for (const auto& c : cases) {
        app_lib::ksef::SendInvoiceResult result{c.ksef_status, std::nullopt, std::nullopt, "powód", std::nullopt};
        EXPECT_EQ(send_outcome_json(result)["status"], c.status) << c.ksef_status;
    }
    EXPECT_EQ(send_outcome_json(SendInProgress{"trwa"}).dump(), R"({"status":"in_progress","message":"trwa"})");
    // A plain error has no "code" key; only the failure of a service that is not running carries
    // one.
    EXPECT_EQ(send_outcome_json(SendFailed{SendFailed::Kind::Error, "x"}).dump(),
              R"({"status":"failed","message":"x"})");
    EXPECT_EQ(send_outcome_json(SendFailed{SendFailed::Kind::DaemonNotRunning, "x"}).dump(),
              R"({"status":"failed","code":"DAEMON_NOT_RUNNING","message":"x"})");
}

// Covers a folder without a descriptor and one whose descriptor names a process and a port where
// nothing answers. Both must read the same to the user.
TEST_F(ServiceTools, NoServiceOrAStaleDescriptorIsCodedNotRunning) {
    // Ready to send, so that send_now gets past its invoice check and really reaches the question
    // of the service.
    const auto ready = invoice("ready_to_send");
    auto c = context();
    for (bool stale : {false, true}) {
        if (stale)
            test_support::write_file(data_dir() / "daemon.json",
                                     R"({"pid": 999999999, "version": "0.19.1", "started_at": "2026-12-17T09:00:00Z",)"
                                     R"( "port": 1, "token": "sekret"})");
        EXPECT_EQ(answered_refusal(sync_now(c, {})), not_running) << stale;
        EXPECT_EQ(answered_refusal(send_now(c, {ready})), not_running) << stale;
        // Without an invoice id the order is for the whole company, and it needs the service just
        // as much.
        EXPECT_EQ(answered_refusal(send_now(c, {})), not_running) << stale;
        for (const auto& refused : {sync_now(c, {}), send_now(c, {ready}), send_now(c, {})})
            EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::DaemonNotRunning) << stale;
        // Asking for the status is no failure here: the missing service is the answer itself.
        EXPECT_EQ(MUST(get_daemon_status(c, {})), (nlohmann::ordered_json{{"running", false}})) << stale;
    }
}

// No service is started. Had the service been checked first, both calls would give the not-running
// text instead of these refusals.
TEST_F(ServiceTools, SendNowChecksTheInvoiceBeforeTheService) {
    const auto draft = invoice("draft");
    // Its status would pass, so the refusal can only come from the company, 2 against the
    // session's 1.
    const auto foreign = invoice("ready_to_send", 2);
    auto c = context();
    EXPECT_EQ(refusal(send_now(c, {draft})),
              "send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status draft; szkic najpierw "
              "zatwierdź przez finalize_invoice.");
    EXPECT_EQ(refusal(send_now(c, {foreign})), "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(send_now(c, {foreign}).error().kind, app_lib::ErrorKind::NotFound);
}

// In production the user's switch comes before the invoice and the service.
class ProductionServiceTools : public ServiceTools {
  protected:
    ProductionServiceTools() : ServiceTools(KsefEnvironment::Production) {}
};

TEST_F(ProductionServiceTools, SendNowNeedsTheProductionWriteSwitch) {
    // A draft would be refused for its status as well, so the answer below shows which check comes
    // first.
    const auto draft = invoice("draft");
    auto c = context();
    const std::string disabled = answered_refusal(send_now(c, {draft}));
    EXPECT_TRUE(disabled.find("PRODUCTION_WRITES_DISABLED") != std::string::npos) << disabled;
    // The switch is checked for a whole-company send too, with the same text.
    EXPECT_EQ(answered_refusal(send_now(c, {})), disabled);
    // The spaces around the value are deliberate input: the switch must count as on in spite of
    // them.
    sql("INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', ' true ')");
    // With the switch on, the next check in line answers, the one of the invoice's status.
    EXPECT_TRUE(refusal(send_now(c, {draft})).starts_with("send_now wysyła tylko faktury zatwierdzone"));
}

TEST_F(ServiceTools, AServiceOfAnotherEnvironmentIsCodedToo) {
    // The process is alive and the descriptor lies in the session's own folder; the environment is
    // what does not fit.
    StandInService service(data_dir(), KsefEnvironment::Production, self());
    auto c = context();
    EXPECT_EQ(
        answered_refusal(sync_now(c, {})),
        tool_error_text("DAEMON_NOT_RUNNING",
                        "Demon Tolvki działa w środowisku production, a sesja MCP używa test. Przełącz sesję "
                        "(switch_environment) albo uruchom demona w tym środowisku: tolvka-cli daemon stop, potem "
                        "tolvka-cli --env test daemon start."));
    // The status tool still reports such a service, with the environment it runs in, where
    // sync_now refuses it.
    EXPECT_EQ(MUST(get_daemon_status(c, {}))["environment"], "production");
}

// The commands a hint names run as the program is installed: each is the
// console program beside this build with words its own parser reads as the
// daemon command the hint means, in the session's environment.
TEST(ServiceHints, TheCommandsOfAHintAreTheConsolesOwn) {
    using tolvka_cli::cli::DaemonProblem;
    // Cuts the commands out of a hint and splits each into words. "tolvka-cli daemon stop, potem
    // tolvka-cli --env test daemon start." gives two lists, of three and of five words.
    const auto commands_of = [](const std::string& text) {
        std::vector<std::vector<std::string>> commands;
        // A command ends where a comma, a full stop or a closing bracket follows. The lookahead
        // keeps that mark out of the match, so a hint must put one of them right after each
        // command.
        const std::regex command("tolvka[-a-z]*( [-a-z0-9]+)*(?=[,.)])");
        for (auto at = std::sregex_iterator(text.begin(), text.end(), command); at != std::sregex_iterator(); ++at) {
            std::istringstream words(at->str());
            commands.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
        }
        return commands;
    };
    const KsefEnvironment environments[] = {KsefEnvironment::Test, KsefEnvironment::Demo, KsefEnvironment::Production};
    for (const KsefEnvironment running : environments)
        for (const KsefEnvironment session : environments) {
            // Equal environments are no problem to hint at, which leaves six of the nine pairs.
            if (running == session) continue;
            const auto [coded, text] =
                daemon_not_running_text({DaemonProblem::Kind::OtherEnvironment, {}, running}, session);
            SCOPED_TRACE(text);
            const auto commands = commands_of(text);
            // Must stop the test when it fails, since both positions are read by index below.
            ASSERT_EQ(commands.size(), 2u);
            std::vector<tolvka_cli::cli::DaemonCommand> meant;
            for (const auto& words : commands) {
                EXPECT_TRUE(std::filesystem::exists(test_support::sibling_program(words.front()))) << words.front();
                std::ostringstream out, err;
                auto parsed = tolvka_cli::cli::try_parse_from(words, out, err);
                ASSERT_TRUE(std::holds_alternative<tolvka_cli::cli::ParsedCommandLine>(parsed)) << err.str();
                const auto& line = std::get<tolvka_cli::cli::ParsedCommandLine>(parsed);
                // The next line reads through this pointer, so a command that is not a built-in
                // one has to end the test here.
                ASSERT_NE(line.built_in(), nullptr);
                const auto& daemon = std::get<tolvka_cli::cli::DaemonSubcommand>(*line.built_in());
                // Only the start has to name the session's environment; the stop is not checked
                // for one.
                if (std::holds_alternative<tolvka_cli::cli::DaemonStart>(daemon.command)) {
                    EXPECT_EQ(line.env, session);
                }
                meant.push_back(daemon.command);
            }
            // The order of the commands matters as well: first stop the running service, then
            // start the other.
            EXPECT_TRUE(std::holds_alternative<tolvka_cli::cli::DaemonStop>(meant[0]));
            EXPECT_TRUE(std::holds_alternative<tolvka_cli::cli::DaemonStart>(meant[1]));
        }
    const auto [coded, text] =
        daemon_not_running_text({DaemonProblem::Kind::NotRunning, {}, {}}, KsefEnvironment::Test);
    const auto commands = commands_of(text);
    ASSERT_EQ(commands.size(), 1u) << text;
    EXPECT_TRUE(std::filesystem::exists(test_support::sibling_program(commands[0].front())));
    std::ostringstream out, err;
    EXPECT_TRUE(std::holds_alternative<tolvka_cli::cli::ParsedCommandLine>(
        tolvka_cli::cli::try_parse_from(commands[0], out, err)))
        << err.str();
}

TEST_F(ServiceTools, SendNowAnswersTheResultOrLeavesALongSendRunning) {
    StandInService service(data_dir(), KsefEnvironment::Test, self());
    const auto ready = invoice("ready_to_send");
    auto c = context();
    service.answer_body = R"({"ksef_status":"rejected","ksef_reference_number":"REF","error":"zły NIP"})";
    const auto rejected = MUST(send_now(c, {ready}));
    EXPECT_EQ(rejected["status"], "rejected");
    EXPECT_EQ(rejected["error"], "zły NIP");
    // The service's answer holds no invoice id; send_now adds it to the result.
    EXPECT_EQ(rejected["invoice_id"], ready);
    EXPECT_EQ(nlohmann::json::parse(service.bodies().back())["invoice_id"], ready);

    // The service's other answers to one invoice, in the console's own words.
    struct Answer {
        int status;
        std::string body, text;
    } answers[] = {
        {202, "{}", "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu."},
        {200, R"({"ksef_number":"K"})",
         "Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: missing field `ksef_status`"},
        {401, R"({"error":"token"})",
         "Demon odrzucił token z daemon.json; uruchom go ponownie (tolvka-cli daemon stop, potem tolvka-cli daemon "
         "start)."},
    };
    // None of these answers carries a result of the send, so each must become a refusal: 202 took
    // the order only, 200 lacks the required field, and 401 refused the token.
    for (const auto& a : answers) {
        service.answer_status = a.status;
        service.answer_body = a.body;
        EXPECT_EQ(refusal(send_now(c, {ready})), a.text) << a.status;
    }
    service.answer_status = 200;

    // The answer comes after 2.5 s and the caller waits 1 s, so the wait runs out first. That is
    // reported as a send in progress, not as a failure.
    service.send_delay = std::chrono::milliseconds(2500);
    // Called directly because the wait is a parameter here, which keeps the test short.
    const auto waited = request_send_now(service.client(), ready, std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<SendInProgress>(waited));
    EXPECT_EQ(std::get<SendInProgress>(waited).message,
              "Wysyłka trwa w demonie dłużej niż 1 s; sprawdź status faktury przez get_invoice za chwilę.");
    service.send_delay = std::chrono::milliseconds(0);

    const nlohmann::ordered_json accepted = {{"status", "accepted"}, {"company_id", 1}};
    // For a whole company there is no single result to wait for: the answer says that the order
    // was accepted, and for which company.
    EXPECT_EQ(MUST(send_now(c, {})), accepted);
    service.answer_status = 409;
    service.answer_body = R"({"error":"Demon nie obsługuje firmy 1"})";
    const auto refused = refusal(send_now(c, {}));
    // The service's own refusal is passed on as plain words, not as a JSON object.
    EXPECT_FALSE(refused.starts_with("{")) << refused;
}

TEST_F(ServiceTools, SyncNowReportsTheEndingEventOfItsCompany) {
    StandInService service(data_dir(), KsefEnvironment::Test, self());
    auto c = context();
    // The company comes as text, so that an event can hold a number form such as 7.0, which an
    // integer argument could not write.
    auto done_event = [&](std::string_view company, int failed) {
        return sse("ksef:background-sync-done",
                   fmt::format(R"({{"company_id":{},"new_invoices":2,"updated_invoices":0,"skipped_duplicates":0,)"
                               R"("failed_invoices":{},"warnings":[],"failures":[],"ksef_floor_reached":false,)"
                               R"("authenticated":true,"requested":true,"aborted":null}})",
                               company, failed));
    };
    // Only the last event may end the wait: the first is mere progress, the second is of company
    // 3, and the third writes the company as 7.0, which is not the integer 7. Taking the third by
    // mistake would give "done" with 0 failures.
    service.events = {sse("ksef:sync-progress", R"({"company_id":7})"), done_event("3", 0), done_event("7.0", 0),
                      done_event("7", 2)};
    const auto partial = MUST(sync_now(c, {7}));
    // Two failed invoices turn a finished synchronization into a partial one.
    EXPECT_EQ(partial["status"], "partial");
    EXPECT_EQ(partial["company_id"], 7);
    EXPECT_EQ(partial["result"]["failed_invoices"], 2);
    const auto order = nlohmann::json::parse(service.bodies().back());
    EXPECT_EQ(order["company_id"], 7);
    // The order names the database the tool works on.
    EXPECT_TRUE(order["database"].is_string()) << order.dump();

    // Still true from the order above; left so, the stream would send its events before the new
    // order is made.
    service.ordered = false;
    service.events = {done_event("1", 0)};
    // Without an id the session's company, 1, is meant, and its event is the one that ends the
    // wait.
    EXPECT_EQ(MUST(sync_now(c, {}))["status"], "done");

    service.ordered = false;
    // The stream now closes right after the order, with no ending event. The outcome is unknown,
    // so the tool must refuse and say where to look instead of reporting success.
    service.events = {};
    EXPECT_EQ(refusal(sync_now(c, {})),
              "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem synchronizacji; "
              "sprawdź wynik w Ustawienia → KSeF → Praca w tle albo uruchom synchronizację ponownie.");
}

} // namespace
