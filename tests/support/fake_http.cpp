/*
 * Runs an HTTP or HTTPS server on a background thread, between start() and stop() or destruction.
 * Routes live on the server object, and the address is usable once start() has bound the port.
 */
#include "support/fake_http.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

namespace test_support {

FakeHttpPeer::FakeHttpPeer() : server_(std::make_unique<httplib::Server>()) {}

FakeHttpPeer::FakeHttpPeer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
    // The constructor does not throw on a bad certificate or key; is_valid() is what reveals it.
    if (!server_->is_valid()) throw std::runtime_error("fake peer: the certificate or key does not load");
}

FakeHttpPeer::~FakeHttpPeer() { stop(); }

void FakeHttpPeer::start() {
    // Binding happens on the calling thread, so port_ is set before the server thread exists and a
    // failure reaches the caller.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake peer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket listens already; wait for the accept loop so that stop() cannot miss it.
    while (!server_->is_running()) std::this_thread::yield();
}

void FakeHttpPeer::stop() {
    // The joinable test lets the destructor follow an explicit stop(), or a peer that was never
    // started.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string FakeHttpPeer::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void answer_nbp_rates(httplib::Server& server, double mid, const std::string& table_no) {
    server.Get(R"(/api/exchangerates/rates/a/(\w+)/([\d-]+)/)",
               [mid, table_no](const httplib::Request& request, httplib::Response& response) {
                   // Doubled braces are literal ones for fmt. A request for
                   // /api/exchangerates/rates/a/eur/2025-03-07/ gets code "eur" and effectiveDate
                   // "2025-03-07", both echoed from the path.
                   response.set_content(fmt::format(R"({{"table":"A","code":"{}","rates":[{{"no":"{}",)"
                                                    R"("effectiveDate":"{}","mid":{}}}]}})",
                                                    request.matches[1].str(), table_no, request.matches[2].str(), mid),
                                        "application/json");
               });
}

} // namespace test_support
