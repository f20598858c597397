/*
 * Runs a Python SMTP server as a child process and makes the certificates it needs for TLS. The
 * constructor blocks until the child prints its port, so a test can connect as soon as the object
 * exists. After that the server's folder is the link between them: messages and sign-in attempts
 * are read from its files anew on each call, so a later call can return more. For the TLS modes
 * make_test_ca has to run first, as the server is given the certificate and key by file name.
 */
#include "support/smtp_server.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/data_paths.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

// The certificate must already hold its public key when the value is "hash", because the key
// identifier is computed from it. X509_add_ext stores a copy, so the extension made here is freed
// here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, for which the caller passes the certificate's own key as
// issuer_key; otherwise the result is a server certificate signed by the issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which leaves room for small clock differences, until seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// Counts up from 1 and stops at the first missing number, so msg-10 follows msg-9, and with files
// 1, 2 and 4 only the first two are returned.
std::vector<std::filesystem::path> numbered_messages(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (int i = 1;; ++i) {
        auto path = dir / ("msg-" + std::to_string(i) + ".eml");
        if (!std::filesystem::exists(path)) break;
        files.push_back(path);
    }
    return files;
}

} // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto ca_key = new_key();
    auto ca = make_cert(ca_key.get(), "Tolvka Test CA", nullptr, ca_key.get(), 1);
    auto server_key = new_key();
    auto server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);
    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(out.ca_file, ca.get());
    write_pem(out.cert_file, server.get());
    FILE* f = std::fopen(out.key_file.c_str(), "w");
    PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return out;
}

SmtpServer::SmtpServer(const std::filesystem::path& dir, SmtpServerOptions options) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const auto script = third_party_dir().parent_path() / "tests" / "support" / "smtp_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script.string(),    "--mode",     options.mode,
                                  "--user",           options.user,       "--password", options.password,
                                  "--mechanisms",     options.mechanisms, "--out",      dir_.string()};
    if (options.offer_starttls) args.push_back("--offer-starttls");
    if (options.silent_after_refusal) args.push_back("--silent-after-refusal");
    if (options.tls) {
        args.insert(args.end(), {"--cert", options.tls->cert_file.string(), "--key", options.tls->key_file.string()});
    }
    // These pointers lead into the strings of args, so args must be complete by now: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const auto log_file = (dir_ / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The child must not keep the parent's ends of the pipes. Holding the write end of its own
    // standard input, it would never see end of file there when the parent closes it.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the read below ends at once if the child
    // exits without printing anything, instead of waiting forever.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start /usr/bin/python3";
        return;
    }
    pid_ = pid;
    // Kept open for the life of the object; closing it gives the child end of file on its standard
    // input.
    stdin_fd_ = to_child[1];
    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    // Empty means that the child closed its output or printed a blank line before naming a port.
    // The process id is already stored, so the destructor still ends and reaps it; port() stays 0.
    if (line.empty()) {
        ADD_FAILURE() << "the SMTP server did not start (python3-aiosmtpd installed?)";
        return;
    }
    port_ = std::stoi(line);
}

// Both checks allow for a constructor that returned early, with the members still at -1. Waiting
// after the signal reaps the child, so it neither stays a zombie nor writes to its folder after
// this.
SmtpServer::~SmtpServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::vector<std::string> SmtpServer::messages() const {
    std::vector<std::string> out;
    for (const auto& path : numbered_messages(dir_)) out.push_back(read_file(path));
    return out;
}

std::string SmtpServer::parsed_message(int n) const {
    const auto script = third_party_dir().parent_path() / "tests" / "support" / "smtp_server.py";
    const auto file = dir_ / ("msg-" + std::to_string(n) + ".eml");
    // The command goes through a shell, and the quotes keep paths with spaces in one piece.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' parse '" + file.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        pclose(pipe);
    }
    // Empty when the command could not be run or printed nothing, for example because there is no
    // n-th message.
    return out;
}

std::vector<std::string> SmtpServer::auth_log() const {
    std::vector<std::string> lines;
    // Before the log file exists the stream fails to open, the loop does not run and the list is
    // empty.
    std::ifstream in(dir_ / "auth.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace test_support
