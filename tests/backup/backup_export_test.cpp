/*
 * Runs the company backup export against a fixture database and checks the archive it writes, the
 * progress events it sends and what stays in the destination folder. Tests fill the database with
 * seed() or a minimal company row, call run(), then read members back from the archive or list the
 * folder. The first tests fix the member order, the JSON shapes and the step sequence that a
 * successful export gives. The rest make the export fail or put something unusual at the
 * destination, and check that nothing half-written is left. The database, the event sink and the
 * archive path are shared within a test, so loops over cases have to reset them between runs.
 */
#include <nlohmann/json.hpp>

#include "backup_fixture.hpp"
#include "commands/backup.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"
#include "support/special_files.hpp"

namespace {

using namespace backup_test;
namespace backup = app_lib::commands::company_backup;
using app_lib::core_events::CoreEvent;
using Steps = std::vector<string>;

class BackupExport : public BackupTest {
  protected:
    // Returns the export's Result unopened, so failure tests can read the error while success
    // tests wrap it in MUST. The defaults are company 1 and the standard limits.
    app_lib::Result<string> run(std::int64_t company_id = 1, const app_lib::backup::ArchiveLimits& limits = {}) {
        return backup::export_backup_package(pool, sink, company_id, "test", data(), archive(), limits);
    }
    // Flattens each progress payload to "step current/total", for example "invoices 100/250", in
    // the order sent, so a whole run compares as one list.
    Steps steps() const {
        Steps out;
        for (const auto& p : sink.payloads_of(CoreEvent::BackupExportProgress))
            out.push_back(fmt::format("{} {}/{}", p["step"].get<string>(), p["current"].get<std::int64_t>(),
                                      p["total"].get<std::int64_t>()));
        return out;
    }
    // Lists everything beside the archive, so a leftover temporary file shows up as an extra name.
    // Directory iteration has no defined order, hence the sort.
    std::vector<string> folder() const {
        std::vector<string> names;
        for (const auto& e : std::filesystem::directory_iterator(archive().parent_path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(BackupExport, WritesTheCompanyAsThirteenMembersItsDocumentsAndItsFoundAttachments) {
    seed();
    // Has to exist before the export runs, or the warning about the missing attachment would not
    // be captured.
    test_support::LogCapture logs;
    ASSERT_EQ(MUST(run()), archive().string());

    // The comparison includes order: thirteen JSON members, then the numbered document members,
    // then attachments. The seed has two attachment records but only one file on disk, so a single
    // attachment member appears.
    EXPECT_EQ(members(), (std::vector<string>{"manifest.json", "company.json", "contractors.json", "bank_accounts.json",
                                              "invoices.json", "invoice_links.json", "products.json", "templates.json",
                                              "recurring.json", "upo_data.json", "upo.json", "sync_state.json",
                                              "whitelist_checks.json", "invoice_documents/0001.json",
                                              "upo_data_documents/0001.json", "attachments/2025/01/umowa.pdf"}));
    EXPECT_EQ(member("attachments/2025/01/umowa.pdf"), "%PDF umowa \x01\x02");
    EXPECT_TRUE(logs.any_message_contains("Attachment file not found during export: "));

    const auto manifest = nlohmann::json::parse(member("manifest.json"));
    EXPECT_EQ(manifest["format_version"], "1.0");
    EXPECT_EQ(manifest["company_nip"], "5260000005");
    EXPECT_EQ(manifest["environment"], "test");
    EXPECT_EQ(manifest["exported_at"], "2025-03-07T12:00:00+00:00");
    EXPECT_EQ(manifest["invoice_count"], 6);
    EXPECT_EQ(manifest["attachment_count"], 2); // the missing file is still counted

    // Own and shared contractors, not another company's.
    std::vector<std::int64_t> contractor_ids;
    for (const auto& c : nlohmann::json::parse(member("contractors.json"))) contractor_ids.push_back(c["id"]);
    // Sorted because the test fixes which contractors are exported, not their order.
    std::sort(contractor_ids.begin(), contractor_ids.end());
    EXPECT_EQ(contractor_ids, (std::vector<std::int64_t>{10, 11, 13}));

    const string invoices = member("invoices.json");
    EXPECT_EQ(invoices.find("<Faktura/>"), string::npos) << "the XML documents have members of their own";
    // Only the invoices that have a document, each document as stored.
    const auto documents = nlohmann::ordered_json::parse(member("invoice_documents/0001.json"));
    ASSERT_EQ(documents.size(), 2u);
    // ordered_json keeps the keys as they stand in the file, so comparing the dump also fixes the
    // key order; plain json would sort them and hide a change.
    EXPECT_EQ(documents[0].dump(),
              R"({"invoice_id":100,"xml_content":"<Faktura/>","upo_xml":)"
              R"("<Potwierdzenie><NumerKSeFDokumentu>KSEF-100</NumerKSeFDokumentu></Potwierdzenie>"})");
    EXPECT_EQ(documents[1]["invoice_id"], 105);
    EXPECT_EQ(documents[1]["xml_content"], scalar("SELECT xml_content FROM invoices WHERE id = 105"));
    EXPECT_EQ(documents[1]["upo_xml"], nullptr);
    EXPECT_EQ(nlohmann::ordered_json::parse(member("upo_data_documents/0001.json")).dump(),
              R"([{"ksef_number":"KSEF-100","upo_xml":"<Potwierdzenie kod=\"VC\"/>"}])");
    const auto first = nlohmann::ordered_json::parse(invoices).at(0);
    EXPECT_EQ(first["period_start"], "2025-01-01");
    EXPECT_EQ(first["bank_account_snapshot"], nullptr);
    EXPECT_EQ(first["exchange_rate_info"]["table_no"], "008/A/NBP/2025");
    EXPECT_EQ(first["attachments"].size(), 2u);
    // Invoices keep their own key order with id first, unlike products below, whose first key is
    // the alphabetically lowest.
    EXPECT_EQ(first.begin().key(), "id");

    // Products: the company's only, keys in byte order.
    const auto products = nlohmann::ordered_json::parse(member("products.json"));
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].begin().key(), "cn_code");
    // Template lines carry the fourteen keys, parties no template id.
    const auto templates = nlohmann::ordered_json::parse(member("templates.json"));
    EXPECT_FALSE(templates[0]["line_items"][0].contains("extra"));
    EXPECT_EQ(templates[0]["line_items"][0]["deposit_per_unit"], nullptr);
    EXPECT_FALSE(templates[0]["additional_subjects"][0].contains("template_id"));
    const auto links = nlohmann::json::parse(member("invoice_links.json"));
    EXPECT_EQ(links["advance_links"][0]["settlement_invoice_number"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(member("whitelist_checks.json"))["accounts"][0]["account_assigned"], true);
    // Matching the raw text fixes the two-space indentation as well as id being the first key,
    // which a parsed comparison would lose.
    EXPECT_TRUE(member("company.json").starts_with("{\n  \"id\": 1,\n"));

    // "invoices" comes twice at zero: 0/1 as the step begins, then 0/6 with the real invoice
    // count. The attachment total is 2 because it counts records, including the one whose file is
    // missing.
    EXPECT_EQ(steps(), (Steps{"company 0/1", "contractors 0/1", "bank_accounts 0/1", "invoices 0/1", "invoices 0/6",
                              "invoice_links 0/1", "products 0/1", "templates 0/1", "recurring 0/1", "upo_data 0/1",
                              "sync_state 0/1", "archive 0/1", "attachments 0/2", "done 1/1"}));
}

TEST_F(BackupExport, RecurringLinesThatDoNotParseAreWrittenEmpty) {
    seed();
    // Unreadable lines in a recurring invoice are tolerated and the export succeeds, whereas
    // unreadable lines in a template stop it, as the failure cases below show.
    sql("UPDATE recurring_invoices SET line_items_json = '{nie json' WHERE id = 950");
    MUST(run());
    const auto recurring = nlohmann::ordered_json::parse(member("recurring.json"));
    EXPECT_EQ(recurring[0]["line_items"], nlohmann::ordered_json::array());
    EXPECT_EQ(recurring[0].begin().key(), "bank_account_id");
}

TEST_F(BackupExport, InvoiceProgressEveryHundred) {
    // The recursive query generates the numbers 1 to 250, one invoice each, enough to cross the
    // hundred mark twice.
    sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES (1, "
        "'F', '5260000001', 'u', '1', '00-001', 'M');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO invoices (invoice_number, issue_date, direction, company_id) SELECT 'FV/' || i, '2025-01-01', "
        "'issued', 1 FROM n");
    MUST(run());
    const auto all = steps();
    // Skips the company, contractors and bank_accounts steps and takes the next four. With 250
    // invoices the reports fall at 0, 100 and 200; there is no closing 250/250.
    const Steps invoices(all.begin() + 3, all.begin() + 7);
    EXPECT_EQ(invoices, (Steps{"invoices 0/1", "invoices 0/250", "invoices 100/250", "invoices 200/250"}));
    EXPECT_EQ(all.back(), "done 1/1");
}

// Every failure leaves an earlier file at the destination as it was, and no partial file.
TEST_F(BackupExport, FailureLeavesTheDestinationAsItWas) {
    // One way to make the export fail. setup breaks the data and undo repairs it for the next
    // case; error is the start of the expected message and last_steps the end of the expected
    // progress, which shows how far the run got.
    struct Case {
        const char* name;
        const char* setup;
        const char* undo;
        string error;
        Steps last_steps;
        app_lib::backup::ArchiveLimits limits{};
    };
    // The entry limit sits one below what the seed produces: 13 JSON members, 2 document members
    // and 1 found attachment make 16, against 15 allowed. The three limit cases end at "archive
    // 0/1", so they are refused before the attachments step is reported.
    const Case cases[] = {
        {"inactive company",
         "UPDATE company_config SET is_active = 0 WHERE id = 1",
         "UPDATE company_config SET is_active = 1 WHERE id = 1",
         "Firma o ID 1 nie istnieje lub jest nieaktywna",
         {"company 0/1"}},
        {"template lines",
         "UPDATE invoice_templates SET line_items_json = '[1]' WHERE id = 900",
         "UPDATE invoice_templates SET line_items_json = '[]' WHERE id = 900",
         "Nieprawidłowe dane pozycji szablonu (id: 900): ",
         {"templates 0/1"}},
        // What its own import would refuse is not written at all.
        {"a member past the import's limit",
         "",
         "",
         "Kopia nie została zapisana: plik 'manifest.json' miałby ",
         {"archive 0/1"},
         {.member_bytes = 100}},
        {"more entries than the import reads",
         "",
         "",
         "Kopia nie została zapisana: miałaby 16 plików (import przyjmuje najwyżej 15)",
         {"archive 0/1"},
         {.entries = 15}},
        {"more bytes than the import unpacks",
         "",
         "",
         "Kopia nie została zapisana: po rozpakowaniu miałaby ",
         {"archive 0/1"},
         {.unpacked_bytes = 1000}},
        {"attachment that cannot be opened",
         "UPDATE invoice_attachments SET filename = 'katalog' WHERE id = 501",
         "",
         "Nie udało się otworzyć załącznika 'katalog': ",
         {"archive 0/1", "attachments 0/2"}},
    };
    seed();
    // A directory with the attachment's name exists but cannot be read as a file, which separates
    // this failure from a missing file, which is only logged.
    std::filesystem::create_directories(attachments() / "katalog");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(c.setup);
        test_support::write_file(archive(), "earlier");
        // Drops the events of the previous case; otherwise its steps would be mixed with those of
        // this run.
        sink.clear();
        auto result = run(1, c.limits);
        // Undone before the checks, since the cases share one seeded database. The 'katalog' case
        // has no undo, so it has to stay last.
        sql(c.undo);
        ASSERT_FALSE(result);
        // Only the beginning is compared, because some messages go on with a parser's or the
        // system's own words or a byte count.
        EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
        EXPECT_EQ(read_bytes(archive()), "earlier");
        EXPECT_EQ(folder(), (std::vector<string>{"kopia.tgz"}));
        const auto all = steps();
        // Guards the iterator arithmetic below: with fewer steps than expected, end() minus the
        // count would point before the beginning.
        ASSERT_GE(all.size(), c.last_steps.size());
        EXPECT_EQ(Steps(all.end() - static_cast<std::ptrdiff_t>(c.last_steps.size()), all.end()), c.last_steps);
    }
    // An attachment is bounded as every other member: one past the import's
    // bound is not written.
    test_support::write_file(attachments() / "2025" / "01" / "umowa.pdf", string(100'000, 'x'));
    test_support::write_file(archive(), "earlier");
    // 64u << 10 is 65536, so the 100000-byte attachment is over the bound while the seed's JSON
    // members stay under it. The run stops at this attachment, before it reaches the 'katalog' one
    // left from the loop.
    auto big = run(1, {.member_bytes = 64u << 10});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "Kopia nie została zapisana: załącznik '2025/01/umowa.pdf' miałby 100000 bajtów "
                                  "(import przyjmuje najwyżej 65536 bajtów)");
    EXPECT_EQ(read_bytes(archive()), "earlier");
}

TEST_F(BackupExport, EmptyCompanyGivesExactlyTheJsonMembers) {
    sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES (1, "
        "'F', '5260000001', 'u', '1', '00-001', 'M')");
    test_support::write_file(archive(), "earlier");
    MUST(run());
    // With no stored documents there are no numbered document members either, and empty tables
    // still get their member, holding an empty array as invoices.json does.
    EXPECT_EQ(members().size(), 13u);
    EXPECT_EQ(member("invoices.json"), "[]");
    EXPECT_FALSE(std::filesystem::exists(attachments())) << "no attachment records: the folder is not looked up";
}

// A link planted at the backup's name is replaced; its file keeps its bytes.
TEST_F(BackupExport, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
    sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES (1, "
        "'F', '5260000001', 'u', '1', '00-001', 'M')");
    // Placed one level above the archive's folder, so a write that followed the link would change
    // a file outside the destination.
    const auto victim = archive().parent_path().parent_path() / "ofiara.txt";
    test_support::write_file(victim, "ofiara");
    std::filesystem::create_symlink(victim, archive());
    MUST(run());
    EXPECT_EQ(test_support::read_file(victim), "ofiara");
    EXPECT_FALSE(std::filesystem::is_symlink(archive()));
    EXPECT_EQ(members().size(), 13u);
}

// A device, a FIFO or a socket at the backup's name is refused before
// anything is written, and stays where it was.
TEST_F(BackupExport, ADeviceFifoOrSocketAtTheDestinationIsRefusedAndKept) {
    sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES (1, "
        "'F', '5260000001', 'u', '1', '00-001', 'M')");
    bool device_refused = false;
    for (const auto& special : test_support::special_files) {
        SCOPED_TRACE(special.name);
        // Clears the special file of the previous round so that the next kind can be created under
        // the same name.
        std::filesystem::remove(archive());
        if (!test_support::make_special_file(archive(), special.kind)) {
            // Creating a device node usually needs privileges, so only that kind may fail here; a
            // FIFO or socket that cannot be made fails the test.
            ASSERT_EQ(special.kind, test_support::SpecialFile::Device) << std::strerror(errno);
            device_refused = true;
            continue;
        }
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), fmt::format("Nie udało się utworzyć pliku archiwum: w miejscu {} jest {}, a "
                                                     "nie zwykły plik",
                                                     archive().string(), special.word));
        // The kind is checked again after the refusal, since a regular file put in its place would
        // leave the same name in the folder.
        EXPECT_TRUE(test_support::is_special_file(archive(), special.kind));
        EXPECT_EQ(folder(), (std::vector<string>{"kopia.tgz"}));
    }
    // The skip comes after the loop, so the FIFO and socket checks have already run and the report
    // still shows that the device case did not.
    if (device_refused) GTEST_SKIP() << "no device can be made here: the other cases ran";
}

// A backup that does not fit on the disk says so in Polish, at whichever
// step the disk ran out, and leaves nothing at its destination: the disk's
// own refusal is the cause, the archive library's words only go to the log.
TEST_F(BackupExport, AFullDiskIsNamedAndLeavesNoPartialFile) {
    // Seeded before the small disk is mounted over the archive's folder, so the database and the
    // attachments stay on the normal disk and only the backup runs out of space.
    seed();
    struct Case {
        const char* name;
        bool full_before; // else an attachment larger than the disk fills it
        string text;
    };
    const Case cases[] = {
        {"filled by an attachment", false,
         "Nie udało się dodać załącznika '2025/01/umowa.pdf' do archiwum: brak miejsca na dysku"},
        {"full before", true, "Nie udało się zakończyć archiwum: brak miejsca na dysku"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive is compressed, so the 512 KiB must be incompressible to still exceed the
        // 256k disk. The short text in the other case is small enough that the shortage is
        // reported only when the archive is finished.
        test_support::write_file(attachments() / "2025" / "01" / "umowa.pdf",
                                 c.full_before ? "%PDF umowa" : test_support::incompressible_bytes(512 * 1024));
        // Declared inside the loop so that each case gets a new disk and no filler carries over.
        test_support::SmallDisk disk(archive().parent_path(), "256k");
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why_not();
        if (c.full_before) disk.fill();
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        // On the disk filled beforehand the filler is the one name allowed to remain; in the other
        // case the folder must be empty.
        EXPECT_EQ(folder(),
                  c.full_before ? std::vector<string>{test_support::SmallDisk::filler_name} : std::vector<string>{});
    }
}

} // namespace
