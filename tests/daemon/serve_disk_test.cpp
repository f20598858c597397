// The running service against a data folder that took no writes for a while
// (a read-only mount over it, as a file system remounted read-only behaves):
// orders made meanwhile are refused by that cause, and once the folder takes
// writes again the next synchronisation and the next send write, with no
// restart of the service.
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "daemon/client.hpp"
#include "db/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/service_at_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceOnAReadOnlyFolder : public test_support::ServiceAtPeerTest {
  protected:
    ServiceOnAReadOnlyFolder() { no_sync_due(); }
    // `tolvka-cli --env test ARGS…`: its exit code and what it wrote.
    std::pair<std::optional<int>, std::string> console(std::vector<std::string> args) {
        args.insert(args.begin(), {"--env", "test"});
        const fs::path output = temp_.path() / fmt::format("console-{}.txt", ++runs_);
        std::optional<int> code;
        {
            test_support::ChildProcess run(test_support::sibling_program("tolvka-cli"), std::move(args), output);
            code = run.wait(120s);
        }
        return {code, test_support::read_file(output)};
    }
    std::int64_t count(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<std::int64_t>(query));
    }
    int runs_ = 0;
};

TEST_F(ServiceOnAReadOnlyFolder, TheNextSyncAndSendWriteOnceTheFolderTakesWritesAgain) {
    peer_->seed_generated("7740001454", test_support::service_company_nip, 10,
                          std::chrono::system_clock::now() - std::chrono::hours(72), std::chrono::hours(1));
    const fs::path data_dir = app_data_dir();
    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"--env", "test", "serve"},
                                       temp_.path() / "serve.txt");
    std::optional<app_lib::daemon::DaemonInfo> info;
    for (int i = 0; i < 600 && !(info && info->port); ++i) {
        info = app_lib::daemon::read_daemon_info(data_dir);
        if (!(info && info->port)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(info && info->port) << test_support::read_file(temp_.path() / "serve.txt");
    const httplib::Headers token{{"Authorization", "Bearer " + info->token->reveal()}};
    const auto service_log = [&] { return test_support::read_file(data_dir / "logs" / "daemon.log"); };
    const std::string dropped = "połączenie z bazą zamknięte: spotkało dysk bez zapisu albo bez miejsca";
    {
        // The folder read-only over itself: the files the service holds
        // open stay beneath, a connection it opens now reads the database
        // through the read-only mount.
        struct Unmount {
            const fs::path& folder;
            ~Unmount() {
                while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
                }
            }
        } unmount{data_dir};
        if (::mount(data_dir.c_str(), data_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, data_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            GTEST_SKIP() << "the folder cannot be mounted here: " << std::strerror(errno);
        for (int order = 0; order < 2; ++order) {
            const auto [code, output] = console({"sync"});
            EXPECT_EQ(code, std::optional(1));
            EXPECT_EQ(output, fmt::format("{{\n  \"error\": \"folder danych programu ({}) jest tylko do odczytu: "
                                          "nadaj prawo zapisu do niego i do jego plików albo przenieś dane w "
                                          "miejsce z prawem zapisu, potem spróbuj ponownie\"\n}}\n",
                                          data_dir.string()));
        }
        // Requests at once, each reading the database, take more connections
        // than the service held: it opens new ones, which SQLite opens
        // read-only, until one of them has been handed back (and, as the
        // service's log says, dropped).
        for (int burst = 0; burst < 20 && service_log().find(dropped) == std::string::npos; ++burst) {
            std::vector<std::jthread> callers;
            for (int i = 0; i < 8; ++i)
                callers.emplace_back([&] {
                    httplib::Client caller("127.0.0.1", *info->port);
                    for (int j = 0; j < 20; ++j)
                        caller.Post("/send-now", token, R"({"invoice_id":999})", "application/json");
                });
        }
        EXPECT_NE(service_log().find(dropped), std::string::npos);
    }

    const auto [synced, sync_output] = console({"sync", "--wait"});
    EXPECT_EQ(synced, std::optional(0)) << sync_output;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE direction = 'received'"), 10) << sync_output;

    const auto id = ready_invoice("FV 1/12/2026");
    const auto [sent, send_output] = console({"send", "--invoice-id", std::to_string(id)});
    EXPECT_EQ(sent, std::optional(0)) << send_output;
    EXPECT_EQ(status_of(id), "accepted") << send_output;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM invoices WHERE id = {} AND ksef_number IS NOT NULL", id)), 1);

    httplib::Client("127.0.0.1", *info->port).Post("/shutdown", token, "", "application/json");
    EXPECT_EQ(service.wait(20s), std::optional(0)) << test_support::read_file(temp_.path() / "serve.txt");
}

} // namespace
