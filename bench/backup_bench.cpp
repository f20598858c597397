// The backup of a company with 10,000 invoices of 10 lines each and 200
// attachment files: writing the archive, and restoring it into a fresh data
// folder as a new company.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/backup.hpp"
#include "core_events/core_events.hpp"
#include "db/sqlite.hpp"
#include "invoices/files.hpp"
#include "startup/database.hpp"

namespace backup_bench {

using namespace app_lib;
namespace fs = std::filesystem;

constexpr int invoice_count = 10'000;
constexpr int lines_per_invoice = 10;
constexpr int attachment_count = 200;

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", stem)).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct BackupSource {
    BackupSource() : dir(make_temp_dir("tolvka-backup-bench")) {
        pool = MUST(startup::open_database_pool(dir, db::KsefEnvironment::Test));
        auto connection = MUST(pool->acquire());
        MUST(fill(connection.get()));
        const auto folder = MUST(invoices::files::resolve_attachments_dir(pool, dir));
        fs::create_directories(folder / "2026" / "01");
        const std::string body(64 * 1024, 'x');
        for (int i = 0; i < attachment_count; ++i)
            std::ofstream(folder / "2026" / "01" / fmt::format("zalacznik-{}.pdf", i), std::ios::binary) << body;
        archive = dir / "kopia.tar.gz";
    }
    ~BackupSource() { fs::remove_all(dir); }

    static Result<void> fill(db::Connection& c) {
        auto transaction = TRY(db::Transaction::begin(c));
        TRY(c.execute("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) "
                      "VALUES (1, 'Firma', '5260250274', 'Długa', '5', '00-950', 'Warszawa')"));
        auto invoice = TRY(c.prepare(
            "INSERT INTO invoices (direction, invoice_number, issue_date, sale_date, company_id, net_total, vat_total, "
            "gross_total, contractor_name, contractor_nip, ksef_status) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)"));
        auto line = TRY(c.prepare("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, "
                                  "unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES (?, ?, ?, 1, "
                                  "?, ?, '23', ?, ?)"));
        auto summary = TRY(c.prepare("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                                     "gross_amount) VALUES (?, '23', ?, ?, ?)"));
        auto attachment = TRY(c.prepare("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, "
                                        "filename, original_name, mime_type) VALUES (?, 1, 'invoice', ?, ?, "
                                        "'application/pdf')"));
        auto run = [](db::Statement& statement) -> Result<void> {
            while (TRY(statement.step())) {
            }
            return statement.reset();
        };
        for (int i = 0; i < invoice_count; ++i) {
            const double net = 100.0 + i % 1000;
            const bool issued = i % 4 != 0;
            const std::string date = fmt::format("{}-{:02}-{:02}", 2020 + i % 7, 1 + i % 12, 1 + i % 28);
            TRY(invoice.bind_all(issued ? "issued" : "received", fmt::format("FV/{}/{}", 2020 + i % 7, i), date, date,
                                 net * lines_per_invoice, net * lines_per_invoice * 0.23,
                                 net * lines_per_invoice * 1.23, fmt::format("Kontrahent {}", i % 500),
                                 fmt::format("{:010}", 5260000000LL + i % 500), issued ? "accepted" : "local"));
            TRY(run(invoice));
            const auto id = c.last_insert_rowid();
            for (int n = 1; n <= lines_per_invoice; ++n) {
                TRY(line.bind_all(id, n, fmt::format("Usługa {}", (i + n) % 300), net, net, net * 0.23, net * 1.23));
                TRY(run(line));
            }
            TRY(summary.bind_all(id, net * lines_per_invoice, net * lines_per_invoice * 0.23,
                                 net * lines_per_invoice * 1.23));
            TRY(run(summary));
            if (i < attachment_count) {
                TRY(attachment.bind_all(id, fmt::format("2026/01/zalacznik-{}.pdf", i),
                                        fmt::format("umowa-{}.pdf", i)));
                TRY(run(attachment));
            }
        }
        return transaction.commit();
    }

    fs::path dir;
    fs::path archive;
    db::Pool pool;
};

struct QuietSink final : core_events::EventSink {
    void emit(core_events::CoreEvent, nlohmann::json) noexcept override {}
};

BackupSource& source() {
    static BackupSource instance;
    return instance;
}

void BM_BackupExport(benchmark::State& state) {
    auto& data = source();
    QuietSink sink;
    for (auto _ : state) {
        auto written =
            commands::company_backup::export_backup_package(data.pool, sink, 1, "test", data.dir, data.archive);
        if (!written) state.SkipWithError(written.error().message.c_str());
    }
}
BENCHMARK(BM_BackupExport)->Unit(benchmark::kSecond)->Iterations(2);

void BM_BackupImportIntoNewCompany(benchmark::State& state) {
    auto& data = source();
    QuietSink sink;
    if (!fs::exists(data.archive)) {
        auto written =
            commands::company_backup::export_backup_package(data.pool, sink, 1, "test", data.dir, data.archive);
        if (!written) {
            state.SkipWithError(written.error().message.c_str());
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target_dir = make_temp_dir("tolvka-restore-bench");
        auto target = MUST(startup::open_database_pool(target_dir, db::KsefEnvironment::Test));
        state.ResumeTiming();
        auto outcome = commands::company_backup::import_backup(sink, target_dir, data.archive, target, std::nullopt);
        if (!outcome.report) state.SkipWithError(outcome.report.error().message.c_str());
        state.PauseTiming();
        target = {};
        fs::remove_all(target_dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BackupImportIntoNewCompany)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace backup_bench
