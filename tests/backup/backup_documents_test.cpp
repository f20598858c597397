// The stored documents in a backup: a received invoice's FA(3) document is
// its legal original, so a restore must give back every document and UPO
// byte for byte, and the accountant's ZIP of the month must hold them.
#include "backup_fixture.hpp"
#include "commands/backup.hpp"
#include "commands/export_zip.hpp"

namespace {

using namespace backup_test;
namespace backup = app_lib::commands::company_backup;
namespace zip = app_lib::commands::export_zip;

class BackupDocuments : public BackupTest {
  protected:
    // Each invoice's documents and each cached UPO of company 1, as SQL quotes them.
    static std::vector<string> documents(const app_lib::db::Pool& from) {
        auto c = MUST(from->acquire());
        const auto row = [](const app_lib::db::Row& r) { return r.get_first<string>(); };
        // quote() turns a value into an SQL literal, so a missing document reads NULL and cannot
        // pass for an empty one. ORDER BY gives both databases the same row order, which a
        // comparison of whole vectors needs.
        auto out = MUST(c->query_all("SELECT invoice_number || '|' || quote(xml_content) || '|' || quote(upo_xml) FROM "
                                     "invoices WHERE company_id = 1 ORDER BY invoice_number",
                                     row));
        // UPO rows go after the invoice rows in the same list, so a single equality check covers
        // both tables.
        for (auto& line : MUST(c->query_all("SELECT ksef_number || '|' || quote(upo_xml) FROM invoice_upo_data WHERE "
                                            "company_id = 1 ORDER BY ksef_number",
                                            row)))
            out.push_back(std::move(line));
        return out;
    }
};

TEST_F(BackupDocuments, RestoredIntoANewCompanyTheyComeBackByteForByteAndGoIntoTheZip) {
    seed();
    MUST(backup::export_backup_package(pool, sink, 1, "test", data(), archive()));

    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(other);
    auto fresh = MUST(test_support::open_migrated_pool(other, app_lib::db::KsefEnvironment::Test));
    // Clearing the AUTOINCREMENT counter lets the first company created here take id 1.
    // documents() filters on company_id = 1, so with another id the two lists could not match.
    MUST(MUST(fresh->acquire())->execute_batch("DELETE FROM sqlite_sequence WHERE name = 'company_config'"));
    const auto outcome = backup::import_backup(sink, other, archive(), fresh, std::nullopt);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    ASSERT_EQ(outcome.created_company_id, 1);

    const auto source = documents(pool);
    std::size_t held = 0;
    // A quoted value that begins with a tag contains '<, so this counts the documents actually
    // held: XML and UPO of invoice 100, XML of invoice 105 and one cached UPO make 4. Without it,
    // two equally empty lists would pass as equal.
    for (const auto& line : source)
        for (auto at = line.find("'<"); at != string::npos; at = line.find("'<", at + 1)) ++held;
    ASSERT_EQ(held, 4u) << "the fixture holds two FA(3) documents and two UPO";
    EXPECT_EQ(documents(fresh), source);

    // The ZIP for the accountant, made in the new installation.
    const auto zip_path = temp_.path() / "out" / "dokumenty.zip";
    // Only the XML format is requested below, so the failing folder source must not make the
    // export fail.
    const zip::ZipExportSources sources{
        [](std::int64_t id) -> app_lib::Result<string> { return fmt::format("%PDF-{}", id); },
        []() -> app_lib::Result<std::filesystem::path> { return app_lib::fail("nie dotyczy"); },
    };
    // The ids 100 and 105 are those of the source database; finding both here relies on the
    // restore into an empty database keeping them.
    const auto report = zip::export_to_zip_core(fresh, 1, app_lib::db::KsefEnvironment::Test, "5260000005", sources,
                                                {100, 105}, {zip::ExportFormat::Xml}, zip_path);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->missing_xml_invoice_ids, std::vector<std::int64_t>{});
    const auto entry = [&](const string& name) {
        // unzip -p writes the entry's raw bytes to standard output, with no file names or headers
        // mixed in.
        return run_text("unzip -p '" + zip_path.string() + "' '" + name + "'");
    };
    auto original = MUST(pool->acquire());
    // The expected text is read from the source database, not the restored one, so the comparison
    // spans the backup, the restore and the ZIP.
    EXPECT_EQ(entry("2025-01/test-5260000005-wychodzaca-2025-01-15-FV-1-2025.xml"),
              MUST(original->query_scalar<string>("SELECT xml_content FROM invoices WHERE id = 100")));
    EXPECT_EQ(entry("2025-02/test-5260000005-przychodzaca-2025-02-02-FV-2-2025.xml"),
              MUST(original->query_scalar<string>("SELECT xml_content FROM invoices WHERE id = 105")));
}

} // namespace
