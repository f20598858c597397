#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/client.hpp"
#include "daemon/lock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace app_lib::daemon;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::vector<std::string> keys_of(const fs::path& descriptor) {
    std::vector<std::string> keys;
    const auto document = nlohmann::ordered_json::parse(read_file(descriptor));
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    return keys;
}

} // namespace

TEST(DaemonLock, DescriptorGrowsFromLockToPublishedEndpointAndGoesAtRelease) {
    TempDir dir;
    write_file(dir / "daemon.lock", "bytes from elsewhere");
    {
        auto lock = lock_data_dir(dir.path(), "0.19.1");
        ASSERT_TRUE(lock) << lock.error().text();
        EXPECT_EQ(keys_of(dir / "daemon.json"), (std::vector<std::string>{"pid", "version", "started_at"}));
        EXPECT_EQ(fs::status(dir / "daemon.json").permissions(), fs::perms(0600));
        EXPECT_EQ(lock->info().pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_TRUE(lock->info().started_at.ends_with("Z")) << lock->info().started_at;

        auto token = generate_daemon_token();
        ASSERT_TRUE(token);
        ASSERT_TRUE(publish_daemon_endpoint(*lock, 45123, *token));
        EXPECT_EQ(keys_of(dir / "daemon.json"),
                  (std::vector<std::string>{"pid", "version", "started_at", "port", "token"}));
        EXPECT_EQ(fs::status(dir / "daemon.json").permissions(), fs::perms(0600));
        auto read = read_daemon_info(dir.path());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, lock->info());
        EXPECT_EQ(read->port, 45123);
    }
    EXPECT_FALSE(fs::exists(dir / "daemon.json"));
    EXPECT_EQ(read_file(dir / "daemon.lock"), "bytes from elsewhere");
}

TEST(DaemonLock, SecondLockerIsToldWhoRunsAndLeavesTheDescriptorAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> descriptor_replacement; // none: keep the first service's
        bool names_pid;
    };
    const Case cases[] = {
        {"readable descriptor", std::nullopt, true},
        {"invalid JSON", std::string("{not json"), false},
        {"deleted", std::string(), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto first = lock_data_dir(dir.path(), "0.19.1");
        ASSERT_TRUE(first) << c.name;
        if (c.descriptor_replacement) {
            if (c.descriptor_replacement->empty())
                fs::remove(dir / "daemon.json");
            else
                write_file(dir / "daemon.json", *c.descriptor_replacement);
        }
        const bool had_descriptor = fs::exists(dir / "daemon.json");
        const std::string before = had_descriptor ? read_file(dir / "daemon.json") : "";

        auto second = lock_data_dir(dir.path(), "0.19.1");
        ASSERT_FALSE(second) << c.name;
        EXPECT_EQ(second.error().kind, LockError::Kind::AlreadyRunning) << c.name;
        EXPECT_EQ(second.error().text(),
                  c.names_pid ? fmt::format("Demon już działa (PID {})", ::getpid()) : "Demon już działa")
            << c.name;
        EXPECT_EQ(fs::exists(dir / "daemon.json"), had_descriptor) << c.name;
        if (had_descriptor) {
            EXPECT_EQ(read_file(dir / "daemon.json"), before) << c.name;
        }
    }
}

TEST(DaemonLock, LockIsNotInheritedAcrossExec) {
    TempDir dir;
    auto lock = lock_data_dir(dir.path(), "0.19.1");
    ASSERT_TRUE(lock);
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = fs::read_symlink(entry.path(), error);
        if (error || target != dir / "daemon.lock") continue;
        ++found;
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(found, 1);
}

TEST(DaemonLock, UnwritableDirectoryIsAnIoError) {
    auto lock = lock_data_dir("/nonexistent-folder/for-sure", "0.19.1");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    EXPECT_TRUE(
        lock.error().text().starts_with("Nie udało się założyć blokady demona: nie ma takiego pliku ani folderu"))
        << lock.error().text();
}

TEST(DaemonToken, IsSixtyFourLowerCaseHexDigitsAndNewEachTime) {
    auto a = generate_daemon_token();
    auto b = generate_daemon_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->reveal().size(), 64u);
    EXPECT_EQ(a->reveal().find_first_not_of("0123456789abcdef"), std::string::npos) << a->reveal();
    EXPECT_NE(a->reveal(), b->reveal());
    EXPECT_EQ(encode_hex(std::string("\x00\xff\x1a", 3)), "00ff1a");
    EXPECT_EQ(encode_hex(""), "");
}
