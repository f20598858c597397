#include "daemon/connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::daemon {

// Named, not anonymous: the gate's members are of these types.
namespace connection_detail {

using Clock = std::chrono::steady_clock;

constexpr std::string_view connections_log_target = "app_lib::daemon::http";
// Threads that only refuse a request while every served place is taken.
constexpr std::size_t refusing_cap = 16;
// How long a connection closed after a refusal is read out.
constexpr std::chrono::milliseconds linger_limit{1000};
constexpr std::size_t read_chunk = 4096;

thread_local bool over_cap = false;
thread_local bool close_requested = false;
thread_local bool cut_off = false;
// The request's chunked body broke its framing.
thread_local bool broken_framing = false;

// Where a head ends: after its first empty line, whatever its line ends
// (CRLF, or LF alone, which the judge then refuses); npos while it has not.
// `from` is where the search may start: two bytes before the new ones.
std::size_t head_size_of(std::string_view bytes, std::size_t from = 0) {
    for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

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
std::vector<std::string_view> raw_header_values(std::string_view head, std::string_view name) {
    std::vector<std::string_view> values;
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
            values.push_back(value);
        }
        at = end;
    }
    return values;
}

std::optional<std::string_view> single_value(const std::vector<std::string_view>& values) {
    if (values.size() != 1) return std::nullopt;
    return values.front();
}

// Without the blanks and tabs that may follow a field value.
std::string_view without_trailing_blanks(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

enum class Refusal : std::uint8_t { None, Unauthorized, BadRequest, TooLarge };

bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// method SP request-target SP HTTP-version, with no other white space.
bool request_line(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && token_char(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at == line.size() || line[at] != ' ') return false;
    const std::size_t target = ++at;
    while (at < line.size() && line[at] > ' ' && line[at] < 0x7F) ++at;
    if (at == target || at == line.size() || line[at] != ' ') return false;
    const std::string_view version = line.substr(at + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
           version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// field-name ":" field-value: the name a token right up to its colon (no
// white space before it), the value without controls but the tab.
bool field_line(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && token_char(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at == line.size() || line[at] != ':') return false;
    for (const char c : line.substr(at + 1)) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u == 0x7F)) return false;
    }
    return true;
}

// The request line and the field lines, each ending in CRLF, then the empty
// line; no CR or LF stands alone, no line is folded onto the one before it.
bool well_formed_lines(std::string_view head) {
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) return false;
        const std::string_view line = head.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string_view::npos) return false;
        at = end + 2;
        if (first) {
            if (!request_line(line)) return false;
        } else if (line.empty()) {
            return at == head.size();
        } else if (!field_line(line)) {
            return false;
        }
    }
}

// A head as RFC 9112 frames it: its lines, and a request that names its
// host once (an HTTP/1.0 one may leave it out).
bool well_formed_head(std::string_view head) {
    if (!well_formed_lines(head)) return false;
    const std::size_t hosts = raw_header_values(head, "Host").size();
    const bool version_1_0 = head.substr(0, head.find("\r\n")).ends_with(" HTTP/1.0");
    return hosts == 1 || (hosts == 0 && version_1_0);
}

// How the head frames its body: refused when a length is not digits alone,
// lengths differ, a coding other than chunked is named, or a length and a
// coding come together; too large when the length passes the limit.
Refusal framing_refusal(std::string_view head, std::size_t max_body_bytes) {
    const auto lengths = raw_header_values(head, "Content-Length");
    const auto codings = raw_header_values(head, "Transfer-Encoding");
    if (!codings.empty()) {
        if (!lengths.empty() || codings.size() != 1 ||
            !util::equal_ignoring_ascii_case(without_trailing_blanks(codings.front()), "chunked"))
            return Refusal::BadRequest;
        return Refusal::None;
    }
    std::optional<std::uint64_t> length;
    for (const auto raw : lengths) {
        const std::string_view digits = without_trailing_blanks(raw);
        if (digits.empty()) return Refusal::BadRequest;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return Refusal::BadRequest;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) return Refusal::BadRequest; // no such length
            value = value * 10 + digit;
        }
        if (length && *length != value) return Refusal::BadRequest;
        length = value;
    }
    return length && *length > max_body_bytes ? Refusal::TooLarge : Refusal::None;
}

std::string_view refusal_reply(Refusal refusal) {
    switch (refusal) {
    case Refusal::Unauthorized: return "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Refusal::BadRequest: return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Refusal::TooLarge: return "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Refusal::None: break;
    }
    return {};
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

// A chunked body read strictly, byte by byte (RFC 9112, 7.1): a size of hex
// digits, optional extensions after ";", CRLF; the data and CRLF; after the
// last chunk, trailer fields, each ending in CRLF, and the empty line. Only
// the data go on; anything else than this form fails the body.
class ChunkedDecoder {
  public:
    enum class Step : std::uint8_t { Framing, Data, Done, Broken, TooLarge };
    // Chunk sizes that together pass `max_data` are too large as soon as each is read whole.
    explicit ChunkedDecoder(std::uint64_t max_data) : max_data_(max_data) {}

    Step take(char c) {
        const auto u = static_cast<unsigned char>(c);
        switch (state_) {
        case State::SizeFirst:
            if (hex_digit(c) < 0) return broken();
            size_ = static_cast<std::uint64_t>(hex_digit(c));
            digits_ = 1;
            state_ = State::Size;
            return Step::Framing;
        case State::Size:
            if (const int digit = hex_digit(c); digit >= 0) {
                if (++digits_ > 16) return broken(); // no such size
                size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
                return Step::Framing;
            }
            // The size is whole: one that no body within the limit has is refused before its data.
            if (size_ > max_data_ - data_) return too_large();
            [[fallthrough]];
        case State::SizeBlanks:
            if (c == ' ' || c == '\t') {
                state_ = State::SizeBlanks;
                return Step::Framing;
            }
            if (c == ';') {
                state_ = State::Extension;
                return Step::Framing;
            }
            if (c == '\r') {
                state_ = State::SizeLineEnd;
                return Step::Framing;
            }
            return broken();
        case State::Extension:
            if (c == '\r') {
                state_ = State::SizeLineEnd;
                return Step::Framing;
            }
            return field_byte(u) ? Step::Framing : broken();
        case State::SizeLineEnd:
            if (c != '\n') return broken();
            state_ = size_ == 0 ? State::TrailerStart : State::Data;
            left_ = size_;
            data_ += size_;
            return Step::Framing;
        case State::Data:
            if (--left_ == 0) state_ = State::DataEnd;
            return Step::Data;
        case State::DataEnd:
            if (c != '\r') return broken();
            state_ = State::DataLineEnd;
            return Step::Framing;
        case State::DataLineEnd:
            if (c != '\n') return broken();
            state_ = State::SizeFirst;
            return Step::Framing;
        case State::TrailerStart:
            if (c == '\r') {
                state_ = State::LastLineEnd;
                return Step::Framing;
            }
            state_ = State::Trailer;
            [[fallthrough]];
        case State::Trailer:
            if (c == '\r') {
                state_ = State::TrailerLineEnd;
                return Step::Framing;
            }
            return field_byte(u) ? Step::Framing : broken();
        case State::TrailerLineEnd:
            if (c != '\n') return broken();
            state_ = State::TrailerStart;
            return Step::Framing;
        case State::LastLineEnd:
            if (c != '\n') return broken();
            state_ = State::Done;
            return Step::Done;
        case State::Done: return Step::Done;
        case State::Broken: return Step::Broken;
        case State::TooLarge: return Step::TooLarge;
        }
        return broken();
    }

  private:
    enum class State : std::uint8_t {
        SizeFirst,
        Size,
        SizeBlanks,
        Extension,
        SizeLineEnd,
        Data,
        DataEnd,
        DataLineEnd,
        TrailerStart,
        Trailer,
        TrailerLineEnd,
        LastLineEnd,
        Done,
        Broken,
        TooLarge
    };
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // A byte of a field or an extension: no control but the tab.
    static bool field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
    Step broken() {
        state_ = State::Broken;
        return Step::Broken;
    }
    Step too_large() {
        state_ = State::TooLarge;
        return Step::TooLarge;
    }
    std::uint64_t max_data_;
    std::uint64_t data_ = 0; // the chunk sizes read whole
    State state_ = State::SizeFirst;
    std::uint64_t size_ = 0;
    int digits_ = 0;
    std::uint64_t left_ = 0;
};

// How a request head frames its body; the watcher has let through only a
// length of digits or "chunked" alone.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0; // without chunks: 0 when the head states none
};

BodyFraming body_framing(std::string_view head) {
    if (!raw_header_values(head, "Transfer-Encoding").empty()) return {true, 0};
    BodyFraming framing;
    if (const auto lengths = raw_header_values(head, "Content-Length"); !lengths.empty())
        for (const char c : without_trailing_blanks(lengths.front())) framing.length = framing.length * 10 + (c - '0');
    return framing;
}

// The head with a target in the absolute form ("http://host:port/path?q")
// given to the parser in the origin form ("/path?q"), as a server takes it
// (RFC 9112, 3.2.2); any other head as it is.
std::string in_origin_form(std::string head) {
    const std::size_t start = head.find(' ') + 1;
    const std::size_t end = head.find(' ', start);
    const std::string_view target = std::string_view(head).substr(start, end - start);
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || (!util::equal_ignoring_ascii_case(target.substr(0, scheme), "http") &&
                                             !util::equal_ignoring_ascii_case(target.substr(0, scheme), "https")))
        return head;
    const std::size_t path = target.find_first_of("/?", scheme + 3);
    std::string origin = path == std::string_view::npos ? "/" : std::string(target.substr(path));
    if (origin.starts_with('?')) origin.insert(0, "/");
    head.replace(start, end - start, origin);
    return head;
}

// The bytes of one request on a served connection, whose head has already
// come whole: the head up to its blank line, then the body as its framing
// bounds it, a chunked one decoded (the parser sees the data alone), and
// then the end; every read by the read time-out, the body's bytes on the
// wire bounded. A request without a length or chunks has an empty body.
// What comes after the request stays for the next one.
class ConnectionStream final : public httplib::Stream {
  public:
    // `buffered` starts with the whole head.
    ConnectionStream(int fd, std::string buffered, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {
        const std::size_t head_size = head_size_of(buffered);
        head_ = in_origin_form(buffered.substr(0, head_size));
        buffer_ = buffered.substr(head_size);
        const BodyFraming framing = body_framing(head_);
        if (framing.chunked) chunked_.emplace(limits.max_body_bytes);
        length_left_ = framing.length;
        body_done_ = !framing.chunked && framing.length == 0;
    }

    const std::string& head() const { return head_; }
    bool peer_closed() const { return peer_closed_; }
    // The whole body has been read: the next bytes are the next request's.
    bool body_done() const { return body_done_; }
    // Reads the rest of the body and drops it, the head left for the parser;
    // false when it did not come whole in its framing and bounds (then
    // `broken_framing` or `cut_off` says why, or it stalled or ended).
    bool drain() {
        char scratch[read_chunk];
        while (!body_done_)
            if (read_body(scratch, sizeof scratch) < 0) return false;
        return true;
    }
    // The bytes read past the end of this request.
    std::string rest() && {
        buffer_.erase(0, pos_);
        return std::move(buffer_);
    }

    bool is_readable() const override {
        if (head_read_ < head_.size() || pos_ < buffer_.size() || body_done_) return true;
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
        if (head_read_ == head_.size()) return read_body(ptr, size);
        const std::size_t n = std::min(size, head_.size() - head_read_);
        std::memcpy(ptr, head_.data() + head_read_, n);
        head_read_ += n;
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
    // The body's bytes that go on to the parser; 0 once it has all come.
    ssize_t read_body(char* ptr, std::size_t size) {
        if (body_done_) return 0;
        std::size_t out = 0;
        while (out == 0) {
            if (pos_ == buffer_.size() && !fill()) return -1;
            const std::size_t start = pos_;
            if (!chunked_) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>({size, buffer_.size() - pos_, length_left_}));
                std::memcpy(ptr, buffer_.data() + pos_, n);
                pos_ += n;
                out = n;
                length_left_ -= n;
                body_done_ = length_left_ == 0;
            } else {
                while (pos_ < buffer_.size() && out < size && !body_done_) {
                    const char c = buffer_[pos_++];
                    switch (chunked_->take(c)) {
                    case ChunkedDecoder::Step::Data: ptr[out++] = c; break;
                    case ChunkedDecoder::Step::Framing: break;
                    case ChunkedDecoder::Step::Done: body_done_ = true; break;
                    case ChunkedDecoder::Step::Broken: broken_framing = true; return -1;
                    case ChunkedDecoder::Step::TooLarge: cut_off = true; return -1;
                    }
                }
            }
            body_bytes_ += pos_ - start;
            if (body_bytes_ > limits_.max_body_wire_bytes) {
                cut_off = true;
                return -1;
            }
            if (body_done_) break;
        }
        return static_cast<ssize_t>(out);
    }

    bool fill() {
        const auto deadline = Clock::now() + limits_.read_timeout;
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
    std::string head_;
    std::size_t head_read_ = 0;
    std::string buffer_; // what came after the head and is not yet taken
    std::size_t pos_ = 0;
    const ConnectionLimits& limits_;
    std::optional<ChunkedDecoder> chunked_;
    std::uint64_t length_left_ = 0;
    bool body_done_ = false;
    std::size_t body_bytes_ = 0;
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

// A connection without a thread: the bytes read so far and when it must be done.
struct Waiting {
    int fd = -1;
    Clock::time_point deadline;
    std::string bytes;
    // Requests it may still make.
    std::size_t requests_left = 0;
    // Answered and kept alive, and nothing of its next request has come yet.
    bool idle = false;
    // When its head came whole.
    Clock::time_point complete_at{};
};

void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace connection_detail

using namespace connection_detail;

struct GuardedServer::Gate {
    Gate(GuardedServer& owner, ConnectionLimits connection_limits, TokenCheck token_check)
        : server(owner), limits(connection_limits), check_token(std::move(token_check)),
          wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        watcher = std::jthread([this] {
            try {
                watch();
            } catch (const std::exception& e) {
                log::error(connections_log_target, "Obserwator połączeń przerwany wyjątkiem: {}", e.what());
            }
        });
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

    // Back to the watcher between requests.
    void keep(Waiting connection) {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                kept.push_back(std::move(connection));
                connection.fd = -1;
            }
        }
        if (connection.fd >= 0) close_connection(connection.fd);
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
            places_freed.wait(lock, [&] { return served == 0 && refused == 0; });
            workers_end = true;
        }
        work.notify_all();
        // Only the watcher adds to the pool, and it has ended.
        for (auto& worker : pool)
            if (worker.joinable()) worker.join();
        std::vector<int> left;
        {
            std::lock_guard lock(mutex);
            left.swap(admitted);
            left.insert(left.end(), closing.begin(), closing.end());
            closing.clear();
            for (auto& connection : kept) left.push_back(connection.fd);
            kept.clear();
        }
        for (int fd : left) ::close(fd);
    }

    void watch();
    // A head came whole: answered at once when refused, else queued for a place.
    void judge(Waiting connection, std::deque<Waiting>& ready, std::vector<Waiting>& lingering);
    Refusal refusal_of(std::string_view head) const;
    bool start_serving(Waiting& connection, bool may_refuse);
    void work_loop();
    void serve(Waiting connection, bool refusing);

    struct Job {
        Waiting connection;
        bool refusing = false;
    };

    GuardedServer& server;
    const ConnectionLimits limits;
    const TokenCheck check_token;
    const int wake_fd; // new connections, a freed place, the stop
    const int stop_fd; // readable for good once the server stops
    mutable std::mutex mutex;
    std::condition_variable places_freed;
    std::condition_variable work;
    std::vector<int> admitted;
    std::vector<Waiting> kept;
    std::vector<int> closing;
    std::deque<Job> jobs;
    std::size_t served = 0;
    std::size_t refused = 0;
    std::size_t idle_workers = 0;
    bool stopped = false;
    bool workers_end = false;
    // At most one thread per place; started as they are first needed.
    std::vector<std::jthread> pool;
    std::jthread watcher;
};

Refusal GuardedServer::Gate::refusal_of(std::string_view head) const {
    // Nothing of a head that does not read as one is taken, its token neither.
    if (!well_formed_head(head)) return Refusal::BadRequest;
    if (!check_token || !check_token(single_value(raw_header_values(head, "Authorization"))))
        return Refusal::Unauthorized;
    return framing_refusal(head, limits.max_body_bytes);
}

void GuardedServer::Gate::judge(Waiting connection, std::deque<Waiting>& ready, std::vector<Waiting>& lingering) {
    const std::size_t head_size = head_size_of(connection.bytes);
    const std::string_view head = std::string_view(connection.bytes).substr(0, head_size);
    const Refusal refusal = refusal_of(head);
    if (refusal == Refusal::None) {
        // It waits for a place from now on, no longer for its own bytes.
        connection.complete_at = Clock::now();
        connection.deadline = connection.complete_at + limits.head_timeout;
        ready.push_back(std::move(connection));
        return;
    }
    const std::string_view reply = refusal_reply(refusal);
    // A fresh socket's buffer takes so short a reply whole; if not, the client gets none.
    const ssize_t sent = ::send(connection.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Read out what may still come of the request, so that the close does not
    // reset the connection before its client has read the answer.
    const bool more_may_come = connection.bytes.size() > head_size ||
                               !raw_header_values(head, "Content-Length").empty() ||
                               !raw_header_values(head, "Transfer-Encoding").empty();
    if (sent == static_cast<ssize_t>(reply.size()) && more_may_come) {
        ::shutdown(connection.fd, SHUT_WR);
        lingering.push_back({connection.fd, Clock::now() + linger_limit, {}});
    } else {
        close_connection(connection.fd);
    }
}

void GuardedServer::Gate::watch() {
    std::vector<Waiting> waiting; // oldest first
    std::deque<Waiting> ready;    // complete heads without a place yet
    std::vector<Waiting> lingering;
    std::vector<pollfd> polled;
    char chunk[read_chunk];
    auto drop = [](Waiting& connection) {
        close_connection(connection.fd);
        connection.fd = -1;
    };
    auto gone = [](const Waiting& connection) { return connection.fd < 0; };
    const auto has_head = [](const Waiting& connection, std::size_t from) {
        return head_size_of(connection.bytes, from) != std::string::npos;
    };
    while (true) {
        std::vector<int> fresh, ended;
        std::vector<Waiting> returned;
        {
            std::lock_guard lock(mutex);
            if (stopped) break;
            fresh.swap(admitted);
            ended.swap(closing);
            returned.swap(kept);
        }
        const auto now = Clock::now();
        const auto make_room = [&] {
            // The connection that has waited longest goes first.
            while (waiting.size() + lingering.size() >= limits.max_waiting) {
                if (!lingering.empty()) {
                    ::close(lingering.front().fd);
                    lingering.erase(lingering.begin());
                } else {
                    drop(waiting.front());
                    waiting.erase(waiting.begin());
                }
            }
        };
        for (int fd : fresh) {
            // Most heads are there by the time their connection is taken: read at
            // once, a burst of them is answered rather than pushed out unread.
            Waiting connection{fd, now + limits.head_timeout, {}, limits.keep_alive_max_requests};
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop(connection);
                continue;
            }
            if (n > 0) connection.bytes.assign(chunk, static_cast<std::size_t>(n));
            if (has_head(connection, 0)) {
                judge(std::move(connection), ready, lingering);
                continue;
            }
            make_room();
            waiting.push_back(std::move(connection));
        }
        for (auto& connection : returned) {
            if (has_head(connection, 0)) {
                judge(std::move(connection), ready, lingering);
                continue;
            }
            make_room();
            connection.idle = connection.bytes.empty();
            connection.deadline =
                now + (connection.idle ? std::chrono::milliseconds(limits.keep_alive_timeout) : limits.head_timeout);
            waiting.push_back(std::move(connection));
        }
        for (int fd : ended) {
            make_room();
            lingering.push_back({fd, now + linger_limit, {}});
        }
        while (!ready.empty()) {
            if (ready.front().deadline <= now) {
                drop(ready.front());
            } else if (!start_serving(ready.front(), now - ready.front().complete_at >= limits.place_patience)) {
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
        const auto consider = [&](Clock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (const auto& connection : waiting) {
            polled.push_back({connection.fd, POLLIN, 0});
            consider(connection.deadline);
        }
        for (const auto& connection : lingering) {
            polled.push_back({connection.fd, POLLIN, 0});
            consider(connection.deadline);
        }
        for (const auto& connection : ready) consider(connection.deadline);
        if (!ready.empty()) consider(ready.front().complete_at + limits.place_patience);
        // Refusals answered below may add to `lingering`; only these were polled.
        const std::size_t lingering_polled = lingering.size();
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
            if (connection.idle) {
                // The next request has begun: its head has the same time as any other.
                connection.idle = false;
                connection.deadline = Clock::now() + limits.head_timeout;
            }
            const std::size_t searched = connection.bytes.size() < 3 ? 0 : connection.bytes.size() - 3;
            connection.bytes.append(chunk, static_cast<std::size_t>(n));
            if (has_head(connection, searched)) {
                judge(std::move(connection), ready, lingering);
                connection.fd = -1;
            } else if (connection.bytes.size() > limits.max_head_bytes) {
                drop(connection);
            }
        }
        for (std::size_t i = 0; i < lingering_polled; ++i) {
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

bool GuardedServer::Gate::start_serving(Waiting& connection, bool may_refuse) {
    bool refusing = false;
    {
        std::lock_guard lock(mutex);
        if (served < limits.max_connections) {
            ++served;
        } else if (may_refuse && refused < refusing_cap) {
            ++refused;
            refusing = true;
        } else {
            return false;
        }
        jobs.push_back({std::move(connection), refusing});
        connection.fd = -1;
        // Every queued job holds a place, so a new thread keeps the pool within the places.
        if (jobs.size() > idle_workers) {
            try {
                pool.emplace_back([this] { work_loop(); });
            } catch (const std::system_error&) {
                // Taken by a thread already there once it is free; with none, it cannot be served.
                if (pool.empty()) {
                    close_connection(jobs.back().connection.fd);
                    jobs.pop_back();
                    --(refusing ? refused : served);
                }
            }
        }
    }
    work.notify_one();
    return true;
}

void GuardedServer::Gate::work_loop() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex);
            ++idle_workers;
            work.wait(lock, [&] { return workers_end || !jobs.empty(); });
            --idle_workers;
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Nothing of one request may end the service: its connection ends (closed by `serve`).
        try {
            serve(std::move(job.connection), job.refusing);
        } catch (const std::exception& e) {
            log::error(connections_log_target, "Obsługa połączenia przerwana wyjątkiem: {}", e.what());
        } catch (...) {
            log::error(connections_log_target, "Obsługa połączenia przerwana nieznanym wyjątkiem");
        }
        {
            std::lock_guard lock(mutex);
            --(job.refusing ? refused : served);
        }
        places_freed.notify_all();
        signal_event(wake_fd);
    }
}

void GuardedServer::Gate::serve(Waiting connection, bool refusing) {
    // Closed however serving ends, unless it is handed on.
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) close_connection(fd);
        }
    } owned{connection.fd};
    over_cap = refusing;
    close_requested = false;
    cut_off = false;
    broken_framing = false;
    ConnectionStream stream(connection.fd, std::move(connection.bytes), limits);
    const std::string& head = stream.head();
    // The parser trims (and may decode) header values; the token check must
    // see them as sent. It gets the body decoded, never its chunks.
    const std::function<void(httplib::Request&)> setup = [&head](httplib::Request& request) {
        request.headers.erase("Authorization");
        for (const auto value : raw_header_values(head, "Authorization"))
            request.headers.emplace("Authorization", std::string(value));
        request.headers.erase("Transfer-Encoding");
    };
    // Only a POST has its body read by the parser: any other request's body
    // is read out first, by its framing, so that it is never taken for a
    // request of its own, and one that breaks its framing is refused.
    const std::string_view method = std::string_view(head).substr(0, head.find(' '));
    if (method != "POST" && !stream.drain()) {
        const Refusal refusal = cut_off ? Refusal::TooLarge : (broken_framing ? Refusal::BadRequest : Refusal::None);
        const std::string_view reply = refusal_reply(refusal);
        if (!reply.empty() && stream.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) &&
            !stream.peer_closed()) {
            owned.fd = -1;
            linger(connection.fd);
        }
        over_cap = false;
        cut_off = false;
        broken_framing = false;
        return;
    }
    bool stopping = false;
    {
        std::lock_guard lock(mutex);
        stopping = stopped;
    }
    const bool last = refusing || connection.requests_left <= 1 || stopping;
    bool connection_closed = false;
    const bool answered = server.process_request(stream, last, connection_closed, setup);
    // What is left of a body the answer did not need is read out before the
    // next request; a body that does not come whole in its framing ends the
    // connection.
    const bool closing_now = last || connection_closed || close_requested || !stream.drain();
    over_cap = false;
    close_requested = false;
    cut_off = false;
    broken_framing = false;
    if (!answered) return;
    if (!closing_now) {
        owned.fd = -1;
        keep({connection.fd, {}, std::move(stream).rest(), connection.requests_left - 1});
    } else if (!stream.peer_closed()) {
        owned.fd = -1;
        linger(connection.fd);
    }
}

GuardedServer::GuardedServer(ConnectionLimits limits, TokenCheck check_token)
    : gate_(std::make_unique<Gate>(*this, limits, std::move(check_token))) {
    new_task_queue = [gate = gate_.get()] { return new InlineQueue([gate] { gate->stop_and_drain(); }); };
    // After a request refused as malformed nothing more of its bytes is read as a request.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
        if (response.status == 400) close_after_reply(response);
        return HandlerResponse::Unhandled;
    }));
}

GuardedServer::~GuardedServer() { gate_.reset(); }

bool GuardedServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

bool connection_over_cap() { return over_cap; }

bool body_cut_off() { return cut_off; }

void close_after_reply(httplib::Response& response) {
    response.set_header("Connection", "close");
    close_requested = true;
}

} // namespace app_lib::daemon
