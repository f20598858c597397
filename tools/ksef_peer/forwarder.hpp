// A TCP forwarder on 127.0.0.1 in front of a listener of the peer. It
// passes every byte through unchanged, but it can drop the answer of chosen
// requests: once such a request has gone through, the first byte of its
// answer closes the client's connection instead, so the client sees its
// connection end with no byte of an answer after the peer took the request
// (what a dropped connection to the real service looks like). The peer's
// HTTP server cannot do this itself: its socket handling is compiled into
// the library, out of a route handler's reach.
//
// Requests are told apart by their request line and Content-Length, one at a
// time per connection (clients do not pipeline); chunked request bodies are
// not read.
#pragma once

#include <memory>
#include <string>

#include "util/result.hpp"

namespace ksef_peer {

struct ForwarderState;

class Forwarder {
  public:
    // Listens on a port chosen by the system and forwards to 127.0.0.1:`target_port`.
    static app_lib::Result<std::unique_ptr<Forwarder>> start(int target_port);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    int port() const;
    std::string origin() const; // "http://127.0.0.1:PORT"

    // The answers of `times` requests whose "METHOD /path" (the path below
    // /api/v2, without the query) matches `route` as a fault's route does,
    // after `skip` of them went through whole.
    void drop_answers(std::string route, int times = 1, int skip = 0);
    // Answers dropped so far.
    int dropped() const;

    void stop();

    explicit Forwarder(std::unique_ptr<ForwarderState> state);

  private:
    std::unique_ptr<ForwarderState> state_;
};

} // namespace ksef_peer
