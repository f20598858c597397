#include "daemon/connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/background.hpp"
#include "util/text.hpp"

namespace app_lib::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view head_end = "\r\n\r\n";
// Threads that only refuse a request while every served place is taken.
constexpr std::size_t refusing_cap = 16;
// How long a connection closed after a refusal is read out.
constexpr std::chrono::milliseconds linger_limit{1000};
constexpr std::size_t read_chunk = 4096;

thread_local bool over_cap = false;
thread_local bool close_requested = false;

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

void signal_event(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear_event(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// The values of the named header as they were sent: from the first byte
// after the colon and the blanks or tabs that follow it to the line's end.
std::vector<std::string> raw_header_values(std::string_view head, std::string_view name) {
    std::vector<std::string> values;
    std::size_t at = head.find("\r\n"); // the request line comes first
    while (at != std::string_view::npos) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        const std::string_view line = head.substr(at, end - at);
        if (const auto colon = line.find(':');
            colon != std::string_view::npos && util::equal_ignoring_ascii_case(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            values.emplace_back(value);
        }
        at = end;
    }
    return values;
}

// The parser trims (and may decode) header values; the token check must see
// the value as it was sent.
void take_raw_authorization(httplib::Request& request, std::string_view head) {
    request.headers.erase("Authorization");
    for (auto& value : raw_header_values(head, "Authorization")) request.headers.emplace("Authorization", value);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// The bytes of one served connection, with the bounds of the kind of read
// under way: a request head by its deadline and size, a body by its size on
// the wire, every other read by the read time-out.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, std::string buffered, const ConnectionLimits& limits)
        : fd_(fd), buffer_(std::move(buffered)), limits_(limits) {}

    void begin_request(Clock::time_point head_deadline) {
        in_head_ = true;
        head_.clear();
        matched_ = 0;
        body_bytes_ = 0;
        head_deadline_ = head_deadline;
    }
    const std::string& head() const { return head_; }
    bool has_buffered() const { return pos_ < buffer_.size(); }
    bool peer_closed() const { return peer_closed_; }

    bool is_readable() const override {
        if (has_buffered()) return true;
        pollfd polled{fd_, POLLIN, 0};
        return ::poll(&polled, 1, static_cast<int>(limits_.read_timeout.count() * 1000)) > 0;
    }
    // Writable within the write time-out, and the client has not gone.
    bool is_writable() const override {
        pollfd polled{fd_, POLLOUT, 0};
        if (::poll(&polled, 1, static_cast<int>(limits_.write_timeout.count() * 1000)) <= 0 ||
            (polled.revents & (POLLERR | POLLHUP)) != 0)
            return false;
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, 0) <= 0) return true;
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (size == 0) return 0;
        if (!has_buffered() && !fill(in_head_ ? head_deadline_ : Clock::now() + limits_.read_timeout)) return -1;
        std::size_t n = std::min(size, buffer_.size() - pos_);
        if (in_head_) {
            // The head ends exactly at its blank line; what follows is body.
            for (std::size_t i = 0; i < n; ++i) {
                const char c = buffer_[pos_ + i];
                matched_ = c == head_end[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
                if (matched_ == head_end.size()) {
                    n = i + 1;
                    in_head_ = false;
                    break;
                }
            }
            if (head_.size() + n > limits_.max_head_bytes) return -1;
            head_.append(buffer_, pos_, n);
        } else {
            body_bytes_ += n;
            if (body_bytes_ > limits_.max_body_wire_bytes) return -1;
        }
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        while (true) {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

  private:
    bool fill(Clock::time_point deadline) {
        char chunk[read_chunk];
        while (true) {
            pollfd polled{fd_, POLLIN, 0};
            const int ready = ::poll(&polled, 1, milliseconds_until(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buffer_.assign(chunk, static_cast<std::size_t>(n));
                pos_ = 0;
                return true;
            }
            if (n == 0) {
                peer_closed_ = true;
                return false;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        }
    }

    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    const ConnectionLimits& limits_;
    bool in_head_ = true;
    std::string head_;
    std::size_t matched_ = 0;
    std::size_t body_bytes_ = 0;
    Clock::time_point head_deadline_{};
    bool peer_closed_ = false;
};

// Connections are handed to the gate on the accepting thread, which never waits.
class InlineQueue final : public httplib::TaskQueue {
  public:
    explicit InlineQueue(std::function<void()> drain) : drain_(std::move(drain)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { drain_(); }

  private:
    std::function<void()> drain_;
};

// An accepted connection that has no thread: the bytes read so far and when it must be done.
struct Waiting {
    int fd = -1;
    Clock::time_point deadline;
    std::string bytes;
};

void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

struct GuardedServer::Gate {
    Gate(GuardedServer& owner, ConnectionLimits connection_limits)
        : server(owner), limits(connection_limits), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        watcher = std::jthread([this] { watch(); });
    }
    ~Gate() {
        stop_and_drain();
        ::close(wake_fd);
        ::close(stop_fd);
    }

    void admit(int fd) {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                admitted.push_back(fd);
                fd = -1;
            }
        }
        if (fd >= 0) close_connection(fd);
        signal_event(wake_fd);
    }

    void linger(int fd) {
        ::shutdown(fd, SHUT_WR);
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                closing.push_back(fd);
                fd = -1;
            }
        }
        if (fd >= 0) ::close(fd);
        signal_event(wake_fd);
    }

    void stop_and_drain() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        signal_event(stop_fd);
        signal_event(wake_fd);
        if (watcher.joinable()) watcher.join();
        {
            std::unique_lock lock(mutex);
            idle.wait(lock, [&] { return served == 0 && refused == 0; });
        }
        workers.wait_idle();
        std::vector<int> left;
        {
            std::lock_guard lock(mutex);
            left.swap(admitted);
            left.insert(left.end(), closing.begin(), closing.end());
            closing.clear();
        }
        for (int fd : left) ::close(fd);
    }

    void watch();
    bool start_serving(Waiting& connection);
    void serve(int fd, std::string bytes, bool refusing);
    bool wait_for_next_request(const ConnectionStream& stream, int fd) const;

    GuardedServer& server;
    const ConnectionLimits limits;
    const int wake_fd; // new connections, a freed thread, the stop
    const int stop_fd; // readable for good once the server stops
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<int> admitted;
    std::vector<int> closing;
    std::size_t served = 0;
    std::size_t refused = 0;
    bool stopped = false;
    util::BackgroundThreads workers;
    std::jthread watcher;
};

void GuardedServer::Gate::watch() {
    std::vector<Waiting> waiting; // oldest first
    std::deque<Waiting> ready;    // complete heads without a thread yet
    std::vector<Waiting> lingering;
    std::vector<pollfd> polled;
    char chunk[read_chunk];
    auto drop = [](Waiting& connection) {
        close_connection(connection.fd);
        connection.fd = -1;
    };
    auto gone = [](const Waiting& connection) { return connection.fd < 0; };
    while (true) {
        std::vector<int> fresh, ended;
        {
            std::lock_guard lock(mutex);
            if (stopped) break;
            fresh.swap(admitted);
            ended.swap(closing);
        }
        const auto now = Clock::now();
        const auto make_room = [&] {
            // The connection that has waited longest goes first.
            if (waiting.size() + lingering.size() < limits.max_waiting) return;
            if (!lingering.empty()) {
                ::close(lingering.front().fd);
                lingering.erase(lingering.begin());
            } else if (!waiting.empty()) {
                drop(waiting.front());
                waiting.erase(waiting.begin());
            }
        };
        for (int fd : fresh) {
            make_room();
            waiting.push_back({fd, now + limits.head_timeout, {}});
        }
        for (int fd : ended) {
            make_room();
            lingering.push_back({fd, now + linger_limit, {}});
        }
        while (!ready.empty()) {
            if (ready.front().deadline <= now) {
                drop(ready.front());
            } else if (!start_serving(ready.front())) {
                break;
            }
            ready.pop_front();
        }
        for (auto& connection : waiting)
            if (connection.deadline <= now) drop(connection);
        for (auto& connection : lingering)
            if (connection.deadline <= now) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        std::erase_if(waiting, gone);
        std::erase_if(lingering, gone);

        polled.assign(1, pollfd{wake_fd, POLLIN, 0});
        std::optional<Clock::time_point> next;
        const auto consider = [&](const Waiting& connection) {
            if (!next || connection.deadline < *next) next = connection.deadline;
        };
        for (const auto& connection : waiting) {
            polled.push_back({connection.fd, POLLIN, 0});
            consider(connection);
        }
        for (const auto& connection : lingering) {
            polled.push_back({connection.fd, POLLIN, 0});
            consider(connection);
        }
        for (const auto& connection : ready) consider(connection);
        const int timeout = next ? milliseconds_until(*next) : -1;
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
        if (polled[0].revents != 0) clear_event(wake_fd);

        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (polled[1 + i].revents == 0) continue;
            auto& connection = waiting[i];
            const std::size_t room = limits.max_head_bytes + 1 - connection.bytes.size();
            const ssize_t n = ::recv(connection.fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                drop(connection);
                continue;
            }
            const std::size_t searched = connection.bytes.size() < 3 ? 0 : connection.bytes.size() - 3;
            connection.bytes.append(chunk, static_cast<std::size_t>(n));
            if (connection.bytes.find(head_end, searched) != std::string::npos) {
                ready.push_back(std::move(connection));
                connection.fd = -1;
            } else if (connection.bytes.size() > limits.max_head_bytes) {
                drop(connection);
            }
        }
        for (std::size_t i = 0; i < lingering.size(); ++i) {
            if (polled[1 + waiting.size() + i].revents == 0) continue;
            auto& connection = lingering[i];
            const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        }
        std::erase_if(waiting, gone);
        std::erase_if(lingering, gone);
    }
    for (auto& connection : waiting) drop(connection);
    for (auto& connection : ready) drop(connection);
    for (auto& connection : lingering) ::close(connection.fd);
}

bool GuardedServer::Gate::start_serving(Waiting& connection) {
    bool refusing = false;
    {
        std::lock_guard lock(mutex);
        if (served < limits.max_connections) {
            ++served;
        } else if (refused < refusing_cap) {
            ++refused;
            refusing = true;
        } else {
            return false;
        }
    }
    const int fd = connection.fd;
    connection.fd = -1;
    const auto finished = [this, refusing] {
        {
            std::lock_guard lock(mutex);
            --(refusing ? refused : served);
        }
        idle.notify_all();
        signal_event(wake_fd);
    };
    const bool started =
        workers.start([this, fd, bytes = std::move(connection.bytes), refusing, finished](std::stop_token) mutable {
            // Given back whatever becomes of the connection, or the drain would wait for it forever.
            struct Finished {
                const decltype(finished)& give_back;
                ~Finished() { give_back(); }
            } place{finished};
            serve(fd, std::move(bytes), refusing);
        });
    if (!started) {
        close_connection(fd);
        finished();
    }
    return true;
}

bool GuardedServer::Gate::wait_for_next_request(const ConnectionStream& stream, int fd) const {
    if (stream.has_buffered()) return true;
    pollfd polled[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const auto deadline = Clock::now() + limits.keep_alive_timeout;
    while (true) {
        const int ready = ::poll(polled, 2, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && polled[1].revents == 0 && polled[0].revents != 0;
    }
}

void GuardedServer::Gate::serve(int fd, std::string bytes, bool refusing) {
    // Closed however serving ends, unless it is handed on to be read out.
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) close_connection(fd);
        }
    } owned{fd};
    over_cap = refusing;
    ConnectionStream stream(fd, std::move(bytes), limits);
    const std::function<void(httplib::Request&)> setup = [&stream](httplib::Request& request) {
        take_raw_authorization(request, stream.head());
    };
    std::size_t left = limits.keep_alive_max_requests;
    bool answered_and_closing = false;
    for (bool first = true;; first = false) {
        if (!first && !wait_for_next_request(stream, fd)) break;
        stream.begin_request(Clock::now() + limits.head_timeout);
        close_requested = false;
        bool stopping = false;
        {
            std::lock_guard lock(mutex);
            stopping = stopped;
        }
        const bool last = refusing || left <= 1 || stopping;
        bool connection_closed = false;
        if (!server.process_request(stream, last, connection_closed, setup)) break;
        if (last || connection_closed || close_requested) {
            answered_and_closing = !stream.peer_closed();
            break;
        }
        --left;
    }
    over_cap = false;
    close_requested = false;
    if (answered_and_closing) {
        owned.fd = -1;
        linger(fd);
    }
}

GuardedServer::GuardedServer(ConnectionLimits limits) : gate_(std::make_unique<Gate>(*this, limits)) {
    new_task_queue = [gate = gate_.get()] { return new InlineQueue([gate] { gate->stop_and_drain(); }); };
}

GuardedServer::~GuardedServer() { gate_.reset(); }

bool GuardedServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

bool connection_over_cap() { return over_cap; }

void close_after_reply(httplib::Response& response) {
    response.set_header("Connection", "close");
    close_requested = true;
}

} // namespace app_lib::daemon
