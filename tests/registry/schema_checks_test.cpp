// Every value that a CHECK of the schema can refuse is refused at every door
// that writes its column, before the database sees it: on the command line
// (`--from-json`) and over MCP in Polish and naming its field, in the window
// at its field. The CHECKs are read from the database itself, so that a new
// one cannot bring SQLite's text back: a column that gains a CHECK fails
// this test until its doors are listed here, or the reason none writes it.
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "cli/mcp/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "seeded.hpp"
#include "startup/database.hpp"

namespace tools_test {
namespace {

using nlohmann::json;

// Each column's CHECK in the schema as it stands: "table.column" → the
// constraint's text.
std::map<std::string, std::string> schema_checks(const app_lib::db::Pool& pool) {
    auto connection = MUST(pool->acquire());
    const auto tables = MUST(connection->query_all(
        "SELECT name || char(31) || sql FROM sqlite_master WHERE type = 'table' AND sql LIKE '%CHECK%'",
        [](const app_lib::db::Row& row) { return row.get_first<std::string>(); }));
    std::map<std::string, std::string> out;
    for (const std::string& entry : tables) {
        const std::string table = entry.substr(0, entry.find('\x1f'));
        const std::string sql = entry.substr(entry.find('\x1f') + 1);
        // The column definitions, split at the commas outside parentheses.
        const std::size_t open = sql.find('(');
        int depth = 0;
        std::string definition;
        const auto take = [&] {
            const std::size_t check = definition.find("CHECK");
            std::smatch name;
            if (check != std::string::npos &&
                std::regex_search(definition, name, std::regex(R"(^\s*"?([A-Za-z_][A-Za-z0-9_]*))")))
                out[table + "." + name[1].str()] = definition.substr(check);
            definition.clear();
        };
        for (std::size_t i = open + 1; i < sql.size(); ++i) {
            const char c = sql[i];
            if (c == '(') ++depth;
            if (c == ')' && depth-- == 0) break;
            if (c == ',' && depth == 0) {
                take();
                continue;
            }
            definition += c;
        }
        take();
    }
    return out;
}

// A value the CHECK refuses: a number at or below zero for a bound, else a
// text outside the list.
json refused_value(const std::string& check) {
    if (check.find("> 0") != std::string::npos) return -1;
    return "ZZ-spoza-listy";
}

enum class Door { Console, Mcp, Window };

struct Writer {
    Door door;
    std::string name;                          // the tool or the command
    std::function<json(const json& bad)> call; // its arguments, the refused value in place
    std::string field;                         // the field a refusal names
};

class SchemaChecks : public SeededData {};

TEST_F(SchemaChecks, EveryCheckedValueIsRefusedAtEveryDoorThatWritesIt) {
    auto pool = MUST(app_lib::startup::open_database_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
    const json line = json::parse(R"({"name":"a","quantity":1,"unit_net_price":10,"vat_rate":"23"})");
    const json base_invoice = {{"issue_date", "2026-05-01"}, {"contractor_name", "K"}, {"line_items", {line, line}}};
    const auto invoice_with = [&](std::function<void(json&, const json&)> put) {
        return [base_invoice, put](const json& bad) {
            json payload = base_invoice;
            put(payload, bad);
            return payload;
        };
    };
    const auto top = [&](const char* key) { return invoice_with([key](json& p, const json& bad) { p[key] = bad; }); };
    const auto in_line = [&](const char* key) {
        return invoice_with([key](json& p, const json& bad) { p["line_items"][1][key] = bad; });
    };
    const auto adjustment = [&](const char* key) {
        return invoice_with([key](json& p, const json& bad) {
            p["payment_adjustments"] = {{{"kind", "charge"}, {"amount", 5}, {"reason", "Kaucja"}}};
            p["payment_adjustments"][0][key] = bad;
        });
    };
    const std::int64_t draft = invoice("draft");
    // The doors that write an invoice's values, each with its form of the payload.
    const auto invoice_doors = [&](std::function<json(const json&)> payload, std::string field) {
        return std::vector<Writer>{
            {Door::Console, "create_invoice", payload, field},
            {Door::Mcp, "create_invoice",
             [payload](const json& bad) {
                 return json{{"invoice", payload(bad)}};
             },
             field},
            {Door::Window, "create_invoice",
             [payload](const json& bad) {
                 return json{{"payload", payload(bad)}};
             },
             field},
            {Door::Window, "update_invoice",
             [payload, draft](const json& bad) {
                 return json{{"id", draft}, {"payload", payload(bad)}};
             },
             field},
        };
    };
    const auto contractor = [](const json& bad) { return json{{"name", "Nowy"}, {"tax_id_type", bad}}; };
    std::map<std::string, std::vector<Writer>> doors = {
        {"invoices.direction", invoice_doors(top("direction"), "direction")},
        {"invoices.invoice_type", invoice_doors(top("invoice_type"), "invoice_type")},
        {"invoices.payment_method", invoice_doors(top("payment_method"), "payment_method")},
        {"invoices.correction_type", invoice_doors(invoice_with([](json& p, const json& bad) {
                                                       p["invoice_type"] = "VAT_CORRECTING";
                                                       p["correction_reason"] = "Zwrot";
                                                       p["correction_type"] = bad;
                                                   }),
                                                   "correction_type")},
        {"invoice_line_items.vat_rate", invoice_doors(in_line("vat_rate"), "line_items.2.vat_rate")},
        {"invoice_line_items.vat_exemption_reason_type",
         invoice_doors(in_line("vat_exemption_reason_type"), "line_items.2.vat_exemption_reason_type")},
        {"invoice_line_items.calc_mode", invoice_doors(in_line("calc_mode"), "line_items.2.calc_mode")},
        {"invoice_bank_accounts.kind",
         invoice_doors(invoice_with([](json& p, const json& bad) {
                           p["bank_accounts"] = {{{"account_number", "61109010140000071219812874"}, {"kind", bad}}};
                       }),
                       "bank_accounts.1.kind")},
        {"invoice_payment_adjustments.kind", invoice_doors(adjustment("kind"), "payment_adjustments.1.kind")},
        {"invoice_payment_adjustments.amount", invoice_doors(adjustment("amount"), "payment_adjustments.1.amount")},
        {"invoice_payment_adjustments.origin", invoice_doors(adjustment("origin"), "payment_adjustments.1.origin")},
        {"contractors.tax_id_type",
         {{Door::Console, "create_contractor", contractor, "tax_id_type"},
          {Door::Mcp, "create_contractor", contractor, "tax_id_type"},
          {Door::Window, "create_contractor",
           [&](const json& bad) {
               return json{{"payload", contractor(bad)}};
           },
           "tax_id_type"},
          {Door::Window, "update_contractor",
           [&](const json& bad) {
               return json{{"id", ids["contractors"][0]}, {"payload", contractor(bad)}};
           },
           "tax_id_type"}}},
        {"bank_accounts.kind",
         {{Door::Window, "create_bank_account",
           [](const json& bad) {
               return json{
                   {"payload",
                    {{"account_name", "Główne"}, {"account_number", "61109010140000071219812874"}, {"kind", bad}}}};
           },
           "kind"}}},
        {"company_config.ksef_environment",
         {{Door::Window, "update_company_config",
           [](const json& bad) {
               return json{{"payload", {{"ksef_environment", bad}}}};
           },
           "ksef_environment"}}},
        {"company_config.accent_color",
         {{Door::Window, "update_company_config",
           [](const json& bad) {
               return json{{"payload", {{"accent_color", bad}}}};
           },
           "accent_color"}}},
        {"ksef_certificates.certificate_type",
         {{Door::Window, "ksef_upload_certificate",
           [](const json& bad) {
               return json{
                   {"certificatePem", "x"}, {"privateKeyPem", "y"}, {"keyPassword", "z"}, {"certificateType", bad}};
           },
           "certificateType"}}},
    };
    // What no door takes from a caller: the program sets these itself.
    const std::set<std::string> written_by_the_program = {
        "invoices.ksef_status",                  // the send and the status commands
        "invoices.document_kind",                // an invoice or a pro-forma by the command that makes it
        "invoices.proforma_status",              // the pro-forma's conversion and cancellation
        "ksef_sync_state.subject_type",          // the synchronisation's own subject types
        "ksef_certificates.enrollment_status",   // the certificate's enrolment steps
        "pending_invoice_assignments.direction", // a document's direction as the export read it
        "whitelist_subject_checks.source",       // a check run by the program or by a click
        "whitelist_account_checks.source",
        "whitelist_account_checks.account_assigned", // the white list's answer
        "agent_confirmations.kind",                  // the confirmation gate's own kinds
        "ksef_credential_errors.kind",               // KSeF's refusals as the program reads them
        "integration_outbox.target",                 // the integrations set up when an invoice is stored
    };

    auto pools = std::make_shared<tolvka_cli::cli::mcp::PoisonableLock<tolvka_cli::cli::mcp::PoolMap>>(
        tolvka_cli::cli::mcp::PoolMap{{app_lib::db::KsefEnvironment::Test, pool}});
    tolvka_cli::cli::mcp::McpServer mcp(app_data_dir(), app_lib::db::KsefEnvironment::Test, 1, pools);
    app_lib::commands::CommandContext window;
    window.state = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, app_data_dir(), 1);

    const auto checks = schema_checks(pool);
    ASSERT_GT(checks.size(), 20u);
    const std::vector<std::string> library_texts = {"CHECK constraint", "error returned from database",
                                                    "unknown variant", "invalid type", "json.exception"};
    for (const auto& [column, check] : checks) {
        SCOPED_TRACE(column + " " + check.substr(0, 60));
        if (written_by_the_program.contains(column)) continue;
        const auto listed = doors.find(column);
        ASSERT_NE(listed, doors.end()) << "a CHECK without its doors: list the doors that write " << column
                                       << ", or why none does";
        const json bad = refused_value(check);
        for (const Writer& writer : listed->second) {
            const json args = writer.call(bad);
            std::string refusal;
            bool argument = false;
            switch (writer.door) {
            case Door::Console: {
                SCOPED_TRACE("console " + writer.name);
                std::string tool = writer.name;
                std::replace(tool.begin(), tool.end(), '_', '-');
                const ToolRun run = cli({tool, "--from-json", "-"}, args.dump());
                ASSERT_EQ(run.code, 1) << run.out << run.err;
                refusal = json::parse(run.out)["error"].get<std::string>();
                break;
            }
            case Door::Mcp: {
                SCOPED_TRACE("MCP " + writer.name);
                const auto outcome = mcp.call_tool(writer.name, &args);
                ASSERT_TRUE(std::holds_alternative<json>(outcome));
                const json& result = std::get<json>(outcome);
                ASSERT_EQ(result["isError"], true) << result.dump();
                refusal = result["content"][0]["text"].get<std::string>();
                break;
            }
            case Door::Window: {
                SCOPED_TRACE("window " + writer.name);
                const auto* row = app_lib::commands::command_table().find(writer.name);
                ASSERT_NE(row, nullptr);
                const auto answer = row->handler(window, args);
                ASSERT_FALSE(answer) << answer->dump();
                const auto& failure = answer.error();
                refusal = failure.value.is_string() ? failure.value.get<std::string>()
                                                    : failure.value.value("message", failure.value.dump());
                argument = failure.argument;
                EXPECT_EQ(failure.field, writer.field) << refusal;
                break;
            }
            }
            SCOPED_TRACE(refusal);
            // The window words an argument it could not read itself, at the field.
            if (!(writer.door == Door::Window && argument)) {
                for (const auto& text : library_texts) EXPECT_EQ(refusal.find(text), std::string::npos);
            }
            EXPECT_EQ(refusal.find("CHECK constraint"), std::string::npos);
            // A field within a list or a part is named by its path to a caller who reads text.
            if (writer.door != Door::Window && writer.field.find('.') != std::string::npos) {
                EXPECT_NE(refusal.find(writer.field), std::string::npos);
            }
        }
    }
    auto connection = MUST(pool->acquire());
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM invoices")), 5) << "nothing written";
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE kind NOT IN "
                                                          "('bank', 'other')")),
              0);
}

} // namespace
} // namespace tools_test
