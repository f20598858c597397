// The module's side of the HTTP engine (http_module.hpp), compiled into
// "libtolvka-http.so" with the connections: cpp-httplib's server, its
// requests and replies turned into the service's plain records and back.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <httplib.h>

#include "daemon/connections.hpp"
#include "daemon/http_module.hpp"
#include "platform/module.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib {

namespace {

std::atomic<const daemon::wire::LogHooks*> log_hooks{nullptr};

} // namespace

// The module's records go to the program's log.
bool log::enabled(Level level, std::string_view target) noexcept {
    const auto* hooks = log_hooks.load();
    return hooks != nullptr && hooks->enabled(level, target);
}

void log::write(Level level, std::string_view target, std::string_view message) noexcept {
    if (const auto* hooks = log_hooks.load()) hooks->write(level, target, message);
}

namespace daemon {

namespace {

constexpr std::string_view engine_log_target = "app_lib::daemon::http";

wire::Request to_wire(const httplib::Request& request) {
    wire::Request out;
    out.method = request.method;
    out.path = request.path;
    for (const auto& [name, value] : request.headers) out.headers.emplace(name, value);
    out.body = request.body;
    out.over_cap = connection_over_cap();
    return out;
}

void from_wire(wire::Response&& reply, httplib::Response& response) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.body) response.set_content(*reply.body, reply.content_type);
    if (reply.chunked)
        response.set_chunked_content_provider(
            reply.content_type, [provider = std::move(reply.chunked)](std::size_t offset, httplib::DataSink& sink) {
                wire::DataSink ours{
                    .write = [&sink](const char* data, std::size_t length) { return sink.write(data, length); },
                    .done = [&sink] { sink.done(); }};
                return provider(offset, ours);
            });
    if (reply.close) close_after_reply(response);
}

class Engine final : public wire::Server {
  public:
    Engine(const ConnectionLimits& limits, TokenCheck check_token)
        : server_(limits, std::move(check_token)), limits_(limits) {}

    Bound bind_loopback() override {
        // Set before the listening socket is made; its connections inherit it. A
        // reply goes out as headers and body in two writes: without this the body
        // waits for the client's delayed acknowledgement of the headers (~40 ms).
        server_.set_tcp_nodelay(true);
        int listening = -1;
        server_.set_socket_options([&listening](socket_t sock) {
            httplib::default_socket_options(sock);
            listening = sock;
        });
        const int port = server_.bind_to_any_port("127.0.0.1");
        const int bind_error = errno;
        server_.set_socket_options(httplib::default_socket_options);
        if (port <= 0) return {.port = port, .error = bind_error};
        // The library listens with a queue of 5: a burst of new clients would
        // overflow it and wait for their SYN to be sent again (1 s, then 2 s).
        // Listening again only lengthens the queue.
        if (listening >= 0 && ::listen(listening, SOMAXCONN) != 0)
            log::warn(engine_log_target, "listen({}): {}", SOMAXCONN, util::os_error_text(errno));
        return {.port = port};
    }

    void set_routes(wire::Routes routes) override {
        server_.set_payload_max_length(limits_.max_body_bytes);
        server_.set_read_timeout(limits_.read_timeout);
        server_.set_write_timeout(limits_.write_timeout);
        server_.set_keep_alive_timeout(limits_.keep_alive_timeout.count());
        server_.set_keep_alive_max_count(limits_.keep_alive_max_requests);
        server_.set_pre_routing_handler([pre_routing = std::move(routes.pre_routing)](const httplib::Request& req,
                                                                                      httplib::Response& res) {
            wire::Response reply;
            const bool handled = pre_routing(to_wire(req), reply);
            from_wire(std::move(reply), res);
            return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
        });
        for (auto& route : routes.routes) {
            if (route.method == wire::Method::Get) {
                server_.Get(route.path,
                            [fn = std::move(route.handler)](const httplib::Request& req, httplib::Response& res) {
                                wire::Response reply;
                                fn(to_wire(req), reply);
                                from_wire(std::move(reply), res);
                            });
                continue;
            }
            // The body is taken piece by piece and refused once it passes the
            // limit, however it is sent (with a length, chunked, compressed).
            server_.Post(route.path, [fn = std::move(route.handler), limit = limits_.max_body_bytes](
                                         const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
                wire::Request received = to_wire(req);
                bool too_large = false;
                const bool read = reader([&](const char* data, std::size_t length) {
                    if (length > limit - received.body.size()) {
                        too_large = true;
                        return false;
                    }
                    received.body.append(data, length);
                    return true;
                });
                if (!read) {
                    if (too_large || body_cut_off()) res.status = 413;
                    close_after_reply(res);
                    return;
                }
                wire::Response reply;
                fn(received, reply);
                from_wire(std::move(reply), res);
            });
        }
    }

    bool listen_after_bind() override { return server_.listen_after_bind(); }

    void stop() override { server_.stop(); }

  private:
    // Its connections' threads are joined before it goes.
    GuardedServer server_;
    ConnectionLimits limits_;
};

std::unique_ptr<wire::Server> create_engine(const ConnectionLimits& limits, TokenCheck check_token,
                                            wire::LogHooks hooks) {
    // Kept for the module's life: the hooks are the program's own functions.
    static const wire::LogHooks kept = hooks;
    log_hooks.store(&kept);
    return std::make_unique<Engine>(limits, std::move(check_token));
}

} // namespace

} // namespace daemon

} // namespace app_lib

extern "C" __attribute__((visibility("default"))) const app_lib::daemon::wire::HttpModule* tolvka_http_engine() {
    static const app_lib::daemon::wire::HttpModule module{app_lib::platform::module_build().c_str(),
                                                          &app_lib::daemon::create_engine};
    return &module;
}
