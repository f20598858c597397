// One invoice with an automatic number, created beside the 10,000 numbers
// the company already issued in the period, as the console, the service and
// the desktop program create them on one file: the whole creation, and the
// part of it that holds the database's write lock (from BEGIN IMMEDIATE to
// the commit: duplicate check, allocation, buyer, rows, read-back).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "invoices/create.hpp"
#include "no_rates.hpp"
#include "startup/database.hpp"
#include "util/time.hpp"

namespace console_numbering_bench {

using namespace app_lib::invoices;
using namespace app_lib::db::models;

constexpr int issued_in_period = 10'000;

using bench_support::NoRates;

CreateInvoicePayload payload() {
    CreateInvoicePayload p;
    p.issue_date = app_lib::util::format_date(app_lib::util::today_local());
    p.contractor_name = "Kupiec sp. z o.o.";
    p.contractor_nip = "1234563218";
    for (const char* rate : {"23", "8", "zw"}) {
        CreateInvoiceLinePayload line;
        line.name = "Pozycja";
        line.quantity = 3;
        line.unit_net_price = 10;
        line.vat_rate = rate;
        p.line_items.push_back(line);
    }
    return p;
}

// A data folder whose company holds 10,000 issued numbers of this month.
class PeriodFile {
  public:
    PeriodFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvka-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        pool = MUST(app_lib::startup::open_database_pool(dir, app_lib::db::KsefEnvironment::Test));
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch("INSERT INTO company_config (id, company_name) VALUES (1, 'Firma')"));
        const auto today = app_lib::util::today_local();
        const std::string date = app_lib::util::format_date(today);
        auto transaction = MUST(app_lib::db::Transaction::begin(*connection));
        for (int n = 1; n <= issued_in_period; ++n)
            MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                     "company_id) VALUES (?, ?, 'issued', 'accepted', 1)",
                                     fmt::format("FV/{:04}/{:02}/{:03}", static_cast<int>(today.year()),
                                                 static_cast<unsigned>(today.month()), n),
                                     date));
        MUST(transaction.commit());
    }
    ~PeriodFile() {
        pool->close();
        pool->wait_closed();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    app_lib::db::Pool pool;
};

void BM_AutomaticNumberBesidePeriod(benchmark::State& state) {
    PeriodFile file;
    NoRates rates;
    const auto p = payload();
    for (auto _ : state) {
        auto created = create_invoice_core(p, std::monostate{}, file.pool, rates, 1);
        if (!created) {
            state.SkipWithError(created.error().text().c_str());
            break;
        }
    }
}
BENCHMARK(BM_AutomaticNumberBesidePeriod)->Unit(benchmark::kMillisecond);

void BM_WriteLockHeldPerCreation(benchmark::State& state) {
    PeriodFile file;
    NoRates rates;
    const auto p = payload();
    for (auto _ : state) {
        state.PauseTiming();
        auto creation = MUST(InvoiceCreation::prepare(p, std::monostate{}, file.pool, rates, 1));
        state.ResumeTiming();
        auto stored = in_write_transaction(file.pool, "begin", "commit",
                                           [&](app_lib::db::Connection& c) { return creation.write(c); });
        if (!stored) {
            state.SkipWithError(stored.error().text().c_str());
            break;
        }
    }
}
BENCHMARK(BM_WriteLockHeldPerCreation)->Unit(benchmark::kMillisecond);

} // namespace console_numbering_bench
