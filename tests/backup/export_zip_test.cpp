/*
 * Exports invoices to real ZIP files and checks the result with the unzip program, so names, dates
 * and bytes are seen as another tool sees them. A test fills a migrated database and an
 * attachments folder through add() and attach(), calls run(), then compares the report, the
 * archive's entries and the destination folder. PDFs come from a stub renderer which puts the
 * invoice's id in the bytes and can be told to fail. The clock is pinned, since the suggested
 * archive name carries the day. The last tests go through the command table with the same fixture
 * instead of calling the core functions.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/export_zip.hpp"
#include "commands/registry.hpp"
#include "db/app_preferences.hpp"
#include "startup/database.hpp"
#include "support/migrated_db.hpp"
#include "support/small_disk.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace {

namespace zip = app_lib::commands::export_zip;
using std::string;
using zip::ExportFormat;
using Ids = std::vector<std::int64_t>;
using Names = std::vector<string>;

// Stored for company 1, passed to the export and expected in the file names, so the three must
// agree.
constexpr const char* nip = "5260000001";

// The defaults describe an issued invoice of company 1 with no KSeF number and no XML. A test
// names only what differs; two plain add({}) calls therefore share a number and would collide on
// the file name.
struct Invoice {
    string number = "FV/12/2025";
    string issue_date = "2025-01-15";
    string direction = "issued";
    string kind = "invoice";
    std::optional<string> sale_date{};
    std::optional<string> period_end{};
    std::optional<string> ksef_number{};
    std::optional<string> xml{};
    std::int64_t company_id = 1;
};

// Runs the command through the shell and gathers what it prints on standard output. The exit
// status is dropped, so a failing unzip shows up as empty or shortened text in the comparison that
// follows.
string run_text(const string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

// A file that cannot be opened reads as empty text, which still differs from the "earlier" and
// "ofiara" expected of it.
string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ZipExport : public test_support::SandboxTest {
  protected:
    // The folders are made before the pool, whose database lives in data(). Noon UTC keeps the
    // pinned day at 7 March 2025 in time zones up to eleven hours either side.
    ZipExport() {
        using namespace std::chrono;
        clock_.set(sys_days{year{2025} / March / day{7}} + hours{12});
        pinned_.emplace(clock_);
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(attachments());
        pool = MUST(test_support::open_migrated_pool(data(), app_lib::db::KsefEnvironment::Test));
        // The second company exists only to own foreign invoices; the exports here are made for
        // company 1.
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                        "city) VALUES (1, 'Firma', '{}', 'Prosta', '1', '00-001', 'Warszawa'), (2, 'Inna', "
                        "'1130000002', 'Prosta', '2', '00-001', 'Warszawa')",
                        nip));
    }

    std::filesystem::path data() const { return temp_.path() / "data"; }
    std::filesystem::path attachments() const { return temp_.path() / "att"; }
    // The "out" folder is not made by the constructor. run() makes it, so a test that puts
    // something at the destination first, or does not go through run(), has to create it itself.
    std::filesystem::path dest() const { return temp_.path() / "out" / "eksport.zip"; }

    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    // Stores one invoice and returns its row id. Amounts, currency, status and contractor are
    // fixed, as the tests here do not look at them.
    std::int64_t add(const Invoice& i) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, sale_date, period_end, direction, ksef_status, "
            "document_kind, invoice_type, company_id, currency_code, net_total, vat_total, gross_total, ksef_number, "
            "xml_content, contractor_name) VALUES (?, ?, ?, ?, ?, 'synced', ?, 'VAT', ?, 'PLN', 100, 23, 123, ?, ?, "
            "'Kontrahent')",
            i.number, i.issue_date, i.sale_date, i.period_end, i.direction, i.kind, i.company_id, i.ksef_number,
            i.xml));
        // SQLite keeps the last row id per connection, so it has to be asked of the connection
        // that did the insert.
        return connection->last_insert_rowid();
    }
    // A file under the attachments folder, recorded for the invoice.
    void attach(std::int64_t invoice_id, const string& stored, const string& original, const string& bytes,
                std::int64_t company_id = 1) {
        // The stored name may hold folders, as in "2025/01/a1.pdf", and opening a stream does not
        // create them.
        std::filesystem::create_directories((attachments() / stored).parent_path());
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the row that points to it is inserted.
        std::ofstream(attachments() / stored, std::ios::binary) << bytes;
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, "
                                 "original_name) VALUES (?, ?, ?, ?, ?)",
                                 invoice_id, company_id, stored, stored, original));
    }

    // Exports for company 1 to dest(). The default environment is Production because it puts no
    // prefix before the names, which keeps the expected ones short. Ids and formats are handed on
    // as given, repeats included.
    app_lib::Result<zip::ZipExportReport>
    run(Ids ids, std::vector<ExportFormat> formats,
        app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production) {
        std::filesystem::create_directories(dest().parent_path());
        return zip::export_to_zip_core(pool, 1, environment, nip, sources, std::move(ids), formats, dest());
    }
    // Prints bare names, one to a line, in the archive's own order, so comparing the list also
    // checks the order of writing.
    Names entries() const { return split(run_text("unzip -Z1 '" + dest().string() + "'")); }
    string entry(const string& name) const { return run_text("unzip -p '" + dest().string() + "' '" + name + "'"); }
    // Takes only lines that end in a newline: "a\nb\n" gives two, empty text gives none, and a
    // last piece without a newline would be dropped.
    static Names split(const string& text) {
        Names lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // Only the archive's file and the fixtures: no temporary sibling left behind.
    Names out_folder() const {
        Names names;
        // The order of a directory walk is unspecified; the comparisons hold because they expect
        // one name or none.
        for (const auto& e : std::filesystem::directory_iterator(dest().parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    app_lib::db::Pool pool;
    // Goes up only while fail_render_at is set, since the test in the renderer stops at an empty
    // optional. A test that runs more than one export has to put it back to 0 itself.
    int rendered = 0;
    // Which render fails, counted from 1: with 3, two PDFs succeed and the third fails. 0 is never
    // reached, so it counts without failing; empty means neither counting nor failing.
    std::optional<int> fail_render_at;
    // Both functions capture the fixture by pointer and see its members as they are at the time of
    // the call, so a test may change fail_render_at between runs.
    zip::ZipExportSources sources{
        [this](std::int64_t id) -> app_lib::Result<string> {
            if (fail_render_at && ++rendered == *fail_render_at) return app_lib::fail("renderer zawiódł");
            return fmt::format("%PDF-{}", id);
        },
        [this]() -> app_lib::Result<std::filesystem::path> { return attachments(); },
    };

    // Declared before the guard that uses it: members are destroyed in reverse order, so the pin
    // is lifted while the clock still exists.
    app_lib::util::FixedClock clock_{app_lib::util::SysTime{}};
    std::optional<app_lib::util::ScopedClock> pinned_;
};

TEST_F(ZipExport, WritesEveryRequestedDocumentUnderUniqueNames) {
    const auto first = add({.ksef_number = "KSEF-1", .xml = "<Faktura/>"});
    const auto same_number = add({});
    const auto third = add({});
    const auto proforma = add({.number = "PF/1", .kind = "proforma"});
    const auto received = add({.number = "Zakup ż\\7", .direction = "received", .ksef_number = "KSEF-2"});
    attach(first, "2025/01/a1.pdf", "umowa ą.pdf", "bajty umowy");
    attach(first, "2025/01/a2", "skan", "pierwszy");
    attach(first, "2025/01/a3", "skan", "drugi");

    // One invoice is asked for twice and PDF is chosen twice, with the formats out of order. Each
    // document must still be written once, and each invoice's files come as PDF, XML, then
    // attachments.
    const auto report = run({first, same_number, first, third, proforma, received},
                            {ExportFormat::Attachments, ExportFormat::Xml, ExportFormat::Pdf, ExportFormat::Pdf});
    ASSERT_TRUE(report) << report.error().text();
    // Six ids were given: the repeat is dropped and the pro forma skipped, which leaves four. The
    // pro forma is not listed among the missing XMLs; the received invoice is, since its KSeF
    // number has no stored document behind it.
    EXPECT_EQ(*report, (zip::ZipExportReport{.pdfs_written = 4,
                                             .xmls_written = 1,
                                             .attachments_written = 3,
                                             .invoices_processed = 4,
                                             .skipped_invoice_ids = {proforma},
                                             .missing_xml_invoice_ids = {same_number, third, received}}));
    // The slashes of FV/12/2025 become dashes. All the invoices are of one month, so there is no
    // folder before the name.
    const string stem = fmt::format("{}-wychodzaca-2025-01-15-FV-12-2025", nip);
    // A space and a Polish letter each become one underscore, so "umowa ą.pdf" ends as
    // "umowa__.pdf", and a backslash becomes a dash like a slash. A number is added only when the
    // full name is taken, before the extension if there is one: "-skan-1", but "-1.pdf".
    EXPECT_EQ(entries(),
              (Names{stem + ".pdf", stem + ".xml", stem + "-umowa__.pdf", stem + "-skan", stem + "-skan-1",
                     stem + "-1.pdf", stem + "-2.pdf", fmt::format("{}-przychodzaca-2025-01-15-Zakup__-7.pdf", nip)}));
    EXPECT_EQ(entry(stem + ".pdf"), fmt::format("%PDF-{}", first));
    EXPECT_EQ(entry(stem + ".xml"), "<Faktura/>");
    EXPECT_EQ(entry(stem + "-umowa__.pdf"), "bajty umowy");
    EXPECT_EQ(entry(stem + "-skan-1"), "drugi");
    EXPECT_EQ(entry(stem + "-2.pdf"), fmt::format("%PDF-{}", third));
    EXPECT_EQ(out_folder(), Names{"eksport.zip"});

    // The long listing shows permissions and method: readable by everyone, writable by the owner,
    // and deflated. Finding the text once is enough here, so this does not check each entry.
    const string listing = run_text("unzip -Zl '" + dest().string() + "'");
    EXPECT_NE(listing.find("-rw-r--r--"), string::npos) << listing;
    EXPECT_NE(listing.find("defN"), string::npos) << listing;
}

// Each entry is dated as its document: a PDF and an XML by their invoice's
// issue date, an attachment as its stored file was last written (ZIP keeps
// local time, to two seconds).
TEST_F(ZipExport, EachEntryIsDatedAsItsDocument) {
    const auto january = add({.ksef_number = "KSEF-1", .xml = "<Faktura/>"});
    const auto july = add({.number = "FV/7", .issue_date = "2025-07-01"}); // in summer time
    const auto no_day = add({.number = "FV/2", .issue_date = "2025-02-30"});
    attach(january, "2025/01/a1.pdf", "umowa.pdf", "bajty umowy");
    // The year counts from 1900, so 125 is 2025, and the month left at 0 is January. The seconds
    // are even because an odd one would not survive ZIP's two-second steps. With -1 the C library
    // works out summer time itself.
    std::tm stored{};
    stored.tm_year = 125;
    stored.tm_mday = 16;
    stored.tm_hour = 9;
    stored.tm_min = 30;
    stored.tm_sec = 20;
    stored.tm_isdst = -1;
    // The first time is the last access and the second the last write, which is the one the
    // archive takes. This has to follow attach(), whose writing would set the time anew.
    const timespec times[2] = {{std::mktime(&stored), 0}, {std::mktime(&stored), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (attachments() / "2025/01/a1.pdf").c_str(), times, 0), 0);

    const auto report = run({january, july, no_day}, {ExportFormat::Pdf, ExportFormat::Xml, ExportFormat::Attachments});
    ASSERT_TRUE(report) << report.error().text();
    const string stem = fmt::format("2025-01/{}-wychodzaca-2025-01-15-FV-12-2025", nip);
    std::map<string, string> dated;
    for (const auto& line : split(run_text("unzip -ZT '" + dest().string() + "'"))) {
        // "-rw-r--r--  2.0 unx  6 bX defN 20250115.000000 name"
        std::istringstream fields(line);
        std::vector<string> words{std::istream_iterator<string>(fields), {}};
        // Entry lines have eight words and begin with a dash; the heading and the totals do not
        // fit and drop out. The count relies on names without spaces, which the export's own
        // replacing ensures.
        if (words.size() == 8 && words[0].starts_with('-')) dated[words[7]] = words[6];
    }
    // Comparing the whole map also shows that no further entry was written. The invoice of 30
    // February is exported, not skipped, and its folder still comes from the text "2025-02".
    EXPECT_EQ(dated, (std::map<string, string>{
                         {stem + ".pdf", "20250115.000000"},
                         {stem + ".xml", "20250115.000000"},
                         {stem + "-umowa.pdf", "20250116.093020"},
                         {fmt::format("2025-07/{}-wychodzaca-2025-07-01-FV-7.pdf", nip), "20250701.000000"},
                         // a shape of a date that is no day: ZIP's first day
                         {fmt::format("2025-02/{}-wychodzaca-2025-02-30-FV-2.pdf", nip), "19800101.000000"},
                     }));
}

TEST_F(ZipExport, EnvironmentPrefixesTheNames) {
    const auto id = add({});
    // Both rounds write to the same destination, so the second also replaces a finished archive.
    for (auto [environment, prefix] : {std::pair{app_lib::db::KsefEnvironment::Test, "test-"},
                                       std::pair{app_lib::db::KsefEnvironment::Demo, "demo-"}}) {
        ASSERT_TRUE(run({id}, {ExportFormat::Pdf}, environment));
        EXPECT_EQ(entries(), Names{fmt::format("{}{}-wychodzaca-2025-01-15-FV-12-2025.pdf", prefix, nip)});
    }
}

TEST_F(ZipExport, MonthFoldersFollowTheAssignmentMonth) {
    struct Case {
        const char* mode;
        std::vector<Invoice> invoices;
        Names folders; // per invoice; empty text for a flat archive
    };
    // Folders appear when the invoices fall in different months, or when one is assigned to a
    // month other than that of its issue: sold on 31 January and issued on 3 February, it goes to
    // "2025-01/" even alone. Without a sale date the end of the period decides, but one in March,
    // after a February issue, gives no folder. An unknown mode leaves the sale date out of
    // account.
    const std::vector<Case> cases = {
        {"issue", {{.issue_date = "2025-01-15"}, {.issue_date = "2025-01-31"}}, {"", ""}},
        {"issue", {{.issue_date = "2025-01-15"}, {.issue_date = "2025-02-01"}}, {"2025-01/", "2025-02/"}},
        {"sale", {{.issue_date = "2025-02-03", .sale_date = "2025-01-31"}}, {"2025-01/"}},
        {"sale", {{.issue_date = "2025-02-03", .period_end = "2025-01-31"}}, {"2025-01/"}},
        {"sale", {{.issue_date = "2025-02-03"}}, {""}},
        {"sale", {{.issue_date = "2025-02-03", .period_end = "2025-03-31"}}, {""}},
        {"bogus", {{.issue_date = "2025-02-03", .sale_date = "2025-01-31"}}, {""}},
    };
    for (const auto& c : cases) {
        // The database outlives the round, so the earlier case's invoices are removed first.
        sql("DELETE FROM invoices");
        MUST(app_lib::db::set_preference(pool, app_lib::db::preference_keys::invoice_month_date, c.mode));
        Ids ids;
        Names expected;
        for (std::size_t i = 0; i < c.invoices.size(); ++i) {
            auto invoice = c.invoices[i];
            // Distinct numbers keep the names from colliding, so no added number blurs the
            // comparison.
            invoice.number = fmt::format("FV/{}", i);
            ids.push_back(add(invoice));
            // The folder follows the assigned month while the name keeps the issue date, as in
            // "2025-01/5260000001-wychodzaca-2025-02-03-FV-0.pdf".
            expected.push_back(fmt::format("{}{}-wychodzaca-{}-FV-{}.pdf", c.folders[i], nip, invoice.issue_date, i));
        }
        ASSERT_TRUE(run(ids, {ExportFormat::Pdf})) << c.mode;
        EXPECT_EQ(entries(), expected) << c.mode << " " << c.invoices[0].issue_date;
    }
}

TEST_F(ZipExport, SkipsInvoicesWithUnusableDates) {
    const auto good = add({});
    // The month lacks its leading zero, so the text does not have the shape of a date. That is
    // what gets an invoice skipped; 2025-02-30 has the shape and is exported. The bad one goes
    // first to show that the rest still follow.
    const auto bad_issue = add({.issue_date = "2025-1-15"});
    const auto report = run({bad_issue, good}, {ExportFormat::Pdf});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped_invoice_ids, Ids{bad_issue});
    EXPECT_EQ(report->pdfs_written, 1);
}

// Every failure and every "no data" leaves what lay at the destination as it was.
TEST_F(ZipExport, FailuresLeaveTheEarlierFileUntouched) {
    const auto a = add({});
    const auto b = add({});
    const auto c = add({});
    const auto p1 = add({.kind = "proforma"});
    const auto p2 = add({.kind = "proforma"});
    const auto foreign = add({.company_id = 2});
    struct Case {
        const char* name;
        Ids ids;
        std::vector<ExportFormat> formats;
        std::optional<int> fail_render_at;
        string text;
    };
    // The renderer fails at the third of three invoices, when two PDFs have already been made. Pro
    // formas count as skipped and are numbered in the message, whereas invoices that merely lack
    // an XML give the plain one. A foreign or missing id refuses the whole export even beside a
    // good one.
    const std::vector<Case> cases = {
        {"renderer", {a, b, c}, {ExportFormat::Pdf}, 3, "renderer zawiódł"},
        {"pro-formas only",
         {p1, p2},
         {ExportFormat::Pdf},
         {},
         "Brak danych do eksportu — pominieto 2 faktur (szczegoly w logu aplikacji)"},
        {"no ids", {}, {ExportFormat::Pdf}, {}, "Brak danych do eksportu"},
        {"no stored XML", {a, b}, {ExportFormat::Xml}, {}, "Brak danych do eksportu"},
        {"no formats", {a}, {}, {}, "Nie wybrano zadnego formatu"},
        {"other company",
         {a, foreign},
         {ExportFormat::Pdf},
         {},
         fmt::format("Faktura {} nie nalezy do aktywnej firmy", foreign)},
        {"missing", {a, 999}, {ExportFormat::Pdf}, {}, "Faktura 999 nie istnieje"},
    };
    std::filesystem::create_directories(dest().parent_path());
    for (const auto& k : cases) {
        // Written anew each round, so the check after the run speaks for this case alone.
        std::ofstream(dest(), std::ios::binary) << "earlier";
        // Without this the renders of earlier rounds would be counted in, and the failure would
        // not fall on the chosen one.
        rendered = 0;
        fail_render_at = k.fail_render_at;
        const auto report = run(k.ids, k.formats);
        ASSERT_FALSE(report) << k.name;
        EXPECT_EQ(report.error().text(), k.text) << k.name;
        EXPECT_EQ(read_file(dest()), "earlier") << k.name;
        EXPECT_EQ(out_folder(), Names{"eksport.zip"}) << k.name;
    }
}

// A link planted at the archive's name is replaced; its file keeps its bytes.
TEST_F(ZipExport, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
    const auto a = add({});
    const auto victim = temp_.path() / "ofiara.txt";
    test_support::write_file(victim, "ofiara");
    std::filesystem::create_directories(dest().parent_path());
    std::filesystem::create_symlink(victim, dest());
    const auto report = run({a}, {ExportFormat::Pdf});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(read_file(victim), "ofiara");
    // Looks at the name itself, not at what it points to; together with the entry counted below,
    // it shows that a real archive took the link's place.
    EXPECT_FALSE(std::filesystem::is_symlink(dest()));
    EXPECT_EQ(entries().size(), 1u);
}

// A device, a FIFO or a socket at the archive's name is refused before
// anything is rendered or written, and stays where it was.
TEST_F(ZipExport, ADeviceFifoOrSocketAtTheDestinationIsRefusedAndKept) {
    const auto a = add({});
    std::filesystem::create_directories(dest().parent_path());
    bool device_refused = false;
    for (const auto& special : test_support::special_files) {
        SCOPED_TRACE(special.name);
        // Clears what the previous round left at the name; in the first round there is nothing
        // there, which is no error.
        std::filesystem::remove(dest());
        if (!test_support::make_special_file(dest(), special.kind)) {
            // Making a device node commonly needs privileges, so that failure is tolerated and
            // noted. A FIFO or a socket that cannot be made fails the test.
            ASSERT_EQ(special.kind, test_support::SpecialFile::Device) << std::strerror(errno);
            device_refused = true;
            continue;
        }
        rendered = 0;
        fail_render_at = 0; // counts the renders
        const auto report = run({a}, {ExportFormat::Pdf});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(),
                  fmt::format("Nie można utworzyć pliku docelowego: w miejscu {} jest {}, a nie zwykły plik",
                              dest().string(), special.word));
        EXPECT_EQ(rendered, 0);
        EXPECT_TRUE(test_support::is_special_file(dest(), special.kind));
        EXPECT_EQ(out_folder(), Names{"eksport.zip"});
    }
    // Left to the end so that the remaining kinds are still checked before the test is reported as
    // skipped.
    if (device_refused) GTEST_SKIP() << "no device can be made here: the other cases ran";
}

// An archive that does not fit on the disk says so in Polish, at whichever
// step the disk ran out, and leaves nothing at its destination; the archive
// library's words only go to the log.
TEST_F(ZipExport, AFullDiskIsNamedAndLeavesNoPartialFile) {
    struct Case {
        const char* name;
        bool full_before; // else an attachment larger than the disk fills it
        string text;
    };
    const auto a = add({});
    // The two cases run out of room at different steps. In the first, 512 KiB that deflate cannot
    // shrink meet a disk of 256 KiB while being copied; in the second, the few bytes of content
    // raise no error until the archive is closed.
    const Case cases[] = {
        {"filled by an attachment", false,
         fmt::format("Błąd kopiowania załącznika do ZIP (faktura {}): brak miejsca na dysku", a)},
        {"full before", true, "Błąd zamykania archiwum: brak miejsca na dysku"},
    };
    // Records the attachment once; the loop then only rewrites the file's content under the same
    // name.
    attach(a, "2025/01/skan.bin", "skan.bin", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(attachments() / "2025/01/skan.bin",
                                 c.full_before ? "skan" : test_support::incompressible_bytes(512 * 1024));
        // Mounted over the destination folder only. The attachments and the database stay on the
        // ordinary disk, so nothing but the archive runs out of space.
        test_support::SmallDisk disk(dest().parent_path(), "256k");
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why_not();
        if (c.full_before) disk.fill();
        const auto report = run({a}, {ExportFormat::Pdf, ExportFormat::Attachments});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), c.text);
        // On the disk that was full beforehand the filler must still be there, and nothing beside
        // it.
        EXPECT_EQ(out_folder(), c.full_before ? Names{test_support::SmallDisk::filler_name} : Names{});
    }
}

TEST_F(ZipExport, UnreadableDestinationFolderFailsBeforeWriting) {
    const auto a = add({});
    // Calls the core function directly, because run() would create the missing folder. Only the
    // start of the message is compared, as the rest is left open here.
    const auto report = zip::export_to_zip_core(pool, 1, app_lib::db::KsefEnvironment::Production, nip, sources, {a},
                                                {ExportFormat::Pdf}, temp_.path() / "brak" / "x.zip");
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().text().starts_with("Nie można utworzyć pliku docelowego: ")) << report.error().text();
}

TEST_F(ZipExport, CountsSelectedInvoicesWithAttachments) {
    Ids ids;
    for (int i = 0; i < 1200; ++i) ids.push_back(add({}));
    attach(ids[4], "x/a", "a", "a");
    attach(ids[1100], "x/b", "b", "b");
    attach(ids[1100], "x/c", "c", "c");
    const auto foreign = add({.company_id = 2});
    attach(foreign, "x/d", "d", "d", 2);

    // A repeated id counts once and an invoice without attachments not at all, so three ids give
    // 1.
    EXPECT_EQ(MUST(zip::count_invoices_with_attachments_core(pool, 1, {ids[4], ids[4], ids[9]})), 1);
    auto all = ids;
    all.push_back(foreign);
    all.push_back(ids[1100]);
    // Of 1202 ids only two count: the one with two attachments, which is also listed twice, counts
    // once, and the other company's is left out although it has one. Unlike the export, the count
    // does not refuse a foreign id.
    EXPECT_EQ(MUST(zip::count_invoices_with_attachments_core(pool, 1, all)), 2);
}

// The page marks an invoice's XML as there exactly when the export writes one:
// a KSeF number and a stored document that is not empty.
TEST_F(ZipExport, InvoicesWithStoredXmlAreThoseTheExportWritesAnXmlFor) {
    const auto with_xml = add({.number = "A", .ksef_number = "KSEF-1", .xml = "<Faktura/>"});
    const auto empty = add({.number = "B", .ksef_number = "KSEF-2", .xml = ""});
    const auto none = add({.number = "C", .ksef_number = "KSEF-3"});
    const auto not_sent = add({.number = "D", .xml = "<Faktura/>"});
    const auto second = add({.number = "E", .ksef_number = "KSEF-5", .xml = "<Faktura>E</Faktura>"});
    const auto foreign = add({.number = "F", .ksef_number = "KSEF-4", .xml = "<Faktura/>", .company_id = 2});
    // Holds a repeat and is not in id order, so the comparisons below also fix that the answer has
    // no repeats and keeps the order asked.
    const Ids asked{second, none, with_xml, empty, not_sent, second};

    const auto report = run(asked, {ExportFormat::Xml});
    ASSERT_TRUE(report) << report.error().text();
    Ids written;
    // Works out what the export wrote from what it reports missing, going through the distinct ids
    // in the order asked. An empty document and one without a KSeF number both end up as missing.
    for (const auto id : Ids{second, none, with_xml, empty, not_sent})
        if (std::find(report->missing_xml_invoice_ids.begin(), report->missing_xml_invoice_ids.end(), id) ==
            report->missing_xml_invoice_ids.end())
            written.push_back(id);
    EXPECT_EQ(written, (Ids{second, with_xml}));
    EXPECT_EQ(MUST(zip::invoices_with_stored_xml_core(pool, 1, asked)), written);
    // Foreign ids are dropped silently here, where the export would refuse them; that is why this
    // one is not in the shared list.
    EXPECT_EQ(MUST(zip::invoices_with_stored_xml_core(pool, 1, {foreign, with_xml})), Ids{with_xml});
    EXPECT_EQ(MUST(zip::invoices_with_stored_xml_core(pool, 1, {})), Ids{});
}

class ZipCommands : public ZipExport {
  protected:
    // Builds a new application state for each call over the same pool, with the given active
    // company or none. An error is returned as a value like an answer is, so a test compares both
    // in the same way.
    nlohmann::ordered_json call(std::string_view name, nlohmann::json args, std::optional<std::int64_t> company) {
        app_lib::commands::CommandContext context;
        context.state = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, data(), company);
        auto outcome =
            app_lib::commands::call_command(app_lib::commands::command_table(), context, tasks_, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }
    app_lib::commands::TaskPool tasks_{1};
};

TEST_F(ZipCommands, AnswerThroughTheCommandTable) {
    // The day is the pinned clock's, and the prefix comes from the Test environment set in call().
    EXPECT_EQ(call("default_zip_archive_name", nlohmann::json::object(), 1),
              fmt::format("test-{}-eksport-2025-03-07.zip", nip));
    // An empty list is answered without an active company. Ids{} is spelled out because bare
    // braces would not make a JSON array.
    EXPECT_EQ(call("count_invoices_with_attachments", {{"invoiceIds", Ids{}}}, std::nullopt), 0);

    const auto id = add({.ksef_number = "KSEF-1", .xml = "<Faktura/>"});
    std::filesystem::create_directories(dest().parent_path());
    const auto report = call("export_to_zip", {{"invoiceIds", {id}}, {"formats", {"xml"}}, {"destPath", dest()}}, 1);
    // The dumped text can be compared whole because ordered_json keeps the keys in the order they
    // were put in.
    EXPECT_EQ(report.dump(), R"({"pdfs_written":0,"xmls_written":1,"attachments_written":0,"invoices_processed":1,)"
                             R"("skipped_invoice_ids":[],"missing_xml_invoice_ids":[]})");
    EXPECT_EQ(entries(), Names{fmt::format("test-{}-wychodzaca-2025-01-15-FV-12-2025.xml", nip)});
    // An id that does not exist is left out of the answer, while the export refuses it.
    EXPECT_EQ(call("invoices_with_stored_xml", {{"invoiceIds", {id, 999}}}, 1), nlohmann::json::array({id}));
    EXPECT_EQ(call("invoices_with_stored_xml", {{"invoiceIds", Ids{}}}, std::nullopt), nlohmann::json::array());

    // An unknown format refuses the command, and the error comes back as plain text rather than a
    // report object.
    const auto refused = call("export_to_zip", {{"invoiceIds", {id}}, {"formats", {"doc"}}, {"destPath", dest()}}, 1);
    EXPECT_TRUE(refused.is_string());
}

} // namespace
