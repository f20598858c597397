// Costs of the database set-up: migrating a new file, one large write
// transaction of invoice rows on the migrated schema, and the update of a
// user's database of 100,000 invoices from the schema before the newest
// migration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_dir.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"
#include "support/user_data.hpp"

namespace {

using namespace app_lib::db;

using bench_support::BenchDir;

// Each pass migrates a file of its own, because the counter goes into the name: tolvka-0.db, then
// tolvka-1.db and so on. With one fixed name, only the first pass would start from nothing and the
// later ones would find the schema already in place. The counter starts at 0 again on every call,
// together with a new BenchDir.
void BM_MigrateNewDatabase(benchmark::State& state) {
    BenchDir dir;
    int n = 0;
    for (auto _ : state) {
        auto result = run_migrations(dir / fmt::format("tolvka-{}.db", n++));
        if (!result) state.SkipWithError(result.error().text().c_str());
    }
}
BENCHMARK(BM_MigrateNewDatabase)->Unit(benchmark::kMillisecond);

constexpr int invoice_rows = 100'000;

// Writes all rows through one prepared statement and commits once at the end. A failing TRY
// returns its error before the commit is reached. The rows carry company_id 1, so the caller must
// have inserted the company with that id first.
app_lib::Result<void> insert_invoices(Connection& c) {
    auto transaction = TRY(Transaction::begin(c));
    Statement insert =
        TRY(c.prepare("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, vat_total,"
                      " gross_total, contractor_name, contractor_nip) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < invoice_rows; ++i) {
        // The net total cycles from 100 to 1099: row 1234 gets 100 + 234 = 334, which makes a VAT
        // total of 76.82 and a gross total of 410.82.
        const double net = 100.0 + i % 1000;
        TRY(insert.bind_all(i % 2 == 0 ? "issued" : "received", fmt::format("FV/{}/2026", i), "2026-03-15", net,
                            net * 0.23, net * 1.23, "Kontrahent sp. z o.o.", "5260250274"));
        TRY(insert.step());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so
        // without this the next row's bind_all would fail.
        TRY(insert.reset());
    }
    return transaction.commit();
}

void BM_Insert100kInvoicesInOneTransaction(benchmark::State& state) {
    BenchDir dir;
    const auto path = dir / "tolvka-test.db";
    if (auto migrated = run_migrations(path); !migrated) {
        state.SkipWithError(migrated.error().text().c_str());
        return;
    }
    Connection c = MUST(Connection::open({.path = path}));
    MUST(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the rows of the previous pass off the clock. Otherwise the table would grow by
        // 100,000 rows a pass, with the same invoice numbers again, and later passes would measure
        // a different case.
        MUST(c.execute_batch("DELETE FROM invoices"));
        state.ResumeTiming();
        if (auto inserted = insert_invoices(c); !inserted) state.SkipWithError(inserted.error().text().c_str());
    }
    // Counts rows instead of passes, so the report shows rows per second: three passes count as
    // 300,000 items.
    state.SetItemsProcessed(state.iterations() * invoice_rows);
}
BENCHMARK(BM_Insert100kInvoicesInOneTransaction)->Unit(benchmark::kMillisecond);

// Binary mode keeps the bytes as they are in the file. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's start on a copy of a database at an older schema (the
// argument: how many migrations it has; the last release's and the one
// before the newest migration): 100,000 invoices with their lines, VAT
// summaries and sent documents, a few thousand rows in every other table.
// Counters: the file's size after the update against its size before.
void BM_UpdateOf100kInvoicesFromThePreviousSchema(benchmark::State& state) {
    BenchDir dir;
    const auto original = dir / "previous.db";
    const auto count = static_cast<std::size_t>(state.range(0));
    // Only the first migrations of the list are applied, which leaves the file at an older schema.
    // An argument one below the list's size leaves out just the newest migration.
    if (auto migrated = run_migrations(original, migration_list().first(count)); !migrated) {
        state.SkipWithError(migrated.error().text().c_str());
        return;
    }
    {
        // The connection lives in its own block so that it is closed before the file is measured
        // and copied below.
        Connection c = MUST(Connection::open({.path = original}));
        test_support::UserDataOptions options;
        options.rows = 2000;
        options.invoices = 100'000;
        options.invoice_xml = read_text(std::filesystem::path(TOLVKA_FA3_SAMPLES) / "podstawowa_FA_3_Przyklad_1.xml");
        options.upo_xml =
            read_text(std::filesystem::path(TOLVKA_UPO_SAMPLES) / "kontekst-nip_upo-faktura-kontekst-id-nip.xml");
        if (auto filled = test_support::fill_user_data(c, options); !filled) {
            state.SkipWithError(filled.error().text().c_str());
            return;
        }
        // Moves what is still in the write-ahead log into the main file and empties the log.
        // file_size and copy_file see only the main file, so rows left in the log would be missing
        // from both the size and the copies.
        MUST(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    const auto size_before = static_cast<double>(std::filesystem::file_size(original));
    const auto data_dir = dir / "data";
    // The copy takes the name that the startup code gives the test environment's database, so that
    // open_database_pool finds it in the data directory.
    const auto file = data_dir / app_lib::startup::database_file_name(KsefEnvironment::Test);
    double size_after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass must start from the old schema again. Removing the whole directory also takes
        // away side files of the last pass, and copy_file with its default options throws when the
        // target exists. The previous pool is gone by now, as it is local to the loop body.
        std::filesystem::remove_all(data_dir);
        std::filesystem::create_directories(data_dir);
        std::filesystem::copy_file(original, file);
        state.ResumeTiming();
        auto pool = app_lib::startup::open_database_pool(data_dir, KsefEnvironment::Test);
        if (!pool) {
            state.SkipWithError(pool.error().text().c_str());
            return;
        }
        state.PauseTiming();
        {
            auto connection = MUST((*pool)->acquire());
            // The same checkpoint as for the original, so that both sizes are taken with the log
            // folded into the main file. It runs with the timer paused and does not count as part
            // of the update.
            MUST(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        size_after = static_cast<double>(std::filesystem::file_size(file));
        // The timer has to run again before the next pass, whose first statement pauses it.
        state.ResumeTiming();
    }
    state.counters["size_before_mb"] = size_before / 1e6;
    state.counters["size_after_mb"] = size_after / 1e6;
    // A ratio of the sizes from the last pass: 1.2 means that the update made the file a fifth
    // larger.
    state.counters["growth"] = size_after / size_before;
}
BENCHMARK(BM_UpdateOf100kInvoicesFromThePreviousSchema)
    ->Arg(static_cast<std::int64_t>(test_support::migrations_through(test_support::last_release_migration)))
    ->Arg(static_cast<std::int64_t>(migration_list().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
