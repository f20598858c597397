// The background service started with work waiting, against the KSeF peer:
// it works its queue and its pending invoices at once, not at the next
// synchronisation its interval brings.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/ksef.hpp"
#include "daemon/client.hpp"
#include "db/sqlite.hpp"
#include "ksef/send_preflight.hpp"
#include "support/child_process.hpp"
#include "support/ready_invoice.hpp"
#include "support/service_at_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace db = app_lib::db;
using namespace std::chrono_literals;

class ServiceStart : public test_support::ServiceAtPeerTest {
  protected:
    ServiceStart() { no_sync_due(); }
    // An invoice in the status, its document built as a send builds it.
    std::int64_t invoice(const std::string& number, const std::string& status) {
        const auto id = ready_invoice(number);
        if (status != "ready_to_send") {
            const auto built = app_lib::ksef::build_and_store_invoice_xml(pool_, 1, id);
            EXPECT_TRUE(built) << built.error().error.text();
            sql(fmt::format("UPDATE invoices SET ksef_status = '{}' WHERE id = {}", status, id));
        }
        return id;
    }
};

// Two invoices were left in the queue and one pending (its document never
// reached KSeF) when the service was last stopped: all three are in KSeF
// within seconds of the start, and no synchronisation ran.
TEST_F(ServiceStart, TheServiceWorksItsQueueAndPendingInvoicesAtOnce) {
    const std::vector<std::int64_t> waiting{invoice("FV 1/12/2026", "ready_to_send"),
                                            invoice("FV 2/12/2026", "ready_to_send"),
                                            invoice("FV 3/12/2026", "pending")};
    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"--env", "test", "serve"},
                                       temp_.path() / "serve.txt");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto all_accepted = [&] {
        for (const auto id : waiting)
            if (status_of(id) != "accepted") return false;
        return true;
    };
    while (!all_accepted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    for (const auto id : waiting) EXPECT_EQ(status_of(id), "accepted") << id;
    for (const auto& entry : peer_->journal()) EXPECT_FALSE(entry.path.ends_with("/invoices/exports")) << entry.path;

    const auto info = app_lib::daemon::read_daemon_info(app_data_dir());
    ASSERT_TRUE(info && info->port);
    httplib::Client client("127.0.0.1", *info->port);
    client.Post("/shutdown", {{"Authorization", "Bearer " + info->token->reveal()}}, "", "application/json");
    EXPECT_EQ(service.wait(20s), std::optional(0));
}

// Company 2, the active one, holds a text in a yes/no column: the service
// starts, answers its status with both companies, and its background pass
// synchronises company 1 and sends its queue; company 2's invoice waits
// with the column named.
TEST_F(ServiceStart, AYesNoColumnOfOneCompanyStopsNeitherTheServiceNorTheOtherCompany) {
    ksef_peer::Account second;
    second.nip = "7740001454";
    second.tokens = {"token2"};
    peer_->add_account(second);
    sql("UPDATE company_config SET last_background_sync_at = NULL WHERE id = 1;"
        "INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, "
        "background_enabled) VALUES (2, 'Druga', '7740001454', 'Krótka', '1', '00-002', 'Kraków', 1);"
        "INSERT INTO app_preferences (key, value) VALUES ('active_company_id', '2');");
    MUST(app_lib::commands::store_ksef_token(pool_, 2, db::KsefEnvironment::Test, "token2"));
    sql("UPDATE company_config SET payment_qr_on_pdf = 'tak' WHERE id = 2");
    const auto sent = invoice("FV 1/12/2026", "ready_to_send");
    const auto held = [&] {
        auto connection = MUST(pool_->acquire());
        return test_support::insert_ready_invoice(*connection, 2, "FV 9/12/2026", "2026-12-01");
    }();

    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"--env", "test", "serve"},
                                       temp_.path() / "serve.txt");
    const auto synchronised = [&] {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one("SELECT last_background_sync_at IS NOT NULL FROM company_config WHERE id = 1",
                                          [](const db::Row& row) { return row.get_first<bool>(); }));
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((status_of(sent) != "accepted" || !synchronised()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status_of(sent), "accepted");
    EXPECT_TRUE(synchronised());
    EXPECT_EQ(status_of(held), "ready_to_send");

    const auto info = app_lib::daemon::read_daemon_info(app_data_dir());
    ASSERT_TRUE(info && info->port) << test_support::read_file(temp_.path() / "serve.txt");
    httplib::Client client("127.0.0.1", *info->port);
    const httplib::Headers token{{"Authorization", "Bearer " + info->token->reveal()}};
    auto status = client.Get("/status", token);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200) << status->body;
    const auto body = nlohmann::json::parse(status->body);
    ASSERT_EQ(body["companies"].size(), 2u) << body.dump();
    EXPECT_EQ(body["companies"][1]["name"], "Druga");
    client.Post("/shutdown", token, "", "application/json");
    EXPECT_EQ(service.wait(20s), std::optional(0));
}

} // namespace
