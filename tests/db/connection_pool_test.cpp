#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;
using namespace std::chrono_literals;

namespace {
PoolOptions options_in(const test_support::TempDir& dir) {
    PoolOptions o;
    o.connect.path = dir / "pool.db";
    return o;
}

// True once the thread sleeps in the kernel ("S" in its stat line): a waiter
// that reached its place in the pool's line, since nothing else blocks it.
bool wait_until_sleeping(pid_t thread) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
        const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}
} // namespace

TEST(ConnectionPool, SixthAcquireWaitsThenTimesOut) {
    test_support::TempDir dir;
    auto o = options_in(dir);
    o.acquire_timeout = 200ms;
    auto pool = MUST(ConnectionPool::open(o));
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) held.push_back(MUST(pool->acquire()));
    EXPECT_EQ(pool->open_connections(), 5u);
    auto started = std::chrono::steady_clock::now();
    auto sixth = pool->acquire();
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().text(), pool_timed_out_text);
    EXPECT_TRUE(is_lock_conflict(sixth.error())); // the database is busy, as a BUSY answer says
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // A connection given back in time serves the waiting task.
    std::thread giver([&] {
        std::this_thread::sleep_for(50ms);
        held.pop_back();
    });
    auto waited = pool->acquire();
    giver.join();
    EXPECT_TRUE(waited);
}

TEST(ConnectionPool, ReusesConnectionsAndSettingsApply) {
    test_support::TempDir dir;
    auto pool = MUST(ConnectionPool::open(options_in(dir)));
    EXPECT_EQ(pool->open_connections(), 1u) << "the first connection is opened at once";
    {
        auto c = MUST(pool->acquire());
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA busy_timeout").value(), 10000);
        ASSERT_TRUE(c->execute_batch("CREATE TABLE t (v INTEGER); BEGIN; INSERT INTO t VALUES (1);"));
    }
    // The unfinished transaction was rolled back when the connection came back.
    auto c = MUST(pool->acquire());
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(ConnectionPool, WaitersAreServedInOrder) {
    test_support::TempDir dir;
    auto o = options_in(dir);
    o.max_connections = 1;
    auto pool = MUST(ConnectionPool::open(o));
    auto held = std::make_optional(MUST(pool->acquire()));
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        std::atomic<pid_t> id{0};
        waiters.emplace_back([&, i] {
            id = ::gettid();
            id.notify_one();
            auto c = MUST(pool->acquire());
            std::lock_guard lock(m);
            order.push_back(i);
        });
        id.wait(0);
        ASSERT_TRUE(wait_until_sleeping(id.load())); // each waiter takes its place in line before the next starts
    }
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ConnectionPool, ExpiredIdleConnectionsCloseAndClosedPoolRefuses) {
    test_support::TempDir dir;
    auto o = options_in(dir);
    o.idle_timeout = 0ms;
    auto pool = MUST(ConnectionPool::open(o));
    EXPECT_EQ(pool->idle_connections(), 1u);
    { auto c = MUST(pool->acquire()); } // the idle one expired and was replaced
    EXPECT_EQ(pool->open_connections(), 1u);

    auto borrowed = std::make_optional(MUST(pool->acquire()));
    pool->close();
    auto refused = pool->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), pool_closed_text);
    std::thread t([&] { pool->wait_closed(); });
    borrowed.reset();
    t.join();
    EXPECT_EQ(pool->open_connections(), 0u);
}

TEST(ConnectionPool, UnopenableFileFailsAtOpen) {
    test_support::TempDir dir;
    PoolOptions o;
    o.connect.path = dir / "missing" / "x.db";
    auto pool = ConnectionPool::open(o);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), "nie można otworzyć pliku bazy danych " + o.connect.path.string() +
                                       ": sprawdź, czy folder danych istnieje i jest dostępny");
}

// A connection that met a disk taking no writes is not kept: SQLite opened
// it read-only while the folder was read-only, or a write of it found no
// room. Once the disk takes writes again, the next acquire writes.
TEST(ConnectionPool, AConnectionThatMetADiskTakingNoWritesIsNotKept) {
    const auto write = [](ConnectionPool& pool) -> app_lib::Result<void> {
        auto connection = TRY(pool.acquire());
        TRY(connection->execute("INSERT INTO t (v) VALUES (?)", std::string(64 * 1024, 'x')));
        return {};
    };
    {
        SCOPED_TRACE("a read-only folder");
        test_support::TempDir dir;
        auto pool = MUST(ConnectionPool::open(options_in(dir)));
        MUST(MUST(pool->acquire())->execute_batch("CREATE TABLE t (v TEXT)"));
        struct Unmount {
            const std::filesystem::path& folder;
            ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
        };
        std::optional<Unmount> unmount;
        auto held = std::make_optional(MUST(pool->acquire()));
        if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "the folder cannot be mounted here: " << std::strerror(errno);
        unmount.emplace(dir.path());
        ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        {
            // Opened now, through the read-only mount: SQLite opens the file for reading.
            auto opened = MUST(pool->acquire());
            EXPECT_EQ(opened->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
            held.reset(); // given back first, so that the one opened now would be handed out next
        }
        EXPECT_EQ(pool->open_connections(), 1u);
        unmount.reset();
        auto written = write(*pool);
        EXPECT_TRUE(written) << written.error().text();
    }
    {
        SCOPED_TRACE("a full disk");
        test_support::TempDir dir;
        test_support::SmallDisk disk(dir.path() / "disk", "1m");
        if (!disk.mounted()) GTEST_SKIP() << "the disk cannot be mounted here: " << disk.why_not();
        PoolOptions options;
        options.connect.path = dir.path() / "disk" / "pool.db";
        auto pool = MUST(ConnectionPool::open(options));
        MUST(MUST(pool->acquire())->execute_batch("CREATE TABLE t (v TEXT)"));
        disk.fill();
        auto refused = write(*pool);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sqlite_code, SQLITE_FULL);
        EXPECT_EQ(pool->open_connections(), 0u);
        std::filesystem::remove(dir.path() / "disk" / test_support::SmallDisk::filler_name);
        auto written = write(*pool);
        EXPECT_TRUE(written) << written.error().text();
    }
}
