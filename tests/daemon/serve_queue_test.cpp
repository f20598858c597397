// The background service started with work waiting, against the KSeF peer:
// it works its queue and its pending invoices at once, not at the next
// synchronisation its interval brings.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/ksef.hpp"
#include "daemon/client.hpp"
#include "db/sqlite.hpp"
#include "ksef/send_preflight.hpp"
#include "ksef_peer/peer.hpp"
#include "support/child_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace {

namespace db = app_lib::db;
using namespace std::chrono_literals;

constexpr const char* company_nip = "5265877635";

// Company 1 takes part in background work with its KSeF token stored and an
// account at the peer; it was synchronised in the background a moment ago
// and its interval is an hour, so no synchronisation is due.
class ServiceStart : public test_support::SandboxTest {
  protected:
    ServiceStart() {
        auto started = ksef_peer::Peer::start();
        if (!started) throw std::runtime_error(started.error().message);
        peer_ = std::move(*started);
        auto settings = peer_->settings();
        settings.auth_pending_polls = 0;
        settings.invoice_pending_polls = 0;
        peer_->set_settings(settings);
        ksef_peer::Account account;
        account.nip = company_nip;
        account.tokens = {"token"};
        peer_->add_account(account);
        api_url_.emplace("TOLVKA_KSEF_API_URL_TEST", peer_->api_url());

        std::filesystem::create_directories(app_data_dir());
        pool_ = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                        "city, background_enabled, last_background_sync_at) VALUES (1, 'Firma', '{}', 'Długa', '5', "
                        "'00-001', 'Warszawa', 1, '{}');"
                        "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'true'), "
                        "('sync_interval_minutes', '60'), ('tray_icon', 'false');",
                        company_nip, app_lib::util::rfc3339(app_lib::util::now())));
        MUST(app_lib::commands::store_ksef_token(pool_, 1, db::KsefEnvironment::Test, "token"));
    }
    ~ServiceStart() override {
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
    // An invoice to a Polish buyer in the status, one line at 100 net and 23 % VAT.
    std::int64_t invoice(const std::string& number, const std::string& status) {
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
        if (status != "ready_to_send") {
            const auto built = app_lib::ksef::build_and_store_invoice_xml(pool_, 1, id);
            EXPECT_TRUE(built) << built.error().error.message;
            MUST(connection->execute("UPDATE invoices SET ksef_status = ? WHERE id = ?", status, id));
        }
        return id;
    }

    std::unique_ptr<ksef_peer::Peer> peer_;
    std::optional<test_support::ScopedEnv> api_url_;
    db::Pool pool_;
};

} // namespace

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
