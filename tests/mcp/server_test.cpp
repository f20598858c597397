#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"
#include "db/enums.hpp"
#include "integrations/store.hpp"
#include "mcp_process.hpp"
#include "startup/database.hpp"
#include "support/fake_http.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
using nlohmann::json;

// A data folder with a test database (companies 1 and 2 active, 3 not, the
// desktop's choice 1) and, where asked, a demo database (company 7 chosen).
class McpServerProcess : public test_support::SandboxTest {
  protected:
    McpServerProcess() { make_database(db::KsefEnvironment::Test, 1); }

    void make_database(db::KsefEnvironment environment, std::int64_t chosen) {
        std::filesystem::create_directories(app_data_dir());
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), environment));
        MUST(MUST(pool->acquire())->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), (2, 'B', '7740001454'),
                                                                    (7, 'G', '1111111111');
            INSERT INTO company_config (id, company_name, nip, is_active) VALUES (3, 'C', '2222222222', 0);
        )"));
        MUST(MUST(pool->acquire())
                 ->execute("INSERT INTO app_preferences (key, value) VALUES ('active_company_id', ?)",
                           std::to_string(chosen)));
        pool->close();
        pool->wait_closed();
    }

    McpProcess start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--env", "test"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("mcp");
        return McpProcess(temp_.path(), args);
    }
};

TEST_F(McpServerProcess, ProtocolExchange) {
    McpProcess server = start();
    server.request(1, "initialize",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    const json init = server.answer(1);
    ASSERT_TRUE(init.contains("result")) << init.dump();
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "tolvka");
    EXPECT_EQ(init["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_TRUE(init["result"]["instructions"].get<std::string>().starts_with(
        "Tolvka MCP server - Polish invoicing app with KSeF integration.\n\nENVIRONMENT & COMPANY AWARENESS:"));

    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    server.request(2, "initialize", {{"protocolVersion", "1999-01-01"}});
    EXPECT_EQ(server.answer(2)["result"]["protocolVersion"], "2025-11-25");
    server.request(3, "ping");
    EXPECT_EQ(server.answer(3)["result"], json::object());
    server.request(4, "prompts/get", {{"name", "x"}});
    EXPECT_EQ(server.answer(4)["error"], json({{"code", -32601}, {"message", "prompts/get"}}));
    // An unknown method of any size is quoted short.
    server.request(40, "prompts/" + std::string(1 << 20, 'x'));
    const json long_method = server.answer(40);
    EXPECT_EQ(long_method["error"], json({{"code", -32601}, {"message", "prompts/" + std::string(72, 'x') + "…"}}));
    EXPECT_LT(long_method.dump().size(), 1024u);
    server.send_raw("{not json\n");
    const json garbage = server.next();
    EXPECT_EQ(garbage["error"]["code"], -32700);
    EXPECT_TRUE(garbage["id"].is_null());

    // Tool names are exact; command-line entries are not tools.
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{
             {5, "update_product"}, {6, "status"}, {7, "Get_Environment"}, {8, "mark_unpaid"}}) {
        server.call(id, name);
        EXPECT_EQ(server.answer(id)["error"], json({{"code", -32602}, {"message", "tool not found"}})) << name;
    }

    // A wrong argument type is a tool result, not a protocol error.
    server.call(9, "switch_company", {{"company_id", "3"}});
    const auto [text, is_error] = server.tool_text(9);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text,
              "failed to deserialize parameters: Pole company_id: wartość musi być liczbą całkowitą (jest \"3\").");

    server.request(10, "tools/list", {{"cursor", "abc"}});
    const json listing = server.answer(10)["result"];
    EXPECT_FALSE(listing.contains("nextCursor"));
    const json& tools = listing["tools"];
    ASSERT_EQ(tools.size(), 47u);
    EXPECT_EQ(tools.front()["name"], "attach_file");
    EXPECT_EQ(tools.back()["name"], "update_contractor");
    for (std::size_t i = 1; i < tools.size(); ++i)
        EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());

    EXPECT_EQ(server.finish(), 0);
    for (const std::string& line : server.lines()) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
    EXPECT_EQ(server.err(), "Tolvka MCP server v0.19.1 uruchomiony\nŚrodowisko startowe: test, Firma ID: 1\n");
}

// In the process: arguments that do not fit a tool are answered as its error
// result by what the failure is, whatever its words; a route's protocol error
// that only reads like a misfit stays a protocol error.
TEST_F(McpServerProcess, AParameterMisfitIsAToolResultByItsKindNotItsWords) {
    auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
    auto pools = std::make_shared<tolvka_cli::cli::mcp::PoisonableLock<tolvka_cli::cli::mcp::PoolMap>>(
        tolvka_cli::cli::mcp::PoolMap{{db::KsefEnvironment::Test, pool}});
    tolvka_cli::cli::mcp::McpServer server(app_data_dir(), db::KsefEnvironment::Test, 1, pools);
    struct Misfit {
        const char* tool;
        json arguments;
        const char* description; // the door's words, which end the text
    };
    const Misfit misfits[] = {
        {"get_attachments", json::object(), "Pole invoice_id: brak wymaganej wartości."}, // a registry tool
        {"switch_company",
         {{"company_id", "3"}},
         "Pole company_id: wartość musi być liczbą całkowitą (jest \"3\")."},              // a session tool
        {"finalize_invoice", json::array({1}), "Wartość musi być obiektem (jest lista)."}, // no object
    };
    for (const auto& [tool, arguments, description] : misfits) {
        SCOPED_TRACE(tool);
        const auto outcome = server.call_tool(tool, &arguments);
        ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<tolvka_cli::cli::mcp::RpcError>(outcome).message;
        const json& result = std::get<json>(outcome);
        EXPECT_EQ(result["isError"], true);
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_TRUE(result["content"][0]["text"].get<std::string>().ends_with(description)) << result.dump();
    }

    const auto lookalike = [](tolvka_cli::cli::mcp::McpServer&, const json*) -> tolvka_cli::cli::mcp::ToolOutcome {
        return tolvka_cli::cli::mcp::RpcError{-32602, "failed to deserialize parameters: read like one"};
    };
    tolvka_cli::cli::mcp::McpServer routed(app_data_dir(), db::KsefEnvironment::Test, 1, pools,
                                           {{"lookalike", nlohmann::ordered_json::object(), lookalike}});
    const auto outcome = routed.call_tool("lookalike", nullptr);
    ASSERT_TRUE(std::holds_alternative<tolvka_cli::cli::mcp::RpcError>(outcome)) << std::get<json>(outcome).dump();
    EXPECT_EQ(std::get<tolvka_cli::cli::mcp::RpcError>(outcome).code, -32602);
    EXPECT_EQ(std::get<tolvka_cli::cli::mcp::RpcError>(outcome).message,
              "failed to deserialize parameters: read like one");
    pool->close();
    pool->wait_closed();
}

// An e-mail address is read character by character like an identifier: one
// that hides a character is refused naming the field, the plain one is kept.
TEST_F(McpServerProcess, AContractorEmailWithAHiddenCharacterIsRefused) {
    auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
    auto pools = std::make_shared<tolvka_cli::cli::mcp::PoisonableLock<tolvka_cli::cli::mcp::PoolMap>>(
        tolvka_cli::cli::mcp::PoolMap{{db::KsefEnvironment::Test, pool}});
    tolvka_cli::cli::mcp::McpServer server(app_data_dir(), db::KsefEnvironment::Test, 1, pools);
    const auto create = [&](const std::string& email) {
        const json arguments = {{"name", "Kupiec"}, {"email", email}};
        auto outcome = server.call_tool("create_contractor", &arguments);
        EXPECT_TRUE(std::holds_alternative<json>(outcome));
        return std::get<json>(std::move(outcome));
    };
    const std::pair<const char*, const char*> hidden[] = {
        {"\u200b", "200B"}, {"\u2060", "2060"}, {"\u00ad", "00AD"}, {"\U000E0001", "E0001"}, {"\ufeff", "FEFF"},
    };
    for (const auto& [character, code] : hidden) {
        SCOPED_TRACE(code);
        const json result = create(std::string("biuro@k") + character + "upiec.pl");
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(result["content"][0]["text"],
                  fmt::format("E-mail kontrahenta: tekst zawiera niedozwolony znak (U+{}).", code));
    }
    const json plain = create("biuro@kupiec.pl");
    EXPECT_FALSE(plain.contains("isError") && plain["isError"] == true) << plain.dump();
    EXPECT_EQ(MUST(MUST(pool->acquire())->query_scalar<std::string>("SELECT group_concat(email) FROM contractors")),
              "biuro@kupiec.pl");
    pool->close();
    pool->wait_closed();
}

TEST_F(McpServerProcess, HostileLinesAreRefusedAndServingGoesOn) {
    McpProcess server = start();
    std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    big.append(std::size_t{16} << 20, 'x');
    big += "\"}}\n";
    server.send_raw(big);
    const json oversized = server.next();
    EXPECT_EQ(oversized["error"], json({{"code", -32700}, {"message", "Parse error: message exceeds 16 MiB"}}));
    EXPECT_TRUE(oversized["id"].is_null());

    // Valid JSON nested deeper than the bound: answered under its own id, wherever the id stands.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::pair<std::string, json> deep[] = {
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool","arguments":{"a":)" +
             nested(130'000) + "}}}\n",
         2},
        {R"({"params":{"name":"list_companies","arguments":{"a":)" + nested(129) +
             R"(}},"method":"tools/call","jsonrpc":"2.0","id":"po"})" + "\n",
         "po"},
    };
    for (const auto& [line, id] : deep) {
        server.send_raw(line);
        const json answer = server.next();
        EXPECT_EQ(answer["id"], id);
        EXPECT_EQ(answer["error"],
                  json({{"code", -32600}, {"message", "Invalid Request: nesting deeper than 128 levels"}}));
    }
    // A notification that deep gets no answer at all; the ping after it does.
    server.send_raw(R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + nested(130'000) + "}\n");
    server.request(3, "ping");
    const json pong = server.next();
    EXPECT_EQ(pong["id"], 3);
    EXPECT_EQ(pong["result"], json::object());

    // An id without a method asks nothing the server knows: -32600 under that
    // id. An answer of the client's (a result or an error) is not answered.
    const std::pair<std::string, json> methodless[] = {
        {R"({"jsonrpc":"2.0","id":5025})", 5025},
        {R"({"jsonrpc":"2.0","id":"bez-metody","params":{"name":"ping"}})", "bez-metody"},
    };
    for (const auto& [line, id] : methodless) {
        server.send_raw(R"({"jsonrpc":"2.0","id":4,"result":{}})"
                        "\n" +
                        line + "\n");
        const json answer = server.next();
        EXPECT_EQ(answer["id"], id) << line;
        EXPECT_EQ(answer["error"], json({{"code", -32600}, {"message", "Invalid Request"}})) << line;
    }

    // Arguments that are no object: a tool result for a tool, "tool not found" without one.
    const std::pair<json, std::string> misfits[] = {
        {"company", "Wartość musi być obiektem (jest \"company\")."},
        {json::array({1}), "Wartość musi być obiektem (jest lista)."},
        {7, "Wartość musi być obiektem (jest 7)."},
    };
    int id = 10;
    for (const auto& [arguments, description] : misfits) {
        server.call(++id, "switch_company", arguments);
        EXPECT_EQ(server.tool_text(id), std::make_pair("failed to deserialize parameters: " + description, true));
        server.call(++id, "no_such_tool", arguments);
        EXPECT_EQ(server.answer(id)["error"], json({{"code", -32602}, {"message", "tool not found"}}));
    }
    EXPECT_EQ(server.finish(), 0);
}

// What an MCP answer says of a refusal: its text (the tool's error text or
// the protocol error's message), or none for a success.
std::optional<std::string> refusal_of(const json& answer) {
    if (answer.contains("error")) return answer["error"]["message"].get<std::string>();
    const auto& result = answer.at("result");
    if (result.contains("isError") && result["isError"] == true)
        return result.at("content").at(0).at("text").get<std::string>();
    return std::nullopt;
}

// The MCP door: every line is answered under its own id; a text that no
// UTF-8 holds (a lone surrogate) is refused as invalid parameters naming
// its field; a refusal quotes a value short, bounds a search text, names a
// CHECK value's field in Polish and carries no text of SQLite or the JSON
// library.
TEST_F(McpServerProcess, McpDoorAnswersEveryLineUnderItsIdInBoundedPolishRefusals) {
    // NBP where nothing answers: the HTTP client's own text is for the log.
    test_support::ScopedEnv unreachable("TOLVKA_NBP_API_URL", "http://127.0.0.1:1");
    McpProcess server = start();
    const std::string huge(10'000'000, 'A');
    const auto call = [](int id, std::string_view tool, std::string_view arguments) {
        return fmt::format(
                   R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                   tool, arguments) +
               "\n";
    };
    const std::string line = R"({"name":"a","quantity":1,"unit_net_price":10,"vat_rate":"23"})";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<int> code;        // the protocol error's code; none: a tool's answer
        std::optional<std::string> has; // a part of the refusal; none: no refusal
        std::vector<std::string> lacks = {"json.exception", "CHECK constraint", "error returned from database",
                                          "LIKE or GLOB", std::string(200, 'A')};
    };
    const Case cases[] = {
        {"a lone high surrogate in an argument", call(1, "list_contractors", R"({"search":"x\ud800y"})"), -32602,
         "pole search zawiera \\ud800"},
        {"a lone low surrogate deep in an argument",
         call(2, "create_invoice", R"({"invoice":{"line_items":[{"name":"a"},{"name":"b\uDC00"}]}})"), -32602,
         "pole invoice.line_items.2.name zawiera \\uDC00"},
        {"a high surrogate before another high one", call(3, "list_contractors", R"({"search":"\ud800\ud800\udc00"})"),
         -32602, "pole search zawiera \\ud800"},
        {"a lone surrogate outside the arguments",
         R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"\ud800"}})"
         "\n",
         -32602, "pole params.protocolVersion"},
        {"a pair of surrogates", call(5, "list_contractors", R"({"search":"\ud83d\ude00"})"), std::nullopt,
         std::nullopt},
        {"a 10 MB direction", call(6, "list_invoices", R"({"direction":")" + huge + "\"}"), std::nullopt,
         "Nieznany kierunek: '" + std::string(80, 'A') + "…'"},
        {"a 10 MB id of the wrong type", call(7, "switch_company", R"({"company_id":")" + huge + "\"}"), std::nullopt,
         "wartość musi być liczbą całkowitą (jest \"" + std::string(80, 'A') + "…\")"},
        {"a 10 MB search", call(8, "list_contractors", R"({"search":")" + huge + "\"}"), std::nullopt,
         "Tekst wyszukiwania w polu search jest za długi: 10000000 znaków, najwyżej 500"},
        {"a 10 MB product search", call(12, "list_products", R"({"search":")" + huge + "\"}"), std::nullopt,
         "Tekst wyszukiwania w polu search jest za długi"},
        {"a 10 MB contractor search in the invoices",
         call(13, "list_invoices", R"({"contractor_search":")" + huge + "\"}"), std::nullopt,
         "Tekst wyszukiwania w polu contractor_search jest za długi"},
        {"an invoice that is a text", call(9, "create_invoice", R"({"invoice":"str"})"), std::nullopt,
         "błąd składni JSON w bajcie 1"},
        {"a value that a CHECK of the schema refuses",
         call(
             10, "create_invoice",
             R"({"invoice":{"issue_date":"2026-05-01","contractor_name":"K","line_items":[)" + line +
                 R"(,{"name":"b","quantity":1,"unit_net_price":10,"vat_rate":"zw","vat_exemption_reason_type":"ustawa"}]}})"),
         std::nullopt, "Nieznany typ podstawy zwolnienia z VAT: 'ustawa'"},
        {"a service that does not answer",
         call(11, "fetch_nbp_rate", R"({"currency_code":"EUR","date":"2026-05-04"})"),
         std::nullopt,
         "brak połączenia z serwerem",
         {"Connection refused", "Couldn't connect", "Failed to connect", "for url ("}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.send_raw(c.bytes);
        // The id the line asks under, read from its head.
        const int id = json::parse(c.bytes.substr(0, c.bytes.find(",\"method\"")) + "}")["id"];
        const json answer = server.answer(id);
        ASSERT_FALSE(answer.is_null()) << "no answer under the request's id";
        if (c.code) {
            ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
            EXPECT_EQ(answer["error"]["code"], *c.code);
        }
        const auto refusal = refusal_of(answer);
        if (!c.has) {
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal) << answer.dump().substr(0, 300);
        EXPECT_NE(refusal->find(*c.has), std::string::npos) << *refusal;
        EXPECT_LT(refusal->size(), 1000u) << refusal->substr(0, 300);
        for (const auto& lacking : c.lacks) EXPECT_EQ(refusal->find(lacking), std::string::npos) << *refusal;
    }
    // Every tool, a long text in each of its text parameters: whatever it
    // refuses, it quotes short.
    server.request(100, "tools/list");
    const json tools = server.answer(100)["result"]["tools"];
    ASSERT_GT(tools.size(), 20u);
    int id = 100;
    const std::string long_text(100'000, 'A');
    for (const auto& tool : tools) {
        const json& schema = tool["inputSchema"];
        if (!schema.is_object() || !schema.contains("properties")) continue;
        for (const auto& [key, property] : schema["properties"].items()) {
            const json type = property.is_object() && property.contains("type") ? property["type"] : json();
            if (type != "string" && !(type.is_array() && std::find(type.begin(), type.end(), "string") != type.end()))
                continue;
            SCOPED_TRACE(tool["name"].get<std::string>() + "." + key);
            server.call(++id, tool["name"], {{key, long_text}});
            const json answer = server.answer(id);
            ASSERT_FALSE(answer.is_null());
            if (const auto refusal = refusal_of(answer)) {
                EXPECT_LT(refusal->size(), 3000u) << refusal->substr(0, 300);
                EXPECT_EQ(refusal->find(std::string(200, 'A')), std::string::npos) << refusal->substr(0, 300);
            }
        }
    }
    EXPECT_EQ(server.finish(), 0);
}

// A call with more lines than an FA(3) invoice carries is refused before it is built: the answer is
// the tool's refusal, nothing is stored, and the server stays small.
TEST_F(McpServerProcess, ACallWithTooManyLinesIsRefusedBeforeItIsBuilt) {
    McpProcess server = start();
    std::string lines;
    for (int i = 0; i < 100'000; ++i)
        lines += (i ? "," : "") + std::string(R"({"name":"Usługa","quantity":1,"unit_net_price":10,"vat_rate":"23"})");
    const std::string invoice =
        R"({"issue_date":"2026-01-02","contractor_name":"Kupiec","line_items":[)" + lines + "]}";
    server.send_raw(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_invoice",)"
                    R"("arguments":{"invoice":)" +
                    invoice + "}}}\n");
    // The same document as a JSON text inside the argument.
    server.call(2, "create_invoice", {{"invoice", invoice}});
    for (int id : {1, 2})
        EXPECT_EQ(server.tool_text(id),
                  std::make_pair(std::string("Faktura może mieć najwyżej 10000 pozycji (ma 100000)."), true));
    // The call's text alone, parsed, takes about 190 MB under the sanitizers
    // (250 MB without optimisation, most of it the allocator's quarantine);
    // the invoice it asks for is never built.
    EXPECT_LT(server.peak_resident_kib(), 320 * 1024);
    EXPECT_EQ(server.finish(), 0);
    auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
    EXPECT_EQ(MUST(MUST(pool->acquire())->query_scalar<std::int64_t>("SELECT COUNT(*) FROM invoices")), 0);
}

// A descriptor that is no small regular file names no service to
// `get_daemon_status`, at once; a reader without a bound would leave the
// server waiting on the FIFO or growing on /dev/zero, so the wait ends while
// it is still small.
TEST_F(McpServerProcess, ADescriptorThatIsNoSmallFileReadsAsNoServiceAtOnce) {
    const auto descriptor = app_data_dir() / "daemon.json";
    McpProcess server = start();
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { test_support::write_file(descriptor, std::string(50'000'000, ' ')); }, "50 MB"},
        {[&] { std::filesystem::create_symlink("/dev/zero", descriptor); }, "a link to /dev/zero"},
        {[&] { ASSERT_EQ(::mkfifo(descriptor.c_str(), 0600), 0); }, "a FIFO"},
    };
    int id = 0;
    for (const auto& [make, name] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(descriptor);
        make();
        server.call(++id, "get_daemon_status");
        json message;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !message.contains("id") && server.peak_resident_kib() < 512 * 1024 &&
             std::chrono::steady_clock::now() < until;)
            message = server.next(std::chrono::milliseconds(200));
        ASSERT_EQ(message["id"], id) << "no answer; peak " << server.peak_resident_kib() << " KiB";
        EXPECT_EQ(message["result"]["isError"], false);
        EXPECT_EQ(message["result"]["content"][0]["text"], "{\n  \"running\": false\n}");
    }
    std::filesystem::remove(descriptor);
    EXPECT_EQ(server.finish(), 0);
}

TEST_F(McpServerProcess, EveryRequestReceivedIsAnsweredAtTheEnd) {
    McpProcess server = start();
    // Sent in one go and the input closed at once: every call still gets its own answer.
    std::string batch;
    for (int id = 1; id <= 6; ++id)
        batch += json({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", {{"name", id % 2 ? "get_environment" : "list_companies"}}}})
                     .dump() +
                 "\n";
    server.send_raw(batch);
    server.close_input();
    for (int id = 1; id <= 6; ++id) {
        const json message = server.answer(id);
        ASSERT_TRUE(message.contains("result")) << id;
        EXPECT_FALSE(message["result"]["isError"].get<bool>()) << message.dump();
    }
    EXPECT_EQ(server.finish(), 0);
}

TEST_F(McpServerProcess, SessionToolsAndCompanySwitching) {
    McpProcess server = start();
    server.call(1, "get_environment");
    EXPECT_EQ(server.tool_json(1), json({{"env", "test"}, {"company_id", 1}, {"company_name", "A"}}));

    server.call(2, "switch_company", {{"company_id", 2}});
    EXPECT_EQ(
        server.tool_json(2),
        json({{"env", "test"}, {"previous_company_id", 1}, {"current_company_id", 2}, {"current_company_name", "B"}}));
    server.call(3, "list_companies");
    const json listed = server.tool_json(3);
    EXPECT_EQ(listed["active_company_id"], 2);
    EXPECT_FALSE(listed.contains("warning"));
    ASSERT_EQ(listed["companies"].size(), 3u);
    EXPECT_EQ(listed["companies"][1], json({{"id", 2},
                                            {"company_name", "B"},
                                            {"nip", "7740001454"},
                                            {"is_session_active", true},
                                            {"background_enabled", true}}));

    server.call(4, "switch_company", {{"company_id", 3}});
    const auto [refused, refused_is_error] = server.tool_text(4);
    EXPECT_TRUE(refused_is_error);
    EXPECT_NE(refused.find("Firma o ID 3 nie istnieje lub jest nieaktywna"), std::string::npos) << refused;
    server.call(5, "get_environment");
    EXPECT_EQ(server.tool_json(5)["company_id"], 2);
    EXPECT_EQ(server.finish(), 0);
}

TEST_F(McpServerProcess, EnvironmentSwitching) {
    McpProcess server = start({"--company-id", "2"});
    // Refusals leave the session where it was and create no file.
    server.call(1, "switch_environment", {{"env", "Production"}});
    EXPECT_EQ(server.tool_text(1),
              std::make_pair(
                  std::string("Nieprawidłowe środowisko KSeF: 'Production'. Dozwolone: test, demo, production"), true));
    server.call(2, "switch_environment", {{"env", "demo"}});
    const auto [missing, missing_is_error] = server.tool_text(2);
    EXPECT_TRUE(missing_is_error);
    EXPECT_EQ(missing,
              "Baza danych dla środowiska demo nie istnieje: " + (app_data_dir() / "tolvka-demo.db").string() +
                  ". Uruchom najpierw aplikację Tolvka i przełącz się na to środowisko, aby zainicjować bazę.");
    EXPECT_FALSE(std::filesystem::exists(app_data_dir() / "tolvka-demo.db"));

    make_database(db::KsefEnvironment::Demo, 7);
    server.call(3, "switch_environment", {{"env", "demo"}});
    EXPECT_EQ(server.tool_json(3),
              json({{"previous", "test"}, {"current", "demo"}, {"company_id", 7}, {"company_name", "G"}}));
    server.call(4, "get_environment");
    EXPECT_EQ(server.tool_json(4)["env"], "demo");
    // Back in test the company is read afresh: the start override is not restored.
    server.call(5, "switch_environment", {{"env", "test"}});
    EXPECT_EQ(server.tool_json(5),
              json({{"previous", "demo"}, {"current", "test"}, {"company_id", 1}, {"company_name", "A"}}));
    server.call(6, "switch_environment", {{"env", "test"}});
    EXPECT_EQ(server.tool_json(6)["previous"], "test");
    server.request(7, "tools/list");
    EXPECT_EQ(server.answer(7)["result"]["tools"].size(), 47u);
    EXPECT_EQ(server.finish(), 0);
}

// The integrations' outbox of the environment that the server serves is
// worked while it runs, that of the other environment after a switch, and
// the first one's again after the switch back.
TEST_F(McpServerProcess, TheOutboxOfTheEnvironmentServedIsWorked) {
    make_database(db::KsefEnvironment::Demo, 7);
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, int> received; // path -> requests
    test_support::FakeHttpPeer receiver;
    for (const char* path : {"/test", "/demo"})
        receiver.server().Post(path, [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ++received[request.path];
            arrived.notify_all();
            response.status = 204;
        });
    receiver.start();
    // An invoice of each environment waiting for its webhook, as a program
    // that stored it and ended left it.
    int stored = 0;
    auto waiting = [&](db::KsefEnvironment environment, const char* path) {
        auto pool = MUST(app_lib::startup::open_database_pool(app_data_dir(), environment));
        {
            auto connection = MUST(pool->acquire());
            MUST(connection->execute("INSERT OR REPLACE INTO app_preferences (key, value) VALUES "
                                     "('webhook_new_invoice_url', ?)",
                                     receiver.base_url() + path));
            MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                     "company_id, ksef_number, xml_content) VALUES ('FV/1', '2026-05-17', 'received', "
                                     "'synced', 1, ?, '<Faktura/>')",
                                     fmt::format("5260250274-20260517-ABCDEF0123{:02}-7C", ++stored)));
            const std::array targets{app_lib::db::DispatchTarget::Webhook};
            MUST(app_lib::integrations::store::queue_dispatches(*connection, connection->last_insert_rowid(), targets,
                                                                "2026-05-17T10:00:00Z", app_lib::util::now()));
        }
        pool->close();
        pool->wait_closed();
    };
    auto requests_within = [&](const char* path, int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, limit, [&] { return received[path] >= count; });
        return received[path];
    };
    waiting(db::KsefEnvironment::Test, "/test");
    waiting(db::KsefEnvironment::Demo, "/demo");

    McpProcess server = start();
    EXPECT_EQ(requests_within("/test", 1, std::chrono::seconds(10)), 1);
    server.call(1, "switch_environment", {{"env", "demo"}});
    EXPECT_EQ(server.tool_json(1)["current"], "demo");
    EXPECT_EQ(requests_within("/demo", 1, std::chrono::seconds(10)), 1);
    waiting(db::KsefEnvironment::Test, "/test");
    server.call(2, "switch_environment", {{"env", "test"}});
    EXPECT_EQ(server.tool_json(2)["current"], "test");
    EXPECT_EQ(requests_within("/test", 2, std::chrono::seconds(10)), 2);
    EXPECT_EQ(server.finish(), 0);
    EXPECT_EQ(requests_within("/demo", 2, std::chrono::seconds(0)), 1);
    receiver.stop();
}

// A yes/no of the company holding what the program never writes does not
// stop the server: it starts on the company, and the tools that do not read
// the column answer.
TEST_F(McpServerProcess, ADamagedYesNoOfTheCompanyLeavesTheStartAndTheToolsThatDoNotReadIt) {
    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
        MUST(MUST(pool->acquire())->execute("UPDATE company_config SET payment_qr_on_pdf = 'tak' WHERE id = 1"));
        pool->close();
        pool->wait_closed();
    }
    McpProcess server = start();
    server.call(1, "get_environment");
    EXPECT_EQ(server.tool_json(1), json({{"env", "test"}, {"company_id", 1}, {"company_name", "A"}}));
    server.call(2, "list_invoices");
    EXPECT_EQ(server.tool_json(2), json::array());
    server.call(3, "switch_company", {{"company_id", 2}});
    EXPECT_EQ(server.tool_json(3)["current_company_id"], 2);
    server.call(4, "switch_company", {{"company_id", 1}});
    EXPECT_EQ(server.tool_json(4)["current_company_name"], "A");
    EXPECT_EQ(server.finish(), 0);
    EXPECT_EQ(server.err(), "Tolvka MCP server v0.19.1 uruchomiony\nŚrodowisko startowe: test, Firma ID: 1\n");
}

TEST_F(McpServerProcess, StartRefusals) {
    {
        McpProcess server = start({"--company-id", "3"});
        EXPECT_EQ(server.finish(), 1);
        EXPECT_EQ(server.err(), "Firma o ID 3 nie istnieje lub jest nieaktywna\n");
        EXPECT_TRUE(server.lines().empty());
    }
    {
        McpProcess server(temp_.path(), {"--env", "demo", "mcp"});
        EXPECT_EQ(server.finish(), 1);
        EXPECT_NE(server.err().find("Baza danych nie istnieje: "), std::string::npos) << server.err();
    }
}

} // namespace
} // namespace mcp_test
