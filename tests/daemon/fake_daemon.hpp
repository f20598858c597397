// A stand-in for the background service on 127.0.0.1: answers "/status",
// "/shutdown", "/recovery-notice" and "/events" as the service does and
// publishes itself in "daemon.json" of a data folder. Tests change its
// answers through the public members before or while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

namespace coordination_test {

class FakeDaemon {
  public:
    explicit FakeDaemon(std::string token = std::string(64, 'a'));
    ~FakeDaemon();

    // Starts serving and writes "daemon.json" naming `pid` (this process by default).
    void start(const std::filesystem::path& data_dir, std::optional<std::uint32_t> pid = std::nullopt);
    void stop();
    int port() const { return peer_.port(); }
    const std::string& token() const { return token_; }
    std::string status_body(std::uint32_t pid) const;

    httplib::Server& server() { return peer_.server(); }

    std::mutex mutex;
    std::string environment = "test";
    bool shutting_down = false;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::uint32_t> reported_pid;
    std::string leases = "[]"; // the JSON array of "/status"
    std::string recovery_body = R"({"notice":null})";
    std::vector<std::string> events; // raw server-sent event blocks
    std::atomic<int> shutdown_requests{0};
    std::vector<std::string> authorizations;

  private:
    test_support::FakeHttpPeer peer_;
    std::string token_;
    std::uint32_t pid_ = 0;
    std::atomic<bool> stopping_{false};
};

// An executable shell script with the body.
void write_script(const std::filesystem::path& path, std::string_view body);

std::string daemon_json(std::uint32_t pid, std::optional<int> port, std::optional<std::string> token);

} // namespace coordination_test
