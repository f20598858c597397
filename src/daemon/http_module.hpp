// The service's HTTP engine as a shared module of its own, "libtolvka-http.so",
// installed beside the programs: it alone links cpp-httplib, and with it
// OpenSSL and zlib, which the library sets up as it is loaded; so only the
// service loads them, when it binds its port (`HttpServer::bind`). The
// module holds the connections (connections.hpp) and the library's parsing,
// routing and writing; the routes, the token and the replies stay in the
// service (http.cpp), which sees requests and replies only as the plain
// records below. It answers one entry, `tolvka_http_engine`, opened as every
// module of ours is (platform/module.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace app_lib::daemon {

struct ConnectionLimits {
    std::size_t max_connections = 128;
    std::size_t max_waiting = 512;
    std::chrono::milliseconds head_timeout{3000};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    // Room for a body of `max_body_bytes` sent in chunks of one byte each.
    std::size_t max_body_wire_bytes = 8 * 64 * 1024;
    std::chrono::milliseconds place_patience{1000};
    std::chrono::seconds read_timeout{10};
    std::chrono::seconds write_timeout{10};
    std::chrono::seconds keep_alive_timeout{5};
    std::size_t keep_alive_max_requests = 1000;
};

// The `Authorization` value as it was sent (none when the head has none, or
// more than one): true to let the request on.
using TokenCheck = std::function<bool(std::optional<std::string_view> authorization)>;

} // namespace app_lib::daemon

namespace app_lib::daemon::wire {

inline constexpr const char* http_module_file = "libtolvka-http.so";
inline constexpr const char* http_module_entry = "tolvka_http_engine";

// Header names compare without regard to ASCII case, as HTTP has them.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
                const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
                return lower(x) < lower(y);
            });
    }
    using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
    // The request was given a thread only to be refused (`connection_over_cap`).
    bool over_cap = false;

    bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
    // The first value of the header, cut at its first NUL, or "".
    std::string get_header_value(std::string_view name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : std::string(found->second.c_str());
    }
};

// Where an event stream writes.
struct DataSink {
    std::function<bool(const char* data, std::size_t length)> write;
    std::function<void()> done;
};
using ChunkedProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

struct Response {
    int status = -1; // -1: 200 once a route has answered
    Headers headers;
    std::optional<std::string> body;
    std::string content_type;
    ChunkedProvider chunked;
    // The reply goes out with "Connection: close", and the connection ends after it.
    bool close = false;

    void set_header(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }
    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_chunked_content_provider(std::string type, ChunkedProvider provider) {
        content_type = std::move(type);
        chunked = std::move(provider);
    }
};

enum class Method : std::uint8_t { Get, Post };

struct Route {
    Method method;
    std::string path;
    std::function<void(const Request& request, Response& response)> handler;
};

// What the server answers. `pre_routing` sees every request that passed the
// token check of the connections, before its body is read: true when it has
// answered it. A POST body larger than `max_body_bytes` is answered 413.
struct Routes {
    std::function<bool(const Request& request, Response& response)> pre_routing;
    std::vector<Route> routes;
};

class Server {
  public:
    virtual ~Server() = default;
    // 127.0.0.1 on a port the system chooses: the port, or the errno value of
    // the failure.
    struct Bound {
        int port = 0;
        int error = 0;
    };
    virtual Bound bind_loopback() = 0;
    // Set once, before `listen_after_bind`.
    virtual void set_routes(Routes routes) = 0;
    // Serves until `stop`; false when listening failed.
    virtual bool listen_after_bind() = 0;
    virtual void stop() = 0;
};

// The program's log, which the module writes to.
struct LogHooks {
    bool (*enabled)(log::Level level, std::string_view target) noexcept;
    void (*write)(log::Level level, std::string_view target, std::string_view message) noexcept;
};

struct HttpModule {
    const char* build;
    std::unique_ptr<Server> (*create)(const ConnectionLimits& limits, TokenCheck check_token, LogHooks log);
};

} // namespace app_lib::daemon::wire

extern "C" const app_lib::daemon::wire::HttpModule* tolvka_http_engine();
