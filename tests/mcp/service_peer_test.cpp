// The service tools against the real background service of a test-environment
// data folder and the KSeF peer: a send that the peer holds beyond the tool's
// wait, a synchronisation that ends done or partial, and a "daemon.json" left
// behind by a service that died.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/daemon_ops.hpp"
#include "commands/ksef.hpp"
#include "daemon/client.hpp"
#include "daemon/records.hpp"
#include "ksef_peer/peer.hpp"
#include "real_service.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
namespace daemon_ops = tolvka_cli::cli::registry::daemon_ops;
using tolvka_cli::cli::registry::tool_error_text;
using tolvka_cli::cli::registry::ToolContext;

constexpr const char* company_nip = "5265877635";
constexpr const char* supplier_nip = "7251801126";

std::string refusal(const tolvka_cli::cli::registry::ToolResult& result) {
    if (result) return "succeeded: " + result->dump();
    return result.error().message;
}

// Company 1 takes part in background work with its KSeF token stored and an
// account at the peer; the service does only what it is asked (no automatic
// passes), and the peer decides at once.
class ServiceAtPeer : public test_support::SandboxTest {
  protected:
    ServiceAtPeer() {
        auto started = ksef_peer::Peer::start();
        if (!started) throw std::runtime_error(started.error().message);
        peer_ = std::move(*started);
        auto settings = peer_->settings();
        settings.auth_pending_polls = 0;
        settings.invoice_pending_polls = 0;
        settings.export_pending_polls = 0;
        peer_->set_settings(settings);
        ksef_peer::Account account;
        account.nip = company_nip;
        account.tokens = {"token"};
        peer_->add_account(account);
        api_url_.emplace("TOLVKA_KSEF_API_URL_TEST", peer_->api_url());

        std::filesystem::create_directories(app_data_dir());
        pool_ = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                        "city, background_enabled) VALUES (1, 'Firma', '{}', 'Długa', '5', '00-001', 'Warszawa', 1);"
                        "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false');",
                        company_nip));
        MUST(app_lib::commands::store_ksef_token(pool_, 1, db::KsefEnvironment::Test, "token"));
    }
    ~ServiceAtPeer() override {
        pool_->close();
        pool_->wait_closed();
        peer_->stop();
    }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    std::string status_of(std::int64_t id) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(
            "SELECT ksef_status FROM invoices WHERE id = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, id));
    }
    // A ready invoice to a Polish buyer, one line at 100 net and 23 % VAT.
    std::int64_t ready_invoice(const std::string& number) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code, currency_code, gross_total, "
            "net_total, vat_total) VALUES (?, '2026-12-01', 'issued', 'ready_to_send', 'invoice', 'VAT', 1, "
            "'Odbiorca S.A.', '1234563218', 'NIP', '7', '30-001', 'Kraków', 'PL', 'PLN', 123, 100, 23)",
            number));
        const auto id = connection->last_insert_rowid();
        MUST(connection->execute_batch(
            fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                        "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, "
                        "'23', 23, 123);"
                        "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                        "gross_amount) VALUES ({0}, '23', 100, 23, 123);",
                        id)));
        return id;
    }
    ToolContext context() const { return agent_context(app_data_dir(), pool_); }

    std::unique_ptr<ksef_peer::Peer> peer_;
    std::optional<test_support::ScopedEnv> api_url_;
    db::Pool pool_;
};

TEST_F(ServiceAtPeer, SendNowAnswersTheSendOrLeavesALongOneToTheService) {
    const auto quick = ready_invoice("FV 1/2026");
    const auto held = ready_invoice("FV 2/2026");
    // The service's own queue work (which would send both at its start) leaves the company alone.
    sql("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
    ServiceWithEvents service(temp_.path(), app_data_dir(), "test");
    ASSERT_TRUE(service.info());
    ToolContext c = context();

    const auto sent = MUST(daemon_ops::send_now(c, {quick}));
    EXPECT_EQ(sent["status"], "done") << sent.dump();
    EXPECT_EQ(sent["ksef_status"], "accepted");
    EXPECT_TRUE(sent["ksef_number"].is_string()) << sent.dump();
    EXPECT_EQ(sent["invoice_id"], quick);

    // The peer answers the next invoice only after the tool has stopped waiting.
    peer_->add_fault(ksef_peer::Fault::slow("POST /sessions/online/", std::chrono::seconds(4)));
    const auto waited =
        daemon_ops::send_invoice_now(app_data_dir(), held, db::KsefEnvironment::Test, std::chrono::seconds(1));
    EXPECT_EQ(daemon_ops::send_outcome_json(waited).dump(),
              R"({"status":"in_progress","message":"Wysyłka trwa w demonie dłużej niż 1 s; sprawdź status faktury )"
              R"(przez get_invoice za chwilę."})");
    for (int i = 0; i < 300 && status_of(held) != "accepted"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status_of(held), "accepted");
    EXPECT_EQ(refusal(daemon_ops::send_now(c, {held})),
              "send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status accepted; szkic najpierw "
              "zatwierdź przez finalize_invoice.");
}

TEST_F(ServiceAtPeer, SyncNowReportsAPassDoneOrPartial) {
    peer_->seed_generated(supplier_nip, company_nip, 2, peer_->now() - std::chrono::hours(3), std::chrono::minutes(5));
    ServiceWithEvents service(temp_.path(), app_data_dir(), "test");
    ASSERT_TRUE(service.info());
    ToolContext c = context();

    const auto done = MUST(daemon_ops::sync_now(c, {}));
    EXPECT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["company_id"], 1);
    EXPECT_EQ(done["result"]["new_invoices"], 2) << done.dump();

    // One document of the next package does not read: the pass goes on without
    // it. The two arrived after the first pass, stamped inside the few minutes
    // that every pass reads again.
    peer_->seed_generated(supplier_nip, company_nip, 2, peer_->now() - std::chrono::minutes(7),
                          std::chrono::seconds(1));
    peer_->set_package_faults({.member_not_xml = true});
    const auto partial = MUST(daemon_ops::sync_now(c, {1}));
    EXPECT_EQ(partial["status"], "partial") << partial.dump();
    EXPECT_EQ(partial["result"]["failed_invoices"], 1) << partial.dump();
    EXPECT_EQ(partial["result"]["failures"].size(), 1u) << partial.dump();
}

TEST_F(ServiceAtPeer, ADescriptorLeftByADeadServiceIsCodedNotRunning) {
    ServiceWithEvents service(temp_.path(), app_data_dir(), "test");
    ASSERT_TRUE(service.info());
    service.kill();
    const auto ready = ready_invoice("FV 1/2026");
    const auto descriptor = app_data_dir() / "daemon.json";
    ASSERT_TRUE(std::filesystem::exists(descriptor));

    const std::string not_running = tool_error_text(
        "DAEMON_NOT_RUNNING", "Demon Tolvki nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz "
                              "aplikację Tolvka albo uruchom w terminalu: tolvka-cli daemon start.");
    // First the process it names has ended; then a live process names a port nobody listens on.
    for (bool live_pid : {false, true}) {
        if (live_pid) {
            auto info = *service.info();
            info.pid = static_cast<std::uint32_t>(::getpid());
            test_support::write_file(descriptor, app_lib::daemon::write_daemon_info(info));
        }
        ToolContext c = context();
        EXPECT_EQ(refusal(daemon_ops::send_now(c, {ready})), not_running) << live_pid;
        EXPECT_EQ(refusal(daemon_ops::send_now(c, {})), not_running) << live_pid;
        EXPECT_EQ(refusal(daemon_ops::sync_now(c, {})), not_running) << live_pid;
        EXPECT_EQ(MUST(daemon_ops::get_daemon_status(c, {})), (nlohmann::ordered_json{{"running", false}})) << live_pid;
    }
    EXPECT_EQ(status_of(ready), "ready_to_send");
}

} // namespace
} // namespace mcp_test
