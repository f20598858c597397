// The service tools against the real background service of a test-environment
// data folder whose KSeF peer holds every request: the status, a
// synchronisation that outlasts its wait, and the coded failure once the
// service has stopped.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/daemon.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "commands/ksef.hpp"
#include "real_service.hpp"
#include "support/holding_ksef_peer.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
namespace daemon_ops = tolvka_cli::cli::registry::daemon_ops;
using tolvka_cli::cli::registry::ToolContext;

class RealServiceTools : public test_support::SandboxTest {
  protected:
    // Members are built in declaration order, so ksef_ already exists when api_url_ puts its
    // address into the environment, and that happens before a test starts the service.
    RealServiceTools() : api_url_("TOLVKA_KSEF_API_URL_TEST", ksef_.api_url()) {
        std::filesystem::create_directories(app_data_dir());
        pool_ = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Test));
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip, background_enabled) VALUES (1, 'Firma', '5265877635', 1);
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, contractor_name, currency_code, net_total, vat_total, gross_total)
              VALUES (5, 1, 'issued', 'FV 5/2026', '2026-12-01', 'VAT', 'ready_to_send', 'invoice', 'Klient', 'PLN',
                      100, 23, 123);
        )"));
        MUST(app_lib::commands::store_ksef_token(pool_, 1, db::KsefEnvironment::Test, "token"));
    }
    // This body runs before the members and the base class are destroyed, so the pool is closed
    // and waited for while the sandbox around its database still exists.
    ~RealServiceTools() override {
        pool_->close();
        pool_->wait_closed();
    }
    ToolContext context() const { return agent_context(app_data_dir(), pool_); }

    test_support::HoldingKsefPeer ksef_;
    test_support::ScopedEnv api_url_;
    db::Pool pool_;
};

TEST_F(RealServiceTools, StatusAndWorkThatOutlastsItsWait) {
    {
        // The inner block sets the service's lifetime: what follows the closing brace runs against
        // the same data folder with no service.
        ServiceWithEvents service(temp_.path(), app_data_dir(), "test");
        ASSERT_TRUE(service.info());
        ToolContext c = context();

        const auto status = MUST(daemon_ops::get_daemon_status(c, {}));
        EXPECT_EQ(status["running"], true) << status.dump();
        EXPECT_EQ(status["environment"], "test");
        EXPECT_EQ(status["pid"], service.pid());

        const auto client = MUST(daemon_ops::connect_session_daemon(app_data_dir(), db::KsefEnvironment::Test));
        // The peer holds its answers, so the synchronisation of company 1 cannot finish within the
        // one second allowed, and the variant must hold SyncStillRunning rather than a result or
        // an error. The peer is released afterwards, before the service is brought down at the end
        // of the block.
        const auto synced = tolvka_cli::cli::request_sync_and_wait(client, 1, 1s);
        EXPECT_TRUE(std::holds_alternative<tolvka_cli::cli::SyncStillRunning>(synced)) << synced.index();
        ksef_.release();
    }
    // The service has stopped and taken its "daemon.json" with it.
    ToolContext c = context();
    // Invoice 5 was inserted as ready_to_send, so its status is no ground for a refusal; the error
    // kind must name the absent service.
    auto refused = daemon_ops::send_now(c, {5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::DaemonNotRunning) << refused.error().text();
    // A stopped service is a successful status answer, not an error, and the object then carries
    // neither pid nor environment.
    EXPECT_EQ(MUST(daemon_ops::get_daemon_status(c, {})), (nlohmann::ordered_json{{"running", false}}));
}

} // namespace
} // namespace mcp_test
