// The connections of the service's HTTP server, from accept to close.
//
// A connection has a thread only while one of its requests is served. Until
// its request head is complete it waits, with no thread, in one watcher: a
// head not complete within `head_timeout` of its first byte (of the accept
// for a new connection), or that grows past `max_head_bytes`, ends the
// connection, and at most `max_waiting` connections wait at once (a new one
// pushes out the one that waited longest). A complete head is judged there
// and then: one that `TokenCheck` refuses is answered 401 by the watcher
// itself, and one whose body framing does not add up is answered 400 (413
// for a length past `max_body_bytes`), so neither ever takes a place. Only
// the rest get a place: at most `max_connections` requests are served at
// once, each on one of as many pooled threads; a head that has waited
// `place_patience` for a place is given one of a few more threads that only
// refuse it (see `connection_over_cap`), and a head that finds none by its
// deadline is dropped. So no number of connections without the token, or
// that never finish their head, keeps a client that sends its request whole
// with the token from being answered, and the threads never outnumber the
// places.
//
// Framing (RFC 9112): a head ends at its first empty line, whatever its
// line ends; one whose lines do not all end in CRLF, whose request line is
// not method, target and version with one blank between them, with a field
// name that is no token right up to its colon (white space before it, a
// folded line), or that names its Host twice (or not at all, but in
// HTTP/1.0) is answered 400. A target in the absolute form is served as its
// path. `Content-Length` is
// digits only, and repeated only with the same value; `Transfer-Encoding` is
// "chunked" alone and never beside a length; a request with neither has an
// empty body. A body is read by its framing and never as a request: a
// chunked one strictly (sizes of hex digits, every line ending in CRLF),
// decoded for the parser, its extensions and trailer fields dropped, and
// answered 413 as soon as a chunk size takes it past `max_body_bytes`; the
// body of a request that is not a POST is read out before it is answered
// (400 when its chunks break their form), and what the answer of a POST did
// not read is read out after it. A body that breaks its framing ends its
// connection, as every 400 does.
// While a request is served, every read of its body or write of its answer
// ends within its own time-out, and the bytes of its body on the wire
// (framing included) are bounded; a body cut off at that bound counts as too
// large. After its answer a kept-alive connection goes back to the watcher,
// which waits for its next request at most the keep-alive time-out, and not
// at all once the server stops. The `Authorization` header reaches the
// token check exactly as it was sent, every byte and the white space around
// its value included. A connection that the server closes after a refusal
// is read out for a moment first, so its client gets the answer rather than
// a reset. Every thread is owned and joined before the server goes.
//
// Compiled into the HTTP module only (http_module.hpp): with the engine
// (http_engine.cpp), the one code that sees cpp-httplib.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <httplib.h>

#include "daemon/http_module.hpp"

namespace app_lib::daemon {

class GuardedServer final : public httplib::Server {
  public:
    GuardedServer(ConnectionLimits limits, TokenCheck check_token);
    ~GuardedServer() override;
    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;

  private:
    bool process_and_close_socket(socket_t sock) override;

    struct Gate;
    std::unique_ptr<Gate> gate_;
};

// For the handlers, on the request's own thread: the request was given a
// thread only to be refused.
bool connection_over_cap();
// The request's body was cut off at its bound on the wire.
bool body_cut_off();
// The reply goes out with "Connection: close", and the connection ends after it.
void close_after_reply(httplib::Response& response);

} // namespace app_lib::daemon
