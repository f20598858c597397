#include "db/pool.hpp"

#include <cerrno>
#include <mutex>

#include <sqlite3.h>
#include <unistd.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "util/log.hpp"

namespace app_lib::startup {

using db::ConnectionPool;
using db::KsefEnvironment;
using db::OpenMode;
using db::Pool;
using db::PoolOptions;
using db::run_migrations;

namespace {

constexpr std::string_view pool_target = "app_lib::db::pool";

} // namespace

// The indexes behind the invoice list (company, kind, newest first) and the
// duplicate-number checks (company and number). They change no row and no
// reader of the file, so they are made here rather than by a migration; the
// prefix keeps their names apart from the migrations' "idx_" names.
constexpr std::string_view list_indexes_sql =
    "CREATE INDEX IF NOT EXISTS open_idx_invoices_company_kind_date ON invoices (company_id, document_kind, "
    "issue_date);"
    "CREATE INDEX IF NOT EXISTS open_idx_invoices_company_number ON invoices (company_id, invoice_number);";

void create_list_indexes(const Pool& pool) {
    auto created = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return connection->execute_batch(list_indexes_sql);
    }();
    if (!created) log::error(pool_target, "Nie udało się utworzyć indeksów listy faktur: {}", created.error().text());
}

std::string database_file_name(KsefEnvironment environment) {
    return fmt::format("tolvka-{}.db", to_text(environment));
}

std::optional<KsefEnvironment> database_environment(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    for (const auto environment : {KsefEnvironment::Test, KsefEnvironment::Demo, KsefEnvironment::Production})
        if (name == database_file_name(environment)) return environment;
    return std::nullopt;
}

std::optional<KsefEnvironment> database_environment(const Pool& pool) {
    return database_environment(pool->options().connect.path);
}

KsefEnvironment database_environment(const Pool& pool, const db::models::CompanyConfig& company) {
    return database_environment(pool).value_or(company.ksef_environment);
}

namespace {
std::mutex write_observer_mutex;
std::function<void()> write_observer;
} // namespace

void observe_database_writes(std::function<void()> observer) {
    std::lock_guard lock(write_observer_mutex);
    write_observer = std::move(observer);
}

PoolOptions database_pool_options(const std::filesystem::path& file) {
    PoolOptions options;
    {
        std::lock_guard lock(write_observer_mutex);
        options.after_write = write_observer;
    }
    options.connect.path = file;
    options.connect.mode = OpenMode::ReadWriteCreate;
    options.connect.foreign_keys = true;
    options.connect.busy_timeout_ms = 10'000;
    options.max_connections = 5;
    return options;
}

namespace {

enum class FolderWrites { Taken, ReadOnly, NoRoom };

bool write_refused(const std::filesystem::path& path) {
    return ::access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
}

// Whether the data folder can take the writes of an open.
FolderWrites folder_writes(const std::filesystem::path& file) {
    std::error_code ec;
    if (write_refused(file.parent_path()) || (std::filesystem::exists(file, ec) && write_refused(file)))
        return FolderWrites::ReadOnly;
    if (db::disk_has_no_room(file.parent_path())) return FolderWrites::NoRoom;
    return FolderWrites::Taken;
}

std::unexpected<Error> not_connected(const Error& cause) {
    auto error = cause.context("Nie udało się połączyć z bazą danych");
    log::error(pool_target, "{}", error.text());
    return fail(std::move(error));
}

// A pool whose first connection has read the schema: a write-ahead log that
// cannot be read shows here, not at the caller's first query. The failure
// is the caller's to log.
Result<Pool> open_checked(const PoolOptions& options) {
    auto pool = ConnectionPool::open(options);
    if (!pool) return fail(std::move(pool.error()));
    auto read = [&]() -> Result<void> {
        auto connection = TRY((*pool)->acquire());
        TRY(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"));
        return {};
    }();
    if (!read) {
        (*pool)->close();
        (*pool)->wait_closed();
        return fail(std::move(read.error()));
    }
    return *pool;
}

bool wal_holds_pages(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.string() + "-wal", ec);
    return !ec && size > 0;
}

// The file as it is, on a disk that takes no writes: no migration, no
// one-off step. A file that still needs a migration cannot be used so.
Result<Pool> open_without_writes(const std::filesystem::path& file, FolderWrites writes, const Error& refused) {
    PoolOptions options = database_pool_options(file);
    Result<Pool> pool;
    if (writes == FolderWrites::NoRoom) {
        options.connect.mode = OpenMode::ReadWrite;
        pool = open_checked(options);
    }
    if (!pool || writes == FolderWrites::ReadOnly) pool = open_database_for_reading(file);
    if (!pool) return fail(std::move(pool.error()));
    auto pending = [&]() -> Result<bool> {
        auto connection = TRY((*pool)->acquire());
        return db::migrations_pending(*connection);
    }();
    if (!pending || *pending) {
        (*pool)->close();
        (*pool)->wait_closed();
        if (!pending) return not_connected(pending.error());
        Error error = refused;
        error.set_text(fmt::format(
            "Baza danych wymaga aktualizacji do tej wersji programu, a nie można jej zapisać: {}", refused.cause));
        return fail(std::move(error));
    }
    log::warn(pool_target, "Baza danych otwarta bez zapisów startowych: {}", refused.text());
    return pool;
}

} // namespace

std::optional<Error> database_write_refusal(const Pool& pool) {
    const auto& connect = pool->options().connect;
    const FolderWrites writes = folder_writes(connect.path);
    if (writes == FolderWrites::Taken && connect.mode != OpenMode::ReadOnly && connect.mode != OpenMode::Immutable)
        return std::nullopt;
    const int code = writes == FolderWrites::NoRoom ? SQLITE_FULL : SQLITE_READONLY;
    Error error(ErrorKind::Database, db::storage_cause(code, 0, connect.path));
    error.sqlite_code = code;
    return error;
}

Result<Pool> open_database_for_reading(const std::filesystem::path& file) {
    PoolOptions options = database_pool_options(file);
    options.connect.mode = OpenMode::ReadOnly;
    auto pool = open_checked(options);
    // A folder that takes no writes cannot hold the log's shared index; a
    // file whose log is empty is read whole without it. Nothing else can
    // write the file there meanwhile.
    if (!pool && folder_writes(file) != FolderWrites::Taken && !wal_holds_pages(file)) {
        options.connect.mode = OpenMode::Immutable;
        pool = open_checked(options);
    }
    if (!pool) return not_connected(pool.error());
    return pool;
}

Result<Pool> open_database_pool(const std::filesystem::path& data_dir, KsefEnvironment environment,
                                const std::vector<OneOffStep>& steps) {
    const std::filesystem::path file = data_dir / database_file_name(environment);
    if (auto migrated = run_migrations(file); !migrated) {
        const FolderWrites writes = folder_writes(file);
        if (writes == FolderWrites::Taken) return fail(std::move(migrated.error()));
        return open_without_writes(file, writes, migrated.error());
    }
    // The path goes to SQLite as a plain file name, never inside an address,
    // so no character of the folder name can change the connection's options.
    auto pool = ConnectionPool::open(database_pool_options(file));
    if (!pool) return not_connected(pool.error());
    for (const auto& step : steps) step.run(*pool, environment);
    return *pool;
}

} // namespace app_lib::startup
