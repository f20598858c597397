// The window's invoice lists on ten years of a busy business: 100,000
// issued and 20,000 received invoices dated back from today. Each case runs
// the command `list_invoices` as the window calls it, and writes the reply
// as the window's bridge does: the first page of the last twelve months,
// the whole twelve months behind it, the one row an invoice event names,
// the received first page, the whole history read in chunks as the window
// reads a long period, and for comparison the whole history in one reply. The peak
// resident memory of the process while a case runs is its `peak_rss_MB`;
// `rss_growth_MB` is how far the case took it above where it stood.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "bench_dir.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"

// Named, not anonymous: the benchmarks build as one unit.
namespace window_list_bench {

using namespace app_lib;

constexpr int issued_count = 100'000;
constexpr int received_count = 20'000;

// A figure of /proc/self/status ("VmHWM", "VmRSS") in MB.
double status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line[key.size()] == ':') return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// Starts the peak (VmHWM) again from the resident size now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct WindowDatabase {
    WindowDatabase() {
        pool = MUST(startup::open_database_pool(dir.path(), db::KsefEnvironment::Test));
        auto connection = MUST(pool->acquire());
        MUST(fill(connection.get()));
        since = MUST(
            connection->query_scalar<std::string>("SELECT date('now', 'localtime', 'start of month', '-11 months')"));
        state = app_state::new_app_state(pool, db::KsefEnvironment::Test, dir.path(), 1);
    }

    // Every invoice a day or more before today, ten years back, written by
    // one statement per direction.
    static Result<void> fill(db::Connection& c) {
        auto transaction = TRY(db::Transaction::begin(c));
        TRY(c.execute("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274')"));
        const auto rows = [&](int from, int to, const char* direction, const char* number, const char* status) {
            return c.execute(fmt::format(
                "WITH RECURSIVE seq(n) AS (SELECT {0} UNION ALL SELECT n + 1 FROM seq WHERE n < {1}) "
                "INSERT INTO invoices (direction, invoice_number, issue_date, sale_date, due_date, company_id, "
                "net_total, vat_total, gross_total, contractor_name, contractor_nip, ksef_status) "
                "SELECT '{2}', '{3}/' || n, date('now', 'localtime', '-' || (1 + n % 3650) || ' days'), "
                "date('now', 'localtime', '-' || (1 + n % 3650) || ' days'), "
                "date('now', 'localtime', '-' || (n % 3650 - 13) || ' days'), 1, 100 + n % 1000, "
                "round((100 + n % 1000) * 0.23, 2), round((100 + n % 1000) * 1.23, 2), 'Kontrahent ' || (n % 500), "
                "printf('%010d', 5260000000 + n % 500), {4} FROM seq",
                from, to, direction, number, status));
        };
        TRY(rows(1, issued_count, "issued", "FV", "CASE WHEN n % 3 = 0 THEN 'accepted' ELSE 'local' END"));
        TRY(rows(issued_count + 1, issued_count + received_count, "received", "FZ", "'synced'"));
        return transaction.commit();
    }

    bench_support::BenchDir dir;
    db::Pool pool;
    std::string since;
    app_state::SharedAppState state;
    commands::TaskPool tasks{1};
};

WindowDatabase& database() {
    static WindowDatabase instance;
    return instance;
}

// One call as the window makes it: the command, then its reply as text.
void run_list(benchmark::State& state, nlohmann::json args, std::size_t expected_rows) {
    auto& data = database();
    commands::CommandContext context;
    context.state = data.state;
    const double before = status_mb("VmRSS");
    reset_peak();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto outcome = commands::call_command(commands::command_table(), context, data.tasks, "list_invoices", args);
        if (!outcome || outcome->size() != expected_rows) {
            state.SkipWithError("the list does not hold the rows it should");
            break;
        }
        nlohmann::ordered_json reply;
        reply["ok"] = *outcome;
        const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    const double peak = status_mb("VmHWM");
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_growth_MB"] = peak - before;
    state.counters["reply_MB"] = double(bytes) / (1024.0 * 1024.0);
}

std::int64_t listed(const std::string& where) {
    auto connection = MUST(database().pool->acquire());
    return MUST(connection->query_scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE " + where));
}

void BM_WindowIssuedFirstPage(benchmark::State& state) {
    run_list(state, {{"direction", "issued"}, {"dateFrom", database().since}, {"limit", 100}}, 100);
}
BENCHMARK(BM_WindowIssuedFirstPage)->Unit(benchmark::kMillisecond);

void BM_WindowReceivedFirstPage(benchmark::State& state) {
    run_list(state, {{"direction", "received"}, {"dateFrom", database().since}, {"limit", 100}}, 100);
}
BENCHMARK(BM_WindowReceivedFirstPage)->Unit(benchmark::kMillisecond);

void BM_WindowIssuedTwelveMonths(benchmark::State& state) {
    const auto& since = database().since;
    run_list(state, {{"direction", "issued"}, {"dateFrom", since}},
             listed("direction = 'issued' AND issue_date >= '" + since + "'"));
}
BENCHMARK(BM_WindowIssuedTwelveMonths)->Unit(benchmark::kMillisecond);

void BM_WindowReceivedTwelveMonths(benchmark::State& state) {
    const auto& since = database().since;
    run_list(state, {{"direction", "received"}, {"dateFrom", since}},
             listed("direction = 'received' AND issue_date >= '" + since + "'"));
}
BENCHMARK(BM_WindowReceivedTwelveMonths)->Unit(benchmark::kMillisecond);

// The first page as the window asks for it right after the program starts:
// each iteration opens the database anew (not timed), as a fresh start does,
// so the call meets cold connections, statements and page cache of SQLite
// (the file itself stays in the system's cache, as after a recent run).
void run_first_call(benchmark::State& state, const nlohmann::json& args) {
    auto& data = database();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        commands::CommandContext context;
        {
            auto pool = MUST(startup::open_database_pool(data.dir.path(), db::KsefEnvironment::Test));
            context.state = app_state::new_app_state(std::move(pool), db::KsefEnvironment::Test, data.dir.path(), 1);
        }
        state.ResumeTiming();
        auto outcome = commands::call_command(commands::command_table(), context, data.tasks, "list_invoices", args);
        if (!outcome || outcome->empty()) {
            state.SkipWithError("the first page holds no rows");
            break;
        }
        nlohmann::ordered_json reply;
        reply["ok"] = std::move(*outcome);
        const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
        state.PauseTiming();
        context.state.reset(); // the pool closes outside the timing
        state.ResumeTiming();
    }
    state.counters["reply_kB"] = double(bytes) / 1024.0;
}

void BM_WindowIssuedFirstPageFreshStart(benchmark::State& state) {
    run_first_call(state, {{"direction", "issued"}, {"dateFrom", database().since}, {"limit", 100}});
}
BENCHMARK(BM_WindowIssuedFirstPageFreshStart)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WindowReceivedFirstPageFreshStart(benchmark::State& state) {
    run_first_call(state, {{"direction", "received"}, {"dateFrom", database().since}, {"limit", 100}});
}
BENCHMARK(BM_WindowReceivedFirstPageFreshStart)->Unit(benchmark::kMillisecond)->Iterations(20);

// The row a saved invoice's event names, read again for the list on screen.
void BM_WindowSavedRow(benchmark::State& state) {
    run_list(state, {{"direction", "issued"}, {"dateFrom", database().since}, {"invoiceIds", {3}}}, 1);
}
BENCHMARK(BM_WindowSavedRow)->Unit(benchmark::kMillisecond);

// "Cały okres" as the window reads it: every issued invoice of the ten years,
// one chunk of `state.range(0)` rows after another, each reply written and
// let go before the next is asked for.
void BM_WindowIssuedWholeHistoryInChunks(benchmark::State& state) {
    auto& data = database();
    commands::CommandContext context;
    context.state = data.state;
    const std::int64_t chunk = state.range(0);
    const double before = status_mb("VmRSS");
    reset_peak();
    std::size_t largest = 0;
    for (auto _ : state) {
        std::size_t rows = 0;
        for (std::int64_t offset = 0;; offset += chunk) {
            auto outcome = commands::call_command(commands::command_table(), context, data.tasks, "list_invoices",
                                                  {{"direction", "issued"}, {"limit", chunk}, {"offset", offset}});
            if (!outcome) {
                state.SkipWithError("a chunk of the list failed");
                return;
            }
            const auto got = outcome->size();
            rows += got;
            nlohmann::ordered_json reply;
            reply["ok"] = std::move(*outcome);
            const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            largest = std::max(largest, text.size());
            benchmark::DoNotOptimize(text);
            if (std::int64_t(got) < chunk) break;
        }
        if (rows != std::size_t(issued_count)) {
            state.SkipWithError("the chunks do not hold every issued invoice");
            return;
        }
    }
    const double peak = status_mb("VmHWM");
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_growth_MB"] = peak - before;
    state.counters["largest_reply_MB"] = double(largest) / (1024.0 * 1024.0);
}
BENCHMARK(BM_WindowIssuedWholeHistoryInChunks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000);

// What the window read before: every issued invoice of the ten years.
void BM_WindowIssuedWholeHistory(benchmark::State& state) { run_list(state, {{"direction", "issued"}}, issued_count); }
BENCHMARK(BM_WindowIssuedWholeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace window_list_bench
