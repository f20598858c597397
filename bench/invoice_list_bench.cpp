// The invoice list on a company with 100,000 invoices: one page of 50 rows
// from the first and from a deep position, a page of a text search, and a
// text search that finds nothing, so every invoice and line is compared; and
// the advance invoices a settlement may take, where every fifth issued
// invoice is an advance and most of them are settled.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/sqlite.hpp"
#include "invoices/list.hpp"
#include "invoices/settlement_links.hpp"
#include "startup/database.hpp"

namespace {

using namespace app_lib;

constexpr int invoice_count = 100'000;

// Owns a temporary directory and the pool of the filled database in it. The constructor does
// everything in order: directory, pool with its schema, then rows; the destructor deletes the
// directory.
struct ListDatabase {
    ListDatabase() {
        // mkdtemp replaces the six X characters in place, so the path is built in a modifiable
        // string and copied to dir only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvka-list-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        pool = MUST(startup::open_database_pool(dir, db::KsefEnvironment::Test));
        auto connection = MUST(pool->acquire());
        MUST(fill(connection.get()));
    }
    ~ListDatabase() { std::filesystem::remove_all(dir); }

    // Writes the company, then each invoice followed by its single line, all in one transaction.
    // Every value derives from the index i, so each run gets the same data, and the benchmarks
    // below rely on these patterns.
    static Result<void> fill(db::Connection& c) {
        auto transaction = TRY(db::Transaction::begin(c));
        TRY(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
        auto invoice =
            TRY(c.prepare("INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, "
                          "vat_total, gross_total, "
                          "contractor_name, contractor_nip, ksef_status) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?)"));
        auto line = TRY(c.prepare("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, "
                                  "unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES (?, 1, ?, 1, "
                                  "?, ?, '23', ?, ?)"));
        for (int i = 0; i < invoice_count; ++i) {
            const double net = 100.0 + i % 1000;
            // Every fourth invoice is received, which gives 75,000 issued and 25,000 received
            // ones.
            const bool issued = i % 4 != 0;
            // The day stays within 1 to 28, so the date exists in every month. For i = 100 the
            // result is 2022-05-17.
            const std::string date = fmt::format("{}-{:02}-{:02}", 2020 + i % 7, 1 + i % 12, 1 + i % 28);
            TRY(invoice.bind_all(issued ? "issued" : "received", fmt::format("FV/{}/{}", 2020 + i % 7, i), date, net,
                                 net * 0.23, net * 1.23, fmt::format("Kontrahent {}", i % 500),
                                 fmt::format("{:010}", 5260000000LL + i % 500), issued ? "accepted" : "local"));
            // Steps until the statement reports that it is done; an INSERT returns no rows, so the
            // body has nothing to do.
            while (TRY(invoice.step())) {
            }
            TRY(invoice.reset());
            // The line takes the row id of the invoice inserted just above. Another insert on this
            // connection between the two would attach the line to the wrong id.
            TRY(line.bind_all(c.last_insert_rowid(), fmt::format("Usługa {}", i % 300), net, net, net * 0.23,
                              net * 1.23));
            while (TRY(line.step())) {
            }
            TRY(line.reset());
        }
        return transaction.commit();
    }

    std::filesystem::path dir;
    db::Pool pool;
};

// The database is built on the first call and then shared by the benchmarks of this program that
// call it. They call it before their timed loop, so the filling is not measured; a change one of
// them makes to the rows is seen by those that run later.
ListDatabase& database() {
    static ListDatabase instance;
    return instance;
}

// The filter is a copy, so setting the limit does not touch the caller's. It must match at least
// its offset plus 50 rows, because a shorter page counts as an error: the deep page needs 50,050.
void run_page(benchmark::State& state, invoices::InvoiceListFilter filter) {
    auto& data = database();
    filter.limit = 50;
    for (auto _ : state) {
        auto page = invoices::list_invoices_core(data.pool, 1, filter);
        if (!page || page->size() != 50) state.SkipWithError("the page does not hold 50 rows");
        benchmark::DoNotOptimize(page);
    }
}

void BM_InvoiceListFirstPage(benchmark::State& state) { run_page(state, {}); }
BENCHMARK(BM_InvoiceListFirstPage)->Unit(benchmark::kMillisecond);

void BM_InvoiceListDeepPage(benchmark::State& state) {
    invoices::InvoiceListFilter filter;
    filter.offset = 50'000;
    run_page(state, filter);
}
BENCHMARK(BM_InvoiceListDeepPage)->Unit(benchmark::kMillisecond);

void BM_InvoiceListFreeTextPage(benchmark::State& state) {
    invoices::InvoiceListFilter filter;
    // The text is contained in the line names numbered 17 and 170 to 179, thus in 11 of the 300
    // names and 3,664 of the lines, far more than one page needs.
    filter.free_text = "Usługa 17";
    run_page(state, filter);
}
BENCHMARK(BM_InvoiceListFreeTextPage)->Unit(benchmark::kMillisecond);

// A text with a Polish letter that no invoice holds.
void BM_InvoiceListFreeTextNoMatch(benchmark::State& state) {
    auto& data = database();
    invoices::InvoiceListFilter filter;
    filter.free_text = "Ogród";
    for (auto _ : state) {
        auto rows = invoices::list_invoices_core(data.pool, 1, filter);
        // The reverse of the check in run_page: here an empty list is the expected result and a
        // failed call or any row is an error.
        if (!rows || !rows->empty()) state.SkipWithError("a row holds the text");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_InvoiceListFreeTextNoMatch)->Unit(benchmark::kMillisecond);

// Run last: it turns some of the invoices into advances and settles them.
void BM_AdvancesForSettlement(benchmark::State& state) {
    auto& data = database();
    // The library may call this function several times, and a second run of the statements would
    // insert the links again. A static initialiser runs them once per process.
    static const bool settled = [&] {
        auto connection = MUST(data.pool->acquire());
        // The ids start at 1, so id is i + 1. The update makes 15,000 advances: the multiples of 5
        // that are issued. Those not divisible by 50 are linked to the next invoice as their
        // settlement, so advance 10 is settled by 11 while 50 stays free. That leaves 2,000 free
        // advances, and the highest linked id, 99995, still has a following invoice.
        MUST(connection->execute_batch(
            "UPDATE invoices SET invoice_type = 'ADVANCE' WHERE direction = 'issued' AND id % 5 = 0;"
            "INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
            "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) SELECT id + 1, id, "
            "'[]', invoice_number, net_total, vat_total, gross_total FROM invoices WHERE invoice_type = 'ADVANCE' AND "
            "id % 50 != 0"));
        return true;
    }();
    benchmark::DoNotOptimize(settled);
    // This tax number belongs to the invoices with i % 500 = 49, which are ids 50, 550, 1050 and
    // so on. All 200 are issued and divisible by 50, so each is an unsettled advance. Another
    // remainder, such as 0, would select a buyer without free advances.
    const invoices::ContractorFilter buyer{std::nullopt, fmt::format("{:010}", 5260000000LL + 49)};
    for (auto _ : state) {
        auto advances = invoices::list_advance_invoices_for_settlement(data.pool, 1, buyer, std::nullopt);
        if (!advances || advances->empty()) state.SkipWithError("no advance invoice is free");
        benchmark::DoNotOptimize(advances);
    }
}
BENCHMARK(BM_AdvancesForSettlement)->Unit(benchmark::kMillisecond);

} // namespace
