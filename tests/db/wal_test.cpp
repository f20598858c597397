/*
 * Runs WAL checkpoints against real SQLite files in a temporary folder and reads most outcomes
 * from the log messages they leave. The fixture creates the database, opens a pool on it and hands
 * out extra connections, which the contention tests use to hold a read snapshot or the write lock
 * across the call under test. Log capture starts after the setup in each test that uses it, so the
 * setup's own messages stay out of the checks. The last two tests run the checkpoint through
 * background threads, where the order of commit, wait and shutdown decides what the log holds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/wal.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::db;
using app_lib::log::Level;
using test_support::LogCapture;

constexpr const char* wal_target = "app_lib::db::wal";

class WalCheckpoint : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the pools are closed while the temporary folder
    // still exists.
    ~WalCheckpoint() override {
        for (auto& pool : pools_) pool->close();
    }

    // A database with one table, in the given journal mode, and a pool on it.
    Pool open_pool(const char* journal_mode = "WAL", int busy_timeout_ms = 10'000) {
        {
            // The inner scope closes this connection before the pool opens. SQLite keeps WAL mode
            // in the database file, so the pool's connections find it already set, and closing the
            // last connection clears the log the setup wrote.
            auto setup = MUST(Connection::open({.path = path_}));
            MUST(setup.execute_batch(fmt::format("PRAGMA journal_mode = {}; CREATE TABLE t (x BLOB)", journal_mode)));
        }
        PoolOptions options;
        options.connect.path = path_;
        options.connect.busy_timeout_ms = busy_timeout_ms;
        pools_.push_back(MUST(ConnectionPool::open(options)));
        return pools_.back();
    }
    // With a busy time-out of 0 a statement that meets a conflicting lock fails at once, so a
    // mistake in a test's lock order shows up as an error and not as a delay.
    Connection other_connection() { return MUST(Connection::open({.path = path_, .busy_timeout_ms = 0})); }
    // Each insert commits on its own and so appends frames to the log. Two blobs of 3000 bytes do
    // not fit in one 4096-byte page, so more rows mean more pages to copy.
    static void write_rows(const Pool& pool, int rows) {
        auto connection = MUST(pool->acquire());
        for (int i = 0; i < rows; ++i) MUST(connection->execute("INSERT INTO t VALUES (randomblob(3000))"));
    }
    static std::int64_t count_rows(const Pool& pool) {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"));
    }
    fs::path wal_path() const { return fs::path(path_.string() + "-wal"); }
    // Frames in the log: a 32-byte header, then a 24-byte header and one page per frame.
    std::int64_t wal_frames() const {
        return (static_cast<std::int64_t>(fs::file_size(wal_path())) - 32) / (4096 + 24);
    }

    // The order of these members matters: path_ is built from temp_, and pools_, declared last, is
    // destroyed first.
    test_support::TempDir temp_;
    fs::path path_ = temp_ / "tolvka-test.db";
    std::vector<Pool> pools_;
};

TEST_F(WalCheckpoint, DedicatedConnectionCopiesSettingsButNeverCreatesTheFile) {
    PoolOptions options;
    options.connect.path = path_;
    options.connect.foreign_keys = false;
    options.connect.busy_timeout_ms = 30'000;
    options.acquire_timeout = std::chrono::seconds(5);
    pools_.push_back(MUST(ConnectionPool::open(options)));

    Pool side = MUST(open_dedicated_connection(pools_.back()));
    pools_.push_back(side);
    EXPECT_EQ(side->options().max_connections, 1u);
    // The dedicated pool has its own 30 s here, not the 5 s of the source pool; the connection
    // settings below are carried over.
    EXPECT_EQ(side->options().acquire_timeout, std::chrono::seconds(30));
    EXPECT_EQ(side->options().connect.mode, OpenMode::ReadWrite);
    EXPECT_FALSE(side->options().connect.foreign_keys);
    EXPECT_EQ(side->options().connect.busy_timeout_ms, 30'000);
    EXPECT_EQ(side->open_connections(), 1u); // connected before it is handed out
    EXPECT_NE(side, pools_.front());

    // Both pools still hold the removed file open, so only a new connection can notice that it is
    // gone.
    fs::remove(path_);
    auto missing = open_dedicated_connection(pools_.front());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "nie udało się otworzyć połączenia z bazą: nie można otworzyć pliku bazy danych " + path_.string() +
                  ": sprawdź, czy folder danych istnieje i jest dostępny");
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(WalCheckpoint, EmptiesTheLogAndLeavesThePoolUsable) {
    Pool pool = open_pool();
    write_rows(pool, 5);
    ASSERT_GT(fs::file_size(wal_path()), 0u);

    LogCapture logs;
    checkpoint_wal(pool, "CLI");
    EXPECT_TRUE(logs.contains(Level::Debug, wal_target, "CLI: checkpoint WAL zakończony, plik -wal pusty"));
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(fs::file_size(wal_path()), 0u);
    EXPECT_EQ(count_rows(pool), 5);
    // Writing again shows that the pool's connections can start a new log after the truncation.
    write_rows(pool, 1);
}

TEST_F(WalCheckpoint, DatabaseNotInWalMode) {
    Pool pool = open_pool("DELETE");
    LogCapture logs;
    checkpoint_wal(pool, "MCP demo");
    EXPECT_TRUE(logs.contains(Level::Debug, wal_target, "MCP demo: baza nie jest w trybie WAL, checkpoint pominięty"));
}

TEST_F(WalCheckpoint, ReaderOfAnOlderSnapshotMakesItPartial) {
    // The reader is released by this same thread after the call, so the checkpoint has to run out
    // its busy time-out; 200 ms keeps that short.
    Pool pool = open_pool("WAL", 200);
    write_rows(pool, 3);
    Connection reader = other_connection();
    // A plain BEGIN takes no snapshot; the SELECT does. It pins the log at this point, and a
    // checkpoint cannot copy frames written later while the transaction is open.
    MUST(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM t"));
    const std::int64_t moved = wal_frames();
    write_rows(pool, 4);
    const std::int64_t total = wal_frames();
    ASSERT_LT(moved, total);

    LogCapture logs;
    checkpoint_wal(pool, "demon, wyjście");
    EXPECT_TRUE(logs.contains(Level::Info, wal_target,
                              fmt::format("demon, wyjście: checkpoint WAL częściowy, inny proces trzyma bazę ({} z {} "
                                          "stron przeniesionych); dokończy go proces zamykany jako ostatni",
                                          moved, total)));
    MUST(reader.execute_batch("COMMIT"));
    EXPECT_EQ(count_rows(pool), 7);
}

TEST_F(WalCheckpoint, AnotherCheckpointInProgressMakesItSkipped) {
    Pool pool = open_pool();
    write_rows(pool, 2);
    Connection reader = other_connection();
    MUST(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM t"));
    // These frames lie beyond the reader's snapshot, so the checkpoint below cannot finish until
    // the reader commits.
    write_rows(pool, 2);

    // This checkpoint holds the checkpoint lock while it waits for the reader.
    std::thread other([&] {
        auto checkpointer = MUST(Connection::open({.path = path_, .busy_timeout_ms = 3'000}));
        MUST(checkpointer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
    // Gives the other thread time to take the checkpoint lock. Its 3 s busy time-out outlasts this
    // pause, so the lock is still held when the call below runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    LogCapture logs;
    checkpoint_wal(pool, "GUI, przełączenie środowiska test -> demo");
    // Has to come before the join: the commit lets the other checkpoint finish, where otherwise it
    // would time out and its MUST would fail.
    MUST(reader.execute_batch("COMMIT"));
    other.join();
    EXPECT_TRUE(logs.contains(Level::Info, wal_target,
                              "GUI, przełączenie środowiska test -> demo: checkpoint WAL pominięty, inny proces trzyma "
                              "blokadę checkpointu albo bazy; dokończy go proces zamykany jako ostatni"));
}

TEST_F(WalCheckpoint, RemovedDatabaseIsLoggedAndNotCreated) {
    Pool pool = open_pool();
    fs::remove(path_);
    LogCapture logs;
    checkpoint_wal(pool, "CLI");
    EXPECT_TRUE(
        logs.contains(Level::Warn, wal_target,
                      "CLI: checkpoint WAL nie powiódł się: wal_checkpoint: nie udało się otworzyć połączenia z "
                      "bazą: nie można otworzyć pliku bazy danych " +
                          path_.string() + ": sprawdź, czy folder danych istnieje i jest dostępny"));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(WalCheckpoint, ExitCheckpointsTheCurrentPool) {
    auto current = std::make_shared<GuardedPool>();
    current->pool = open_pool();
    write_rows(current->pool, 2);
    LogCapture logs;
    app_lib::util::BackgroundThreads threads;
    checkpoint_on_exit(current, "GUI, wyjście", threads);
    // Finished within the call. The thread's own entry may still read as
    // running for a moment after the call returns, so the warning tells.
    EXPECT_FALSE(logs.any_message_contains("nie zakończył się"));
    EXPECT_TRUE(logs.contains(Level::Debug, wal_target, "GUI, wyjście: checkpoint WAL zakończony, plik -wal pusty"));
    EXPECT_EQ(fs::file_size(wal_path()), 0u);
}

TEST_F(WalCheckpoint, ExitStopsWaitingAfterFiveSeconds) {
    auto current = std::make_shared<GuardedPool>();
    current->pool = open_pool(); // busy time-out 10 s, longer than the exit waits
    write_rows(current->pool, 2);
    Connection writer = other_connection();
    MUST(writer.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

    LogCapture logs;
    app_lib::util::BackgroundThreads threads;
    const auto started = std::chrono::steady_clock::now();
    checkpoint_on_exit(current, "GUI, wyjście", threads);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(5));
    // The upper bound stays below the 10 s busy time-out, which shows that the exit itself gave up
    // and not SQLite.
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_TRUE(logs.contains(Level::Warn, wal_target,
                              "Checkpoint WAL przy wyjściu (GUI, wyjście) nie zakończył się w 5 s; zapisy zostają w "
                              "pliku -wal i wejdą do bazy przy następnym otwarciu"));

    // Left to itself, the checkpoint finishes once the writer is done.
    MUST(writer.execute_batch("COMMIT"));
    // The success message is written on the background thread, so the log can be checked only once
    // that thread is done. About 5 s of its busy time-out remain at the commit.
    threads.wait_idle();
    EXPECT_TRUE(logs.contains(Level::Debug, wal_target, "GUI, wyjście: checkpoint WAL zakończony, plik -wal pusty"));
}

TEST_F(WalCheckpoint, ShutdownStopsAnExitCheckpointStillWaiting) {
    auto current = std::make_shared<GuardedPool>();
    current->pool = open_pool(/*journal_mode=*/"WAL", /*busy_timeout_ms=*/600'000);
    write_rows(current->pool, 2);
    Connection writer = other_connection();
    MUST(writer.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

    LogCapture logs;
    app_lib::util::BackgroundThreads threads;
    checkpoint_on_exit(current, "GUI, wyjście", threads);
    EXPECT_EQ(threads.running(), 1u);
    // The checkpoint would wait ten minutes for the writer; the stop ends the
    // wait, the thread is joined and its outcome logged.
    threads.shutdown();
    EXPECT_EQ(threads.running(), 0u);
    // Only the common start of the message is checked, so the test does not fix which outcome a
    // stopped checkpoint reports.
    EXPECT_TRUE(logs.any_message_contains("GUI, wyjście: checkpoint WAL"));
    // The writer's row is still uncommitted, so only the two rows from the pool are counted.
    EXPECT_EQ(count_rows(current->pool), 2);
}

} // namespace
