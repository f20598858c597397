#include "db/wal.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view wal_target = "app_lib::db::wal";
constexpr std::string_view checkpoint_sql = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view database_error_prefix = "error returned from database: ";

// The three columns of the checkpoint's answer, each read as it came.
struct Answer {
    Result<std::int64_t> busy = 0;
    Result<std::int64_t> log = 0;
    Result<std::int64_t> checkpointed = 0;
};

Result<Answer> run_checkpoint(const Pool& side) {
    auto connection = TRY(side->acquire());
    auto statement = TRY(connection->prepare(checkpoint_sql));
    if (!TRY(statement.step())) return fail(row_not_found_text);
    const Row row = statement.row();
    return Answer{row.get_at<std::int64_t>(0), row.get_at<std::int64_t>(1), row.get_at<std::int64_t>(2)};
}

// A lock met by the statement itself is another process's checkpoint or lock,
// not a failure.
bool is_lock_error(const Error& error) {
    return error.message.starts_with(database_error_prefix) &&
           util::to_lower_ascii(error.message).find("locked") != std::string::npos;
}

// The answer's values, or the failure text of the first unreadable column.
Result<std::array<std::int64_t, 3>> read_answer(const Answer& answer) {
    const std::pair<const char*, const Result<std::int64_t>*> columns[] = {
        {"busy", &answer.busy}, {"log", &answer.log}, {"checkpointed", &answer.checkpointed}};
    std::array<std::int64_t, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [name, value] = columns[i];
        if (!*value) return fail(fmt::format("wal_checkpoint: kolumna {}: {}", name, value->error().message));
        values[i] = **value;
    }
    return values;
}

void log_outcome(std::string_view reason, std::int64_t busy, std::int64_t log_pages, std::int64_t checkpointed) {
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
    if (options.connect.mode == OpenMode::ReadWriteCreate) options.connect.mode = OpenMode::ReadWrite;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(30);
    auto side = ConnectionPool::open(std::move(options));
    if (!side) return fail(fmt::format("nie udało się otworzyć połączenia z bazą: {}", side.error().message));
    return std::move(*side);
}

void checkpoint_wal(const Pool& pool, std::string_view reason) {
    auto failed = [&](std::string_view error) {
        log::warn(wal_target, "{}: checkpoint WAL nie powiódł się: {}", reason, error);
    };

    auto side = open_dedicated_connection(pool);
    if (!side) return failed("wal_checkpoint: " + side.error().message);

    auto answer = run_checkpoint(*side);
    (*side)->close();
    (*side)->wait_closed();

    if (!answer) {
        if (is_lock_error(answer.error())) return log_outcome(reason, 1, -1, -1);
        return failed(fmt::format("{}: {}", checkpoint_sql, answer.error().message));
    }
    auto values = read_answer(*answer);
    if (!values) return failed(values.error().message);
    const auto [busy, log_pages, checkpointed] = *values;
    log_outcome(reason, busy, log_pages, checkpointed);
}

void checkpoint_on_exit(const std::shared_ptr<GuardedPool>& current, std::string_view reason) {
    if (!current) return; // no database was ever opened
    struct Completion {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto completion = std::make_shared<Completion>();

    // The thread owns everything it touches, so it may outlive this call.
    std::thread worker([current, completion, reason = std::string(reason)] {
        Pool pool;
        {
            std::shared_lock lock(current->lock);
            pool = current->pool;
        }
        if (pool) checkpoint_wal(pool, reason);
        std::lock_guard lock(completion->mutex);
        completion->done = true;
        completion->finished.notify_all();
    });

    std::unique_lock lock(completion->mutex);
    if (completion->finished.wait_for(lock, exit_checkpoint_limit, [&] { return completion->done; })) {
        lock.unlock();
        worker.join();
        return;
    }
    lock.unlock();
    worker.detach();
    log::warn(wal_target,
              "Checkpoint WAL przy wyjściu ({}) nie zakończył się w {} s; zapisy zostają w pliku -wal i wejdą do bazy "
              "przy następnym otwarciu",
              reason, exit_checkpoint_limit.count());
}

} // namespace app_lib::db
