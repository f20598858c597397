// The send fixture (a migrated database, one company with a KSeF token, the
// KSeF peer) inside a sealed home whose data folder is the fixture's database
// folder, so a started tolvka-cli works on the fixture's database.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "console_process.hpp"
#include "crypto/token_crypto.hpp"
#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "ksef_send/send_fixture.hpp"
#include "support/child_process.hpp"

namespace cli_test {

class ConsoleSend : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const auto dir = temp_.path() / "home" / name;
            std::filesystem::create_directories(dir);
            homes_.emplace_back(std::make_unique<test_support::ScopedEnv>(name, dir.string()));
        }
        std::filesystem::create_directory_symlink(temp_.path(),
                                                  temp_.path() / "home" / "XDG_DATA_HOME" / "pl.tovo.tolvka");
        execute("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = 1",
                MUST(app_lib::crypto::encrypt_stored_secret("token")));
        peer().set_settings({.invoice_pending_polls = 0});
    }
    template <class... Args> void execute(const std::string& text, const Args&... args) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(text, args...));
    }
    // `tolvka-cli --env test <args>`.
    Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--env", "test"});
        std::filesystem::create_directories(temp_.path() / "run");
        return run_console(temp_.path() / "run", std::move(args));
    }

    std::vector<std::unique_ptr<test_support::ScopedEnv>> homes_;
};

// The same, for the moments of a send: KSeF decides at once, and a service
// started on the folder works only what it is asked to (no synchronisation
// of its own), besides its recovery.
class PromptConsoleSend : public ConsoleSend {
  protected:
    void SetUp() override {
        ConsoleSend::SetUp();
        peer().set_settings({.auth_pending_polls = 0, .invoice_pending_polls = 0, .export_pending_polls = 0});
        execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
        execute("UPDATE company_config SET background_enabled = 1 WHERE id = 1");
    }
};

// `tolvka-cli --env test serve` (or another environment) on the fixture's
// data folder, killed when dropped.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::filesystem::path& data_dir, const std::string& environment = "test")
        : data_dir_(data_dir), child_(test_support::sibling_program("tolvka-cli"), {"--env", environment, "serve"},
                                      data_dir / "serve.err", std::nullopt, 0600) {}
    ~ServiceProcess() { child_.stop(SIGTERM, std::chrono::seconds(20)); }
    // SIGKILL, as a crash or `kill -9` ends it: the exit code once it ended.
    std::optional<int> kill() { return child_.stop(SIGKILL, std::chrono::seconds(20)); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The published descriptor, once the service listens.
    std::optional<app_lib::daemon::DaemonInfo> wait_for_endpoint() const {
        for (int i = 0; i < 600; ++i) {
            if (auto info = app_lib::daemon::read_daemon_info(data_dir_); info && info->port) return info;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

  private:
    std::filesystem::path data_dir_;
    test_support::ChildProcess child_;
};

} // namespace cli_test
