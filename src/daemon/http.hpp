// The service's HTTP interface on 127.0.0.1: the routes, the bearer-token
// check that runs before routing for every request, the replies the handlers
// share, and the limits of the server.
//
// Invariants: no request reaches a handler (nor learns whether its path
// exists, nor has its body read, nor takes a serving place) without the
// token, presented exactly, every byte of the value as sent; the comparison
// takes the same time wherever the presented token differs. A request body
// is framed by one length of digits alone or by chunks, and is at most
// 64 KiB as received, refused (413) before more is read; a client that
// stalls for 10 s while sending or receiving is cut off, and one that has
// not sent its whole request head within `head_timeout` is dropped without a
// thread of its own (connections.hpp). At most `max_connections` requests
// are served at once, one that waits longer than `place_patience` for a
// place gets 503; the event streams have their own, lower bound, so ordinary
// requests always find room. `server_stop` ends the server, every event
// stream and every kept-alive wait. Every thread the server starts is owned
// and joined when the server is destroyed. Once no request has come for
// `quiet_period`, the memory requests left behind is given back, once per
// quiet spell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "core_events/core_events.hpp"
#include "daemon/control.hpp"
#include "daemon/sse.hpp"
#include "daemon/status.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace app_lib::daemon {

// The send of one invoice under its company's sync lease, with the send
// core's result record as JSON or the send's error text. The service plugs in
// the send core; without it a single-invoice send-now is refused with 500. It
// runs on the request's connection thread; `stop` is requested when the
// service gives up on requests still running at shutdown.
using SendInvoiceFn = std::function<Result<nlohmann::ordered_json>(
    const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink, std::int64_t invoice_id,
    std::int64_t company_id, std::stop_token stop)>;

// Before a queue ordered through send-now: what an earlier run of the
// company left `sending` or `pending`, settled with KSeF, as JSON records
// (SettledInvoice) for the reply; the service plugs in the recovery, and
// without it nothing is settled here. It runs on the request's connection
// thread; `stop` as for SendInvoiceFn.
using SettleBeforeQueueFn =
    std::function<nlohmann::ordered_json(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                         std::int64_t company_id, std::stop_token stop)>;

struct DaemonState {
    Secret token;
    std::string version;
    std::string started_at; // RFC 3339 UTC with "Z"
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    app_state::SharedAppState app;
    StopFlag shutting_down;
    StopFlag server_stop;
    // Requested when the service stops waiting for requests in flight.
    std::stop_source interrupt_requests;
    std::shared_ptr<BackgroundRequests> background_requests = std::make_shared<BackgroundRequests>();
    std::shared_ptr<EventBroadcast> event_broadcast = EventBroadcast::create();
    // The places of open "/events" streams; the server sets their number.
    std::shared_ptr<StreamSlots> event_streams = std::make_shared<StreamSlots>(0);
    // The database part of GET "/status"; the server starts its rebuilds.
    std::shared_ptr<StatusSnapshots> status_snapshots = std::make_shared<StatusSnapshots>();
    // Every event also asks for a fresh status snapshot.
    core_events::EventSinkPtr event_sink =
        std::make_shared<StatusRefreshingSink>(std::make_shared<DaemonEventSink>(event_broadcast), status_snapshots);
    SendInvoiceFn send_invoice;
    SettleBeforeQueueFn settle_before_queue;
    // The identity of the database file the service works on (published in
    // "daemon.json"); an order naming another is refused.
    std::optional<std::string> database;
};
using SharedDaemonState = std::shared_ptr<DaemonState>;

struct HttpLimits {
    std::size_t max_body_bytes = 64 * 1024;
    std::chrono::seconds read_timeout{10};
    std::chrono::seconds write_timeout{10};
    std::chrono::seconds keep_alive_timeout{5};
    std::size_t keep_alive_max_requests = 1000;
    std::size_t max_connections = 128;
    // At most half of `max_connections`, so the rest stays for ordinary requests.
    std::size_t max_event_streams = 64;
    // Connections still sending their request head, and how long they may take.
    std::size_t max_waiting = 512;
    std::chrono::milliseconds head_timeout{3000};
    std::size_t max_head_bytes = 16 * 1024;
    // How long a complete request waits for a place before it is refused.
    std::chrono::milliseconds place_patience{1000};
    // After this long without a request the memory requests left behind is
    // given back (idle database connections' page caches, free heap).
    std::chrono::seconds quiet_period{5};
};

// The bearer check of one `Authorization` value (or none): true to pass.
bool check_bearer_token(const std::optional<std::string_view>& authorization, const Secret& token);

// Seconds and minutes of a rate-limit block: s rounded up, m = ceil(s / 60) and at least 1.
std::uint64_t rate_limit_seconds(std::uint64_t whole_seconds, bool fraction);
std::uint64_t rate_limit_minutes(std::uint64_t seconds);

class HttpServer {
  public:
    // Binds 127.0.0.1 on a port the system chooses; nothing is served yet.
    static Result<std::unique_ptr<HttpServer>> bind(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Serves on a thread of its own until `state->server_stop` is set.
    void start(SharedDaemonState state);
    // Whether the server thread ended within the time.
    bool wait_for_end(std::chrono::nanoseconds timeout);
    bool ended() const;
    // Called once when the server thread ends (at once when it has), on the ending thread.
    void on_end(std::function<void()> listener);

  private:
    HttpServer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

} // namespace app_lib::daemon
