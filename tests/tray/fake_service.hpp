// A stand-in for the background service as the tray uses it: its four
// routes, published in "daemon.json" of a data folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

namespace tray_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests steer it through the public fields, which the server's threads read and write too: once
// `start()` has run, hold `mutex` to touch them. `token` is constant and needs no lock.
class FakeService {
  public:
    FakeService() {
        auto& server = peer_.server();
        // One request per connection, so no idle kept-alive connection occupies a server thread.
        server.set_keep_alive_max_count(1);
        server.Get("/status", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            // Counted before the token is checked, so refused requests count as well.
            ++status_requests;
            if (!authorized(request, response)) return;
            response.set_content(status_body, "application/json");
        });
        server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request, response)) return;
            // The service writes a keep-alive every second without an event.
            auto written = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
            // The server calls this provider again and again until it calls `done()` or returns
            // false; each call sends what has gathered since the last one.
            response.set_chunked_content_provider(
                "text/event-stream", [this, written](std::size_t, httplib::DataSink& sink) {
                    std::string pending;
                    bool end = false;
                    {
                        // The lock covers only the taking of the events. The write below happens
                        // without it, so a slow reader holds up neither the test nor the other
                        // routes.
                        std::lock_guard lock(mutex);
                        // Taking the events empties the queue, so with two streams open each event
                        // reaches just one of them.
                        pending.swap(events);
                        // `end_stream` ends one stream and resets itself, so a client that
                        // reconnects gets a lasting one; `stopping` ends them all.
                        end = std::exchange(end_stream, false) || stopping;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    // A line that begins with a colon is a comment in an event stream: it shows
                    // the connection is alive without being an event.
                    if (pending.empty() && now - *written >= 1s) pending = ":\n\n";
                    if (!pending.empty()) *written = now;
                    if (!pending.empty() && !sink.write(pending.data(), pending.size())) return false;
                    // Checked after the write, so events queued together with `end_stream` still
                    // go out first.
                    if (end) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(10ms);
                    return true;
                });
        });
        server.Post("/sync-now", [this](const httplib::Request& request, httplib::Response& response) {
            // A unique_lock because the wait releases it: `/status` and the test can go on while
            // this answer is delayed. The reply fields are read after the wait, so they may still
            // be changed during it.
            std::unique_lock lock(mutex);
            // A service that does not answer in time, as one stopped by SIGSTOP.
            changed_.wait_for(lock, sync_delay, [&] { return stopping; });
            if (!authorized(request, response)) return;
            posts.push_back("/sync-now " + request.body);
            response.status = sync_status;
            response.set_content(sync_body, "application/json");
        });
        server.Post("/shutdown", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            if (!authorized(request, response)) return;
            posts.push_back("/shutdown " + request.body);
            response.status = 202;
        });
    }
    ~FakeService() { stop(); }

    // The port goes into the file, so the server has to be listening before the file is written.
    // The PID is the test's own, that of a process that is certainly running.
    void start(const fs::path& data_dir) {
        peer_.start();
        test_support::write_file(data_dir / "daemon.json",
                                 fmt::format(R"({{"version":"0.19.1","pid":{},"started_at":"2026-01-02T03:04:05Z",)"
                                             R"("port":{},"token":"{}"}})",
                                             ::getpid(), peer_.port(), token));
    }
    void stop() {
        {
            // Set under the mutex, so that a delayed `/sync-now` cannot check the flag, miss the
            // change and sleep through the notification. Streams and delayed answers are released
            // before the server is stopped.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed_.notify_all();
        peer_.stop();
    }
    // The empty line ends the event. `data` must be a single line, as a line break in it would
    // start a new field.
    void send_event(const std::string& name, const std::string& data) {
        std::lock_guard lock(mutex);
        events += fmt::format("event: {}\ndata: {}\n\n", name, data);
    }

    std::mutex mutex;
    std::string status_body = R"({"version":"0.19.1","pid":1,"started_at":"2026-01-02T03:04:05Z",)"
                              R"("shutting_down":false,"environment":"test","migrations":[],"leases":[],)"
                              R"("companies":[{"id":7,"name":"Firma","nip":"1","background":true,)"
                              R"("last_sync_at":[],"unread_received":2}]})";
    std::string events;
    bool end_stream = false;
    bool stopping = false;
    int status_requests = 0;
    int sync_status = 202;
    std::chrono::milliseconds sync_delay{0};
    std::string sync_body = "{}";
    std::vector<std::string> posts;
    const std::string token = std::string(64, 'c');

  private:
    std::condition_variable changed_;
    // On a wrong or absent token it has already set the 401, and the route must return without
    // touching the response further.
    bool authorized(const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") == "Bearer " + token) return true;
        response.status = 401;
        return false;
    }
    // Declared last and so destroyed first, while the mutex and the fields its handlers use still
    // exist.
    test_support::FakeHttpPeer peer_;
};

} // namespace tray_test
