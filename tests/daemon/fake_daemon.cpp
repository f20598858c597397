/*
 * Serves canned answers from the members of the class through a fake HTTP peer and announces
 * itself in a descriptor file. The constructor installs the handlers, but a client can find the
 * service only after start(), which settles the pid, starts the peer and then writes the file.
 * Handlers run on the server's threads and share the answers with the test under the mutex; stop()
 * raises an atomic flag that lets open event streams end.
 */
#include "daemon/fake_daemon.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "support/temp_dir.hpp"

namespace coordination_test {

void write_script(const std::filesystem::path& path, std::string_view body) {
    std::filesystem::create_directories(path.parent_path());
    // The first line lets the file be executed directly; the permissions come after the write,
    // when the file exists.
    test_support::write_file(path, fmt::format("#!/bin/sh\n{}\n", body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

// A missing port or token leaves its key out instead of writing null. The token goes in unescaped,
// so it must need no JSON escaping.
std::string daemon_json(std::uint32_t pid, std::optional<int> port, std::optional<std::string> token) {
    std::string out = fmt::format(R"({{"version":"0.19.1","pid":{},"started_at":"2026-01-02T03:04:05Z")", pid);
    if (port) out += fmt::format(R"(,"port":{})", *port);
    if (token) out += fmt::format(R"(,"token":"{}")", *token);
    return out + "}";
}

FakeDaemon::FakeDaemon(std::string token) : token_(std::move(token)) {
    // The header is recorded before it is checked, so refused requests show up too. The lock ends
    // with this call; the handlers take the same mutex afterwards and would block on themselves if
    // it were still held.
    auto authorized = [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        authorizations.push_back(request.get_header_value("Authorization"));
        if (request.get_header_value("Authorization") == "Bearer " + token_) return true;
        response.status = 401;
        return false;
    };
    auto& server = peer_.server();
    // One request per connection, so that stopping never waits for an idle kept-alive one.
    server.set_keep_alive_max_count(1);
    server.Get("/status", [this, authorized](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        std::lock_guard lock(mutex);
        response.set_content(status_body(reported_pid.value_or(pid_)), "application/json");
    });
    server.Post("/shutdown", [this, authorized](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        // Only counted: the fake goes on serving, and the test decides when the service goes.
        ++shutdown_requests;
        response.set_content("{}", "application/json");
    });
    server.Post("/recovery-notice", [this, authorized](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        std::lock_guard lock(mutex);
        response.set_content(recovery_body, "application/json");
    });
    server.Get("/events", [this, authorized](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
            std::vector<std::string> pending;
            {
                std::lock_guard lock(mutex);
                // Swapping under the lock hands each block out once and keeps the mutex free
                // during the socket writes.
                pending.swap(events);
            }
            for (const auto& block : pending)
                if (!sink.write(block.data(), block.size())) return false;
            // Looked at after the writes, so blocks already taken still go out before the stream
            // is ended.
            if (stopping_.load()) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return true;
        });
    });
}

FakeDaemon::~FakeDaemon() { stop(); }

// Takes no lock itself, as the "/status" handler already holds the mutex. The leases go in as raw
// JSON.
std::string FakeDaemon::status_body(std::uint32_t pid) const {
    std::string parent = parent_pid ? fmt::format(R"(,"parent_pid":{})", *parent_pid) : "";
    return fmt::format(R"({{"version":"0.19.1","pid":{},"started_at":"2026-01-02T03:04:05Z"{},)"
                       R"("shutting_down":{},"environment":"{}","migrations":[],"companies":[],"leases":{}}})",
                       pid, parent, shutting_down ? "true" : "false", environment, leases);
}

void FakeDaemon::start(const std::filesystem::path& data_dir, std::optional<std::uint32_t> pid) {
    pid_ = pid.value_or(static_cast<std::uint32_t>(::getpid()));
    // The port is read only once the peer has started, so the descriptor is written last.
    peer_.start();
    std::filesystem::create_directories(data_dir);
    test_support::write_file(data_dir / "daemon.json", daemon_json(pid_, peer_.port(), token_));
}

void FakeDaemon::stop() {
    // Raised before the peer stops; otherwise an open "/events" stream would go on polling.
    stopping_.store(true);
    peer_.stop();
}

} // namespace coordination_test
