/*
 * Sets up both ends of a KSeF exchange: a local peer that knows the company's account, and a
 * migrated database holding the same company and token. The peer starts first, because its address
 * goes into an environment variable that stays set as long as the fixture lives. The helpers then
 * change or read the rows through the fixture's pool, each on a connection acquired for that call.
 */
#include "support/service_at_peer.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/ksef.hpp"
#include "db/sqlite.hpp"
#include "support/migrated_db.hpp"
#include "support/ready_invoice.hpp"
#include "util/time.hpp"

namespace test_support {

namespace db = app_lib::db;

ServiceAtPeerTest::ServiceAtPeerTest() {
    auto started = ksef_peer::Peer::start();
    if (!started) throw std::runtime_error(started.error().text());
    peer_ = std::move(*started);
    // The settings are read, changed and written back, so those not named here keep the peer's
    // defaults.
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
    // The NIP and, below, the token have to equal those of the peer's account, or the peer would
    // not recognise the company.
    sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, "
                    "background_enabled) VALUES (1, 'Firma', '{}', 'Długa', '5', '00-001', 'Warszawa', 1)",
                    service_company_nip));
    MUST(app_lib::commands::store_ksef_token(pool_, 1, db::KsefEnvironment::Test, "token"));
}

ServiceAtPeerTest::~ServiceAtPeerTest() {
    // The pool is closed and waited for while the peer still runs; the members themselves are
    // destroyed only after this body.
    pool_->close();
    pool_->wait_closed();
    peer_->stop();
}

void ServiceAtPeerTest::no_sync_due() {
    // The last run is stamped with the current time, so with a 60 minute interval the next one
    // falls an hour after this call.
    sql(fmt::format("UPDATE company_config SET last_background_sync_at = '{}' WHERE id = 1;"
                    "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'true'), "
                    "('sync_interval_minutes', '60'), ('tray_icon', 'false');",
                    app_lib::util::rfc3339(app_lib::util::now())));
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
    return insert_ready_invoice(*connection, 1, number, "2026-12-01");
}

} // namespace test_support
