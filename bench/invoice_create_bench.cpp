// Creating invoices one after another through the create core: three-line
// PLN invoices, each validated, checked for duplicates or numbered, written
// in its own transaction and read back. With numbers given (the duplicate
// check runs) for 10,000 invoices; with automatic numbering for smaller
// counts, since every allocation scans the numbers already used in the
// period and the run grows with the square of the count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "invoices/create.hpp"
#include "no_rates.hpp"
#include "startup/database.hpp"

namespace {

using namespace app_lib::invoices;
using namespace app_lib::db::models;

using bench_support::NoRates;

CreateInvoicePayload bench_payload() {
    CreateInvoicePayload p;
    p.issue_date = "2026-12-01";
    p.contractor_name = "Kupiec sp. z o.o.";
    p.contractor_nip = "1234563218";
    for (const char* rate : {"23", "8", "zw"}) {
        CreateInvoiceLinePayload line;
        line.name = "Pozycja";
        line.quantity = 3;
        line.unit_net_price = 10;
        line.vat_rate = rate;
        line.discount_percent = 10;
        p.line_items.push_back(line);
    }
    return p;
}

enum class Numbering { Given, Automatic };

void create_invoices(benchmark::State& state, Numbering numbering) {
    const auto count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvka-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        const std::filesystem::path dir = pattern;
        {
            auto pool = app_lib::startup::open_database_pool(dir, app_lib::db::KsefEnvironment::Test);
            if (!pool) {
                state.SkipWithError(pool.error().text().c_str());
                return;
            }
            {
                auto connection = MUST((*pool)->acquire());
                MUST(connection->execute_batch("INSERT INTO company_config (id, company_name) VALUES (1, 'Firma')"));
            }
            NoRates rates;
            auto payload = bench_payload();
            state.ResumeTiming();
            for (std::int64_t i = 0; i < count; ++i) {
                if (numbering == Numbering::Given) payload.invoice_number = fmt::format("FV/2026/{}", i + 1);
                auto created = create_invoice_core(payload, std::monostate{}, *pool, rates, 1);
                if (!created) {
                    state.SkipWithError(created.error().text().c_str());
                    break;
                }
            }
            state.PauseTiming();
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_CreateInvoicesWithGivenNumbers(benchmark::State& state) { create_invoices(state, Numbering::Given); }
BENCHMARK(BM_CreateInvoicesWithGivenNumbers)->Arg(10'000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_CreateInvoicesNumberedAutomatically(benchmark::State& state) { create_invoices(state, Numbering::Automatic); }
BENCHMARK(BM_CreateInvoicesNumberedAutomatically)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
