/*
 * Exports a seeded company to an archive, alters the archive or the database, restores it and
 * checks what came back, what the report says and what stayed untouched. Most tests follow one
 * path: seed, export, edit a member or forge a whole archive, import, then compare a dump of the
 * tables, a second export or the files on disk with the state before. Two outcomes are kept apart
 * throughout: a refused restore must leave database and files as they were, while a successful one
 * may leave out single rows and must name them in its notes. The shared sink records progress
 * steps, which show how far a run got, above all whether it reached the wiping. The last tests run
 * the same work through the command table and check the note about KSeF access.
 */
#include <fcntl.h>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "backup/archive.hpp"
#include "backup_fixture.hpp"
#include "commands/backup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "util/text.hpp"

namespace {

using namespace backup_test;
namespace backup = app_lib::commands::company_backup;
namespace archive_io = app_lib::backup;
using app_lib::core_events::CoreEvent;
using Lines = std::vector<string>;

// What a restore must give back, table by table, for company 1: columns the
// archive does not carry (ids and stamps of rows the restore writes anew) are
// left out.
struct TableScope {
    const char* table;
    // The condition that picks the rows in question, pasted after WHERE. Tables tied to an invoice
    // or a template can reach the company through a subselect.
    const char* where;
    // Names of columns that dump() leaves out of the comparison. A column not listed here is
    // compared, including one that a later migration adds.
    std::vector<string> skipped;
};
// The one list that decides what dump() sees. The company's own row and the table of last sync
// failures are not in it, so tests that care about those query them directly.
const std::vector<TableScope>& scopes() {
    // Child rows are picked by the invoice they hang on, so company 2's invoice 200 and whatever
    // belongs to it stay out of the comparison.
    static const char* invoices = "invoice_id IN (SELECT id FROM invoices WHERE company_id = 1)";
    static const char* templates = "template_id IN (SELECT id FROM invoice_templates WHERE company_id = 1)";
    // The contractors entry also takes shared rows, those with a NULL company: of the seeded
    // contractors 10, 11 and 13 are compared and 12, which is company 2's, is not. Products take
    // only the company's own, so 800 is compared and the shared 801 is not.
    static const std::vector<TableScope> list = {
        {"contractors", "company_id = 1 OR company_id IS NULL", {}},
        {"bank_accounts", "company_id = 1", {}},
        {"invoices", "company_id = 1", {}},
        {"invoice_line_items", invoices, {}},
        {"invoice_vat_summary", invoices, {}},
        {"invoice_bank_accounts", invoices, {"id", "bank_account_id"}},
        {"invoice_payment_adjustments", invoices, {"id"}},
        {"invoice_attachments", "company_id = 1", {}},
        {"invoice_additional_subjects", invoices, {"created_at", "updated_at"}},
        {"invoice_orders", invoices, {}},
        {"invoice_advance_links", "settlement_invoice_id IN (SELECT id FROM invoices WHERE company_id = 1)", {}},
        {"invoice_correction_links", "correction_invoice_id IN (SELECT id FROM invoices WHERE company_id = 1)", {}},
        {"products", "company_id = 1", {}},
        {"invoice_templates", "company_id = 1", {}},
        {"template_bank_accounts", templates, {"id"}},
        {"template_additional_subjects", templates, {"created_at", "updated_at"}},
        {"recurring_invoices", "company_id = 1", {}},
        {"invoice_upo_data", "company_id = 1", {"created_at"}},
        {"invoice_upo", invoices, {}},
        {"ksef_sync_state", "company_id = 1", {"oldest_synced_date"}},
        {"ksef_synced_numbers", "company_id = 1", {}},
        {"whitelist_subject_checks", "company_id = 1", {"id"}},
        {"whitelist_account_checks", "company_id = 1", {"id"}},
    };
    return list;
}

// Turns the scoped tables into sorted lists of text rows, so that two states of a database can be
// compared with ==. Tests take one dump before a restore and one after it; equality then covers
// every compared column of every scoped row.
std::map<string, Lines> dump(const app_lib::db::Pool& pool) {
    auto c = MUST(pool->acquire());
    std::map<string, Lines> out;
    for (const auto& scope : scopes()) {
        // The columns are asked from the database instead of being written down here, so the
        // comparison follows the schema. A misspelled table yields no columns, and the SELECT
        // built below is then a syntax error, not an empty match.
        const auto columns = MUST(c->query_all(fmt::format("SELECT name FROM pragma_table_info('{}')", scope.table),
                                               [](const app_lib::db::Row& row) { return row.get_first<string>(); }));
        // quote() turns each value into text that shows its type: NULL becomes the word NULL, a
        // text gets apostrophes. Without it a single NULL would make the whole || chain NULL, and
        // the number 1 would look like the text '1'.
        std::vector<string> quoted;
        for (const auto& column : columns)
            if (std::find(scope.skipped.begin(), scope.skipped.end(), column) == scope.skipped.end())
                quoted.push_back(fmt::format("quote({})", column));
        // Each row becomes one string. Columns id and name, for instance, give quote(id) || '|' ||
        // quote(name), so contractor 10 begins with 10|'Wspólny'.
        auto rows = MUST(c->query_all(
            fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(quoted, " || '|' || "), scope.table, scope.where),
            [](const app_lib::db::Row& row) { return row.get_first<string>(); }));
        // Sorted because the query has no ORDER BY: rows deleted and written again may come back
        // in another order without being different.
        std::sort(rows.begin(), rows.end());
        out[scope.table] = std::move(rows);
    }
    return out;
}

// Compares the lists of names first and then the text of each member, so that a failure names the
// member that differs instead of printing two whole archives.
void expect_same_members(const std::map<string, string>& actual, const std::map<string, string>& expected) {
    std::vector<string> actual_names, expected_names;
    for (const auto& [name, _] : actual) actual_names.push_back(name);
    for (const auto& [name, _] : expected) expected_names.push_back(name);
    // An expectation, not an assertion: when a member is missing or extra, the contents of the
    // others are still compared below, and the contains() check keeps at() from throwing for the
    // missing one.
    EXPECT_EQ(actual_names, expected_names);
    for (const auto& [name, text] : expected)
        if (actual.contains(name)) {
            EXPECT_EQ(actual.at(name), text) << name;
        }
}

// Adds the export, the edits of an archive and the import to the fixture. The helpers all work on
// the one file at archive(), so each export or edit replaces what the previous step left there.
class BackupImport : public BackupTest {
  protected:
    // Exports company 1 with the default limits. Calling it again overwrites the archive, which
    // tests with several cases use to get back an unedited one.
    void export_company() { MUST(backup::export_backup_package(pool, sink, 1, "test", data(), archive())); }

    // Runs the import and returns its outcome without checking it, since many tests expect a
    // refusal. An empty `active` stands for an installation without a company and makes the
    // restore create one; a number restores into that company.
    backup::ImportOutcome import_into(const app_lib::db::Pool& target, const std::filesystem::path& data_dir,
                                      std::optional<std::int64_t> active,
                                      const archive_io::ArchiveLimits& limits = {}) {
        // The export has already written to the same sink. Cleared here, it holds the events of
        // this import alone, which is what steps() relies on.
        sink.clear();
        return backup::import_backup(sink, data_dir, archive(), target, active, limits);
    }

    // Rewrites the archive: `change` gets every member by name, in order.
    void rewrite(const std::function<void(std::vector<std::pair<string, string>>&)>& change) {
        // Every member is read into memory before the writer is created, because both work on the
        // same path.
        auto entries = MUST(archive_io::read_tar_gz(archive(), {}));
        // A list of pairs and not a map: the order of members matters to the import, and a change
        // may insert at a chosen place.
        std::vector<std::pair<string, string>> members;
        for (auto& e : entries) members.emplace_back(e.path, e.bytes);
        change(members);
        auto writer = MUST(archive_io::TarGzWriter::create(archive()));
        for (const auto& [name, bytes] : members) MUST(writer.add_member(name, bytes));
        MUST(writer.commit());
    }
    // Parses one member, lets the caller change the value and writes it back with the other
    // members untouched. A member name that is not in the archive changes nothing and raises no
    // error, so the name must match exactly.
    void edit_json(const string& member, const std::function<void(nlohmann::ordered_json&)>& change) {
        rewrite([&](auto& members) {
            for (auto& [name, bytes] : members)
                if (name == member) {
                    // The ordered variant keeps the keys in the order the export wrote them, so
                    // the edit is the only difference in content. Text that is no JSON throws here
                    // and fails the test.
                    auto value = nlohmann::ordered_json::parse(bytes);
                    change(value);
                    bytes = value.dump(2);
                }
        });
    }
    // The exported archive with one member changed, restored into company 1.
    backup::ImportOutcome import_changed(const string& exported, const string& member,
                                         const std::function<void(nlohmann::ordered_json&)>& change) {
        // Puts the untouched archive back first, so the change of one case does not carry over
        // into the next.
        test_support::write_file(archive(), exported);
        edit_json(member, change);
        // The target is the seeded company itself. Its rows are wiped and written anew each time,
        // so a row the previous case lost comes back before this case's effect is checked.
        return import_into(pool, data(), 1);
    }
    // What an export of company 1 holds, member by member; the company row's
    // own stamps are left out (a restore writes the row, a new company is new).
    std::map<string, string> exported(const app_lib::db::Pool& from, const std::filesystem::path& data_dir) {
        // A path of its own, so that looking at the state of a database does not overwrite the
        // archive under test.
        const auto path = temp_.path() / "out" / "again.tgz";
        // A separate sink keeps the events of this export out of steps().
        app_lib::core_events::RecordingSink quiet;
        MUST(backup::export_backup_package(from, quiet, 1, "test", data_dir, path));
        std::map<string, string> out;
        // Keyed by member name, since only the content is compared here and not the order in the
        // archive.
        for (auto& e : MUST(archive_io::read_tar_gz(path, {}))) out[e.path] = std::move(e.bytes);
        // A missing company.json would give an empty string at this point, and parsing that
        // throws, so the helper cannot quietly compare archives without a company.
        auto company = nlohmann::ordered_json::parse(out["company.json"]);
        company.erase("created_at");
        company.erase("updated_at");
        out["company.json"] = company.dump(2);
        return out;
    }
    // Renders each progress event as "step current/total", for example "invoices 0/6", so a run's
    // whole course can be compared as a list, or only its last step.
    Lines steps() const {
        Lines out;
        for (const auto& p : sink.payloads_of(CoreEvent::BackupImportProgress))
            out.push_back(fmt::format("{} {}/{}", p["step"].get<string>(), p["current"].get<std::int64_t>(),
                                      p["total"].get<std::int64_t>()));
        return out;
    }
};

// The full round trip: what company 1 exports, restored into an empty installation and exported
// again, must be the same member by member. The second export is the yardstick, so nothing has to
// be known here about how the rows are stored.
TEST_F(BackupImport, RoundTripIntoAFreshDatabaseCreatesTheCompany) {
    seed();
    export_company();
    const auto expected = exported(pool, data());

    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(other);
    auto fresh = MUST(test_support::open_migrated_pool(other, app_lib::db::KsefEnvironment::Test));
    // Clears the remembered highest id, so the company created by the restore gets id 1. The
    // checks below and exported(), which always exports company 1, depend on that number.
    MUST(MUST(fresh->acquire())->execute_batch("DELETE FROM sqlite_sequence WHERE name = 'company_config'"));
    const auto outcome = import_into(fresh, other, std::nullopt);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // No notes at all, although the seed has an attachment row without a file: that missing file
    // is no reason for a line in this report.
    EXPECT_EQ(outcome.report->notes, Lines{});
    // The counts follow from the seed: invoices 100 to 105 make 6, contractor 11 with the shared
    // 10 and 13 make 3, and product 800 makes 1. Company 2's rows and the shared product 801 are
    // not counted.
    EXPECT_EQ(outcome.report->restored, (archive_io::RestoredCounts{"Firma Łódź", 6, 3, 1}));
    ASSERT_EQ(outcome.created_company_id, 1);
    {
        // The connection lives only in this block and is back in the pool before exported() below
        // asks for one.
        auto c = MUST(fresh->acquire());
        EXPECT_EQ(MUST(c->query_scalar<string>("SELECT value FROM app_preferences WHERE key = 'active_company_id'")),
                  "1");
        // Of the environment of the database it is restored into.
        EXPECT_EQ(MUST(c->query_scalar<string>("SELECT company_name || '|' || ifnull(correction_number_pattern, '') "
                                               "|| '|' || next_correction_sequence || '|' || ksef_environment FROM "
                                               "company_config WHERE id = 1")),
                  "Firma Łódź|KOR/{NNN}|4|test");
    }
    auto again = exported(fresh, other);
    // The manifest describes the export rather than the company, with fields such as its time and
    // program version, so it is taken out on both sides. The returned count proves that it was
    // there.
    EXPECT_EQ(again.erase("manifest.json"), 1u);
    auto without_manifest = expected;
    without_manifest.erase("manifest.json");
    // The shared contractor that only company 2 had is not this company's.
    expect_same_members(again, without_manifest);
    // The order carries the promise the refusal tests build on: reading and validating both finish
    // before wiping starts. The company and the contractors come before the invoices that refer to
    // them, and the files are reported last.
    EXPECT_EQ(steps(), (Lines{"reading 0/1", "validating 1/1", "wiping 0/1", "company 0/1", "contractors 0/3",
                              "bank_accounts 0/1", "invoices 0/6", "invoices 0/6", "products 0/1", "templates 0/1",
                              "recurring 0/1", "upo_data 0/1", "sync_state 0/1", "attachments 0/1", "attachments 0/1",
                              "done 1/1"}));
}

// The company has schedule history (a schedule names its last invoice), and a
// shared contractor that another company's invoice uses: both once made the
// restore over the same company impossible.
TEST_F(BackupImport, RoundTripOverTheSameCompanyKeepsOtherCompanies) {
    seed();
    // The archive is taken from the untouched seed; everything changed after this line has to be
    // undone by the restore.
    export_company();
    const auto expected = dump(pool);
    const auto archived = exported(pool, data());
    // Three different kinds of damage: a shared row with another name, a column emptied in every
    // invoice, and a child row deleted. With the file removed below, the restore has to update,
    // refill, insert and write.
    sql("UPDATE contractors SET name = 'Zmieniony' WHERE id = 10; UPDATE invoices SET period_end = NULL;"
        "DELETE FROM invoice_line_items WHERE id = 300");
    std::filesystem::remove(attachments() / "2025" / "01" / "umowa.pdf");

    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // Compared through a new export, so rows that were deleted and written again count as equal
    // when they carry the same data.
    expect_same_members(exported(pool, data()), archived);
    // The || chain would be NULL if either date were missing, so this also catches a period that
    // came back only by half.
    EXPECT_EQ(scalar("SELECT period_start || ' ' || period_end FROM invoices WHERE id = 100"), "2025-01-01 2025-01-31");
    EXPECT_EQ(scalar("SELECT name FROM contractors WHERE id = 10"), "Wspólny") << "a kept shared row is updated";
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 2"), 1);
    // The seed put one such row in for company 1. The archive does not bring it back, and the
    // restore does not leave the old one standing either.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM ksef_last_sync_failures"), 0);
    EXPECT_EQ(scalar("SELECT xml_content FROM invoices WHERE id = 100"), "<Faktura/>");
    EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), "%PDF umowa \x01\x02");
}

// A plan's stored "no" is written as "no" and comes back as "no".
TEST_F(BackupImport, APlansNoIsWrittenAndRestoredAsNo) {
    seed();
    // Set before the export, so the archive has to hold an explicit "no" and not merely leave the
    // field at its default.
    sql("UPDATE invoice_templates SET use_iban = 0; UPDATE recurring_invoices SET use_iban = 0");
    export_company();
    // Compared with the JSON value false: a stored 0 written as the number 0, or left out, would
    // not be equal.
    EXPECT_EQ(nlohmann::json::parse(member("templates.json"))[0]["use_iban"], false);
    EXPECT_EQ(nlohmann::json::parse(member("recurring.json"))[0]["use_iban"], false);
    // Turned to yes after the export. A restore that skipped the field would leave or produce
    // something other than 0, and the checks below would show it.
    sql("UPDATE invoice_templates SET use_iban = 1; UPDATE recurring_invoices SET use_iban = 1");
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // group_concat over quote() covers every row of the company in one text, and a NULL would
    // appear as the word NULL. The seed has one template and one schedule, so the result is a
    // single 0.
    EXPECT_EQ(scalar("SELECT group_concat(quote(use_iban)) FROM invoice_templates WHERE company_id = 1"), "0");
    EXPECT_EQ(scalar("SELECT group_concat(quote(use_iban)) FROM recurring_invoices WHERE company_id = 1"), "0");
}

// An archive of an older program carries no documents: it restores as before,
// and the report names the invoices in KSeF that came without their FA(3)
// document and those that had a UPO.
TEST_F(BackupImport, AnArchiveWithoutDocumentsNamesTheInvoicesLeftWithoutThem) {
    seed();
    // Five more received invoices, so the list is cut after five names.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) INSERT INTO invoices (id, "
        "invoice_number, issue_date, direction, ksef_status, company_id, ksef_number, xml_content) SELECT 110 + i, "
        "'Z/' || i, '2025-02-0' || i, 'received', 'synced', 1, 'KSEF-Z' || i, '<Faktura/>' FROM n");
    // The archive holds eleven invoices by now: the six of the seed and five numbered Z/1 to Z/5
    // with ids 111 to 115.
    export_company();
    // Removing the members by their folder prefix takes away the invoice documents and the UPO
    // data documents and leaves every other member as exported.
    rewrite([](auto& members) {
        std::erase_if(members, [](const auto& m) {
            return m.first.starts_with("invoice_documents/") || m.first.starts_with("upo_data_documents/");
        });
    });
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // Seven invoices have a KSeF number: FV/1/2025, FV/2/2025 and the five Z ones. Five are named,
    // which leaves "jeszcze 2". Only FV/1/2025 had a UPO, so the second note counts one.
    EXPECT_EQ(outcome.report->notes,
              (Lines{"Kopia nie zawiera dokumentów XML faktur z KSeF (7): FV/1/2025, FV/2/2025, Z/1, Z/2, Z/3 i "
                     "jeszcze 2. Aplikacja przywróciła te faktury bez XML, więc eksport ZIP nie zapisze ich XML; "
                     "pobierz je ponownie z KSeF („Pobierz ponownie z KSeF…” na liście faktur).",
                     "Kopia nie zawiera potwierdzeń UPO faktur wysłanych do KSeF (1): FV/1/2025. Aplikacja "
                     "przywróciła te faktury bez UPO; pobierz je ponownie („Pobierz UPO z KSeF” na liście faktur)."}));
    EXPECT_EQ(outcome.report->restored.invoices, 11);
    // The same invoices still had their documents in the database before this restore. Zero shows
    // that the rows were written from the archive alone, with nothing carried over from the old
    // ones.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 1 AND (xml_content IS NOT NULL "
                                   "OR upo_xml IS NOT NULL)"),
              0);
    // quote() makes the expected NULL readable as text; a plain string result could not tell it
    // from a failed read.
    EXPECT_EQ(scalar("SELECT quote(upo_xml) FROM invoice_upo_data WHERE ksef_number = 'KSEF-100'"), "NULL");
}

// The documents are split over members that each stay within the import's
// limit for one member, and every one of them comes back.
TEST_F(BackupImport, DocumentsSpreadOverMembersWithinTheMemberLimit) {
    seed();
    // SQLite's %.9000c repeats the character 9000 times, so with its tags this document is 9 +
    // 9000 + 10 = 9019 bytes long, far larger than the other seeded ones.
    sql("UPDATE invoices SET xml_content = '<Faktura>' || printf('%.9000c', 'x') || '</Faktura>' WHERE id = 100");
    // One text with id, document and UPO of every invoice of the company, in id order. Taken
    // before and after, it shows both a lost document and one that came back with the wrong
    // invoice.
    const auto documents = [&] {
        return scalar("SELECT group_concat(x, ',') FROM (SELECT id || '|' || quote(xml_content) || '|' || "
                      "quote(upo_xml) AS x FROM invoices WHERE company_id = 1 ORDER BY id)");
    };
    const auto before = documents();
    // 64 KiB, 65536 bytes. The same value is given to the export and to the import, because the
    // writer has to split by the bound that the reader will enforce.
    const archive_io::ArchiveLimits limits{.member_bytes = 64u << 10};
    MUST(backup::export_backup_package(pool, sink, 1, "test", data(), archive(), limits));
    std::vector<string> document_members;
    for (const auto& name : members())
        if (name.starts_with("invoice_documents/")) document_members.push_back(name);
    // The split really happened: two members, numbered from 0001 with four digits. With one member
    // the test would say nothing about putting the parts together.
    EXPECT_EQ(document_members, (std::vector<string>{"invoice_documents/0001.json", "invoice_documents/0002.json"}));
    EXPECT_LE(member("invoice_documents/0001.json").size(), limits.member_bytes);

    // Both document columns are emptied, so whatever documents() finds afterwards can only have
    // come from the archive.
    sql("UPDATE invoices SET xml_content = NULL, upo_xml = NULL");
    const auto outcome = import_into(pool, data(), 1, limits);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes, Lines{});
    EXPECT_EQ(documents(), before);
}

// A reference that leads nowhere is found only while the rows are being written, after the old
// ones were wiped. The test therefore shows that the whole restore is undone, not that it was
// refused early.
TEST_F(BackupImport, FailingRestoreLeavesTheDatabaseAsItWas) {
    seed();
    export_company();
    // The second invoice in the member, KOR/1/2025, is pointed at contractor 4242, which exists
    // neither in the archive nor in the database. The first invoice is still fine, so something
    // has been written before the failure.
    edit_json("invoices.json", [](auto& invoices) { invoices[1]["contractor_id"] = 4242; });
    // Makes the database differ from the archive. Without it, a restore that kept half of its work
    // could look the same as one that was undone.
    sql("UPDATE contractors SET name = 'Zmieniony' WHERE id = 11");
    const auto before = dump(pool);

    const auto outcome = import_into(pool, data(), 1);
    ASSERT_FALSE(outcome.report);
    EXPECT_TRUE(outcome.report.error().text().starts_with("Błąd importu faktury 'KOR/1/2025': "));
    EXPECT_EQ(outcome.report.error().text(),
              "Błąd importu faktury 'KOR/1/2025': kopia odwołuje się do wpisu, którego nie ma ani w niej, ani w bazie "
              "programu. Dane firmy pozostały bez zmian.");
    EXPECT_EQ(dump(pool), before);
    // The run ended in the invoices step, which comes after wiping, company, contractors and bank
    // accounts, so all of those had to be rolled back.
    EXPECT_EQ(steps().back(), "invoices 0/6");
}

// A backup of company 1 restored into a second company of the same database:
// company 1's rows still hold the archive's ids, so the restored rows get new
// ones, and every link inside the archive follows them.
TEST_F(BackupImport, RestoreIntoASecondCompanyOfTheSameDatabase) {
    seed();
    export_company();
    // Company 3 is the target of the restore. Companies 1 and 2 stay in the same tables and hold
    // the ids that the archive names.
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (3, 'Nowa', '')");
    // This dump covers company 1 and the shared contractors, so comparing it later also shows that
    // the restore added no second copy of a shared contractor.
    const auto company_one = dump(pool);

    const auto outcome = import_into(pool, data(), 3);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes, Lines{});
    EXPECT_EQ(dump(pool), company_one) << "company 1 stays as it was";
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 2"), 1);

    // Each link, seen from company {0}: both ends must belong to it (or be shared).
    const char* links[] = {
        "SELECT i.invoice_number || '>' || k.name AS x FROM invoices i JOIN contractors k ON k.id = i.contractor_id "
        "WHERE i.company_id = {0} AND (k.company_id = {0} OR k.company_id IS NULL)",
        "SELECT i.invoice_number || ':' || l.line_number || l.is_before_correction || l.name AS x FROM "
        "invoice_line_items l JOIN invoices i ON i.id = l.invoice_id WHERE i.company_id = {0}",
        "SELECT i.invoice_number || ':' || v.vat_rate || v.gross_amount AS x FROM invoice_vat_summary v JOIN invoices "
        "i ON i.id = v.invoice_id WHERE i.company_id = {0}",
        "SELECT i.invoice_number || ':' || b.account_name AS x FROM invoice_bank_accounts b JOIN invoices i ON i.id = "
        "b.invoice_id WHERE i.company_id = {0}",
        "SELECT i.invoice_number || ':' || p.reason AS x FROM invoice_payment_adjustments p JOIN invoices i ON i.id = "
        "p.invoice_id WHERE i.company_id = {0}",
        "SELECT i.invoice_number || ':' || a.original_name AS x FROM invoice_attachments a JOIN invoices i ON i.id = "
        "a.invoice_id WHERE a.company_id = {0} AND i.company_id = {0}",
        "SELECT i.invoice_number || ':' || s.name || '>' || k.name AS x FROM invoice_additional_subjects s JOIN "
        "invoices i ON i.id = s.invoice_id JOIN contractors k ON k.id = s.contractor_id WHERE i.company_id = {0}",
        "SELECT i.invoice_number || ':' || json_extract(o.order_data, '$.value') || json_extract(o.order_data, "
        "'$.lines[0].name') AS x FROM invoice_orders o JOIN invoices i ON i.id = o.invoice_id WHERE i.company_id = {0}",
        "SELECT p.invoice_number || '>' || r.invoice_number AS x FROM invoices p JOIN invoices r ON r.id = "
        "p.realized_as_invoice_id AND r.parent_proforma_id = p.id WHERE p.company_id = {0} AND r.company_id = {0}",
        "SELECT s.invoice_number || '>' || a.invoice_number AS x FROM invoice_advance_links l JOIN invoices s ON s.id "
        "= l.settlement_invoice_id JOIN invoices a ON a.id = l.advance_invoice_id WHERE s.company_id = {0} AND "
        "a.company_id = {0}",
        "SELECT c.invoice_number || '>' || o.invoice_number AS x FROM invoice_correction_links l JOIN invoices c ON "
        "c.id = l.correction_invoice_id JOIN invoices o ON o.id = l.original_invoice_id WHERE c.company_id = {0} AND "
        "o.company_id = {0}",
        "SELECT i.invoice_number || ':' || u.upo_xml AS x FROM invoice_upo u JOIN invoices i ON i.id = u.invoice_id "
        "WHERE i.company_id = {0}",
        "SELECT t.name || '>' || k.name || '>' || b.account_name || '>' || sk.name AS x FROM invoice_templates t JOIN "
        "contractors k ON k.id = t.contractor_id AND k.company_id = {0} JOIN template_bank_accounts tb ON "
        "tb.template_id = t.id JOIN bank_accounts b ON b.id = tb.bank_account_id AND b.company_id = {0} JOIN "
        "template_additional_subjects s ON s.template_id = t.id JOIN contractors sk ON sk.id = s.contractor_id AND "
        "sk.company_id = {0} WHERE t.company_id = {0}",
        "SELECT r.name || '>' || k.name || '>' || b.account_name || '>' || i.invoice_number AS x FROM "
        "recurring_invoices r JOIN contractors k ON k.id = r.contractor_id AND k.company_id = {0} JOIN bank_accounts b "
        "ON b.id = r.bank_account_id AND b.company_id = {0} JOIN invoices i ON i.id = r.last_generated_invoice_id AND "
        "i.company_id = {0} WHERE r.company_id = {0}",
        "SELECT name || ':' || vat_rate AS x FROM products WHERE company_id = {0}",
        "SELECT subject_type || ':' || total_synced_count AS x FROM ksef_sync_state WHERE company_id = {0}",
        "SELECT ksef_number AS x FROM ksef_synced_numbers WHERE company_id = {0}",
        "SELECT ksef_number || ':' || verification_code AS x FROM invoice_upo_data WHERE company_id = {0}",
    };
    // Each query is run for company 1 and for company 3 and must give the same text. The queries
    // return names and numbers instead of ids, because the ids are expected to differ.
    for (const char* link : links) {
        SCOPED_TRACE(link);
        const auto seen_from = [&](int company) {
            // The inner format fills {0} with the company's number; fmt::runtime is needed because
            // the query text is not known when compiling. The rows are sorted by x, and ifnull
            // turns "no rows" into an empty text instead of NULL.
            return scalar(fmt::format("SELECT ifnull(group_concat(x, ','), '') FROM ({} ORDER BY x)",
                                      fmt::format(fmt::runtime(link), company)));
        };
        // Guards the comparison below: a query whose joins match nothing would give two empty
        // texts and pass without testing the link.
        EXPECT_FALSE(seen_from(1).empty());
        EXPECT_EQ(seen_from(3), seen_from(1));
    }
    // The restored attachment row has a file of its own: deleting one company's
    // document must not take the other's.
    const auto restored_name = scalar("SELECT filename FROM invoice_attachments WHERE company_id = 3 AND "
                                      "original_name = 'umowa.pdf'");
    // Company 1 already owns 2025/01/umowa.pdf, so the restored row has to carry another name. The
    // folder part is kept, and the two reads below show that both files hold the full content.
    EXPECT_NE(restored_name, "2025/01/umowa.pdf");
    EXPECT_TRUE(restored_name.starts_with("2025/01/")) << restored_name;
    EXPECT_EQ(read_bytes(attachments() / restored_name), "%PDF umowa \x01\x02");
    EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), "%PDF umowa \x01\x02");
}

// An attachment's names are held to the rule of names at the restore as at
// the attach: a row the rule refuses fails the restore, which then leaves
// everything as it was.
TEST_F(BackupImport, AttachmentNamesTheRuleRefusesFailTheRestore) {
    seed();
    export_company();
    // Taken once, ahead of all cases: each restore is meant to fail, so the same dump has to match
    // after every one of them.
    const auto before = dump(pool);
    const struct {
        const char* key;
        const char* value;
        const char* text;
    } cases[] = {
        {"original_name", "umowa\u202e.pdf",
         "Błąd importu metadanych załącznika: Nazwa załącznika: tekst zawiera znak kierunku pisma bez pary "
         "(U+202E)."},
        {"filename", "2025/01/\ufeffumowa.pdf",
         "Błąd importu metadanych załącznika: Nazwa pliku załącznika: tekst zawiera niedozwolony znak (U+FEFF)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Exports again for each case, since the edit below changes the archive. The database is
        // unchanged after a refusal, so the new archive holds the same data as the first.
        export_company();
        // The key is overwritten in every attachment of every invoice, so it does not matter which
        // row the restore checks first.
        edit_json("invoices.json", [&](auto& invoices) {
            for (auto& invoice : invoices)
                for (auto& attachment : invoice["attachments"]) attachment[c.key] = c.value;
        });
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_FALSE(outcome.report);
        // The refusal is the case's text followed by the promise that the data are unchanged; the
        // dump after it checks that promise.
        EXPECT_EQ(outcome.report.error().text(), fmt::format("{} Dane firmy pozostały bez zmian.", c.text));
        EXPECT_EQ(dump(pool), before);
    }
}

// Each limit is checked alone: a case sets one field and leaves the others at their defaults, so
// the message shows which bound stopped the reading.
TEST_F(BackupImport, ArchiveLimitsStopTheReading) {
    seed();
    export_company();
    // A gzip bomb: a JSON member of 8 MiB of blanks packs into a few kilobytes.
    rewrite([](auto& members) { members.emplace_back("notes.json", string(8u << 20, ' ')); });
    struct Case {
        const char* name;
        archive_io::ArchiveLimits limits;
        string error;
    };
    // The added member is 8388608 bytes long. It is past the 1048576 allowed for one member in the
    // first case and past the 4194304 allowed for the whole in the second; the third case stops at
    // the count of entries whatever their size.
    const Case cases[] = {
        {"one JSON member",
         {.member_bytes = 1u << 20},
         "Plik 'notes.json' w archiwum jest za duży (dozwolone najwyżej 1048576 bajtów)"},
        {"bytes unpacked",
         {.unpacked_bytes = 4u << 20},
         "Archiwum po rozpakowaniu jest za duże (dozwolone najwyżej 4194304 bajtów)"},
        {"entries", {.entries = 5}, "Archiwum ma za dużo wpisów (dozwolone najwyżej 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = import_into(pool, data(), 1, c.limits);
        ASSERT_FALSE(outcome.report);
        EXPECT_TRUE(outcome.report.error().text().starts_with(c.error)) << outcome.report.error().text();
        // Only the first step was reported. The reading itself stopped, so neither the validation
        // nor the wiping began.
        EXPECT_EQ(steps(), Lines{"reading 0/1"});
    }
    // Just inside every limit, the same archive imports; how big it is packed does not matter.
    const auto outcome = import_into(pool, data(), 1, {(8u << 20) + (1u << 20), (8u << 20), 17});
    EXPECT_TRUE(outcome.report) << outcome.report.error().text();
}

// Archives that are read without trouble but have a wrong or missing member. Each case changes one
// thing in an otherwise valid archive, so the start of the message shows which check caught it.
TEST_F(BackupImport, MemberErrors) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::pair<string, string>>&)> change;
        string error;
    };
    // Returns the change for a case: a function that removes the named member. The name is
    // captured by value because the function runs long after this call has returned.
    const auto drop = [](const char* member) {
        return [member](std::vector<std::pair<string, string>>& members) {
            std::erase_if(members, [&](const auto& m) { return m.first == member; });
        };
    };
    // Returns a change that swaps the member's whole text and leaves its place in the archive as
    // it was.
    const auto replace = [](const char* member, const char* text) {
        return [member, text](std::vector<std::pair<string, string>>& members) {
            for (auto& m : members)
                if (m.first == member) m.second = text;
        };
    };
    // The version case has a trailing blank: "1.0 " is refused although "1.0" is required, so
    // versions are compared exactly. In "[{}, {}, 3]" the message counts from one, hence element
    // 3. The byte C5 begins a two-byte UTF-8 character that never ends.
    const Case cases[] = {
        {"no manifest", drop("manifest.json"), "Brak manifest.json w archiwum"},
        {"no company", drop("company.json"), "Brak company.json w archiwum"},
        {"other version", replace("manifest.json", R"({"format_version": "1.0 ", "app_version": "", "exported_at": "",
          "company_name": "", "company_nip": "", "environment": "", "invoice_count": 0, "attachment_count": 0})"),
         "Nieobsługiwana wersja formatu: 1.0 . Wymagana: 1.0"},
        {"contractor not an object", replace("contractors.json", "[{}, {}, 3]"),
         "Nieprawidłowe dane kontrahentów: element 3 nie jest obiektem"},
        {"invalid UTF-8", [](auto& members) { members.emplace_back("notes.txt", "\xC5"); },
         "Błąd odczytu 'notes.txt': "},
    };
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the exported bytes, so a member dropped by one case is back for
        // the next.
        test_support::write_file(archive(), exported);
        rewrite(c.change);
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_FALSE(outcome.report);
        // Only the start is compared, because some of these messages go on with details of the
        // parser or the decoder.
        EXPECT_TRUE(outcome.report.error().text().starts_with(c.error)) << outcome.report.error().text();
    }
}

// Only a gzip-compressed tar is a backup: anything else is refused in our words.
TEST_F(BackupImport, AFileThatIsNotAGzipTarFailsAtItsFirstEntry) {
    seed();
    export_company();
    const auto folder = temp_.path() / "plain";
    std::filesystem::create_directories(folder);
    test_support::write_file(folder / "manifest.json", "{}");
    const std::string tar = "tar -C '" + folder.string() + "' ";
    const auto plain_tar = temp_.path() / "kopia.tar";
    const auto gzip_text = temp_.path() / "manifest.json.gz";
    // With -C the archive holds plain manifest.json without its folder, a name a real backup has
    // too. What is wrong with this file is only the missing compression.
    ASSERT_EQ(std::system((tar + "-cf '" + plain_tar.string() + "' manifest.json").c_str()), 0);
    // The -k option keeps the text file, which serves as the third case below. The result is valid
    // gzip around something that is no tar.
    ASSERT_EQ(std::system(("gzip -k '" + (folder / "manifest.json").string() + "' && mv '" +
                           (folder / "manifest.json.gz").string() + "' '" + gzip_text.string() + "'")
                              .c_str()),
              0);
    // The plain tar and the plain text share this message, since both already fail at the first
    // layer. The gzip of a text passes that layer and gets the other message.
    const string not_gzip =
        "Ten plik nie jest kopią zapasową programu (nie jest archiwum tar skompresowanym gzip); nic "
        "nie zostało zmienione.";
    const struct {
        const char* name;
        std::filesystem::path file;
        string error;
    } cases[] = {
        {"plain tar", plain_tar, not_gzip},
        {"gzip of a text", gzip_text,
         "Ten plik nie jest kopią zapasową programu (skompresowane dane nie są archiwum tar); nic nie zostało "
         "zmienione."},
        {"text", folder / "manifest.json", not_gzip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // import_into always reads archive(), so each candidate is copied over the export there.
        std::filesystem::copy_file(c.file, archive(), std::filesystem::copy_options::overwrite_existing);
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_FALSE(outcome.report);
        EXPECT_EQ(outcome.report.error().text(), c.error);
    }
}

// A member of a hand-made tar archive: what the writer never writes.
struct RawMember {
    string name;
    string bytes;
    char type = '0'; // '0' a file, '1' a hard link, '2' a symbolic link, '3' a device, '6' a FIFO
    // The target of a hard or symbolic link. It is written into the header for every type and
    // stays empty for the others.
    string link{};
    std::optional<std::uint64_t> said_size{}; // what its header says, when it lies
};

// The members as a GNU tar archive with ustar headers, gzip-compressed.
void write_raw_archive(const std::filesystem::path& path, const std::vector<RawMember>& members) {
    // Builds the archive byte by byte, since TarGzWriter offers no way to write links, devices or
    // false sizes. For each member it appends a 512-byte header, the content and the padding, and
    // then compresses the whole with the system's gzip.
    string tar;
    for (const auto& m : members) {
        string header(512, '\0');
        // Writes a field at its fixed offset and cuts text that is too long, so a field never runs
        // into the next. Shorter text leaves the zeros of the header behind it, which end the
        // field.
        const auto put = [&](std::size_t at, std::size_t width, std::string_view text) {
            header.replace(at, std::min(width, text.size()), text.substr(0, width));
        };
        put(0, 100, m.name);
        put(100, 8, "0000644");
        put(108, 8, "0000000");
        put(116, 8, "0000000");
        // The size is eleven octal digits: 1000 bytes become 00000001750. When said_size is set,
        // the header claims that number while the bytes appended below stay as they are, which is
        // how a lying header is made.
        put(124, 12, fmt::format("{:011o}", m.said_size.value_or(m.bytes.size())));
        put(136, 12, "00000000000");
        // The checksum is defined over the header with its own field filled with blanks, so the
        // blanks have to stand here before the sum is taken.
        put(148, 8, "        ");
        header[156] = m.type;
        put(157, 100, m.link);
        // The length 8 is given because the text has a NUL inside. The literal is split after \0
        // because the zeros that follow would otherwise be read as part of one octal escape.
        put(257, 8,
            string("ustar\0"
                   "00",
                   8));
        // Summed as unsigned bytes, as the format asks; with a signed char, the non-ASCII bytes of
        // a name would be subtracted. This has to come after all other fields are written, or the
        // reader would see a wrong checksum.
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        put(148, 8, fmt::format("{:06o}", sum) + string("\0 ", 2));
        tar += header;
        tar += m.bytes;
        // Pads the content to whole blocks. For 1000 bytes, 1000 % 512 is 488, so 24 zeros follow
        // and the member takes 1024 bytes. The outer % 512 makes the padding 0 when the content
        // already ends on a block.
        tar.append((512 - m.bytes.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros mark the end of a tar archive.
    tar.append(1024, '\0');
    const auto plain = path.string() + ".tar";
    test_support::write_file(plain, tar);
    // The -n option keeps the name and time of the scratch file out of the gzip header. A failed
    // assertion ends only this function, and the test that called it goes on.
    ASSERT_EQ(std::system(("gzip -c -n '" + plain + "' > '" + path.string() + "'").c_str()), 0);
    std::filesystem::remove(plain);
}

// The backup import's door: an archive is checked whole before anything
// changes. What the writer never writes (a member named twice, a name that
// is absolute or climbs out, a member that is no regular file, a size
// header that lies, an attachment past the member bound) is refused naming
// the member, and the company's data stay as they were.
TEST_F(BackupImport, BackupImportDoorRefusesWhatTheWriterNeverWritesBeforeAnythingChanges) {
    seed();
    export_company();
    std::vector<RawMember> exported;
    // The valid members are carried over as raw ones of the default type, a regular file. Each
    // case below is this archive with something added or replaced.
    for (auto& e : MUST(archive_io::read_tar_gz(archive(), {}))) exported.push_back({e.path, e.bytes});
    const auto before = dump(pool);
    // Longer than one 512-byte block, so that a header with a wrong size moves the reader to a
    // place where no header stands.
    const string a_kilobyte(1000, 'a');
    struct Case {
        const char* name;
        std::vector<RawMember> added; // after the exported members; with `replaces`, in place of one so named
        string error;
        archive_io::ArchiveLimits limits{};
        bool replaces = false;
    };
    // The endings of three messages that many cases share. The opening quote and the member's name
    // stand in the case itself, so each message still shows which member is meant.
    const string twice = "' występuje w archiwum więcej niż raz; kopii nie przywrócono";
    const string outside = "' w archiwum ma ścieżkę bezwzględną albo wychodzącą poza archiwum; kopii nie przywrócono";
    const string not_a_file = "' w archiwum nie jest zwykłym plikiem (dowiązanie, potok albo urządzenie); kopii nie "
                              "przywrócono";
    // The lying sizes, traced: with size 0 the reader expects the next header where the block of
    // letters begins, so b.json is never reached. With size 5000 only 1000 bytes, 24 of padding
    // and 1024 of end marker remain, so the data run out. The large attachment has 614400 bytes
    // against a bound of 524288.
    const Case cases[] = {
        {"a second invoices.json", {{"invoices.json", "[]"}}, "Plik 'invoices.json" + twice},
        {"a second attachment",
         {{"attachments/2025/01/umowa.pdf", "inna"}},
         "Plik 'attachments/2025/01/umowa.pdf" + twice},
        {"a member climbing out", {{"../poza.json", "{}"}}, "Błąd ścieżki: plik '../poza.json" + outside},
        {"an attachment climbing out",
         {{"attachments/../poza.pdf", "x"}},
         "Błąd ścieżki: plik 'attachments/../poza.pdf" + outside},
        {"an attachment climbing out of a folder",
         {{"attachments/2025/../../poza.pdf", "x"}},
         "Błąd ścieżki: plik 'attachments/2025/../../poza.pdf" + outside},
        {"an absolute name", {{"/tmp/poza.json", "{}"}}, "Błąd ścieżki: plik '/tmp/poza.json" + outside},
        {"a symbolic link",
         {{"attachments/link.pdf", "", '2', "/etc/passwd"}},
         "Plik 'attachments/link.pdf" + not_a_file},
        {"a hard link",
         {{"attachments/hard.pdf", "", '1', "manifest.json"}},
         "Plik 'attachments/hard.pdf" + not_a_file},
        {"a device", {{"attachments/dev", "", '3'}}, "Plik 'attachments/dev" + not_a_file},
        {"a FIFO", {{"attachments/fifo", "", '6'}}, "Plik 'attachments/fifo" + not_a_file},
        {"a size header that says less",
         {{"attachments/a.pdf", a_kilobyte, '0', "", 0}, {"b.json", "{}"}},
         "Kopia zapasowa jest uszkodzona (wpis po pliku 'attachments/a.pdf' nie daje się odczytać: rozmiar w "
         "nagłówku tego pliku nie zgadza się z jego treścią); nic nie zostało zmienione. Użyj innej kopii."},
        {"a size header that says more",
         {{"attachments/a.pdf", a_kilobyte, '0', "", 5000}},
         "Kopia zapasowa jest uszkodzona (plik 'attachments/a.pdf' w archiwum urywa się w połowie); nic nie zostało "
         "zmienione. Użyj innej kopii."},
        {"an attachment past the member bound",
         {{"attachments/a.pdf", string(600u << 10, 'a')}},
         "Plik 'attachments/a.pdf' w archiwum jest za duży (dozwolone najwyżej 524288 bajtów)",
         {.member_bytes = 512u << 10}},
        {"a member that is no JSON",
         {{"contractors.json", "nie JSON"}},
         "Nieprawidłowe dane kontrahentów: błąd składni JSON w bajcie 2",
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so additions do not pile up.
        auto members = exported;
        // A case without `replaces` appends even when the name is taken, which is what produces a
        // member that occurs twice. With it, the new member takes the old one's place and the name
        // stays unique.
        for (const auto& added : c.added) {
            const auto same =
                std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.name == added.name; });
            if (c.replaces && same != members.end())
                *same = added;
            else
                members.push_back(added);
        }
        write_raw_archive(archive(), members);
        const auto outcome = import_into(pool, data(), 1, c.limits);
        ASSERT_FALSE(outcome.report);
        EXPECT_EQ(outcome.report.error().text(), c.error);
        // Refused while reading, or at the latest while validating: nothing was wiped.
        const Lines reached = steps();
        // find returning the end means that the wiping step was never reported.
        EXPECT_EQ(std::find(reached.begin(), reached.end(), "wiping 0/1"), reached.end());
        EXPECT_EQ(dump(pool), before);
        // Where attachments/../poza.pdf would land if the name were simply joined to the data
        // folder; the next line looks for the one added attachment with an ordinary name.
        EXPECT_FALSE(std::filesystem::exists(data() / "poza.pdf"));
        EXPECT_FALSE(std::filesystem::exists(attachments() / "a.pdf"));
    }
    // The same members, each once and as they are, restore.
    write_raw_archive(archive(), exported);
    // The control run: the hand-built tar format itself is accepted, so the refusals above came
    // from what each case added and not from the way the archive was put together.
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->restored.invoices, 6);
}

// The stored names carry year/month folders; one that would leave the
// attachments folder through a link in it is refused into the report, the
// data stay restored. A file that no restored invoice names is not written,
// only named.
TEST_F(BackupImport, AttachmentNamesAreCheckedLikeStoredNames) {
    seed();
    export_company();
    // Copies an exported attachment row to two other invoices under new names: a.pdf for invoice
    // 101, directly in the folder, and obok/2025/b.pdf for 102, which looks like an ordinary
    // stored name.
    edit_json("invoices.json", [](auto& invoices) {
        const auto row = invoices[0]["attachments"][0];
        for (const auto& [invoice_id, name] : {std::pair{101, "a.pdf"}, std::pair{102, "obok/2025/b.pdf"}})
            for (auto& invoice : invoices)
                if (invoice["id"] == invoice_id) {
                    auto attachment = row;
                    attachment["id"] = 400 + invoice_id;
                    attachment["invoice_id"] = invoice_id;
                    attachment["filename"] = name;
                    invoice["attachments"].push_back(attachment);
                }
    });
    // Adds the files those rows name, a bare folder entry with no content, and niczyj.pdf, which
    // no row mentions. The folder entry must cause neither a file nor a note.
    rewrite([](auto& members) {
        members.emplace_back("attachments/", "");
        members.emplace_back("attachments/a.pdf", "a");
        members.emplace_back("attachments/obok/2025/b.pdf", "b");
        members.emplace_back("attachments/niczyj.pdf", "c");
    });
    // A link in the folder that leads outside: no folder is made out there.
    const auto outside = temp_.path() / "obok";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(attachments());
    // With this link in place the name obok/2025/b.pdf has nothing suspicious in its text, yet it
    // would resolve to a folder outside. Only a check against the real folders on disk can notice
    // it.
    std::filesystem::create_directory_symlink(outside, attachments() / "obok");
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    const auto& notes = outcome.report->notes;
    // An assertion, because the two notes are read by position below: first the file that could
    // not be placed, then the file nobody named.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(notes.at(0).starts_with("Aplikacja przywróciła dane, ale nie zapisała załączników (1): "
                                        "obok/2025/b.pdf. Pierwszy błąd: Nieprawidłowa ścieżka załącznika"))
        << notes.at(0);
    EXPECT_EQ(notes.at(1), "Kopia zawiera pliki załączników, których nie ma żadna przywrócona faktura (1): "
                           "niczyj.pdf. Aplikacja ich nie zapisała.");
    EXPECT_EQ(read_bytes(attachments() / "a.pdf"), "a");
    EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), "%PDF umowa \x01\x02");
    EXPECT_FALSE(std::filesystem::exists(attachments() / "niczyj.pdf"));
    EXPECT_FALSE(std::filesystem::exists(data() / "poza.pdf"));
    // Empty means that not even the subfolder 2025 was created behind the link, so the name was
    // refused before any folder was made for it.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // Nothing of the files' way in is left in the folder.
    std::vector<string> left;
    // The iterator does not descend into linked folders by default, and only regular files are
    // listed, so the link itself is left out of the comparison.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(attachments()))
        if (entry.is_regular_file()) left.push_back(std::filesystem::relative(entry.path(), attachments()).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<string>{"2025/01/umowa.pdf", "a.pdf"}));
}

// The advance invoice's order stands beside the invoice's own keys: one that
// does not read costs a report line and the order, never the restore.
TEST_F(BackupImport, AMalformedOrderIsReportedAndLeftOut) {
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    // Three orders that cannot be read cost a note each. A null and a missing key both mean that
    // there was no order, so they pass in silence.
    const struct {
        const char* name;
        const char* order; // JSON text; none: the key is left out, as older backups have it
        bool reported;
    } cases[] = {
        {"a text", R"("zamówienie")", true},    {"lines not a list", R"({"value": 123, "lines": 3})", true},
        {"no value", R"({"lines": []})", true}, {"null", "null", false},
        {"left out", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the exported bytes, since the previous case replaced or erased the order key in
        // the archive.
        test_support::write_file(archive(), exported);
        // Only the advance invoice ZAL/1/2025 is touched; it is the one invoice the seed gives an
        // order.
        edit_json("invoices.json", [&](auto& invoices) {
            for (auto& invoice : invoices)
                if (invoice["invoice_number"] == "ZAL/1/2025") {
                    if (c.order)
                        invoice["order"] = nlohmann::ordered_json::parse(c.order);
                    else
                        invoice.erase("order");
                }
        });
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        EXPECT_EQ(outcome.report->notes,
                  c.reported ? Lines{"Faktura \"ZAL/1/2025\": zamówienie zapisane w kopii jest nieczytelne, więc "
                                     "aplikacja przywróciła fakturę bez niego. Wpisz zamówienie ponownie w fakturze."}
                             : Lines{});
        EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 1"), 6);
        // Zero in every case: the order that the seed or an earlier state had stored is wiped with
        // the company's rows and does not survive beside the invoice.
        EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoice_orders"), 0);
    }
}

// An archived register row is held to its register's own checks: one they
// refuse is reported and left out, never stored broken; the documents that
// named it keep their own copy of its data, and the rest is restored.
TEST_F(BackupImport, ARowTheRegisterRefusesIsReportedAndLeftOut) {
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    // Returns a reference into the parsed list, so an assignment through it changes the archive.
    // The return type is written out because without it the lambda would hand back a copy. A
    // missing contractor throws, so a changed seed cannot turn a case into a test of nothing.
    const auto own = [](nlohmann::ordered_json& list) -> nlohmann::ordered_json& {
        for (auto& contractor : list)
            if (contractor["name"] == "Własny") return contractor;
        throw std::logic_error("no contractor Własny");
    };
    // The NIP case changes only the check digit. For 2222222222 the weights 6, 5, 7, 2, 3, 4, 5,
    // 6, 7 give 2 × 45 = 90, and 90 mod 11 is 2, the last digit; a 3 there is wrong. The long name
    // has 513 characters against 512 allowed. The other cases put an invisible character into a
    // field or change the last digit of the IBAN.
    const struct {
        const char* name;
        const char* member;
        std::function<void(nlohmann::ordered_json&)> change;
        string report_start;
        const char* left_out;     // counts 0 after the restore
        std::int64_t contractors; // restored, the refused one not counted
    } cases[] = {
        {"a NIP with a wrong check digit", "contractors.json", [&](auto& list) { own(list)["nip"] = "2222222223"; },
         "Kontrahent \"Własny\": NIP kontrahenta", "SELECT count(*) FROM contractors WHERE name = 'Własny'", 2},
        {"a name longer than FA(3) takes", "contractors.json",
         [&](auto& list) { own(list)["name"] = string(513, 'x'); },
         "Kontrahent \"" + string(513, 'x') + "\": Nazwa kontrahenta: tekst może mieć najwyżej 512 znaków (ma 513).",
         "SELECT count(*) FROM contractors WHERE company_id = 1", 2},
        {"a hidden character in an account number", "bank_accounts.json",
         [](auto& list) { list[0]["account_number"] = "6110901014\u200b0000071219812874"; },
         "Rachunek \"Główne\": Numer konta: tekst zawiera niedozwolony znak (U+200B).",
         "SELECT count(*) FROM bank_accounts WHERE company_id = 1", 3},
        {"a hidden character in an IBAN", "bank_accounts.json",
         [](auto& list) { list[0]["iban"] = "PL61109010140000071219812874\u200b"; },
         "Rachunek \"Główne\": IBAN: tekst zawiera niedozwolony znak (U+200B).",
         "SELECT count(*) FROM bank_accounts WHERE company_id = 1", 3},
        {"a hidden character in an e-mail address", "contractors.json",
         [&](auto& list) { own(list)["email"] = "biuro@k\u2060upiec.pl"; },
         "Kontrahent \"Własny\": E-mail kontrahenta: tekst zawiera niedozwolony znak (U+2060).",
         "SELECT count(*) FROM contractors WHERE name = 'Własny'", 2},
        {"an IBAN with a wrong checksum", "bank_accounts.json",
         [](auto& list) { list[0]["iban"] = "PL61109010140000071219812875"; },
         "Rachunek \"Główne\": ", "SELECT count(*) FROM bank_accounts WHERE company_id = 1", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs against the same company each time. The contractor or account left out by one case
        // is restored by the next, because every case begins with the untouched archive.
        const auto outcome = import_changed(exported, c.member, c.change);
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        const auto& notes = outcome.report->notes;
        // Exactly one note: a row left out does not lead to further lines about the invoices or
        // templates that had named it.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes.at(0).starts_with(c.report_start)) << notes.at(0);
        EXPECT_TRUE(notes.at(0).ends_with("Aplikacja pominęła ten wpis kopii.")) << notes.at(0);
        // A refused contractor lowers the count from 3 to 2; when a bank account is refused, all 3
        // contractors are there.
        EXPECT_EQ(outcome.report->restored.contractors, c.contractors);
        EXPECT_EQ(scalar<std::int64_t>(c.left_out), 0);
        EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 1"), 6);
    }
    // The last case: the template and the schedule lost only their account.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM template_bank_accounts WHERE bank_account_id IS NULL"), 1);
    // The schedule itself survived; only its link to the refused account is NULL. The same holds
    // for the template's account row checked above.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM recurring_invoices WHERE bank_account_id IS NULL"), 1);

    // A contractor left out: its invoices keep the name they were issued with.
    test_support::write_file(archive(), exported);
    // Repeats the first case because the last one in the loop was about a bank account and had
    // brought the contractor back.
    edit_json("contractors.json", [&](auto& list) { own(list)["nip"] = "2222222223"; });
    ASSERT_TRUE(import_into(pool, data(), 1).report);
    // ifnull puts a word in place of the missing link, since a NULL would swallow the name in the
    // || chain.
    EXPECT_EQ(scalar("SELECT ifnull(contractor_id, 'brak') || ' ' || contractor_name FROM invoices WHERE id = 100"),
              "brak Własny");

    // The company's own data: the stored ones stay.
    test_support::write_file(archive(), exported);
    // The check digit is wrong here too: 6 × 5 + 5 × 2 + 7 × 6 is 82, and 82 mod 11 is 5, not 2.
    // The new name is valid by itself, so the test can show whether a refused company row is taken
    // in part.
    edit_json("company.json", [](auto& company) {
        company["nip"] = "5260000002";
        company["company_name"] = "Zmieniona";
    });
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    ASSERT_EQ(outcome.report->notes.size(), 1u);
    EXPECT_TRUE(outcome.report->notes.at(0).starts_with("Dane firmy z kopii: NIP firmy"))
        << outcome.report->notes.at(0);
    EXPECT_EQ(outcome.report->restored.company_name, "Firma Łódź") << "the name the company keeps";
    // Neither the NIP nor the name changed: the archived company data are taken as a whole or not
    // at all.
    EXPECT_EQ(scalar("SELECT company_name || ' ' || nip FROM company_config WHERE id = 1"), "Firma Łódź 5260000005");
}

// The archived correction counter is restored within the numbering's bound;
// one past it leaves the company's data as it is, with the note that says why.
TEST_F(BackupImport, AnArchivedCounterPastTheNumberingBoundLeavesTheCompanyAsItIs) {
    // Eighteen nines. It lies well below the largest 64-bit integer, so max + 1 can be written to
    // the archive and is refused by the rule, not by an overflow.
    constexpr std::int64_t max = 999'999'999'999'999'999;
    struct Case {
        std::int64_t archived;
        Lines notes;
        std::int64_t stored;
    };
    const Case cases[] = {
        {max, {}, max},
        {max + 1,
         {"Dane firmy z kopii: Numer sekwencyjny korygujących musi być <= 999999999999999999. Aplikacja zostawiła "
          "dotychczasowe dane firmy; popraw je w ustawieniach."},
         4},
    };
    seed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archived);
        // Puts the counter back to 4 before each export. The first case leaves the maximum stored,
        // so without this the second could not show that the old value stays.
        sql("UPDATE company_config SET next_correction_sequence = 4 WHERE id = 1");
        export_company();
        // The number is set in the archive and not in the database, so it is the restore that
        // meets it first.
        edit_json("company.json", [&](auto& company) { company["next_correction_sequence"] = c.archived; });
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        EXPECT_EQ(outcome.report->notes, c.notes);
        EXPECT_EQ(scalar<std::int64_t>("SELECT next_correction_sequence FROM company_config WHERE id = 1"), c.stored);
    }
}

// The refusal of a quantity that is too large reads the same for products, templates and schedules
// except for its label, so the cases below share the text from here.
std::string quantity_past(std::string_view label) {
    return fmt::format("{}: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999).",
                       label);
}

// Products, templates, their parties and schedules come field by field, and
// are then held to what their own doors refuse, as the register rows are.
TEST_F(BackupImport, APlanOrProductItsDoorRefusesIsReportedAndLeftOut) {
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    // The ending that says the row was skipped. It begins with a blank because it follows a
    // finished sentence.
    const string left_out = " Aplikacja pominęła ten wpis kopii.";
    // `gone` and `kept` are queries that must give 0 and 1: the first shows that the refused row
    // was not stored, the second that another row from the same archive still was.
    const struct {
        const char* name;
        const char* member;
        std::function<void(nlohmann::ordered_json&)> change;
        string note;
        // For a template with a name already in use this is a sum over three tables, so it is 0
        // only when neither the template nor its party nor its account row was stored.
        const char* gone; // counts 0 after the restore
        const char* kept; // counts 1 after the restore
        // The restored count in the report: 0 when the product itself is refused, otherwise 1 for
        // product 800.
        std::int64_t products;
    } cases[] = {
        {"a hidden character in a product's PKWiU", "products.json",
         [](auto& list) { list[0]["pkwiu"] = "10.\u200b11"; },
         "Produkt \"Butelka\": PKWiU produktu: tekst zawiera niedozwolony znak (U+200B)." + left_out,
         "SELECT count(*) FROM products WHERE company_id = 1", "SELECT count(*) FROM invoice_templates", 0},
        {"a product's GTU code longer than FA(3) takes", "products.json",
         [](auto& list) { list[0]["gtu_code"] = string(51, 'G'); },
         "Produkt \"Butelka\": Kod GTU produktu: tekst może mieć najwyżej 50 znaków (ma 51)." + left_out,
         "SELECT count(*) FROM products WHERE company_id = 1", "SELECT count(*) FROM invoice_templates", 0},
        {"a hidden character in a template line's PKWiU", "templates.json",
         [](auto& list) { list[0]["line_items"][0]["pkwiu"] = "10.\u200b11"; },
         "Szablon \"Abonament\": Pozycja 1, PKWiU: tekst zawiera niedozwolony znak (U+200B)." + left_out,
         "SELECT count(*) FROM invoice_templates", "SELECT count(*) FROM products WHERE company_id = 1", 1},
        {"a hidden character in a template party's NIP", "templates.json",
         [](auto& list) { list[0]["additional_subjects"][0]["nip"] = "526\u200b0000005"; },
         "Podmiot \"Płatnik\" (szablon \"Abonament\"): Podmiot trzeci 1, NIP: tekst zawiera niedozwolony znak "
         "(U+200B)." +
             left_out,
         "SELECT count(*) FROM template_additional_subjects", "SELECT count(*) FROM invoice_templates", 1},
        {"a hidden character in a schedule line's GTU code", "recurring.json",
         [](auto& list) { list[0]["line_items"][0]["gtu_code"] = "GTU_\u200b01"; },
         "Faktura cykliczna \"Co miesiąc\": Pozycja 1, kod GTU: tekst zawiera niedozwolony znak (U+200B)." + left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM invoice_templates", 1},
        {"a hidden character in a schedule's currency", "recurring.json",
         [](auto& list) { list[0]["currency_code"] = "PL\u200bN"; },
         "Faktura cykliczna \"Co miesiąc\": Kod waluty: tekst zawiera niedozwolony znak (U+200B)." + left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM products WHERE company_id = 1", 1},
        {"a product's quantity finer than an invoice line's", "products.json",
         [](auto& list) { list[0]["quantity"] = 1e-7; },
         "Produkt \"Butelka\": Ilość produktu: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) "
         "(jest 0.0000001)." +
             left_out,
         "SELECT count(*) FROM products WHERE company_id = 1", "SELECT count(*) FROM invoice_templates", 0},
        {"a product's quantity past the bound", "products.json", [](auto& list) { list[0]["quantity"] = 1e15; },
         "Produkt \"Butelka\": " + quantity_past("Ilość produktu") + left_out,
         "SELECT count(*) FROM products WHERE company_id = 1", "SELECT count(*) FROM invoice_templates", 0},
        {"a template line's quantity past the bound", "templates.json",
         [](auto& list) { list[0]["line_items"][0]["quantity"] = 1e15; },
         "Szablon \"Abonament\": " + quantity_past("Pozycja 1, ilość") + left_out,
         "SELECT count(*) FROM invoice_templates", "SELECT count(*) FROM products WHERE company_id = 1", 1},
        {"a template line's price past the money bound", "templates.json",
         [](auto& list) { list[0]["line_items"][0]["unit_net_price"] = 1e12; },
         "Szablon \"Abonament\": Pozycja 1, cena jednostkowa netto: kwota przekracza zakres, który program liczy "
         "dokładnie do grosza (najwyżej 999 999 999 999,99)." +
             left_out,
         "SELECT count(*) FROM invoice_templates", "SELECT count(*) FROM products WHERE company_id = 1", 1},
        {"a template of a name another archived template holds", "templates.json",
         [](auto& list) {
             // A copy of template 900 with new ids for itself and its party but the same name. The
             // first one in the list is kept and the later one is refused, which is why the note
             // names id 900.
             auto second = list[0];
             second["id"] = 901;
             second["additional_subjects"][0]["id"] = 911;
             list.push_back(second);
         },
         "Szablon \"Abonament\": Szablon o nazwie \"Abonament\" już istnieje (id: 900)." + left_out,
         "SELECT (SELECT count(*) FROM invoice_templates WHERE id = 901) + (SELECT count(*) FROM "
         "template_additional_subjects WHERE id = 911) + (SELECT count(*) FROM template_bank_accounts WHERE "
         "template_id = 901)",
         "SELECT count(*) FROM invoice_templates WHERE name = 'Abonament'", 1},
        {"a template of a type templates do not make", "templates.json",
         [](auto& list) { list[0]["invoice_type"] = "VAT_CORRECTING"; },
         "Szablon \"Abonament\": Szablon nie obsługuje typu faktury VAT_CORRECTING. Dozwolone typy: VAT, ADVANCE, "
         "MARGIN." +
             left_out,
         "SELECT count(*) FROM invoice_templates", "SELECT count(*) FROM products WHERE company_id = 1", 1},
        {"a schedule of a type no invoice has", "recurring.json", [](auto& list) { list[0]["invoice_type"] = "KOR"; },
         "Faktura cykliczna \"Co miesiąc\": Nieznany typ faktury: 'KOR'. Dozwolone: VAT, VAT_CORRECTING, ADVANCE, "
         "ADVANCE_CORRECTING, SETTLEMENT, SETTLEMENT_CORRECTING, MARGIN, RR, SIMPLIFIED." +
             left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM invoice_templates", 1},
        {"a schedule of a type schedules do not make", "recurring.json",
         [](auto& list) { list[0]["invoice_type"] = "SETTLEMENT"; },
         "Faktura cykliczna \"Co miesiąc\": Faktura cykliczna nie obsługuje typu \"Rozliczeniowa (końcowa)\" "
         "(SETTLEMENT): faktura rozliczeniowa musi wskazać rozliczane faktury zaliczkowe, a harmonogram nie "
         "przechowuje powiązań z konkretnymi dokumentami." +
             left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM invoice_templates", 1},
        {"a schedule line's quantity past the bound", "recurring.json",
         [](auto& list) { list[0]["line_items"][0]["quantity"] = 1e15; },
         "Faktura cykliczna \"Co miesiąc\": " + quantity_past("Pozycja 1, ilość") + left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM invoice_templates", 1},
        {"a schedule line's quantity finer than FA(3) writes", "recurring.json",
         [](auto& list) { list[0]["line_items"][0]["quantity"] = 1e-7; },
         "Faktura cykliczna \"Co miesiąc\": Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle "
         "zapisuje FA(3) (jest 0.0000001)." +
             left_out,
         "SELECT count(*) FROM recurring_invoices", "SELECT count(*) FROM invoice_templates", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes one field of the exported archive and restores it into company 1,
        // where the previous case may have left a product, template or schedule out.
        const auto outcome = import_changed(exported, c.member, c.change);
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        // The whole list is compared, so a second note about the same row, or about a row that
        // hung on it, would fail the case.
        EXPECT_EQ(outcome.report->notes, Lines{c.note});
        EXPECT_EQ(outcome.report->restored.products, c.products);
        EXPECT_EQ(scalar<std::int64_t>(c.gone), 0);
        EXPECT_EQ(scalar<std::int64_t>(c.kept), 1);
        // Invoices do not depend on the plan or product that was refused, so all six are there
        // each time.
        EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM invoices WHERE company_id = 1"), 6);
    }
}

// A value of another type than its door reads is never taken as 0 or as
// any other value: a row read field by field is left out, or its field
// emptied, with a line that names the row and the field; a typed member
// stops the restore before anything changes, naming the row by its place
// and the field. Every text is the program's own, in Polish.
TEST_F(BackupImport, AValueOfAnotherTypeIsToldByItsRowAndFieldNeverTakenAsAValue) {
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    using Json = nlohmann::ordered_json;
    // Returns a change that sets one key in the first row of a member. Both arguments are captured
    // by value, because the change runs only when its case is reached.
    const auto at = [](const char* key, Json value) { return [key, value](Json& list) { list[0][key] = value; }; };
    // A row left out says so, and only that: no line of the fields it would have had.
    const auto left_out = [](const string& row, const string& field, const string& found) {
        // Puts together the note for a skipped row: the row, the field by its Polish and its JSON
        // name, and the value as JSON text. A string therefore appears with its quotation marks
        // and a list as [].
        return row + ": pole " + field + " w kopii ma nieprawidłową wartość (w kopii: " + found +
               "). Aplikacja pominęła ten wpis kopii.";
    };
    // The price of product 800 under four wrong types; only the value quoted in the note differs.
    const auto price_refused = [&](const string& found) {
        return left_out("Produkt \"Butelka\"", "\"cena netto\" (unit_net_price)", found);
    };
    // The same shape for the template's split payment mark, which the cases set to a number, a
    // text, a list and an object.
    const auto split_refused = [&](const string& found) {
        return left_out("Szablon \"Abonament\"", "\"podzielona płatność (MPP)\" (is_split_payment)", found);
    };
    // Three counts in one text: templates, their parties, their account rows. "0 0 0" means the
    // template went with all that hung on it, and "1 0 1" that only its party was left out.
    const char* template_rows = "SELECT (SELECT count(*) FROM invoice_templates) || ' ' || (SELECT count(*) FROM "
                                "template_additional_subjects) || ' ' || (SELECT count(*) FROM template_bank_accounts)";
    // The company's own contractor, whom its invoices, its template, the template's party and its schedule name.
    const auto own = [](const char* key, Json value) {
        // Like at(), but it finds the contractor by name, because the member also holds the shared
        // contractors and their order is not relied on.
        return [key, value](Json& list) {
            for (auto& contractor : list)
                if (contractor["name"] == "Własny") contractor[key] = value;
        };
    };
    const auto own_refused = [&](const string& field, const string& found) {
        return left_out("Kontrahent \"Własny\"", field, found);
    };
    // The field's label and key as the notes print them. They are kept apart from the sentence
    // because a refused value and an assumed default use the same label in different notes.
    const string jst = "\"jednostka samorządu terytorialnego (JST)\" (is_jst)";
    const string language = "\"język wiadomości e-mail\" (email_language)";
    // Left out: none of that name, and what named it keeps the names it was issued with, without the link.
    const char* own_rows =
        "SELECT (SELECT count(*) FROM contractors WHERE name = 'Własny') || ' ' || (SELECT count(*) FROM invoices "
        "WHERE company_id = 1 AND contractor_id IS NULL AND contractor_name = 'Własny') || ' ' || (SELECT count(*) "
        "FROM invoice_templates WHERE contractor_id IS NULL) || ' ' || (SELECT count(*) FROM "
        "template_additional_subjects WHERE contractor_id IS NULL) || ' ' || (SELECT count(*) FROM recurring_invoices "
        "WHERE contractor_id IS NULL)";
    // Reads the three fields a default may fill. The seeded contractor has 1 for JST and en for
    // the language, so "0 0 en" shows an emptied JST mark taken as no, and "1 0 pl" an emptied
    // language taken as Polish.
    const char* own_values = "SELECT is_jst || ' ' || is_gv || ' ' || email_language FROM contractors WHERE name = "
                             "'Własny'";
    // Describes one wrong value and what is expected of it. The defaults stand for the common case
    // in which the restore succeeds, so only the cases that stop it set `refused`.
    struct Case {
        const char* name;
        const char* member;
        std::function<void(Json&)> change;
        string told;                 // the report's one line, or the restore's refusal
        bool refused = false;        // the restore stops; nothing changes
        const char* probe = nullptr; // with its value after the restore
        // The expected result of the probe. Both stay null for a refused case, which never gets as
        // far as running it.
        const char* probed = nullptr;
    };
    // The contractor cases expect "0 2 1 1 1": no contractor of that name, two invoices (100 and
    // 101) that kept the name without the link, and one template, one template party and one
    // schedule without it.
    const Case cases[] = {
        {"a product's price as a list", "products.json", at("unit_net_price", Json::array()), price_refused("[]"),
         false, "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a product's price as a text", "products.json", at("unit_net_price", "12"), price_refused("\"12\""), false,
         "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a product's price as an object", "products.json", at("unit_net_price", Json::object()), price_refused("{}"),
         false, "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a product's price as a yes", "products.json", at("unit_net_price", true), price_refused("true"), false,
         "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a product's quantity as a text", "products.json", at("quantity", "1"),
         "Produkty: pole \"ilość\" (quantity) w kopii ma nieprawidłową wartość, aplikacja zostawiła pole puste. "
         "Dotyczy: \"Butelka\" (w kopii: \"1\").",
         false, "SELECT coalesce(quantity, 'pusta') || ' ' || unit_net_price FROM products WHERE company_id = 1",
         "pusta 2.5"},
        // A name its door needs, of another type: the row is left out, never restored without its name.
        {"a product's name as a number", "products.json", at("name", 5),
         left_out("Produkt bez nazwy (id 800)", "\"nazwa\" (name)", "5"), false,
         "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a template's name as a number", "templates.json", at("name", 5),
         left_out("Szablon bez nazwy (id 900)", "\"nazwa\" (name)", "5"), false, template_rows, "0 0 0"},
        {"a template party's name as a number", "templates.json",
         [](Json& list) { list[0]["additional_subjects"][0]["name"] = 5; },
         left_out("Podmiot bez nazwy (id 910) (szablon \"Abonament\")", "\"nazwa\" (name)", "5"), false, template_rows,
         "1 0 1"},
        {"a schedule's name as a list", "recurring.json", at("name", Json::array({"Co miesiąc"})),
         left_out("Faktura cykliczna bez nazwy (id 950)", "\"nazwa\" (name)", "[\"Co miesiąc\"]"), false,
         "SELECT count(*) || '' FROM recurring_invoices", "0"},
        // A yes or no of another type is no yes and no no: the row is left out.
        {"a template's split payment as a number", "templates.json", at("is_split_payment", 1), split_refused("1"),
         false, template_rows, "0 0 0"},
        {"a template's split payment as a text", "templates.json", at("is_split_payment", "tak"),
         split_refused("\"tak\""), false, template_rows, "0 0 0"},
        {"a template's split payment as a list", "templates.json", at("is_split_payment", Json::array()),
         split_refused("[]"), false, template_rows, "0 0 0"},
        {"a template's split payment as an object", "templates.json", at("is_split_payment", Json::object()),
         split_refused("{}"), false, template_rows, "0 0 0"},
        {"a template's paid mark as a text, with a line that does not read", "templates.json",
         [](Json& list) {
             // Two things are wrong in the same template. Only the mark is reported, because the
             // whole row is skipped and a note about its line would concern something that is not
             // there.
             list[0]["is_paid"] = "tak";
             list[0]["line_items"][0]["quantity"] = "1e9";
         },
         left_out("Szablon \"Abonament\"", "\"zapłacono\" (is_paid)", "\"tak\""), false, template_rows, "0 0 0"},
        {"a product's active mark as a text", "products.json", at("is_active", "tak"),
         left_out("Produkt \"Butelka\"", "\"aktywny\" (is_active)", "\"tak\""), false,
         "SELECT count(*) || '' FROM products WHERE company_id = 1", "0"},
        {"a schedule's business-day mark as a number", "recurring.json", at("prefer_business_day", 0),
         left_out("Faktura cykliczna \"Co miesiąc\"", "\"preferuj dzień roboczy\" (prefer_business_day)", "0"), false,
         "SELECT count(*) || '' FROM recurring_invoices", "0"},
        {"a contractor's JST mark as a number", "contractors.json", own("is_jst", 1), own_refused(jst, "1"), false,
         own_rows, "0 2 1 1 1"},
        {"a contractor's JST mark as a text", "contractors.json", own("is_jst", "tak"), own_refused(jst, "\"tak\""),
         false, own_rows, "0 2 1 1 1"},
        {"a contractor's JST mark as a list", "contractors.json", own("is_jst", Json::array()), own_refused(jst, "[]"),
         false, own_rows, "0 2 1 1 1"},
        {"a contractor's JST mark as an object", "contractors.json", own("is_jst", Json::object()),
         own_refused(jst, "{}"), false, own_rows, "0 2 1 1 1"},
        {"a contractor's JST mark as a text, with an empty VAT group mark", "contractors.json",
         [&](Json& list) {
             // The empty VAT group mark alone would bring a note about an assumed default. It must
             // not appear here, since the other mark already causes the row to be left out.
             own("is_jst", "tak")(list);
             own("is_gv", nullptr)(list);
         },
         own_refused(jst, "\"tak\""), false, own_rows, "0 2 1 1 1"},
        // A shared contractor another company uses stays as stored, and so do the links to it.
        {"a shared contractor's JST mark as a text", "contractors.json",
         [](Json& list) {
             // Contractor 10 is used by invoices 102 and 103 of company 1 and by invoice 200 of
             // company 2, so the probe expects 3 links. Its stored mark stays 0.
             for (auto& contractor : list)
                 if (contractor["name"] == "Wspólny") contractor["is_jst"] = "tak";
         },
         left_out("Kontrahent \"Wspólny\"", jst, "\"tak\""), false,
         "SELECT is_jst || ' ' || (SELECT count(*) FROM invoices WHERE contractor_id = 10) FROM contractors WHERE id "
         "= 10",
         "0 3"},
        {"a contractor's VAT group mark as a text", "contractors.json", own("is_gv", "nie"),
         own_refused("\"członek grupy VAT (GV)\" (is_gv)", "\"nie\""), false, own_rows, "0 2 1 1 1"},
        {"a contractor's language as a number", "contractors.json", own("email_language", 5),
         own_refused(language, "5"), false, own_rows, "0 2 1 1 1"},
        {"a contractor's language as a list", "contractors.json", own("email_language", Json::array({"en"})),
         own_refused(language, "[\"en\"]"), false, own_rows, "0 2 1 1 1"},
        {"a contractor's language as a yes", "contractors.json", own("email_language", true),
         own_refused(language, "true"), false, own_rows, "0 2 1 1 1"},
        // A contractor's empty mark or a text that is no language: the door's default, and the line that says it.
        {"a contractor's JST mark empty", "contractors.json", own("is_jst", nullptr),
         "Kontrahenci: pole " + jst + " w kopii jest puste, aplikacja przyjęła \"nie\". Dotyczy: \"Własny\".", false,
         own_values, "0 0 en"},
        {"a contractor's language empty", "contractors.json", own("email_language", nullptr),
         "Kontrahenci: pole " + language + " w kopii jest puste, aplikacja przyjęła \"polski\". Dotyczy: \"Własny\".",
         false, own_values, "1 0 pl"},
        {"a contractor's language no language", "contractors.json", own("email_language", "fr"),
         "Kontrahenci: pole " + language +
             " w kopii ma nieprawidłową wartość, aplikacja przyjęła \"polski\". Dotyczy: \"Własny\" (w kopii: \"fr\").",
         false, own_values, "1 0 pl"},
        {"a contractor's VAT group mark yes", "contractors.json", own("is_gv", true), "", false, own_values, "1 1 en"},
        // A value with a default, of another type, is not taken as the default either.
        {"a template's currency as a number", "templates.json", at("currency_code", 978),
         left_out("Szablon \"Abonament\"", "\"waluta\" (currency_code)", "978"), false, template_rows, "0 0 0"},
        {"a schedule's interval as a text", "recurring.json", at("interval_value", "2"),
         left_out("Faktura cykliczna \"Co miesiąc\"", "\"co ile okresów\" (interval_value)", "\"2\""), false,
         "SELECT count(*) || '' FROM recurring_invoices", "0"},
        // An empty yes or no is a field the archive left empty: its door's default, and a line that says it.
        {"a template's split payment empty", "templates.json", at("is_split_payment", nullptr),
         "Szablony faktur: pole \"podzielona płatność (MPP)\" (is_split_payment) w kopii jest puste, aplikacja "
         "przyjęła \"nie\". Dotyczy: \"Abonament\".",
         false,
         "SELECT is_split_payment || ' ' || (SELECT count(*) FROM template_additional_subjects) FROM "
         "invoice_templates",
         "0 1"},
        {"a template's split payment yes", "templates.json", at("is_split_payment", true), "", false,
         "SELECT is_split_payment || '' FROM invoice_templates", "1"},
        {"a template line's quantity as a text", "templates.json",
         [](Json& list) { list[0]["line_items"][0]["quantity"] = "1e9"; },
         "Szablony faktur: pole \"pozycje faktury\" (line_items) w kopii ma nieprawidłową wartość, aplikacja pominęła "
         "tę pozycję. Dotyczy: \"Abonament\" (pozycja \"Abonament\": pole \"ilość\" (quantity): wartość musi być "
         "liczbą (jest \"1e9\")).",
         false, "SELECT line_items_json FROM invoice_templates", "[]"},
        {"a bank account's default as a text", "bank_accounts.json", at("is_default", "tak"),
         "Nieprawidłowe dane kont bankowych: wpis 1, pole is_default: wartość musi być true albo false (jest \"tak\").",
         true},
        {"a bank account's number as a number", "bank_accounts.json", at("account_number", 123),
         "Nieprawidłowe dane kont bankowych: wpis 1, pole account_number: wartość musi być tekstem (jest 123).", true},
        {"an invoice's paid mark as a text", "invoices.json", at("is_paid", "tak"),
         "Nieprawidłowe dane faktur: wpis 1, pole is_paid: wartość musi być true albo false (jest \"tak\").", true},
        {"the company's QR mark as a text", "company.json", [](Json& company) { company["payment_qr_on_pdf"] = "tak"; },
         "Nieprawidłowe dane firmy: pole payment_qr_on_pdf: wartość musi być true albo false (jest \"tak\").", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken inside the loop, because each successful case changes the database and a refused
        // one has to be compared with the state right before it.
        const auto before = dump(pool);
        const auto outcome = import_changed(exported, c.member, c.change);
        // A refused case ends here: the message and the unchanged tables are all there is to
        // check, and its probe is a null pointer.
        if (c.refused) {
            ASSERT_FALSE(outcome.report);
            EXPECT_EQ(outcome.report.error().text(), c.told);
            EXPECT_EQ(dump(pool), before);
            continue;
        }
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        // An empty `told` stands for a restore without notes, as in the cases where a real yes is
        // given and simply has to be stored.
        EXPECT_EQ(outcome.report->notes, c.told.empty() ? Lines{} : Lines{c.told});
        // The queries glue their numbers to text with ||, so every case can be compared as a
        // string.
        EXPECT_EQ(scalar(c.probe), c.probed);
    }
}

// The rows just inside their doors' bounds come back, as their doors store them.
TEST_F(BackupImport, APlanOrProductJustInsideItsDoorsBoundsComesBackAsItsDoorStoresIt) {
    seed();
    export_company();
    test_support::write_file(archive(), read_bytes(archive()));
    // The quantity 0.005 has fewer than six decimals and comes back as it is. The price 2.505 is
    // money and comes back as 2.51, rounded to two decimals.
    edit_json("products.json", [](auto& list) {
        list[0]["quantity"] = 0.005;
        list[0]["unit_net_price"] = 2.505;
    });
    // The largest quantity allowed, 999999999.999999, together with ADVANCE, one of the types a
    // template may have. The tests of refused rows cover the values beyond both rules.
    edit_json("templates.json", [](auto& list) {
        list[0]["line_items"][0]["quantity"] = 999'999'999.999999;
        list[0]["invoice_type"] = "ADVANCE";
    });
    // The smallest quantity with six decimals, and MARGIN, a type a schedule accepts.
    edit_json("recurring.json", [](auto& list) {
        list[0]["line_items"][0]["quantity"] = 0.000001;
        list[0]["invoice_type"] = "MARGIN";
    });
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes, Lines{});
    EXPECT_EQ(scalar("SELECT quantity || ' ' || unit_net_price FROM products WHERE company_id = 1"), "0.005 2.51");
    // Read as a double and compared for exact equality: at the edge of the range the number has to
    // survive being written to JSON and read back without losing its last decimal.
    EXPECT_EQ(scalar<double>("SELECT json_extract(line_items_json, '$[0].quantity') FROM invoice_templates"),
              999'999'999.999999);
    EXPECT_EQ(scalar<double>("SELECT json_extract(line_items_json, '$[0].quantity') FROM recurring_invoices"),
              0.000001);
}

// An invoice is held to what its save refuses, a link between invoices to
// the rule the save's links keep, and UPO data to the rule of the UPO
// store: a row refused is left out and told, and so is what hangs on it;
// the row just inside the rule comes back. Each case restores the exported
// archive, with one change, into a new company.
TEST_F(BackupImport, AnInvoiceOrALinkItsSaveRefusesIsLeftOutWithWhatHangsOnIt) {
    seed();
    export_company();
    const auto exported = read_bytes(archive());
    using Json = nlohmann::ordered_json;
    // Finds an invoice by its number and returns a reference into the list. When none matches it
    // throws that number, so a case cannot pass by changing nothing.
    const auto invoice = [](Json& list, const char* number) -> Json& {
        for (auto& v : list)
            if (v["invoice_number"] == number) return v;
        throw std::logic_error(number);
    };
    // Wraps a change to one invoice into a change of the member. The inner function captures by
    // value because the parameters of this one are gone when the case runs.
    const auto set = [&](const char* number, std::function<void(Json&)> change) {
        return [=](Json& list) { change(invoice(list, number)); };
    };
    // The settlement made for register contractor 11 stating the NIP, its advance for contractor 10's NIP.
    const auto settled_for = [&](const char* nip) {
        // The pointer nip is copied while the finder is captured by reference: the parameter ends
        // with this call, the finder lives as long as the test. Given 1111111111 the two buyers
        // match, given 2222222222 they do not.
        return [&, nip](Json& list) {
            auto& settlement = invoice(list, "ROZ/1/2025");
            settlement["contractor_id"] = 11;
            settlement["contractor_snapshot"]["nip"] = nip;
            invoice(list, "ZAL/1/2025")["contractor_snapshot"]["nip"] = "1111111111";
        };
    };
    const string left_out = " Aplikacja pominęła ten wpis kopii.";
    const string beyond = "kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej "
                          "999 999 999 999,99).";
    // Shared by the cases that lose the correction KOR/1/2025: its link to the corrected invoice
    // goes with it and is told in a note of its own.
    const string correction_left_out = "Powiązanie korekty \"KOR/1/2025\" z fakturą \"FV/1/2025\": aplikacja pominęła "
                                       "je, bo pominęła fakturę \"KOR/1/2025\".";
    // One count for each thing that can hang on an invoice. The conditions with "> 0" count links
    // that are set, since a comparison with NULL is not true in SQL.
    const std::map<string, const char*> probes = {
        {"invoices", "SELECT count(*) FROM invoices"},
        {"lines", "SELECT count(*) FROM invoice_line_items"},
        {"advance links", "SELECT count(*) FROM invoice_advance_links"},
        {"correction links", "SELECT count(*) FROM invoice_correction_links"},
        {"corrected invoices stored", "SELECT count(*) FROM invoice_correction_links WHERE original_invoice_id > 0"},
        {"pro-forma links", "SELECT count(*) FROM invoices WHERE parent_proforma_id > 0 OR realized_as_invoice_id > 0"},
        {"synced numbers", "SELECT count(*) FROM ksef_synced_numbers"},
        {"UPO data", "SELECT count(*) FROM invoice_upo_data"},
        {"UPO documents", "SELECT count(*) FROM invoice_upo"},
        {"schedules' last invoices", "SELECT count(*) FROM recurring_invoices WHERE last_generated_invoice_id > 0"},
    };
    // The counts after a restore without any change. The pro-forma link counts 2 because both
    // invoices, 104 and 105, hold their end of it; the lines are 300, 301 and 302.
    const std::map<string, std::int64_t> whole = {
        {"invoices", 6},
        {"lines", 3},
        {"advance links", 1},
        {"correction links", 1},
        {"corrected invoices stored", 1},
        {"pro-forma links", 2},
        {"synced numbers", 1},
        {"UPO data", 1},
        {"UPO documents", 1},
        {"schedules' last invoices", 1},
    };
    const struct {
        const char* name;
        const char* member;
        std::function<void(Json&)> change;
        Lines notes;
        std::map<string, std::int64_t> differ; // from the whole restore
    } cases[] = {
        {"the archive as exported", "invoices.json", [](Json&) {}, {}, {}},
        {"a hidden character in the buyer's NIP",
         "invoices.json",
         set("FV/1/2025", [](Json& v) { v["contractor_snapshot"]["nip"] = "77400\u200b01454"; }),
         {"Faktura \"FV/1/2025\": NIP kontrahenta: tekst zawiera niedozwolony znak (U+200B)." + left_out,
          "Powiązanie korekty \"KOR/1/2025\" z fakturą \"FV/1/2025\": aplikacja pominęła tę fakturę, więc korekta "
          "wskazuje ją tylko numerem i datą."},
         {{"invoices", 5},
          {"lines", 2},
          {"corrected invoices stored", 0},
          {"UPO documents", 0},
          {"schedules' last invoices", 0}}},
        {"the buyer's NIP without it",
         "invoices.json",
         set("FV/1/2025", [](Json& v) { v["contractor_snapshot"]["nip"] = "7740001454"; }),
         {},
         {}},
        {"a hidden character in a received invoice's number",
         "invoices.json",
         set("FV/2/2025", [](Json& v) { v["invoice_number"] = "FZ/CTR\u200bL/2026"; }),
         {"Faktura \"FZ/CTR\u200bL/2026\": Numer faktury: tekst zawiera niedozwolony znak (U+200B)." + left_out,
          "Dokument \"PF/1/2025\": aplikacja nie odtworzyła jego powiązania pro-formy z dokumentem "
          "\"FZ/CTR\u200bL/2026\", bo pominęła ten dokument."},
         {{"invoices", 5}, {"pro-forma links", 0}, {"synced numbers", 0}}},
        {"the received invoice's number without it",
         "invoices.json",
         set("FV/2/2025", [](Json& v) { v["invoice_number"] = "FZ/CTRL/2026"; }),
         {},
         {}},
        {"a hidden character in an invoice's KSeF number",
         "invoices.json",
         set("FV/2/2025", [](Json& v) { v["ksef_number"] = "KSEF\u200b-105"; }),
         {"Faktura \"FV/2/2025\": Numer KSeF: tekst zawiera niedozwolony znak (U+200B)." + left_out,
          "Dokument \"PF/1/2025\": aplikacja nie odtworzyła jego powiązania pro-formy z dokumentem \"FV/2/2025\", bo "
          "pominęła ten dokument."},
         {{"invoices", 5}, {"pro-forma links", 0}}},
        {"a gross of 1 000 000 000 000,00",
         "invoices.json",
         set("ROZ/1/2025", [](Json& v) { v["gross_total"] = 1e12; }),
         {"Faktura \"ROZ/1/2025\": Faktura, wartość brutto: wyliczona " + beyond + left_out,
          "Powiązanie zaliczkowe faktury \"ROZ/1/2025\" z zaliczką \"ZAL/1/2025\": aplikacja pominęła je, bo "
          "pominęła fakturę \"ROZ/1/2025\"."},
         {{"invoices", 5}, {"advance links", 0}}},
        {"a gross just inside the bound",
         "invoices.json",
         set("ROZ/1/2025", [](Json& v) { v["gross_total"] = 999999999999.99; }),
         {},
         {}},
        {"a line's gross at the bound",
         "invoices.json",
         set("KOR/1/2025", [](Json& v) { v["line_items"][1]["gross_amount"] = 1e12; }),
         {"Faktura \"KOR/1/2025\": Pozycja 2, wartość brutto: wyliczona " + beyond + left_out, correction_left_out},
         {{"invoices", 5}, {"lines", 1}, {"correction links", 0}, {"corrected invoices stored", 0}}},
        {"a line's gross just inside the bound",
         "invoices.json",
         set("KOR/1/2025", [](Json& v) { v["line_items"][1]["gross_amount"] = 999999999999.99; }),
         {},
         {}},
        {"a line's unit price at the bound",
         "invoices.json",
         set("KOR/1/2025", [](Json& v) { v["line_items"][1]["unit_net_price"] = 1e12; }),
         {"Faktura \"KOR/1/2025\": Pozycja 2, cena jednostkowa netto: " + beyond + left_out, correction_left_out},
         {{"invoices", 5}, {"lines", 1}, {"correction links", 0}, {"corrected invoices stored", 0}}},
        {"one advance settled by two invoices",
         "invoice_links.json",
         [](Json& links) {
             // A second link to the same advance, this time from invoice 101. The first settlement
             // keeps it and only the added link is refused, so no count differs from the whole
             // restore.
             auto second = links["advance_links"][0];
             second["id"] = 701;
             second["settlement_invoice_id"] = 101;
             links["advance_links"].push_back(second);
         },
         {"Powiązanie zaliczkowe faktury \"KOR/1/2025\" z zaliczką \"ZAL/1/2025\": Faktura zaliczkowa ZAL/1/2025 "
          "jest już rozliczona fakturą ROZ/1/2025." +
          left_out},
         {}},
        {"an advance of another buyer",
         "invoices.json",
         settled_for("2222222222"),
         {"Powiązanie zaliczkowe faktury \"ROZ/1/2025\" z zaliczką \"ZAL/1/2025\": Faktura zaliczkowa ZAL/1/2025 "
          "jest wystawiona innemu nabywcy niż faktura rozliczeniowa." +
          left_out},
         {{"advance links", 0}}},
        {"an advance of the same buyer's NIP", "invoices.json", settled_for("1111111111"), {}, {}},
        {"a hidden character in the KSeF number of UPO data",
         "upo_data.json",
         [](Json& list) { list[0]["ksef_number"] = "KSEF\u200b-100"; },
         {"Dane UPO \"KSEF\u200b-100\": Numer KSeF: tekst zawiera niedozwolony znak (U+200B)." + left_out},
         {{"UPO data", 0}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder and database for each case, so nothing a former case restored can hide a row
        // that is missing now.
        const auto target = temp_.path() / fmt::format("new-{}", ++n);
        std::filesystem::create_directories(target);
        auto fresh = MUST(test_support::open_migrated_pool(target, app_lib::db::KsefEnvironment::Test));
        test_support::write_file(archive(), exported);
        edit_json(c.member, c.change);
        // Without an active company the restore creates one, so the counts can be taken over whole
        // tables: every row found came from this archive.
        const auto outcome = import_into(fresh, target, std::nullopt);
        ASSERT_TRUE(outcome.report) << outcome.report.error().text();
        EXPECT_EQ(outcome.report->notes, c.notes);
        // Starts from the full counts and changes only what the case names. at() throws on a
        // misspelled name instead of adding a count that no query fills.
        auto expected = whole;
        for (const auto& [probe, count] : c.differ) expected.at(probe) = count;
        std::map<string, std::int64_t> found;
        auto connection = MUST(fresh->acquire());
        for (const auto& [probe, query] : probes) found[probe] = MUST(connection->query_scalar<std::int64_t>(query));
        EXPECT_EQ(found, expected);
        // The report has to agree with the table: an invoice left out is not counted as restored.
        EXPECT_EQ(outcome.report->restored.invoices, expected.at("invoices"));
        // A file is placed for its row only: none is left behind for an invoice left out.
        const bool named = MUST(connection->query_scalar<std::int64_t>(
            "SELECT count(*) FROM invoice_attachments WHERE filename = '2025/01/umowa.pdf'"));
        // Ties the file to its row in both directions. When FV/1/2025 is left out, neither is
        // there; in the other cases both are.
        EXPECT_EQ(std::filesystem::exists(target / "attachments" / "2025" / "01" / "umowa.pdf"), named);
    }
}

// Notes about the same field with the same consequence are joined into one line that lists the
// rows, while a different field or consequence gets its own.
TEST_F(BackupImport, UnreadableFieldsMergeIntoOneReportLine) {
    seed();
    export_company();
    // Adds a second product, Kubek, and empties the same mark in both, so the first note has to
    // name two rows.
    edit_json("products.json", [](auto& products) {
        auto second = products[0];
        second["id"] = 802;
        second["name"] = "Kubek";
        products.push_back(second);
        for (auto& p : products) p["is_active"] = nullptr;
    });
    // A deposit of 0.001 is less than a grosz can express. The line is kept without it, but the
    // schedule no longer holds what was planned.
    edit_json("recurring.json", [](auto& list) { list[0]["line_items"][0]["deposit_per_unit"] = 0.001; });
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes,
              (Lines{"Produkty: pole \"aktywny\" (is_active) w kopii jest puste, aplikacja przyjęła \"tak\". Dotyczy: "
                     "\"Butelka\", \"Kubek\".",
                     "Faktury cykliczne: pole \"pozycje faktury\" (line_items) w kopii ma nieprawidłową wartość, "
                     "aplikacja pominęła kaucję tej pozycji. Dotyczy: \"Co miesiąc\" (pozycja \"Abonament\": kaucja za "
                     "sztukę 0.001).",
                     "Faktura cykliczna \"Co miesiąc\": nie wszystkie pozycje (albo ich kaucje) z kopii dało się "
                     "przywrócić, więc aplikacja przełączyła ją w tryb szkicu. Sprawdź pozycje przed kolejną "
                     "fakturą."}));
    // The seed has this schedule as ready_to_send. After a loss in its lines it must not send by
    // itself, so it comes back as a draft.
    EXPECT_EQ(scalar("SELECT mode FROM recurring_invoices WHERE id = 950"), "draft");
}

// What the attachments folder holds, every file by its path inside it.
std::vector<string> files_in(const std::filesystem::path& folder) {
    std::vector<string> out;
    // A restore may never have created the folder, and the iterator throws on a path that does not
    // exist. An absent folder therefore counts as an empty one.
    if (!std::filesystem::exists(folder)) return out;
    // Folders are listed as well as files, so an expected list contains "2025" and "2025/01"
    // beside the file, and an empty folder left behind is noticed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        out.push_back(std::filesystem::relative(entry.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Compresses bytes through a scratch file and returns the gzip stream, read back as raw output.
// The scratch file is removed again, so it does not stay among the test's files.
string gzip_of(const std::filesystem::path& scratch, const string& bytes) {
    test_support::write_file(scratch, bytes);
    const string out = run_text("gzip -c -n '" + scratch.string() + "'");
    std::filesystem::remove(scratch);
    return out;
}

// A backup is checked whole before anything changes: the gzip stream's own
// checks (its CRC and its length) to its very end, and nothing after the
// archive's end, neither in the file nor inside the stream. A damaged one is
// refused in our words, and the company and its files stay as they were.
TEST_F(BackupImport, ADamagedBackupIsRefusedAndNothingChanges) {
    seed();
    export_company();
    const string good = read_bytes(archive());
    // The unpacked tar of the good archive, needed to build a stream that is valid gzip but holds
    // something after the end of the archive.
    const string tar = run_text("gzip -dc '" + archive().string() + "'");
    // Flips one bit of the byte that stands `from_end` places before the end. A gzip stream ends
    // with four bytes of checksum and four of length, so 8 hits the first checksum byte and 2 a
    // byte of the length.
    const auto changed = [&](std::size_t from_end) {
        string bytes = good;
        bytes[bytes.size() - from_end] ^= 0x10;
        return bytes;
    };
    // One more block after the tar's end marker, compressed together with it. Checksum and length
    // are right here, so only a look past the end of the tar can find it.
    const string tail_in_stream = gzip_of(temp_.path() / "tail.tar", tar + string(512, 'T'));
    // Cutting off 6 bytes leaves two of the eight closing ones, so the content is complete but its
    // checks are not. The flipped byte in the middle has no fixed cause: it can break the
    // compressed data or show up only in the checksum.
    const struct {
        const char* name;
        string bytes;
        const char* cause; // none: any cause the stream gives
    } cases[] = {
        {"a CRC byte changed", changed(8), "suma kontrolna danych nie zgadza się z zapisaną"},
        {"a length byte changed", changed(2), "długość danych nie zgadza się z zapisaną"},
        {"a byte after the gzip stream", good + "x", "po końcu kopii w pliku są jeszcze inne dane"},
        {"zeros after the gzip stream", good + string(1 << 20, '\0'), "po końcu kopii w pliku są jeszcze inne dane"},
        {"the end cut off", good.substr(0, good.size() - 6), "plik kończy się przed końcem kopii"},
        {"data after the tar's end inside the stream", tail_in_stream, "po końcu archiwum są jeszcze inne dane"},
        {"a data byte flipped", changed(good.size() / 2), nullptr},
    };
    const auto before = dump(pool);
    const auto files_before = files_in(attachments());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(archive(), c.bytes);
        const auto outcome = import_into(pool, data(), 1);
        ASSERT_FALSE(outcome.report);
        // The kind is checked beside the text, so the caller can tell a damaged file from other
        // failures without reading the message.
        EXPECT_EQ(outcome.report.error().kind, app_lib::ErrorKind::Damaged);
        const string& message = outcome.report.error().text();
        EXPECT_TRUE(message.starts_with("Kopia zapasowa jest uszkodzona (")) << message;
        // Only the opening of the message is fixed for a case without a cause; the others must
        // match to the last word.
        if (c.cause) {
            EXPECT_EQ(message, fmt::format("Kopia zapasowa jest uszkodzona ({}); nic nie zostało zmienione. Użyj innej "
                                           "kopii.",
                                           c.cause));
        }
        // Even damage in the last bytes is found while reading, since the run never reports a
        // second step.
        EXPECT_EQ(steps(), Lines{"reading 0/1"});
        EXPECT_EQ(dump(pool), before);
        EXPECT_EQ(files_in(attachments()), files_before);
    }
    // Into an installation without a company: none is made.
    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(other);
    auto fresh = MUST(test_support::open_migrated_pool(other, app_lib::db::KsefEnvironment::Test));
    // The archive with the broken checksum, whose content could be read to the end, goes to an
    // empty installation. This shows that no company is created on the strength of readable
    // content.
    test_support::write_file(archive(), changed(8));
    const auto outcome = import_into(fresh, other, std::nullopt);
    ASSERT_FALSE(outcome.report);
    EXPECT_EQ(outcome.created_company_id, std::nullopt);
    EXPECT_EQ(MUST(MUST(fresh->acquire())->query_scalar<std::int64_t>("SELECT count(*) FROM company_config")), 0);
    EXPECT_EQ(files_in(other / "attachments"), std::vector<string>{});
}

// A restore that fails inside its transaction, at its last step, leaves no
// company and no file behind; it says in our words what was wrong, the
// database's own words go to the log.
TEST_F(BackupImport, AFailedRestoreIntoANewCompanyLeavesNothingBehind) {
    seed();
    export_company();
    // The subject type is refused by a constraint of the table and not by an earlier check. The
    // sync state comes after the company, the contractors and the invoices, so all of them are
    // already written when it fails.
    edit_json("sync_state.json", [](auto& sync) { sync["sync_state"][0]["subject_type"] = "Subject9"; });
    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(other);
    auto fresh = MUST(test_support::open_migrated_pool(other, app_lib::db::KsefEnvironment::Test));
    // Has to exist before the import runs, because it is the log written during the import that is
    // searched below.
    test_support::LogCapture log;
    const auto outcome = import_into(fresh, other, std::nullopt);
    ASSERT_FALSE(outcome.report);
    EXPECT_EQ(outcome.report.error().text(),
              "Błąd importu stanu synchronizacji: kopia zawiera wartość, której program nie przyjmuje, albo brakuje w "
              "niej wymaganej wartości. Dane firmy pozostały bez zmian.");
    // The failure also takes back the id: the outcome names no new company, and the two counts
    // below show that neither the row nor the choice of the active company stayed.
    EXPECT_EQ(outcome.created_company_id, std::nullopt);
    auto c = MUST(fresh->acquire());
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT count(*) FROM company_config")), 0);
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT count(*) FROM app_preferences WHERE key = "
                                                 "'active_company_id'")),
              0);
    EXPECT_EQ(files_in(other / "attachments"), std::vector<string>{});
    EXPECT_TRUE(log.any_message_contains("CHECK constraint failed")) << "the database's words are in the log";
}

// Before a restore is asked about, the archive says whose it is: its
// manifest and company, read from an archive checked as the import checks it.
TEST_F(BackupImport, TheSummaryNamesTheArchivesCompanyAndWritesNothing) {
    seed();
    export_company();
    const auto before = dump(pool);
    // Takes only the path of the archive, with no database and no sink, so the summary can be
    // asked for before a target is chosen.
    const auto summary = backup::read_backup_summary(archive());
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->manifest.invoice_count, 6u);
    EXPECT_EQ(summary->company.company_name, "Firma Łódź");
    EXPECT_EQ(summary->company.nip, "5260000005");
    EXPECT_EQ(summary->company.city, "Łódź");
    EXPECT_EQ(dump(pool), before);
    // One byte after the end of the stream. The manifest is still readable, but the summary is
    // refused as damaged just as the restore would be.
    test_support::write_file(archive(), read_bytes(archive()) + "x");
    const auto damaged = backup::read_backup_summary(archive());
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, app_lib::ErrorKind::Damaged);
}

// A path that is no regular file is refused at once: a FIFO would else keep
// the open waiting for a writer.
TEST_F(BackupImport, APathThatIsNoRegularFileIsRefusedAtOnce) {
    const auto fifo = temp_.path() / "kopia.fifo";
    // Creates the named pipe that nobody writes to; an ordinary blocking open for reading would
    // wait on it without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = temp_.path() / "folder.tgz";
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        std::filesystem::path path;
        string error;
    } cases[] = {
        {"a FIFO", fifo,
         "Ten plik nie jest zwykłym plikiem (to potok, gniazdo albo urządzenie), więc nie może być kopią zapasową; nic "
         "nie zostało zmienione."},
        {"a folder", folder, "Nie udało się otworzyć pliku: to jest folder, a nie plik"},
        {"nothing", temp_.path() / "brak.tgz", "Nie udało się otworzyć pliku: plik nie istnieje"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs in a thread of its own so that the test can give up waiting. Without it, an import
        // stuck in open would hang the whole test program.
        auto running =
            std::async(std::launch::async, [&] { return backup::import_backup(sink, data(), c.path, pool, 1).report; });
        // Five seconds are far more than a refusal needs, so reaching them means that the open is
        // waiting.
        if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Lets an open that waits for a writer go on, so the test ends.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // The open for writing succeeds only when a reader is there and otherwise gives a
            // negative value at once. Closing it gives the waiting reader its end of file; the
            // future's destructor would else block until the import returned.
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "still waiting after 5 s";
            continue;
        }
        const auto report = running.get();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), c.error);
    }
}

// Files that no restored invoice names are named in the report, never
// placed: forty thousand of them take seconds, and not one file is left.
// Those after the invoices are read through for the archive's checks; those
// before them, staged while it is not known yet that none names them, are
// dropped unflushed.
TEST_F(BackupImport, AttachmentFilesThatNoInvoiceNamesAreNotWritten) {
    seed();
    export_company();
    rewrite([](auto& members) {
        std::vector<std::pair<string, string>> early;
        for (int i = 0; i < 20'000; ++i) early.emplace_back(fmt::format("attachments/pusty-{}.pdf", i), "");
        // Inserted behind the first member, so these come before the invoices, when it cannot be
        // known yet which files are wanted. The second half goes to the end, after the invoices
        // have been read.
        members.insert(members.begin() + 1, early.begin(), early.end());
        for (int i = 20'000; i < 40'000; ++i) members.emplace_back(fmt::format("attachments/pusty-{}.pdf", i), "");
    });
    // A steady clock, since the fixture pins the program's own clock and the time measured here
    // has to be real.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = import_into(pool, data(), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // Both halves are counted together, 20000 and 20000. Five names are listed in the order of the
    // archive, and the remaining 39995 only as a number.
    EXPECT_EQ(outcome.report->notes,
              Lines{"Kopia zawiera pliki załączników, których nie ma żadna przywrócona faktura (40000): pusty-0.pdf, "
                    "pusty-1.pdf, pusty-2.pdf, pusty-3.pdf, pusty-4.pdf i jeszcze 39995. Aplikacja ich nie zapisała."});
    EXPECT_EQ(files_in(attachments()), (std::vector<string>{"2025", "2025/01", "2025/01/umowa.pdf"}));
    // A wide bound against work per file that would add up over forty thousand files, not a
    // measure of the usual speed.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A file of the archive that comes before the invoices naming it is written
// too; one before them that none names is not.
TEST_F(BackupImport, AnAttachmentBeforeTheInvoicesIsWrittenToo) {
    seed();
    export_company();
    rewrite([](auto& members) {
        const auto at = std::find_if(members.begin(), members.end(),
                                     [](const auto& m) { return m.first == "attachments/2025/01/umowa.pdf"; });
        // Copied before the erase, which invalidates the iterator and removes the element.
        auto file = *at;
        members.erase(at);
        // Both inserts go to the second place, so niczyj.pdf, inserted last, ends up ahead of
        // umowa.pdf, and both come right after the first member.
        members.insert(members.begin() + 1, file);
        members.insert(members.begin() + 1, {"attachments/2025/01/niczyj.pdf", "%PDF niczyj"});
    });
    // The file is removed from disk, so finding it after the restore proves that it was written
    // from the archive.
    std::filesystem::remove(attachments() / "2025" / "01" / "umowa.pdf");
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes,
              Lines{"Kopia zawiera pliki załączników, których nie ma żadna przywrócona faktura (1): "
                    "2025/01/niczyj.pdf. Aplikacja ich nie zapisała."});
    EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), "%PDF umowa \x01\x02");
    EXPECT_EQ(files_in(attachments()), (std::vector<string>{"2025", "2025/01", "2025/01/umowa.pdf"}));
}

// The archive is read once: one put in its place once its checks have passed
// gives the restore nothing, the early attachment's bytes included.
TEST_F(BackupImport, AnArchiveReplacedWhileItIsRestoredGivesNothing) {
    seed();
    export_company();
    // Returns a change that moves the attachment behind the first member and gives it other bytes.
    // Early members are the critical ones, because they have to be kept until the invoices say
    // whether they are needed.
    const auto early_attachment = [](const string& bytes) {
        return [bytes](auto& members) {
            const auto at = std::find_if(members.begin(), members.end(),
                                         [](const auto& m) { return m.first == "attachments/2025/01/umowa.pdf"; });
            auto file = *at;
            file.second = bytes;
            members.erase(at);
            members.insert(members.begin() + 1, file);
        };
    };
    // Two archives are made from the same export: this one is copied aside as the replacement, and
    // the one written after it is what the import opens. They differ in the attachment's bytes,
    // which tells them apart at the end.
    rewrite(early_attachment("%PDF other"));
    const auto replacement = temp_ / "replacement.tgz";
    std::filesystem::copy_file(archive(), replacement);
    rewrite(early_attachment("%PDF checked"));
    std::filesystem::remove(attachments() / "2025" / "01" / "umowa.pdf");
    // Once the archive's checks have passed, another archive takes its path.
    struct Swapping final : app_lib::core_events::EventSink {
        std::filesystem::path from, to;
        // Runs inside the import, at the moment it reports validating. That step is reported once;
        // a second one would find the replacement gone, and an exception from the rename would end
        // the program because emit is noexcept.
        void emit(CoreEvent kind, nlohmann::json payload) noexcept override {
            if (kind == CoreEvent::BackupImportProgress && payload["step"] == "validating")
                std::filesystem::rename(from, to);
        }
    } swapping;
    swapping.from = replacement;
    swapping.to = archive();
    // Called directly, since import_into would pass the recording sink and the swap happens in
    // this one.
    const auto outcome = backup::import_backup(swapping, data(), archive(), pool, 1, {});
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // The bytes are those of the archive that was opened and checked, not of the one that lay at
    // the path when the files were placed.
    EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), "%PDF checked");
}

// A restore killed on its way leaves its staging folder behind. The next
// restore removes those of processes that no longer run, and keeps the one
// of a restore running now in another process or in this one, and a folder
// of another name.
TEST_F(BackupImport, StagingFoldersOfRestoresThatNoLongerRunGo) {
    seed();
    export_company();
    // The name carries a process id after the prefix. This one belongs to a process that has
    // ended, so its folder is the only one that may go.
    const string ended = fmt::format(".przywracanie-{}-5-0", test_support::ended_pid());
    // The parent of the test program is certainly alive during the test and stands for a restore
    // in another process.
    const string running = fmt::format(".przywracanie-{}-5-0", ::getppid());
    const string own = fmt::format(".przywracanie-{}-5-0", ::getpid());
    // The x before the number means that no process id can be read from the name. The id behind it
    // has ended, so only the different form of the name protects this folder.
    const string other = fmt::format(".przywracanie-x{}-5-0", test_support::ended_pid());
    for (const auto& name : {ended, running, own, other}) std::filesystem::create_directories(attachments() / name);
    // A file inside makes sure that the left folder is removed together with its content; an empty
    // one could go by a plain remove.
    test_support::write_file(attachments() / ended / "0", "%PDF z przerwanego przywracania");
    const auto outcome = import_into(pool, data(), 1);
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    // Everything but the ended process's folder, along with the restored attachment. The restore's
    // own staging folder does not appear either, so it cleaned up after itself.
    std::vector<string> expected{running, own, other, "2025", "2025/01", "2025/01/umowa.pdf"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(attachments()), expected);
}

// Restores at once stage into folders of their own: neither takes the
// other's name nor removes what the other staged, so each places the whole
// attachment and no staging folder is left.
TEST_F(BackupImport, RestoresAtOnceKeepTheirStagingApart) {
    seed();
    const string pdf = "%PDF " + string(8u << 20, 'u');
    // Replaces the small seeded file with 8 MiB and 5 bytes, so that staging takes long enough for
    // two restores to overlap.
    test_support::write_file(attachments() / "2025" / "01" / "umowa.pdf", pdf);
    export_company();
    // Three rounds, because two threads may happen to run one after the other in a single one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::vector<std::future<backup::ImportOutcome>> restores;
        std::promise<void> go;
        // Each thread takes its own copy of the shared future and waits on it, so both imports
        // begin together when the promise is fulfilled.
        const std::shared_future<void> started = go.get_future().share();
        for (int i = 0; i < 2; ++i)
            restores.push_back(std::async(std::launch::async, [&, started] {
                // A sink for each thread: the fixture's one would mix the events of both, and
                // import_into would clear it while the other still writes.
                app_lib::core_events::RecordingSink own;
                started.wait();
                return backup::import_backup(own, data(), archive(), pool, 1, {});
            }));
        go.set_value();
        for (auto& restore : restores) {
            // Both restores have to succeed without notes. A restore that lost its staged file to
            // the other would report an attachment it could not write.
            const auto outcome = restore.get();
            ASSERT_TRUE(outcome.report) << outcome.report.error().text();
            EXPECT_EQ(outcome.report->notes, Lines{});
        }
        EXPECT_EQ(files_in(attachments()), (std::vector<string>{"2025", "2025/01", "2025/01/umowa.pdf"}));
        EXPECT_EQ(read_bytes(attachments() / "2025" / "01" / "umowa.pdf"), pdf);
    }
}

// The largest memory (kB) the process held at its peak since `reset_peak`.
std::int64_t peak_kilobytes() {
    // Reads the high-water mark of resident memory from Linux's process status. The label is six
    // characters long, and stoll skips the blanks after it and stops before the unit. Without such
    // a line the result is -1.
    std::ifstream status("/proc/self/status");
    for (string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return -1;
}
// On Linux, writing 5 to this file sets the peak back to the memory in use now. The next reading
// then covers only what follows this call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Adds nothing of its own. The separate suite name lets a test filter run or leave out the large
// archive without touching the other import tests.
class BackupImportLarge : public BackupImport {};

// Attachment files go from the archive to the disk piece by piece: five of
// 500 MiB each restore within 200 MB of memory.
TEST_F(BackupImportLarge, LargeAttachmentsAreStreamedToDiskInBoundedMemory) {
    seed();
    export_company();
    // 524288000 bytes for each file, so the five together are about 2.6 GB and could not stay in
    // memory within the bound checked below.
    constexpr std::uint64_t size = 500ull << 20;
    edit_json("invoices.json", [](auto& invoices) {
        const auto row = invoices[0]["attachments"][0];
        int n = 0;
        for (auto& invoice : invoices) {
            // Invoice 100 keeps the attachments it has. The five others, 101 to 105, get one new
            // row each, and the counter stops any further ones.
            if (invoice["id"] == 100 || n == 5) continue;
            auto attachment = row;
            attachment["id"] = 800 + n;
            attachment["invoice_id"] = invoice["id"];
            // The counter is raised in this last use, after the id was taken from it: invoice 101
            // gets id 800 and duzy-0.pdf, invoice 105 id 804 and duzy-4.pdf.
            attachment["filename"] = fmt::format("duzy-{}.pdf", n++);
            invoice["attachments"].push_back(attachment);
        }
    });
    {
        // Written by hand instead of through rewrite(), which holds whole members as strings. The
        // block also frees the entries before memory is measured.
        auto entries = MUST(archive_io::read_tar_gz(archive(), {}));
        auto writer = MUST(archive_io::TarGzWriter::create(archive()));
        for (const auto& e : entries) MUST(writer.add_member(e.path, e.bytes));
        const string zeros(1 << 20, '\0');
        for (int n = 0; n < 5; ++n) {
            // The size is stated up front because a tar header stands before its data. The loop
            // then has to write exactly that much: 500 pieces of 1 MiB.
            MUST(writer.start_member(fmt::format("attachments/duzy-{}.pdf", n), static_cast<std::int64_t>(size)));
            for (std::uint64_t written = 0; written < size; written += zeros.size()) MUST(writer.write(zeros));
        }
        MUST(writer.commit());
    }
    // Building the archive has raised the peak already. Without the reset, a smaller peak during
    // the import could not be seen.
    reset_peak();
    const auto before = peak_kilobytes();
    const auto outcome = import_into(pool, data(), 1);
    const auto peak = peak_kilobytes();
    ASSERT_TRUE(outcome.report) << outcome.report.error().text();
    EXPECT_EQ(outcome.report->notes, Lines{});
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(std::filesystem::file_size(attachments() / fmt::format("duzy-{}.pdf", n)), size);
    // Fails when the status file gave no value: with -1 on both sides the difference below would
    // be 0 and pass.
    EXPECT_GT(before, 0);
    // What the import itself took: the process holds what building the
    // archive left behind, more or less of it from one run to the next.
    EXPECT_LT(peak - before, 200 * 1024) << "peak " << peak << " kB, " << before << " kB before the import";
}

} // namespace

namespace {

// Goes through the command table instead of calling the backup functions, so argument checks, the
// active company and the shape of the answer are covered as well.
class BackupCommands : public BackupImport {
  protected:
    // Gives back the result or the error as one JSON value, so a test compares either with the
    // same expression. A refusal arrives as a JSON string with the message.
    nlohmann::ordered_json call(app_lib::app_state::SharedAppState state, std::string_view name, nlohmann::json args) {
        app_lib::commands::CommandContext context;
        context.state = std::move(state);
        auto outcome =
            app_lib::commands::call_command(app_lib::commands::command_table(), context, tasks_, name, std::move(args));
        return outcome ? *outcome : outcome.error();
    }
    // One worker is enough here, since each test waits for a command to finish before it calls the
    // next.
    app_lib::commands::TaskPool tasks_{1};
};

// Export with the active company, import into an installation without one:
// the new company becomes active and the cached KSeF tokens are gone.
TEST_F(BackupCommands, ExportAndImportThroughTheCommandTable) {
    seed();
    // The state starts without an active company, so the first export must be refused although the
    // database holds two companies.
    auto source = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, data(), std::nullopt);
    EXPECT_EQ(call(source, "export_data", {{"destination", archive()}}),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    // Sets the choice directly in the session state; the same export then succeeds and answers
    // with the path it wrote.
    source->ksef_session.active_company_id.write([](auto& slot) { slot = 1; });
    EXPECT_EQ(call(source, "export_data", {{"destination", archive()}}), archive().string());

    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(other);
    auto fresh = MUST(test_support::open_migrated_pool(other, app_lib::db::KsefEnvironment::Test));
    auto target = app_lib::app_state::new_app_state(fresh, app_lib::db::KsefEnvironment::Test, other, std::nullopt);
    // A token from before the restore. It would belong to no data in the new company, so the
    // import has to clear it.
    target->ksef_session.access_token.write([](auto& token) { token = "stary"; });
    // Compared as text, so the order of the keys is checked too. The counts are those of the
    // direct restore, and the access part says no three times because the fresh installation has
    // neither a token nor a certificate.
    EXPECT_EQ(call(target, "import_data", {{"path", archive()}}).dump(),
              R"({"restored":{"company_name":"Firma Łódź","invoices":6,"contractors":3,"products":1},"notes":[],)"
              R"("ksef_access":{"token":false,"authentication_certificate":false,"offline_certificate":false,)"
              R"("note":")" +
                  backup::ksef_access_note(false, false, false) + R"("}})");
    EXPECT_TRUE(app_lib::app_state::read_active_company_id(*target).has_value());
    EXPECT_FALSE(target->ksef_session.access_token.read([](const auto& token) { return token.has_value(); }));
}

// The window's door: a path cut at a NUL names another file than the one
// chosen; refused before anything is opened or written.
TEST_F(BackupCommands, APathWithANulIsRefusedBeforeAnythingIsWritten) {
    seed();
    auto state = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, data(), std::nullopt);
    state->ksef_session.active_company_id.write([](auto& slot) { slot = 1; });
    // Stands where the path would lead if it were cut at the NUL. If the export wrote there, this
    // text would be gone.
    test_support::write_file(archive(), "ofiara");
    // The length 5 keeps the NUL and the four characters after it; built from the bare literal,
    // the string would be empty and the path an ordinary one.
    const string cut = archive().string() + string("\0.tgz", 5);
    // The message gives the place of the NUL in characters, counted from one: after a path of 30
    // characters it would be character 31. It is counted in characters and not in bytes, so a
    // folder with Polish letters in its name gives the right place.
    EXPECT_EQ(call(state, "export_data", {{"destination", cut}}),
              "Ścieżka w polu destination zawiera znak sterujący U+0000 (znak " +
                  std::to_string(app_lib::util::utf8_length(archive().string()) + 1) +
                  "), którego nie może mieć nazwa pliku; nic nie zostało otwarte ani zapisane.");
    EXPECT_EQ(read_bytes(archive()), "ofiara");
    const auto before = dump(pool);
    // The import names its own argument, path, where the export names destination, so each command
    // checks the field it reads.
    const auto refused = call(state, "import_data", {{"path", cut}});
    EXPECT_TRUE(refused.is_string() && refused.get<string>().starts_with("Ścieżka w polu path zawiera znak sterujący"))
        << refused.dump();
    EXPECT_EQ(dump(pool), before);
}

// A backup never carries the KSeF token or the certificates: the restore's
// note says so and names what the company kept and what it lacks.
TEST(BackupKsefAccess, TheNoteNamesWhatTheCompanyKeptAndWhatItLacks) {
    // The part that stands in front of every note, whatever the company kept: it says what the
    // archive never holds.
    const string lead =
        "Kopia nie zawiera tokenu KSeF ani certyfikatów KSeF: kopia zapasowa nie przechowuje danych logowania.";
    // The rest of the note has up to two sentences, one for what is there and one for what is
    // missing, and either is left out when it would be empty.
    struct Case {
        // The order of the three flags is the order of the arguments and of the names in the text:
        // token, authentication certificate, offline certificate.
        bool token, authentication, offline;
        string rest;
    } cases[] = {
        {false, false, false,
         " Brakuje tokenu KSeF, certyfikatu uwierzytelniającego i certyfikatu offline: dodasz je na stronie KSeF."},
        {true, false, false,
         " Firma zachowała swój token KSeF. Brakuje certyfikatu uwierzytelniającego i certyfikatu offline: dodasz je "
         "na stronie KSeF."},
        {true, true, false,
         " Firma zachowała swój token KSeF i certyfikat uwierzytelniający. Brakuje certyfikatu offline: dodasz go na "
         "stronie KSeF."},
        {false, true, true,
         " Firma zachowała swój certyfikat uwierzytelniający i certyfikat offline. Brakuje tokenu KSeF: dodasz go na "
         "stronie KSeF."},
        {true, true, true, " Firma zachowała swój token KSeF, certyfikat uwierzytelniający i certyfikat offline."},
    };
    // The Polish wording follows the number of missing things: several take "dodasz je" and a
    // single one "dodasz go". The flags are printed on failure, so 010 would mean that only the
    // authentication certificate was there.
    for (const auto& c : cases)
        EXPECT_EQ(backup::ksef_access_note(c.token, c.authentication, c.offline), lead + c.rest)
            << c.token << c.authentication << c.offline;
}

} // namespace
