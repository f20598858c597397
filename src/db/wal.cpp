#include "db/wal.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "util/log.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view wal_target = "app_lib::db::wal";
constexpr std::string_view checkpoint_sql = "PRAGMA wal_checkpoint(TRUNCATE)";

// The three columns of the checkpoint's answer, each read as it came.
struct Answer {
    // Each column keeps its own error, so run_checkpoint can return a whole row and read_answer
    // can name the column that failed after the side pool is closed.
    Result<std::int64_t> busy = 0;
    Result<std::int64_t> log = 0;
    Result<std::int64_t> checkpointed = 0;
};

// While alive, waits for a lock held elsewhere as the busy time-out would,
// but gives up as soon as a stop is requested; a running statement is
// interrupted then too.
class StoppableWait {
  public:
    StoppableWait(sqlite3* handle, int timeout_ms, std::stop_token stop)
        : handle_(handle), timeout_ms_(timeout_ms), stop_(std::move(stop)),
          interrupt_(stop_, [handle] { sqlite3_interrupt(handle); }) {
        // A connection has one busy handler, so this replaces the time-out set when it was opened.
        // SQLite now holds a pointer to this object, which is why it can't be copied and why the
        // destructor must put the plain time-out back.
        sqlite3_busy_handler(handle_, &StoppableWait::busy, this);
    }
    ~StoppableWait() { sqlite3_busy_timeout(handle_, timeout_ms_); }
    StoppableWait(const StoppableWait&) = delete;
    StoppableWait& operator=(const StoppableWait&) = delete;

  private:
    static constexpr int step_ms = 10;
    // SQLite passes the number of earlier calls for the same lock, so attempts times step_ms
    // approximates the time already waited. With a time-out of 25 ms, attempts 0, 1 and 2 sleep
    // and attempt 3 (30 >= 25) returns 0, which gives up; returning 1 tries the lock again.
    static int busy(void* self, int attempts) {
        const auto* wait = static_cast<const StoppableWait*>(self);
        if (wait->stop_.stop_requested() || attempts * step_ms >= wait->timeout_ms_) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        return 1;
    }
    sqlite3* handle_;
    int timeout_ms_;
    std::stop_token stop_;
    // Declared last so that it is destroyed first: its destructor waits for a callback running on
    // another thread, and stop_ is still alive then.
    std::stop_callback<std::function<void()>> interrupt_;
};

Result<Answer> run_checkpoint(const Pool& side, std::stop_token stop) {
    auto connection = TRY(side->acquire());
    // Declared after the connection and before the statement. Destruction runs backwards, so the
    // statement ends first and the handle is still open when the time-out is restored.
    StoppableWait wait(connection->handle(), side->options().connect.busy_timeout_ms, std::move(stop));
    auto statement = TRY(connection->prepare(checkpoint_sql));
    if (!TRY(statement.step())) return fail(row_not_found());
    const Row row = statement.row();
    return Answer{row.get_at<std::int64_t>(0), row.get_at<std::int64_t>(1), row.get_at<std::int64_t>(2)};
}

// The answer's values, or the failure text of the first unreadable column.
Result<std::array<std::int64_t, 3>> read_answer(const Answer& answer) {
    const std::pair<const char*, const Result<std::int64_t>*> columns[] = {
        {"busy", &answer.busy}, {"log", &answer.log}, {"checkpointed", &answer.checkpointed}};
    std::array<std::int64_t, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [name, value] = columns[i];
        if (!*value) return fail(value->error().context(fmt::format("wal_checkpoint: kolumna {}", name)));
        values[i] = **value;
    }
    return values;
}

void log_outcome(std::string_view reason, std::int64_t busy, std::int64_t log_pages, std::int64_t checkpointed) {
    // The order of the tests matters because -1 pages means different things with and without
    // busy. (1, 120, 80) is a partial checkpoint with 80 of 120 pages moved, (1, -1, -1) one that
    // never got its lock, (0, -1, -1) a database outside WAL mode and (0, 0, 0) a finished one.
    if (busy != 0 && log_pages >= 0) {
        log::info(wal_target,
                  "{}: checkpoint WAL częściowy, inny proces trzyma bazę ({} z {} stron przeniesionych); dokończy go "
                  "proces zamykany jako ostatni",
                  reason, checkpointed, log_pages);
    } else if (busy != 0) {
        log::info(wal_target,
                  "{}: checkpoint WAL pominięty, inny proces trzyma blokadę checkpointu albo bazy; dokończy go proces "
                  "zamykany jako ostatni",
                  reason);
    } else if (log_pages < 0) {
        log::debug(wal_target, "{}: baza nie jest w trybie WAL, checkpoint pominięty", reason);
    } else {
        log::debug(wal_target, "{}: checkpoint WAL zakończony, plik -wal pusty", reason);
    }
}

} // namespace

Result<Pool> open_dedicated_connection(const Pool& pool) {
    PoolOptions options = pool->options();
    // Without this, opening the side pool after the file was removed would leave a new empty
    // database behind.
    if (options.connect.mode == OpenMode::ReadWriteCreate) options.connect.mode = OpenMode::ReadWrite;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(30);
    auto side = ConnectionPool::open(std::move(options));
    if (!side) return fail(side.error().context("nie udało się otworzyć połączenia z bazą"));
    return std::move(*side);
}

void checkpoint_wal(const Pool& pool, std::string_view reason, std::stop_token stop) {
    // A pool that only reads added nothing to the log, and its folder may take no writes.
    if (const OpenMode mode = pool->options().connect.mode; mode == OpenMode::ReadOnly || mode == OpenMode::Immutable)
        return;
    auto failed = [&](std::string_view error) {
        log::warn(wal_target, "{}: checkpoint WAL nie powiódł się: {}", reason, error);
    };

    auto side = open_dedicated_connection(pool);
    if (!side) return failed("wal_checkpoint: " + side.error().text());

    // The borrowed connection goes out of scope inside run_checkpoint, so the side pool can be
    // closed next, whether the checkpoint succeeded or not.
    auto answer = run_checkpoint(*side, std::move(stop));
    (*side)->close();
    (*side)->wait_closed();

    if (!answer) {
        // A lock met by the statement itself is another process's checkpoint or
        // lock, not a failure.
        if (is_lock_conflict(answer.error())) return log_outcome(reason, 1, -1, -1);
        return failed(fmt::format("{}: {}", checkpoint_sql, answer.error().text()));
    }
    auto values = read_answer(*answer);
    if (!values) return failed(values.error().text());
    const auto [busy, log_pages, checkpointed] = *values;
    log_outcome(reason, busy, log_pages, checkpointed);
}

void checkpoint_on_exit(const std::shared_ptr<GuardedPool>& current, std::string_view reason,
                        util::BackgroundThreads& threads) {
    if (!current) return; // no database was ever opened
    // The task owns everything it touches, so it may outlive this call.
    const bool finished =
        threads.run_within(exit_checkpoint_limit, [current, reason = std::string(reason)](std::stop_token stop) {
            Pool pool;
            {
                // The lock covers only the copy of the pool. Holding it through the checkpoint
                // would make an environment switch wait for the whole run.
                std::shared_lock lock(current->lock);
                pool = current->pool;
            }
            if (pool) checkpoint_wal(pool, reason, std::move(stop));
        });
    if (finished) return;
    log::warn(wal_target,
              "Checkpoint WAL przy wyjściu ({}) nie zakończył się w {} s; zapisy zostają w pliku -wal i wejdą do bazy "
              "przy następnym otwarciu",
              reason, exit_checkpoint_limit.count());
}

} // namespace app_lib::db
