// The backup of a company with 10,000 invoices of 10 lines each and 200
// attachment files, every invoice in KSeF with its stored FA(3) document and
// every issued one with its UPO: writing the archive, and restoring it into a
// fresh data folder as a new company.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// About the size of a received invoice's FA(3) document (1.4-1.7 kB), and of a UPO.
std::string document(int i, const std::string& date) {
    return fmt::format(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
  <Naglowek><KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>
    <DataWytworzeniaFa>{0}T10:00:00Z</DataWytworzeniaFa><SystemInfo>Tolvka</SystemInfo></Naglowek>
  <Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne>
    <Adres><KodKraju>PL</KodKraju><AdresL1>Długa 5</AdresL1><AdresL2>00-950 Warszawa</AdresL2></Adres></Podmiot1>
  <Podmiot2><DaneIdentyfikacyjne><NIP>{2:010}</NIP><Nazwa>Kontrahent {1}</Nazwa></DaneIdentyfikacyjne>
    <Adres><KodKraju>PL</KodKraju><AdresL1>Krótka 1</AdresL1></Adres><JST>2</JST><GV>2</GV></Podmiot2>
  <Fa><KodWaluty>PLN</KodWaluty><P_1>{0}</P_1><P_2>FV/{1}</P_2><P_6>{0}</P_6><P_13_1>1000.00</P_13_1>
    <P_14_1>230.00</P_14_1><P_15>1230.00</P_15><Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A>
    <Zwolnienie><P_19N>1</P_19N></Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu>
    <P_23>2</P_23><PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>
    <FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_8A>szt.</P_8A><P_8B>10</P_8B><P_9A>100.00</P_9A>
      <P_11>1000.00</P_11><P_12>23</P_12></FaWiersz>
    <Platnosc><TerminPlatnosci><Termin>{0}</Termin></TerminPlatnosci><FormaPlatnosci>6</FormaPlatnosci></Platnosc></Fa>
</Faktura>)xml",
                       date, i, 5260000000LL + i % 500);
}
std::string receipt(int i) {
    return fmt::format(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<Potwierdzenie xmlns="http://upo.schematy.mf.gov.pl/KSeF/v4-3"><NazwaPodmiotuPrzyjmujacego>Ministerstwo Finansów</NazwaPodmiotuPrzyjmujacego>
  <NumerReferencyjnySesji>20260101-SE-{0:010}-AB</NumerReferencyjnySesji><Uwierzytelnienie><IdKontekstu><Nip>5260250274</Nip>
  </IdKontekstu><SkrotDokumentuUwierzytelniajacego>c2tyb3Q=</SkrotDokumentuUwierzytelniajacego></Uwierzytelnienie>
  <Dokument><NipSprzedawcy>5260250274</NipSprzedawcy><NumerKSeFDokumentu>5260250274-{0:08X}-AB</NumerKSeFDokumentu>
  <NumerFaktury>FV/{0}</NumerFaktury><DataPrzeslaniaDokumentu>2026-01-01T10:00:00Z</DataPrzeslaniaDokumentu>
  <SkrotDokumentu>c2tyb3Q=</SkrotDokumentu></Dokument></Potwierdzenie>)xml",
                       i);
}

// Five hundred buyers' NIPs with their right check digits, as the save and
// the restore take them.
const std::vector<std::string>& buyer_nips() {
    static const std::vector<std::string> nips = [] {
        constexpr int weights[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
        std::vector<std::string> out;
        for (long long base = 526000000; out.size() < 500; ++base) {
            const std::string digits = std::to_string(base);
            int sum = 0;
            for (int i = 0; i < 9; ++i) sum += weights[i] * (digits[i] - '0');
            if (sum % 11 != 10) out.push_back(digits + std::to_string(sum % 11));
        }
        return out;
    }();
    return nips;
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
            "gross_total, contractor_name, contractor_nip, ksef_status, ksef_number, xml_content, upo_xml) VALUES (?, "
            "?, ?, "
            "?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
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
                                 buyer_nips()[i % 500], issued ? "accepted" : "synced",
                                 fmt::format("5260250274-{}-{:08X}-AB", date, i), document(i, date),
                                 issued ? std::optional(receipt(i)) : std::nullopt));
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
        if (!written) state.SkipWithError(written.error().text().c_str());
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
            state.SkipWithError(written.error().text().c_str());
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target_dir = make_temp_dir("tolvka-restore-bench");
        auto target = MUST(startup::open_database_pool(target_dir, db::KsefEnvironment::Test));
        state.ResumeTiming();
        auto outcome = commands::company_backup::import_backup(sink, target_dir, data.archive, target, std::nullopt);
        state.PauseTiming();
        std::string problem = outcome.report ? "" : outcome.report.error().text();
        // A restore that left rows out would be timed on less than the archive holds.
        const auto restored =
            MUST(MUST(target->acquire())->query_scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"));
        if (problem.empty() && restored != invoice_count)
            problem = fmt::format("restored {} of {} invoices", restored, invoice_count);
        target = {};
        fs::remove_all(target_dir);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BackupImportIntoNewCompany)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace backup_bench
