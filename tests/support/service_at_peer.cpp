#include "support/service_at_peer.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/ksef.hpp"
#include "db/sqlite.hpp"
#include "support/migrated_db.hpp"

namespace test_support {

namespace db = app_lib::db;

ServiceAtPeerTest::ServiceAtPeerTest() {
    auto started = ksef_peer::Peer::start();
    if (!started) throw std::runtime_error(started.error().text());
    peer_ = std::move(*started);
    auto settings = peer_->settings();
    settings.auth_pending_polls = 0;
    settings.invoice_pending_polls = 0;
    settings.export_pending_polls = 0;
    peer_->set_settings(settings);
    ksef_peer::Account account;
    account.nip = service_company_nip;
    account.tokens = {"token"};
    peer_->add_account(account);
    api_url_.emplace("TOLVKA_KSEF_API_URL_TEST", peer_->api_url());

    std::filesystem::create_directories(app_data_dir());
    pool_ = MUST(open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
    sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, "
                    "background_enabled) VALUES (1, 'Firma', '{}', 'Długa', '5', '00-001', 'Warszawa', 1)",
                    service_company_nip));
    MUST(app_lib::commands::store_ksef_token(pool_, 1, db::KsefEnvironment::Test, "token"));
}

ServiceAtPeerTest::~ServiceAtPeerTest() {
    pool_->close();
    pool_->wait_closed();
    peer_->stop();
}

void ServiceAtPeerTest::sql(const std::string& text) {
    auto connection = MUST(pool_->acquire());
    MUST(connection->execute_batch(text));
}

std::string ServiceAtPeerTest::status_of(std::int64_t id) {
    auto connection = MUST(pool_->acquire());
    return MUST(connection->query_one(
        "SELECT ksef_status FROM invoices WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, id));
}

std::int64_t ServiceAtPeerTest::ready_invoice(const std::string& number) {
    auto connection = MUST(pool_->acquire());
    MUST(connection->execute(
        "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
        "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
        "contractor_postal_code, contractor_city, contractor_country_code, currency_code, gross_total, net_total, "
        "vat_total) VALUES (?, '2026-12-01', 'issued', 'ready_to_send', 'invoice', 'VAT', 1, 'Odbiorca S.A.', "
        "'1234563218', 'NIP', '7', '30-001', 'Kraków', 'PL', 'PLN', 123, 100, 23)",
        number));
    const auto id = connection->last_insert_rowid();
    MUST(connection->execute_batch(
        fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                    "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', 23, "
                    "123);"
                    "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({0}, '23', 100, 23, 123);",
                    id)));
    return id;
}

} // namespace test_support
