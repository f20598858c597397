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
#include "support/service_at_peer.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
namespace daemon_ops = tolvka_cli::cli::registry::daemon_ops;
using tolvka_cli::cli::registry::tool_error_text;
using tolvka_cli::cli::registry::ToolContext;

constexpr const char* company_nip = test_support::service_company_nip;
constexpr const char* supplier_nip = "7251801126";

std::string refusal(const tolvka_cli::cli::registry::ToolResult& result) {
    if (result) return "succeeded: " + result->dump();
    return tolvka_cli::cli::registry::caller_error(result.error()).text();
}

// The service does only what it is asked (no automatic passes).
class ServiceAtPeer : public test_support::ServiceAtPeerTest {
  protected:
    ServiceAtPeer() { sql("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')"); }
    ToolContext context() const { return agent_context(app_data_dir(), pool_); }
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
