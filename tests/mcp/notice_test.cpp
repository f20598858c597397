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

#include "daemon/lock.hpp"
#include "mcp_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
using namespace std::chrono_literals;
using nlohmann::json;

// The real service of the data folder, and what its event stream carried.
class ServiceWithEvents {
  public:
    ServiceWithEvents(const std::filesystem::path& folder, const std::filesystem::path& data_dir) : data_dir_(data_dir) {
        const std::string program =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolvka-cli").string();
        const std::string log = (folder / "serve.txt").string();
        std::vector<std::string> args = {program, "--env", "production", "serve"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 600 && !info_; ++i) {
            if (auto info = app_lib::daemon::read_daemon_descriptor(data_dir_); info && info->port) info_ = info;
            else std::this_thread::sleep_for(50ms);
        }
        if (!info_) {
            ADD_FAILURE() << "the service did not publish its port";
            return;
        }
        reader_ = std::thread([this] {
            httplib::Client client("127.0.0.1", *info_->port);
            client.set_read_timeout(60, 0);
            client.Get("/events", {{"Authorization", "Bearer " + info_->token->reveal()}},
                       [this](const char* data, std::size_t length) {
                           std::lock_guard lock(mutex_);
                           events_.append(data, length);
                           return !stopping_;
                       });
        });
        std::this_thread::sleep_for(300ms); // the stream is open before anything is written
    }
    ~ServiceWithEvents() {
        stopping_ = true;
        if (info_) {
            httplib::Client client("127.0.0.1", *info_->port);
            client.Post("/shutdown", {{"Authorization", "Bearer " + info_->token->reveal()}}, "", "application/json");
        }
        if (reader_.joinable()) reader_.join();
        int status = 0;
        for (int i = 0; i < 400 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::size_t changes() {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (std::size_t at = 0; (at = events_.find("data:changed", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    // Waits up to `limit` for the count to reach `expected`.
    std::size_t changes_after(std::size_t expected, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (changes() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return changes();
    }

  private:
    std::filesystem::path data_dir_;
    pid_t pid_ = -1;
    std::optional<app_lib::daemon::DaemonInfo> info_;
    std::thread reader_;
    std::mutex mutex_;
    std::string events_;
    std::atomic<bool> stopping_{false};
};

class DataChangedNotice : public test_support::SandboxTest {};

TEST_F(DataChangedNotice, AWriteIsAnnouncedAPreviewIsNot) {
    std::filesystem::create_directories(app_data_dir());
    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), db::KsefEnvironment::Production));
        MUST(MUST(pool->acquire())->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274');
            INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true');
            INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number)
              VALUES (1, 'offline', 'active', '2099-01-01 00:00:00', 'S1');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, contractor_name, currency_code, net_total, vat_total, gross_total)
              VALUES (5, 1, 'issued', 'FV 5/2025', '2025-03-01', 'VAT', 'draft', 'invoice', 'Klient', 'PLN', 100, 23,
                      123);
            INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount,
                                            vat_rate, vat_amount, gross_amount)
              VALUES (5, 1, 'Usługa', 1, 100, 100, '23', 23, 123);
        )"));
        pool->close();
        pool->wait_closed();
    }
    ServiceWithEvents service(temp_.path(), app_data_dir());
    McpProcess server(temp_.path(), {"--env", "production", "mcp"});

    server.call(1, "finalize_invoice", {{"id", 5}});
    const json preview = server.tool_json(1);
    ASSERT_EQ(preview["status"], "confirmation_required") << preview.dump();
    server.call(2, "get_environment");
    server.answer(2);
    EXPECT_EQ(service.changes(), 0u);

    server.call(3, "finalize_invoice", {{"id", 5}, {"confirmation_token", preview["confirmation_token"]}});
    EXPECT_EQ(server.tool_json(3)["status"], "finalized");
    EXPECT_EQ(service.changes_after(1), 1u);

    // A parameter error runs nothing and announces nothing.
    server.call(4, "finalize_invoice", {{"id", "5"}});
    const auto [text, is_error] = server.tool_text(4);
    EXPECT_TRUE(is_error);
    EXPECT_TRUE(text.starts_with("failed to deserialize parameters: ")) << text;
    EXPECT_EQ(server.finish(), 0);
    EXPECT_EQ(service.changes_after(2, 500ms), 1u);
}

} // namespace
} // namespace mcp_test
