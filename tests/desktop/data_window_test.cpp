// The "Kopie i eksport" page: a backup saved where the user chose and a
// restore from it, each with its progress bar following the progress
// events and the restore saying what came back; the invoices' documents as
// a ZIP archive; the attachments folder.
#include "backup/archive.hpp"
#include "desktop/window_fixture.hpp"
#include "invoice_pdf/pdf_scan.hpp"

namespace {

using namespace window_test;

class DataWindowTest : public WindowTest {
  protected:
    // An invoice of Alfa issued on that day, with a file attached when asked.
    std::int64_t invoice(const std::string& day, const std::string& buyer, bool attached = false) {
        auto made = invoke(
            "create_invoice",
            {{"payload",
              {{"issue_date", day},
               {"payment_method", "cash"},
               {"contractor_name", buyer},
               {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
        EXPECT_TRUE(made.contains("ok")) << made;
        const auto id = made["ok"]["invoice"]["id"].get<std::int64_t>();
        if (attached) {
            test_support::write_file(temp_ / "umowa.pdf", "%PDF-1.4\n%%EOF\n");
            auto attachment =
                invoke("attach_file_to_invoice", {{"invoiceId", id}, {"sourcePath", (temp_ / "umowa.pdf").string()}});
            EXPECT_TRUE(attachment.contains("ok")) << attachment;
        }
        return id;
    }

    // The progress events the page receives, by name and step.
    void record_events() {
        run(R"(window.seenSteps = [];
            const through = window.tolvkaEvent;
            window.tolvkaEvent = (name, payload) => {
              if (name.startsWith('backup:')) window.seenSteps.push(`${name} ${JSON.parse(payload).step}`);
              through(name, payload);
            };)");
    }
    // The ZIP archive saved where the user chose: the line that says what it holds, or "" without one.
    std::string saved_zip(const std::filesystem::path& zip) {
        chosen_files = {zip.string()};
        click("#zip-save");
        if (!wait_for("document.querySelector('#zip-outcome .ok-line') !== null", 2400)) return "";
        return text_of("#zip-outcome .ok-line").get<std::string>();
    }
    std::string number(std::int64_t id) {
        return invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"]["invoice_number"].get<std::string>();
    }
    // The row of the ZIP list that shows the invoice, as a page expression.
    std::string zip_row(std::int64_t id) {
        return fmt::format(
            "[...document.querySelectorAll('#zip-list tbody tr')].find((tr) => tr.innerText.includes({}))",
            json(number(id)).dump());
    }
    std::string day(int months_back, int day_of_month) {
        return run(fmt::format("const d = new Date(); d.setDate(1); d.setMonth(d.getMonth() - {}); d.setDate({}); "
                               "return (await import('/js/lib/format.js')).isoDate(d);",
                               months_back, day_of_month))
            .get<std::string>();
    }
};

TEST_F(DataWindowTest, BackupAndRestoreWithTheirProgress) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = invoice(day(0, 1), "Kupiec", true);
    for (const char* name : {"Kupiec", "Dostawca"})
        ASSERT_TRUE(invoke("create_contractor", {{"payload", {{"name", name}, {"city", "Kraków"}}}}).contains("ok"));
    for (int n = 1; n <= 5; ++n)
        ASSERT_TRUE(invoke("create_product",
                           {{"payload",
                             {{"name", fmt::format("Produkt {}", n)}, {"unit_net_price", 10 * n}, {"vat_rate", "23"}}}})
                        .contains("ok"));
    click("#nav button[data-area=data]");
    ASSERT_TRUE(wait_for("document.getElementById('backup') !== null"));
    expect_plain_page("data");
    screenshots("data-page");

    // Saved where the user chose, the bar following the export's steps to its end.
    const auto archive = temp_ / "kopia-alfa.tgz";
    chosen_files = {archive.string()};
    record_events();
    click("#backup-export");
    EXPECT_EQ(text_when("#backup-outcome .ok-line", "Zapisano kopię zapasową w pliku kopia-alfa.tgz."),
              "Zapisano kopię zapasową w pliku kopia-alfa.tgz.");
    EXPECT_TRUE(std::filesystem::file_size(archive) > 0);
    // The bar goes with the work: the outcome says how it ended.
    EXPECT_TRUE(wait_for("document.getElementById('backup-progress') === null")) << text_of("#backup-progress");
    auto steps = run("return window.seenSteps;");
    EXPECT_EQ(steps.front(), "backup:export-progress company");
    EXPECT_EQ(steps.back(), "backup:export-progress done");

    // The invoice goes; the restore asks first (the keyboard starts on "cancel"), then brings it back.
    ASSERT_TRUE(invoke("delete_invoice", {{"id", id}}).contains("ok"));
    chosen_files = {archive.string()};
    click("#backup-import");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Przywrócić kopię do firmy Alfa?");
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    expect_plain_page("restore question");
    click(".dialog [data-confirm=no]");
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);
    chosen_files = {archive.string()};
    run("window.seenSteps = [];");
    click("#backup-import");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    // What came back, as the back-end's lists hold it.
    const std::string restored_line =
        "Przywrócono dane firmy Alfa z kopii kopia-alfa.tgz: 1 faktura, 2 kontrahenci, 5 produktów.";
    EXPECT_EQ(text_when("#backup-outcome .ok-line", restored_line), restored_line);
    EXPECT_EQ(invoke("get_active_company")["ok"]["company_name"], "Alfa");
    EXPECT_EQ(invoke("list_contractors")["ok"].size(), 2u);
    EXPECT_EQ(invoke("list_products")["ok"].size(), 5u);
    EXPECT_TRUE(wait_for("document.getElementById('backup-progress') === null")) << text_of("#backup-progress");
    steps = run("return window.seenSteps;");
    EXPECT_EQ(steps.front(), "backup:import-progress reading");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "backup:import-progress invoices"), steps.end()) << steps;
    EXPECT_EQ(steps.back(), "backup:import-progress done");
    auto restored = invoke("list_invoices")["ok"];
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["contractor_name"], "Kupiec");
    EXPECT_EQ(invoke("get_invoice_details", {{"id", restored[0]["id"]}})["ok"]["attachments"].size(), 1u);
    expect_plain_page("restored");
    screenshots("data-restored");

    // An archive that is no backup: the restore says so before it asks, and changes nothing.
    test_support::write_file(temp_ / "notatki.tgz", "to nie jest kopia");
    chosen_files = {(temp_ / "notatki.tgz").string()};
    click("#backup-import");
    const std::string refusal = "Ten plik nie jest kopią zapasową programu (nie jest archiwum tar skompresowanym "
                                "gzip); nic nie zostało zmienione.";
    EXPECT_EQ(text_when("#backup-outcome .failure-text", refusal), refusal) << text_of("#backup-outcome");
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true);
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 1u);
}

// A backup of an older program carries no FA(3) documents: the restore names
// the invoices that came without theirs, and the ZIP for the accountant says
// why each invoice has no XML, in its table and after saving.
TEST_F(DataWindowTest, InvoicesWithoutTheirXmlAfterAnOlderBackup) {
    ASSERT_TRUE(create_company_alfa());
    const auto sent = invoice(day(1, 3), "Beta");
    const auto received = invoice(day(1, 10), "Gamma");
    const auto draft = invoice(day(1, 20), "Delta");
    for (const auto id : {sent, received})
        sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260101-{0:06}-AB', "
                        "xml_content = '<Faktura>{0}</Faktura>' WHERE id = {0}",
                        id));

    // The backup, saved from the page, stripped to what an older program wrote.
    navigate("data");
    ASSERT_TRUE(wait_for("document.getElementById('backup') !== null"));
    const auto archive = temp_ / "starsza-kopia.tgz";
    chosen_files = {archive.string()};
    click("#backup-export");
    ASSERT_TRUE(wait_for("document.querySelector('#backup-outcome .ok-line') !== null")) << text_of("#backup-outcome");
    {
        auto entries = app_lib::backup::read_tar_gz(archive, {});
        ASSERT_TRUE(entries) << entries.error().text();
        auto writer = app_lib::backup::TarGzWriter::create(archive);
        ASSERT_TRUE(writer) << writer.error().text();
        for (const auto& entry : *entries) {
            if (entry.path.starts_with("invoice_documents/") || entry.path.starts_with("upo_data_documents/")) continue;
            ASSERT_TRUE(writer->add_member(entry.path, entry.bytes));
        }
        ASSERT_TRUE(writer->commit());
    }

    chosen_files = {archive.string()};
    click("#backup-import");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    const std::string restored_line =
        "Przywrócono dane firmy Alfa z kopii starsza-kopia.tgz: 3 faktury, 0 kontrahentów, 0 produktów.";
    EXPECT_EQ(text_when("#backup-outcome .ok-line", restored_line), restored_line);
    const std::string note =
        fmt::format("Kopia nie zawiera dokumentów XML faktur z KSeF (2): {}, {}. Aplikacja przywróciła te faktury bez "
                    "XML, więc eksport ZIP nie zapisze ich XML; pobierz je ponownie z KSeF („Pobierz ponownie z "
                    "KSeF…” na liście faktur).",
                    number(sent), number(received));
    EXPECT_EQ(text_when("#backup-notes li", note), note);

    // The table beside it reads the restored invoices again: no XML is left to save.
    const auto xml_cell = [&](std::int64_t id) { return zip_row(id) + "?.lastElementChild.innerText"; };
    const auto cells_read = [&](const char* sent_text, const char* received_text) {
        return wait_for(fmt::format("{} === {} && {} === {} && {} === 'jeszcze nie w KSeF'", xml_cell(sent),
                                    json(sent_text).dump(), xml_cell(received), json(received_text).dump(),
                                    xml_cell(draft)));
    };
    EXPECT_TRUE(cells_read("brak dokumentu", "brak dokumentu")) << text_of("#zip-list");
    expect_plain_page("restored without documents");
    screenshots("data-restored-without-xml", "#backup-outcome");

    // One document fetched again: the table tells the three apart, and so does the notice after saving.
    sql(fmt::format("UPDATE invoices SET xml_content = '<Faktura>{0}</Faktura>' WHERE id = {0}", sent));
    navigate("invoices");
    navigate("data");
    EXPECT_TRUE(cells_read("jest", "brak dokumentu")) << text_of("#zip-list");

    // The draft goes in too, once ticked.
    run(zip_row(draft) + ".querySelector('input[type=checkbox]').click();");
    EXPECT_EQ(text_when("#zip-save", "Zapisz archiwum ZIP (3 faktury, w tym 1 szkic)…"),
              "Zapisz archiwum ZIP (3 faktury, w tym 1 szkic)…");
    EXPECT_TRUE(saved_zip(temp_ / "dokumenty.zip").starts_with("Zapisano dokumenty.zip: PDF 3, XML 1, załączniki 0."))
        << text_of("#zip-outcome");
    EXPECT_EQ(text_of("#zip-not-in-ksef"),
              fmt::format("Bez XML, bo faktury jeszcze nie trafiły do KSeF: {}.", number(draft)));
    EXPECT_EQ(text_of("#zip-no-document"),
              fmt::format("Bez XML, bo program nie ma ich dokumentów z KSeF (można je pobrać ponownie: „Pobierz "
                          "ponownie z KSeF…” na liście faktur): {}.",
                          number(received)));
    expect_plain_page("zip without documents");
    screenshots("data-zip-without-xml", "#zip-outcome");
}

// The accountant's archive of last month: a draft is no invoice, so it stays
// out until the user ticks it, and once in, its PDF says that it is a draft.
TEST_F(DataWindowTest, DraftsStayOutOfTheArchiveUntilChosen) {
    ASSERT_TRUE(create_company_alfa());
    const auto issued = invoice(day(1, 3), "Beta");
    const auto draft = invoice(day(1, 20), "Gamma");
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260101-{0:06}-AB' "
                    "WHERE id = {0}",
                    issued));
    navigate("data");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#zip-list tbody tr').length === 2")) << text_of("#zip-export");
    const auto ticked = [&](std::int64_t id) {
        return run("return " + zip_row(id) + "?.querySelector('input[type=checkbox]').checked;");
    };
    EXPECT_EQ(text_when("#zip-save", "Zapisz archiwum ZIP (1 faktura)…"), "Zapisz archiwum ZIP (1 faktura)…");
    EXPECT_EQ(ticked(issued), true);
    EXPECT_EQ(ticked(draft), false);
    EXPECT_EQ(run("return " + zip_row(draft) + "?.querySelector('.badge')?.innerText;"), "szkic");
    EXPECT_EQ(run("return " + zip_row(issued) + "?.querySelector('.badge')?.innerText ?? null;"), nullptr);
    EXPECT_EQ(text_of("#zip-drafts"), "Szkice nie są zaznaczone (1). Zaznacz je, jeśli mają trafić do archiwum.");
    expect_plain_page("zip with a draft");
    screenshots("data-zip-drafts", "#zip-export");

    // Saved as it stands: the invoice alone.
    const auto unpacked = [&](const std::filesystem::path& zip) {
        const auto folder = temp_ / zip.stem();
        pdf_test::run_command("unzip -o -q '" + zip.string() + "' -d '" + folder.string() + "'");
        std::map<std::string, std::string> texts; // the invoice number in the name, the PDF's text
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            for (const auto id : {issued, draft}) {
                auto name = number(id);
                std::replace(name.begin(), name.end(), '/', '-');
                if (entry.path().filename().string().find(name) != std::string::npos)
                    texts[number(id)] =
                        pdf_test::run_command("pdftotext -enc UTF-8 '" + entry.path().string() + "' - 2>/dev/null");
            }
        return texts;
    };
    const auto month = temp_ / "miesiac.zip";
    EXPECT_TRUE(saved_zip(month).starts_with("Zapisano miesiac.zip: PDF 1, XML 0, załączniki 0."))
        << text_of("#zip-outcome");
    auto texts = unpacked(month);
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.contains(number(issued)));

    // Ticked, the draft goes in, and its PDF says what it is.
    run(zip_row(draft) + ".querySelector('input[type=checkbox]').click();");
    EXPECT_EQ(text_when("#zip-save", "Zapisz archiwum ZIP (2 faktury, w tym 1 szkic)…"),
              "Zapisz archiwum ZIP (2 faktury, w tym 1 szkic)…");
    EXPECT_TRUE(wait_for("document.getElementById('zip-drafts') === null"));
    const auto with_draft = temp_ / "ze-szkicem.zip";
    EXPECT_TRUE(saved_zip(with_draft).starts_with("Zapisano ze-szkicem.zip: PDF 2, XML 0, załączniki 0."))
        << text_of("#zip-outcome");
    texts = unpacked(with_draft);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[number(draft)].find("WERSJA ROBOCZA — NIE JEST FAKTURĄ"), std::string::npos);
    EXPECT_EQ(texts[number(issued)].find("WERSJA ROBOCZA"), std::string::npos);
}

TEST_F(DataWindowTest, DocumentsInAZipArchiveAndTheAttachmentsFolder) {
    ASSERT_TRUE(create_company_alfa());
    invoice(day(1, 3), "Beta", true);
    invoice(day(1, 20), "Gamma");
    invoice(day(0, 1), "Delta"); // this month: not in last month's list
    sql("UPDATE invoices SET ksef_status = 'accepted'");
    navigate("data");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#zip-list tbody tr').length === 2")) << text_of("#zip-export");
    EXPECT_EQ(text_when("label[for=zip-attachments]", "Załączniki (mają je: 1 faktura)"),
              "Załączniki (mają je: 1 faktura)");

    // Only XML, which no invoice has yet: nothing to save, and the archive is not left behind.
    click("#zip-pdf");
    click("#zip-attachments");
    const auto zip = temp_ / "eksport.zip";
    chosen_files = {zip.string()};
    click("#zip-save");
    EXPECT_EQ(text_when("#zip-outcome .failure-text", "Brak danych do eksportu"), "Brak danych do eksportu");
    EXPECT_FALSE(std::filesystem::exists(zip));

    // PDF and attachments of the two, one ticked off and on again.
    click("#zip-pdf");
    click("#zip-attachments");
    click("#zip-xml");
    click("#zip-list tbody tr:first-child input[type=checkbox]");
    EXPECT_EQ(text_when("#zip-save", "Zapisz archiwum ZIP (1 faktura)…"), "Zapisz archiwum ZIP (1 faktura)…");
    click("#zip-all");
    EXPECT_EQ(text_when("#zip-save", "Zapisz archiwum ZIP (2 faktury)…"), "Zapisz archiwum ZIP (2 faktury)…");
    EXPECT_TRUE(saved_zip(zip).starts_with("Zapisano eksport.zip: PDF 2, XML 0, załączniki 1."))
        << text_of("#zip-outcome");
    EXPECT_TRUE(std::filesystem::file_size(zip) > 0);
    expect_plain_page("zip");
    screenshots("data-zip");

    // The attachments folder moves after the question.
    const auto folder = temp_ / "zalaczniki";
    std::filesystem::create_directories(folder);
    chosen_files = {folder.string()};
    click("#attachments-change");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_EQ(text_when("#attachments-path", folder.string()), folder.string());
    EXPECT_EQ(invoke("get_attachments_dir")["ok"], folder.string());
}

} // namespace
