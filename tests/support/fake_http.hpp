// A fake HTTP peer on 127.0.0.1 with a port chosen by the system, standing in
// for KSeF, NBP, the white list and the update server in tests. Register the
// routes on server() before start().
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace test_support {

class FakeHttpPeer {
  public:
    FakeHttpPeer();
    // Over TLS with this certificate and key ("https://" addresses).
    FakeHttpPeer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
    ~FakeHttpPeer();
    FakeHttpPeer(const FakeHttpPeer&) = delete;
    FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

    httplib::Server& server() { return *server_; }
    // Binds and starts serving; returns once the peer accepts connections.
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>", or "https://…" over TLS
    std::string base_url() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
};

// NBP's table A, number `table_no`, for any currency and day asked: the
// mid rate `mid`, effective that day.
void answer_nbp_rates(httplib::Server& server, double mid, const std::string& table_no);

} // namespace test_support
