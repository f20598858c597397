// Costs of the database set-up: migrating a new file, and one large write
// transaction of invoice rows on the migrated schema.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_dir.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace {

using namespace app_lib::db;

using bench_support::BenchDir;

void BM_MigrateNewDatabase(benchmark::State& state) {
    BenchDir dir;
    int n = 0;
    for (auto _ : state) {
        auto result = run_migrations(dir / fmt::format("tolvka-{}.db", n++));
        if (!result) state.SkipWithError(result.error().message.c_str());
    }
}
BENCHMARK(BM_MigrateNewDatabase)->Unit(benchmark::kMillisecond);

constexpr int invoice_rows = 100'000;

app_lib::Result<void> insert_invoices(Connection& c) {
    auto transaction = TRY(Transaction::begin(c));
    Statement insert =
        TRY(c.prepare("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, vat_total,"
                      " gross_total, contractor_name, contractor_nip) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < invoice_rows; ++i) {
        const double net = 100.0 + i % 1000;
        TRY(insert.bind_all(i % 2 == 0 ? "issued" : "received", fmt::format("FV/{}/2026", i), "2026-03-15", net,
                            net * 0.23, net * 1.23, "Kontrahent sp. z o.o.", "5260250274"));
        TRY(insert.step());
        TRY(insert.reset());
    }
    return transaction.commit();
}

void BM_Insert100kInvoicesInOneTransaction(benchmark::State& state) {
    BenchDir dir;
    const auto path = dir / "tolvka-test.db";
    if (auto migrated = run_migrations(path); !migrated) {
        state.SkipWithError(migrated.error().message.c_str());
        return;
    }
    Connection c = MUST(Connection::open({.path = path}));
    MUST(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
    for (auto _ : state) {
        state.PauseTiming();
        MUST(c.execute_batch("DELETE FROM invoices"));
        state.ResumeTiming();
        if (auto inserted = insert_invoices(c); !inserted) state.SkipWithError(inserted.error().message.c_str());
    }
    state.SetItemsProcessed(state.iterations() * invoice_rows);
}
BENCHMARK(BM_Insert100kInvoicesInOneTransaction)->Unit(benchmark::kMillisecond);

} // namespace
