// The connections of the service's HTTP server, from accept to close.
//
// An accepted connection first waits, with no thread of its own, in one
// watcher that reads its request head: a head that is not complete within
// `head_timeout` of the accept, or that grows past `max_head_bytes`, ends the
// connection, and at most `max_waiting` connections wait at once (a new one
// pushes out the one that waited longest). Only a connection with a complete
// head gets a thread; at most `max_connections` are served at once, a few
// more are given a thread that only refuses their request (see
// `connection_over_cap`), and the rest wait for a free one until their
// deadline. So no number of connections that never finish their head keeps
// a client that sends its request whole from being answered.
//
// On a served connection every read of a request head must end by the same
// kind of deadline, every other read or write within its own time-out, and
// the bytes of a request body on the wire (framing included) are bounded. A
// kept-alive connection waits for its next request at most the keep-alive
// time-out, and not at all once the server stops. The `Authorization`
// header reaches the handlers exactly as it was sent, white space around
// its value included. A connection that the server closes after a refusal is
// read out for a moment first, so its client gets the answer rather than a
// reset. Every thread is owned and joined before the server goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

namespace app_lib::daemon {

struct ConnectionLimits {
    std::size_t max_connections = 128;
    std::size_t max_waiting = 512;
    std::chrono::milliseconds head_timeout{3000};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_wire_bytes = 4 * 64 * 1024;
    std::chrono::seconds read_timeout{10};
    std::chrono::seconds write_timeout{10};
    std::chrono::seconds keep_alive_timeout{5};
    std::size_t keep_alive_max_requests = 1000;
};

class GuardedServer final : public httplib::Server {
  public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;
    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

  private:
    bool process_and_close_socket(socket_t sock) override;

    struct Gate;
    std::unique_ptr<Gate> gate_;
};

// For the handlers, on the connection's own thread: the connection was given
// a thread only to refuse its request.
bool connection_over_cap();
// The reply goes out with "Connection: close", and the connection ends after it.
void close_after_reply(httplib::Response& response);

} // namespace app_lib::daemon
