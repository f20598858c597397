/*
 * Passes TCP connections on to a port on the loopback and can cut chosen ones once their request
 * has gone through. An acceptor thread gives each client a relay thread of its own; the relay
 * reads request heads out of the client's bytes, asks the shared ForwarderState whether the answer
 * is to be dropped, and closes the connection when the first bytes of that answer arrive. One
 * eventfd ends the acceptor and the relays alike. The fault rule, its counters and the list of
 * relay threads share one mutex.
 */
#include "forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "state.hpp"

namespace ksef_peer {

// The acceptor and the relays hold plain references to this state, so it must outlive them; stop()
// ensures that by joining them. A listener of -1 also means that there is nothing left to stop.
struct ForwarderState {
    int listener = -1;
    int stop_event = -1; // readable from the moment the forwarder stops
    int target_port = 0;
    int port = 0;
    std::thread acceptor;

    std::mutex mutex;
    std::vector<std::thread> connections;
    std::string route;
    int times = 0, skip = 0, seen = 0, dropped = 0;

    // Whether the request's answer is to be dropped (and counts it).
    bool chosen(const std::string& key) {
        // With skip 1 and times 2, the first match makes seen 1, which is not above skip, so it
        // passes; the second and third are chosen; from then on seen is 3 and matches are no
        // longer counted.
        std::lock_guard lock(mutex);
        if (times == 0 || !route_matches(route, key) || seen >= skip + times) return false;
        return ++seen > skip;
    }
};

namespace {

// Reads the request heads out of what a client sends: the "METHOD /path" of
// each request as its head completes; bodies are skipped by their length.
class RequestHeads {
  public:
    // Copes with any split of the stream: an unfinished head waits in head_ for the next call, and
    // body_left_ carries over what remains of a body. One call may return several keys or none.
    std::vector<std::string> feed(const char* data, std::size_t size) {
        std::vector<std::string> heads;
        while (size > 0) {
            if (body_left_ > 0) {
                const std::size_t n = std::min(body_left_, size);
                body_left_ -= n;
                data += n;
                size -= n;
                continue;
            }
            // Tells this chunk's share of the head from what was kept before: with 10 bytes kept
            // and the blank line found at 30, 30 + 4 - 10 = 24 bytes are used up and the rest is
            // body or the next head.
            const std::size_t before = head_.size();
            head_.append(data, size);
            const std::size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return heads;
            const std::size_t used = end + 4 - before;
            data += used;
            size -= used;
            // Keeps the line end of the last header, so that key_of_head finds one after each
            // header.
            head_.resize(end + 2);
            // Has to come before the clear: it reads head_ and sets body_left_ for the bytes that
            // follow.
            heads.push_back(key_of_head());
            head_.clear();
        }
        return heads;
    }

  private:
    std::string key_of_head() {
        const std::size_t line_end = head_.find("\r\n");
        const std::string line = head_.substr(0, line_end);
        const std::size_t space = line.find(' ');
        const std::size_t target_end = line.find(' ', space + 1);
        std::string target = space == std::string::npos ? "" : line.substr(space + 1, target_end - space - 1);
        target = target.substr(0, target.find('?'));
        body_left_ = 0;
        for (std::size_t at = line_end + 2; at < head_.size();) {
            const std::size_t next = head_.find("\r\n", at);
            const std::string header = head_.substr(at, next - at);
            at = next + 2;
            constexpr std::string_view name = "content-length:";
            if (header.size() > name.size() && strncasecmp(header.c_str(), name.data(), name.size()) == 0)
                body_left_ = std::strtoull(header.c_str() + name.size(), nullptr, 10);
        }
        return route_key(line.substr(0, space), target);
    }

    std::string head_;
    std::size_t body_left_ = 0;
};

// send() may take only a part, hence the loop. MSG_NOSIGNAL makes a connection closed by the other
// side an error return instead of a SIGPIPE, which would end the process.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void relay(ForwarderState& state, int client) {
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(state.target_port);
    if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (target >= 0) ::close(target);
        ::close(client);
        return;
    }
    RequestHeads heads;
    bool drop_answer = false;
    char buffer[16384];
    pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {state.stop_event, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The event is left unread, so it stays readable for the other relays and the acceptor.
        if (fds[2].revents) break;
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // Decided before the bytes go on to the target, so the flag stands before an answer
            // can arrive.
            for (const auto& key : heads.feed(buffer, static_cast<std::size_t>(n)))
                if (state.chosen(key)) drop_answer = true;
            if (!write_all(target, buffer, static_cast<std::size_t>(n))) break;
        }
        if (fds[1].revents) {
            const ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (drop_answer) {
                // Counted before the client's socket closes, so a client that has seen its
                // connection end finds the drop in dropped().
                std::lock_guard lock(state.mutex);
                ++state.dropped;
                break;
            }
            if (!write_all(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(target);
}

void accept_connections(ForwarderState& state) {
    pollfd fds[2] = {{state.listener, POLLIN, 0}, {state.stop_event, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int client = ::accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(state.mutex);
        state.connections.emplace_back([&state, client] { relay(state, client); });
    }
}

} // namespace

Forwarder::Forwarder(std::unique_ptr<ForwarderState> state) : state_(std::move(state)) {}

Forwarder::~Forwarder() { stop(); }

app_lib::Result<std::unique_ptr<Forwarder>> Forwarder::start(int target_port) {
    auto state = std::make_unique<ForwarderState>();
    state->target_port = target_port;
    state->stop_event = ::eventfd(0, EFD_CLOEXEC);
    state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (state->stop_event < 0 || state->listener < 0 ||
        ::bind(state->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listener, 64) != 0 ||
        ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied first, as the closes below may change errno.
        const std::string reason = std::strerror(errno);
        if (state->listener >= 0) ::close(state->listener);
        if (state->stop_event >= 0) ::close(state->stop_event);
        return app_lib::fail("KSeF peer forwarder: cannot listen on 127.0.0.1: " + reason);
    }
    state->port = ntohs(address.sin_port);
    // The thread gets the bare pointer, which stays valid when the unique_ptr moves into the
    // Forwarder.
    state->acceptor = std::thread([s = state.get()] { accept_connections(*s); });
    return std::make_unique<Forwarder>(std::move(state));
}

// A second call returns at once, so the destructor may follow an explicit stop. The acceptor is
// joined first; after that no relay can be added to the list.
void Forwarder::stop() {
    if (!state_ || state_->listener < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(state_->stop_event, &one, sizeof one);
    state_->acceptor.join();
    // Joined outside the lock: a relay takes the same mutex in chosen() and when it counts a drop,
    // so joining under it could deadlock.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state_->mutex);
        connections.swap(state_->connections);
    }
    for (auto& connection : connections) connection.join();
    ::close(state_->listener);
    ::close(state_->stop_event);
    state_->listener = -1;
}

int Forwarder::port() const { return state_->port; }

std::string Forwarder::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void Forwarder::drop_answers(std::string route, int times, int skip) {
    std::lock_guard lock(state_->mutex);
    state_->route = std::move(route);
    state_->times = times;
    state_->skip = skip;
    state_->seen = 0;
}

int Forwarder::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

} // namespace ksef_peer
