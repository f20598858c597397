#include "db/pool.hpp"

#include <mutex>

#include "db/migrations.hpp"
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

Result<Pool> open_database_pool(const std::filesystem::path& data_dir, KsefEnvironment environment,
                                const std::vector<OneOffStep>& steps) {
    const std::filesystem::path file = data_dir / database_file_name(environment);
    TRY(run_migrations(file));
    // The path goes to SQLite as a plain file name, never inside an address,
    // so no character of the folder name can change the connection's options.
    auto pool = ConnectionPool::open(database_pool_options(file));
    if (!pool) {
        auto error = pool.error().context("Nie udało się połączyć z bazą danych");
        log::error(pool_target, "{}", error.text());
        return fail(std::move(error));
    }
    for (const auto& step : steps) step.run(*pool, environment);
    return *pool;
}

} // namespace app_lib::startup
