// The MCP server at its door, in the process, on seeded data of the test and
// demo environments: a value of another kind is refused in Polish naming its
// field and stores nothing, a value the help writes is taken as it writes it,
// a row being sent is refused by that cause, a copied folder's tools say what
// this door offers, and the writes that wait for NBP stop, storing nothing,
// when the session switches its environment meanwhile.
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"
#include "daemon/lock.hpp"
#include "daemon/records.hpp"
#include "db/models/invoice_payload.hpp"
#include "invoices/create.hpp"
#include "invoices/proformas.hpp"
#include "recurring/recurring.hpp"
#include "recurring/source_templates.hpp"
#include "support/child_process.hpp"
#include "support/fake_http.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
namespace mcp = tolvka_cli::cli::mcp;
using nlohmann::json;

// Rates given with every document made here: nothing is asked of NBP.
class GivenRates final : public app_lib::invoices::ExchangeRateSource {
  public:
    // Echoes the date it is asked for and ignores the other argument. Rate and table match those
    // written into the documents of the switching test.
    app_lib::Result<db::models::ExchangeRateInfo> fetch(std::string_view, std::string_view date) override {
        return db::models::ExchangeRateInfo{4.25, std::string(date), "1/A/NBP/2026"};
    }
};

// Runs the server object directly on two seeded databases. The server starts in the test
// environment with company 1 and is given only that pool; a switch makes it open its own pool for
// demo, while demo_ is the test's separate view of the same data.
class McpDoor : public test_support::SandboxTest {
  protected:
    McpDoor() {
        std::filesystem::create_directories(app_data_dir());
        for (const db::KsefEnvironment environment : {db::KsefEnvironment::Test, db::KsefEnvironment::Demo}) {
            // The seeding program is looked up next to the running test binary through
            // /proc/self/exe, so both must be built into one folder, and the working directory
            // does not matter.
            test_support::ChildProcess seed(
                std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvka-seed",
                {"--env", std::string(db::to_text(environment)), app_data_dir().string()}, temp_.path() / "seed.txt");
            // Its output is shown when seeding fails. EXPECT is used because ASSERT returns from
            // the function, which a constructor does not allow.
            EXPECT_EQ(seed.wait(std::chrono::seconds(120)), 0) << test_support::read_file(temp_.path() / "seed.txt");
        }
        test_ = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
        demo_ = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Demo));
        // Both databases name company 1 as the active one, so the session has the same company on
        // either side of a switch.
        for (const auto* pool : {&test_, &demo_})
            MUST(MUST((*pool)->acquire())
                     ->execute_batch("INSERT INTO app_preferences (key, value) VALUES ('active_company_id', '1')"));
        auto pools =
            std::make_shared<mcp::PoisonableLock<mcp::PoolMap>>(mcp::PoolMap{{db::KsefEnvironment::Test, test_}});
        server_.emplace(app_data_dir(), db::KsefEnvironment::Test, 1, pools);
    }
    // The order matters: pools are taken from the server and closed, then the server ends, then
    // the test's own pools close. All of this happens before the base class goes, and with it the
    // folder the databases are in.
    ~McpDoor() override {
        // The pools a switch opened, and the two of the test.
        for (auto& [environment, pool] : server_->pools().take())
            if (pool != test_) {
                // Skips test_, which the server shares with the test and which is closed once,
                // further down.
                pool->close();
                pool->wait_closed();
            }
        server_.reset();
        for (const auto* pool : {&test_, &demo_}) {
            (*pool)->close();
            (*pool)->wait_closed();
        }
    }

    // The tool's answer: "ok", or the text of its refusal.
    std::string call(std::string_view tool, const json& arguments) {
        const auto outcome = server_->call_tool(tool, &arguments);
        // A protocol error gets a prefix, so it cannot be mistaken for a tool's own refusal when a
        // case compares the text.
        if (const auto* error = std::get_if<mcp::RpcError>(&outcome)) return "rpc: " + error->message;
        const json& result = std::get<json>(outcome);
        if (result.value("isError", false)) return result["content"][0]["text"];
        return "ok";
    }
    template <class T> T scalar(const db::Pool& pool, const std::string& query) {
        return MUST(MUST(pool->acquire())->query_scalar<T>(query));
    }
    // Returns the first column only, as text and in the order of the query. A query that needs
    // several columns joins them into one.
    std::vector<std::string> rows(const db::Pool& pool, const std::string& query) {
        return MUST(
            MUST(pool->acquire())->query_all(query, [](const db::Row& row) { return row.get_first<std::string>(); }));
    }

    db::Pool test_, demo_;
    // Optional, so the destructor can end the server before the pools it uses are closed.
    std::optional<mcp::McpServer> server_;
};

// Fields without the surrounding braces, to be pasted between other fields of a document. The line
// below is a complete object, to be put inside an array.
const std::string buyer = R"("contractor_name":"Kupiec sp. z o.o.","contractor_nip":"7740001454")";
const std::string line = R"({"name":"Usluga","quantity":1,"unit_net_price":10,"vat_rate":"23"})";

TEST_F(McpDoor, ValuesAreTakenAsTheHelpWritesThemAndOtherKindsRefusedNamingTheField) {
    const auto accepted = scalar<std::int64_t>(test_, "SELECT id FROM invoices WHERE ksef_status = 'accepted'");
    const auto sending = scalar<std::int64_t>(test_, "SELECT id FROM invoices WHERE ksef_status = 'ready_to_send'");
    // The seed has an invoice that is ready to send; marking it "sending" puts it in the state of
    // one whose transmission is still running.
    MUST(MUST(test_->acquire())->execute("UPDATE invoices SET ksef_status = 'sending' WHERE id = ?", sending));
    const auto number =
        scalar<std::string>(test_, fmt::format("SELECT invoice_number FROM invoices WHERE id = {}", sending));
    const auto invoices = scalar<std::int64_t>(test_, "SELECT COUNT(*) FROM invoices");
    const auto products = scalar<std::int64_t>(test_, "SELECT COUNT(*) FROM products");
    // The kind is pasted in as JSON source, not as a value, so that 3 and 3.0 reach the tool the
    // way an agent would write them. Doubled braces are literal ones for fmt.
    const auto correction = [&](const std::string& kind) {
        return json{{"invoice", json::parse(fmt::format(
                                    R"({{"issue_date":"2026-12-01","invoice_type":"VAT_CORRECTING",
                "correction_reason":"Rabat","correction_type":{},"original_invoice_ids":[{}],{},
                "contractor_city":"Gdansk","contractor_postal_code":"80-001","line_items":[{}]}})",
                                    kind, accepted, buyer, line))}};
    };
    const json product = {{"name", "Kawa"}, {"vat_rate", "23"}, {"unit_net_price", 10}};
    // Takes the base by value, so each case changes its own copy and the product above stays valid
    // for the others.
    const auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    // Precedes a misfit in a tool's direct arguments. The invoice document is read in a later
    // step, so its refusals below come without it.
    const std::string misfit = "failed to deserialize parameters: ";
    struct Case {
        const char* name;
        const char* tool;
        json arguments;
        std::string answer;
    };
    // The correction kind is a text field, yet a bare 3 is taken; 4 is read too and then refused
    // by the rule on its value, while 3.0 is refused for its kind. Lines are numbered from 1 in a
    // message. The two quantities stand on either side of the limit: 0.000001 has six decimals and
    // 0.0000001 has seven.
    const std::vector<Case> cases = {
        {"a correction kind written bare", "create_invoice", correction("3"), "ok"},
        {"a correction kind outside the three", "create_invoice", correction("4"),
         "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)"},
        {"a correction kind with a point", "create_invoice", correction("3.0"),
         "Niepoprawne dane faktury: Pole correction_type: wartość musi być tekstem (jest 3.0)."},
        {"a quantity of a line as text", "create_invoice",
         json{{"invoice",
               json::parse(R"({"issue_date":"2026-12-01",)" + buyer +
                           R"(,"line_items":[{"name":"B","quantity":"1","unit_net_price":1,"vat_rate":"23"}]})")}},
         "Pole line_items.1.quantity: wartość musi być liczbą (jest \"1\")."},
        {"a product's price as text", "create_product", with(product, "unit_net_price", "10"),
         misfit + "Pole unit_net_price: wartość musi być liczbą (jest \"10\")."},
        {"a search as a number", "list_products", json{{"search", 5}},
         misfit + "Pole search: wartość musi być tekstem (jest 5)."},
        {"an id with a point", "get_product", json{{"id", 1.0}},
         misfit + "Pole id: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 1.0)."},
        {"a product's quantity of six decimals", "create_product", with(product, "quantity", 0.000001), "ok"},
        {"a product's quantity of seven decimals", "create_product", with(product, "quantity", 0.0000001),
         "Ilość produktu: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.0000001)."},
        {"a send of a row being sent", "send_now", json{{"invoice_id", sending}},
         fmt::format("Faktura {} jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.", number)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.tool, c.arguments), c.answer);
    }
    EXPECT_EQ(rows(test_, "SELECT correction_type FROM invoices WHERE invoice_type = 'VAT_CORRECTING'"),
              std::vector<std::string>{"3"});
    // Of all the invoices attempted, only the first correction was stored.
    EXPECT_EQ(scalar<std::int64_t>(test_, "SELECT COUNT(*) FROM invoices"), invoices + 1);
    // Joining the quantities checks value and count at once: a second stored product would add a
    // comma and another number. 1.0e-06 is how SQLite writes 0.000001 as text.
    EXPECT_EQ(scalar<std::string>(test_, "SELECT group_concat(quantity) FROM products WHERE name = 'Kawa'"), "1.0e-06");
    EXPECT_EQ(scalar<std::int64_t>(test_, "SELECT COUNT(*) FROM products"), products + 1);
    EXPECT_EQ(scalar<std::string>(test_, fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", sending)),
              "sending");
}

// A copy of a data folder keeps the "daemon.json" of the folder it was
// copied from, whose service works on another database: nothing is handed to
// it, and the answer says what this door offers (no tool of the session does
// the work itself; the window of the folder does), never a console option.
TEST_F(McpDoor, ACopiedFoldersServiceIsHandedNothingAndTheAnswerNamesWhatThisDoorOffers) {
    test_support::FakeHttpPeer service;
    app_lib::daemon::DaemonStatus status;
    status.version = "0.19.1";
    // The pid of the test itself, so the record names a process that is really running.
    status.pid = static_cast<std::uint32_t>(::getpid());
    status.started_at = "2026-12-17T09:00:00Z";
    status.environment = db::KsefEnvironment::Test;
    std::atomic<int> orders = 0;
    // The service answers with the same version, pid and start time as daemon.json gives. It looks
    // alive and genuine, which leaves the database as the one thing that does not match.
    service.server().Get("/status", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(app_lib::records::to_compact(status), "application/json");
    });
    // Would accept any order and count it, so an order handed over by mistake shows in the counter
    // as well as in the answer.
    for (const char* path : {"/sync-now", "/send-now"})
        service.server().Post(path, [&](const httplib::Request&, httplib::Response& response) {
            ++orders;
            response.set_content(R"({"accepted":true})", "application/json");
        });
    service.start();
    app_lib::daemon::DaemonInfo info;
    info.pid = status.pid;
    info.version = status.version;
    info.started_at = status.started_at;
    info.port = static_cast<std::uint16_t>(service.port());
    info.token = app_lib::Secret("sekret");
    info.database = "1:1"; // the other folder's database file
    test_support::write_file(app_data_dir() / "daemon.json", app_lib::daemon::write_daemon_info(info));

    const auto ready = scalar<std::int64_t>(test_, "SELECT id FROM invoices WHERE ksef_status = 'ready_to_send'");
    const std::string text = "Praca w tle wskazana w daemon.json tego folderu danych pracuje na innej bazie danych "
                             "(folder mógł zostać skopiowany), więc zlecenie nie zostało jej przekazane; wykona je "
                             "aplikacja Tolvka otwarta na tym folderze danych.";
    // The three ways to give an order, with and without an invoice, must end in the same answer,
    // and the counter must stay at zero.
    EXPECT_EQ(call("sync_now", json::object()), text);
    EXPECT_EQ(call("send_now", json::object()), text);
    EXPECT_EQ(call("send_now", json{{"invoice_id", ready}}), text);
    EXPECT_EQ(orders.load(), 0);
}

// The session switches while a write waits for NBP (the fake NBP answers
// once the switch is done): the write never lands in the environment it
// began in nor in the other one, on its documents of the same ids, and tells
// the agent that nothing was stored.
TEST_F(McpDoor, AWriteThatWaitsForNbpStopsWhenTheSessionSwitches) {
    GivenRates rates;
    const std::string today = app_lib::util::format_date(app_lib::util::today_local());
    std::int64_t invoice = 0, proforma = 0, schedule = 0;
    // Makes the same documents in the same order in both databases so that their ids agree. Only
    // then would a write that lands in the wrong environment find a document there to change.
    for (const auto* pool : {&test_, &demo_}) {
        // The rate comes with the payload, so the preparation needs nothing from NBP; the
        // documents in the cases below leave it out and have to ask.
        auto p = MUST(app_lib::records::from_value<db::models::CreateInvoicePayload>(json::parse(
            R"({"issue_date":"2026-12-01","currency_code":"EUR","vat_exchange_rate":4.25,
                "exchange_rate_info":{"rate":4.25,"date":"2026-11-30","table_no":"1/A/NBP/2026"},)" +
            buyer + R"(,"line_items":[)" + line + "]}")));
        const app_lib::recurring::StoredTemplates templates(*pool);
        const auto made =
            MUST(app_lib::invoices::create_invoice_entry(p, *pool, rates, templates, 1)).invoice.invoice.id;
        const auto made_proforma =
            MUST(app_lib::recurring::proformas::create_proforma_core(*pool, rates, templates, 1, p)).invoice.invoice.id;
        auto connection = MUST((*pool)->acquire());
        const auto contractor = MUST(connection->query_scalar<std::int64_t>("SELECT MIN(id) FROM contractors"));
        auto plan = MUST(app_lib::records::from_value<db::models::CreateRecurringInvoicePayload>(json::parse(
            fmt::format(R"({{"name":"Abonament EUR","contractor_id":{},"currency_code":"EUR","line_items":[{}]}})",
                        contractor, line))));
        const auto stored = MUST(app_lib::recurring::store_new_schedule(*connection, 1, plan)).id;
        // Due today, so that process_recurring finds a schedule to work on.
        MUST(connection->execute("UPDATE recurring_invoices SET next_occurrence_date = ? WHERE id = ?", today, stored));
        // Zero in the first round, when there is nothing to compare yet; in the second round the
        // ids must equal those of the first.
        if (invoice) {
            ASSERT_EQ(std::tuple(made, made_proforma, stored), std::tuple(invoice, proforma, schedule));
        }
        invoice = made;
        proforma = made_proforma;
        schedule = stored;
    }
    // A snapshot as lines of text, of invoices and then schedules. A schedule's counter and next
    // date would show an occurrence used up without an invoice. COALESCE is needed because joining
    // a NULL makes the whole line NULL in SQL.
    const auto state = [&](const db::Pool& pool) {
        auto kept = rows(pool, "SELECT id || ' ' || invoice_number || ' ' || currency_code || ' ' || "
                               "COALESCE(proforma_status, '-') FROM invoices ORDER BY id");
        for (auto& row : rows(pool, "SELECT id || ' ' || occurrences_generated || ' ' || next_occurrence_date FROM "
                                    "recurring_invoices ORDER BY id"))
            kept.push_back(std::move(row));
        return kept;
    };
    const auto test_before = state(test_);
    const auto demo_before = state(demo_);

    std::atomic<bool> switched = false;
    // Declared after what its handler uses, so its threads end first.
    test_support::FakeHttpPeer nbp;
    nbp.server().Get(R"(/api/exchangerates/rates/(\w)/(\w+)/([0-9-]+)/)",
                     [&](const httplib::Request&, httplib::Response& response) {
                         // Only the first request of a case switches; exchange() sets the flag and
                         // tells whether it was set before, in one step. The switch runs on the
                         // fake's thread while the tool is still waiting for its answer.
                         if (!switched.exchange(true)) {
                             EXPECT_EQ(call("switch_environment", json{{"env", "demo"}}), "ok");
                         }
                         // The answer NBP gives for a day without a table. The environment has
                         // already changed by then, and that is what must stop the write.
                         response.status = 404;
                     });
    nbp.start();
    // Set after start(), when the address of the fake is known, and before any tool asks for a
    // rate.
    server_->nbp_client()->set_base_address(nbp.base_url());

    const json eur_invoice = json::parse(R"({"issue_date":"2026-12-01","currency_code":"EUR",)" + buyer +
                                         R"(,"line_items":[)" + line + "]}");
    const std::vector<std::pair<std::string, json>> cases = {
        {"create_invoice", json{{"invoice", eur_invoice}}},
        {"copy_invoice", json{{"id", invoice}}},
        {"create_proforma", json{{"proforma", eur_invoice}}},
        {"convert_proforma", json{{"id", proforma}, {"target_type", "vat"}}},
        {"generate_recurring", json{{"id", schedule}}},
        {"process_recurring", json::object()},
    };
    for (const auto& [tool, arguments] : cases) {
        SCOPED_TRACE(tool);
        // Cleared for each tool, so that its own first request makes the switch.
        switched = false;
        EXPECT_EQ(call(tool, arguments), "Operacja przerwana — zmieniono środowisko; nic nie zostało zapisane.");
        // Proves that the tool really did ask for a rate, and so was stopped while waiting and not
        // earlier.
        EXPECT_TRUE(switched);
        EXPECT_EQ(state(test_), test_before);
        EXPECT_EQ(state(demo_), demo_before);
        // Back to test for the next tool. It is an ASSERT because the remaining cases would
        // otherwise begin in the wrong environment.
        ASSERT_EQ(call("switch_environment", json{{"env", "test"}}), "ok");
    }
}

} // namespace
} // namespace mcp_test
