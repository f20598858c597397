// A real SMTP server on 127.0.0.1 for the mail tests: smtp_server.py run by
// Debian's /usr/bin/python3 (which serves python3-aiosmtpd), in plain,
// STARTTLS or implicit-TLS mode, with a certificate from a CA the test makes.
// Each received message is a file the test reads back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct TestCa {
    std::filesystem::path ca_file;   // PEM of the CA, for the client's trust
    std::filesystem::path cert_file; // server certificate for 127.0.0.1 and localhost
    std::filesystem::path key_file;
};

// A fresh CA and a server certificate signed by it, written into `dir`.
TestCa make_test_ca(const std::filesystem::path& dir);

struct SmtpServerOptions {
    std::string mode = "plain"; // plain, starttls, tls
    std::string user = "jan";
    std::string password = "tajne";
    std::string mechanisms = "PLAIN,LOGIN"; // or "none"
    bool offer_starttls = false;            // plain mode only
    bool silent_after_refusal = false;      // no answer on a connection after a refused sign-in
    std::optional<TestCa> tls;              // required for starttls and tls
};

class SmtpServer {
  public:
    // Starts the server with its files in `dir`; fails the test when it cannot.
    SmtpServer(const std::filesystem::path& dir, SmtpServerOptions options);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    // The raw messages received so far, in order.
    std::vector<std::string> messages() const;
    // "MECHANISM user ok|denied" per sign-in attempt.
    std::vector<std::string> auth_log() const;
    // The n-th received message (from 1) parsed by Python's email package, as
    // JSON: from, to, subject, raw_headers, content_type, text, attachments
    // [{filename, content_type, path}].
    std::string parsed_message(int n) const;

  private:
    std::filesystem::path dir_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

} // namespace test_support
