// tolvka-ksef-peer: the KSeF peer as a program, to try the programs without
// the real service. Binds 127.0.0.1 only and serves until SIGINT or SIGTERM.
#include "ksef_peer/peer.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"A KSeF API peer on 127.0.0.1 for tests and demonstrations"};
    int port = 0;
    std::string config_file, schemas_dir;
    app.add_option("--port", port, "port to listen on (0: chosen by the system)")->check(CLI::Range(0, 65535));
    app.add_option("--config", config_file, "JSON file with accounts, invoices, faults and settings");
    app.add_option("--schemas", schemas_dir, "folder with the official schemas (fa3/, auth/, upo/, catalog.xml)");
    CLI11_PARSE(app, argc, argv);

    // Block the stop signals before any thread starts, so that only the wait
    // below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ksef_peer::PeerOptions options;
    options.port = port;
    if (!schemas_dir.empty()) options.schemas_dir = schemas_dir;
    auto peer = ksef_peer::Peer::start(options);
    if (!peer) {
        std::cerr << peer.error().text() << "\n";
        return 1;
    }
    if (!config_file.empty()) {
        std::ifstream in(config_file);
        auto config = nlohmann::json::parse(in, nullptr, false);
        if (!in || config.is_discarded()) {
            std::cerr << "KSeF peer: cannot read the configuration " << config_file << "\n";
            return 1;
        }
        if (auto applied = (*peer)->apply_config(config); !applied) {
            std::cerr << applied.error().text() << "\n";
            return 1;
        }
    }
    std::cout << "KSeF peer listening on " << (*peer)->api_url() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    (*peer)->stop();
    return 0;
}
