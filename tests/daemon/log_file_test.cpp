// The service's own log file as a crash leaves it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <thread>

#include <httplib.h>

#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "support/child_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceLog : public test_support::SandboxTest {};

TEST_F(ServiceLog, AKilledServiceLeavesItsLinesInTheFile) {
    const fs::path data_dir = app_data_dir();
    fs::create_directories(data_dir);
    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    // The relayed notice below is logged at DEBUG; nothing is logged after it.
    auto environment = test_support::environment_without({"TOLVKA_LOG"});
    environment.push_back("TOLVKA_LOG=info,app_lib::core_events=debug");
    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"serve"},
                                       temp_.path() / "serve.err", environment);
    std::optional<app_lib::daemon::DaemonInfo> info;
    for (int i = 0; i < 600 && !(info && info->port); ++i) {
        info = app_lib::daemon::read_daemon_info(data_dir);
        if (!(info && info->port)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(info && info->port) << test_support::read_file(temp_.path() / "serve.err");
    // A line after the start's messages (the last of which, a warning, writes
    // out what came before it), well over a second before the kill.
    httplib::Client client("127.0.0.1", *info->port);
    client.set_read_timeout(10, 0);
    std::this_thread::sleep_for(1s);
    auto answer = client.Post("/data-changed", {{"Authorization", "Bearer " + info->token->reveal()}},
                              R"({"environment":"production"})", "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 202);
    std::this_thread::sleep_for(2s);
    service.stop(SIGKILL, 10s);
    const std::string log = test_support::read_file(data_dir / "logs" / "daemon.log");
    EXPECT_NE(log.find("DEBUG app_lib::core_events: zdarzenie data:changed: "), std::string::npos) << log;
}

TEST_F(ServiceLog, TheLogFolderIsTheOwnersAloneWhateverTheUmask) {
    const fs::path data_dir = app_data_dir();
    fs::create_directories(data_dir);
    test_support::place_migrated_database(data_dir / "tolvka-production.db");
    // The service inherits the mask; every bit a folder may get passes it.
    const mode_t before = ::umask(0);
    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"serve"},
                                       temp_.path() / "serve.err");
    ::umask(before);
    std::optional<app_lib::daemon::DaemonInfo> info;
    for (int i = 0; i < 600 && !(info && info->port); ++i) {
        info = app_lib::daemon::read_daemon_info(data_dir);
        if (!(info && info->port)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(info && info->port) << test_support::read_file(temp_.path() / "serve.err");
    EXPECT_EQ(fs::status(data_dir / "logs").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data_dir / "daemon.json").permissions(), fs::perms(0600));
    EXPECT_EQ(service.stop(SIGTERM, 30s), 0) << test_support::read_file(temp_.path() / "serve.err");
}
