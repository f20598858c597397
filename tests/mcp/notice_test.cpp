/*
 * Checks on the service's event stream that a confirmed MCP write in production is announced once,
 * and that a preview or a call with a wrong argument type is not. The database is filled and
 * closed first; then the service and the MCP server run as two processes, and the test drives the
 * server while counting "data:changed" in what the service streams.
 */
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "mcp_process.hpp"
#include "real_service.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
using namespace std::chrono_literals;
using nlohmann::json;

class DataChangedNotice : public test_support::SandboxTest {};

TEST_F(DataChangedNotice, AWriteIsAnnouncedAPreviewIsNot) {
    std::filesystem::create_directories(app_data_dir());
    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Production));
        // The invoice and its one line agree: 100 net at 23% gives 23 VAT and 123 gross.
        MUST(MUST(pool->acquire())->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city)
              VALUES (1, 'A', '5260250274', 'Prosta', '1', '00-001', 'Warszawa');
            INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true');
            INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number)
              VALUES (1, 'offline', 'active', '2099-01-01 00:00:00', 'S1');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, contractor_name, contractor_nip, currency_code, net_total, vat_total,
                                  gross_total, payment_method, contractor_building_number, contractor_postal_code,
                                  contractor_city)
              VALUES (5, 1, 'issued', 'FV 5/2025', '2025-03-01', 'VAT', 'draft', 'invoice', 'Klient', '1234563218',
                      'PLN', 100, 23, 123, 'cash', '3', '00-003', 'Warszawa');
            INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount,
                                            vat_rate, vat_amount, gross_amount)
              VALUES (5, 1, 'Usługa', 1, 100, 100, '23', 23, 123);
        )"));
        pool->close();
        pool->wait_closed();
    }
    // The service comes first: its constructor waits for the port and gives the event stream time
    // to open before the server can write. Destruction runs in reverse, so the server is gone
    // before the service is shut down.
    ServiceWithEvents service(temp_.path(), app_data_dir(), "production");
    McpProcess server(temp_.path(), {"--env", "production", "mcp"});

    server.call(1, "finalize_invoice", {{"id", 5}});
    const json preview = server.tool_json(1);
    ASSERT_EQ(preview["status"], "confirmation_required") << preview.dump();
    // changes() does not wait, so this extra round trip gives a notice of the preview time to show
    // up before the count.
    server.call(2, "get_environment");
    server.answer(2);
    EXPECT_EQ(service.changes(), 0u);

    // The same invoice with the token from the preview: this call does the write.
    server.call(3, "finalize_invoice", {{"id", 5}, {"confirmation_token", preview["confirmation_token"]}});
    EXPECT_EQ(server.tool_json(3)["status"], "finalized");
    EXPECT_EQ(service.changes_after(1), 1u);

    // A parameter error runs nothing and announces nothing.
    server.call(4, "finalize_invoice", {{"id", "5"}});
    const auto [text, is_error] = server.tool_text(4);
    EXPECT_TRUE(is_error);
    EXPECT_TRUE(text.starts_with("failed to deserialize parameters: ")) << text;
    EXPECT_EQ(server.finish(), 0);
    // While the count stays at 1 this waits out the full 500 ms for a second notice, so a late one
    // from the write or one from the refused call would show here.
    EXPECT_EQ(service.changes_after(2, 500ms), 1u);
}

} // namespace
} // namespace mcp_test
