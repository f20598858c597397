// The send fixture (a migrated database, one company with a KSeF token, the
// KSeF peer) inside a sealed home whose data folder is the fixture's database
// folder, so a started tolvka-cli works on the fixture's database.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "console_process.hpp"
#include "crypto/token_crypto.hpp"
#include "daemon/lock.hpp"
#include "ksef_send/send_fixture.hpp"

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

// `tolvka-cli --env test serve` on the fixture's data folder, killed when dropped.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
        const std::string path =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolvka-cli").string();
        const std::string err = (data_dir / "serve.err").string();
        std::vector<std::string> args{path, "--env", "test", "serve"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServiceProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The published descriptor, once the service listens.
    std::optional<app_lib::daemon::DaemonInfo> wait_for_endpoint() const {
        for (int i = 0; i < 600; ++i) {
            if (auto info = app_lib::daemon::read_daemon_descriptor(data_dir_); info && info->port) return info;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

  private:
    std::filesystem::path data_dir_;
    pid_t pid_ = -1;
};

} // namespace cli_test
