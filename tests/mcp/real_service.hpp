// The real background service (`tolvka-cli serve`) of a data folder, run as
// a process for one test, and what its event stream carried.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/registry/registry.hpp"
#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "support/child_process.hpp"

namespace mcp_test {

using namespace std::chrono_literals;

// The real service of the data folder, and what its event stream carried.
class ServiceWithEvents {
  public:
    ServiceWithEvents(const std::filesystem::path& folder, const std::filesystem::path& data_dir,
                      const std::string& environment)
        : data_dir_(data_dir),
          child_(test_support::sibling_program("tolvka-cli"), {"--env", environment, "serve"}, folder / "serve.txt") {
        for (int i = 0; i < 600 && !info_; ++i) {
            if (auto info = app_lib::daemon::read_daemon_info(data_dir_); info && info->port)
                info_ = info;
            else
                std::this_thread::sleep_for(50ms);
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
        child_.wait(20s);
    }
    pid_t pid() const { return child_.pid(); }
    // Ends the service at once, as a crash would: its "daemon.json" stays behind.
    void kill() { child_.stop(SIGKILL, 10s); }
    const std::optional<app_lib::daemon::DaemonInfo>& info() const { return info_; }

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
    test_support::ChildProcess child_;
    std::optional<app_lib::daemon::DaemonInfo> info_;
    std::thread reader_;
    std::mutex mutex_;
    std::string events_;
    std::atomic<bool> stopping_{false};
};

// An agent's call on company 1 of the test environment.
inline tolvka_cli::cli::registry::ToolContext agent_context(const std::filesystem::path& data_dir,
                                                            const app_lib::db::Pool& pool) {
    tolvka_cli::cli::registry::ToolContext c;
    c.data_dir = data_dir;
    c.company_id = 1;
    c.pool = pool;
    c.environment = app_lib::db::KsefEnvironment::Test;
    c.from_mcp = true;
    return c;
}

} // namespace mcp_test
