// The invoices' documents and checks through their views: an FA(3) file
// opened through the file chooser (an issued one into the editor, a
// received one saved after its review), a number another invoice has,
// settlement items with the company's earlier ones offered, the PDF saved
// where the user chose (in Polish and in another language), the due-date
// question, a missing NBP rate fetched again and the issue date changed,
// and received invoices marked read and paid through a payment file after
// the white-list check, with their payment QR code.
#include <httplib.h>

#include <atomic>

#include "desktop/area_steps.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoice_pdf/pdf_scan.hpp"
#include "support/data_paths.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace window_test;

// Drives the invoice pages in the program's window and checks each outcome from two sides: what
// the page shows, read by scripts, and what the backend's commands or the written files hold. A
// test first puts a company and its data in place, then opens a page, acts on elements found by
// selector and waits for a condition before it reads, because the page changes some time after a
// click. The answer to a file chooser is put in chosen_files before the click that opens it. Tests
// that need exchange rates share a second fixture, whose NBP peer is switched by a flag.
class InvoiceDocumentsWindow : public AreaWindowTest {};

TEST_F(InvoiceDocumentsWindow, IssuedInvoiceReadFromItsXmlSavedUnderATakenNumberAndItsPdfSaved) {
    ASSERT_TRUE(create_company_alfa());
    // The buyer is made before the invoice, whose payload refers to it by id; its name comes back
    // in the number clash message below.
    const auto buyer = add_full_buyer();
    // Dated today, so that the numbering's period holds it and offers the next number.
    const auto today = run("return (await import('/js/lib/format.js')).todayIso();").get<std::string>();
    // Two units at 100 with 23% VAT make 246,00 gross, and the charge of 15 brings the amount due
    // to 261,00. The totals of the imported copy below build on these figures.
    auto first = invoke("create_invoice",
                        {{"payload",
                          {{"issue_date", today},
                           {"due_date", today},
                           {"payment_method", "cash"},
                           {"contractor_id", buyer},
                           {"line_items",
                            {{{"name", "Montaż"},
                              {"pkwiu", "43.21.10.0"},
                              {"quantity", 2},
                              {"unit_net_price", 100},
                              {"vat_rate", "23"}}}},
                           {"payment_adjustments", {{{"kind", "charge"}, {"amount", 15}, {"reason", "Transport"}}}}}}});
    ASSERT_TRUE(first.contains("ok")) << first;
    const auto first_id = first["ok"]["invoice"]["id"].get<std::int64_t>();
    const auto number = first["ok"]["invoice"]["invoice_number"].get<std::string>();
    // The file to import is the program's own export of the first invoice, so it carries a number
    // that is certain to be taken.
    auto xml = invoke("generate_invoice_xml", {{"id", first_id}});
    ASSERT_TRUE(xml.contains("ok")) << xml;
    test_support::write_file(temp_ / "faktura.xml", xml["ok"].get<std::string>());

    // The company's own invoice opens in the editor with its number and what the file says.
    navigate("invoices");
    // Set before the click, since the file chooser that the button opens takes its answer from
    // here.
    chosen_files = {(temp_ / "faktura.xml").string()};
    click("#import-xml");
    ASSERT_TRUE(wait_for("document.getElementById('import-note') !== null")) << text_of(".page");
    // The clash is told as soon as the file opens, long before saving; the number itself stays in
    // the form, as the next check shows.
    EXPECT_EQ(text_of("#import-warnings p"), "W programie jest już faktura o numerze " + number + ".");
    EXPECT_EQ(run("return document.getElementById('invoice_number').value;"), number);
    // The charge came from the file, so it shows that settlement items survive both the export and
    // the import.
    EXPECT_EQ(run("return document.querySelector(\"#invoice-adjustments tr[data-adjustment='1'] "
                  "input[name=reason]\").value;"),
              "Transport");
    expect_plain_page("imported draft");
    screenshots("editor-imported");

    // A second item: the company's earlier charge is offered as the reason is typed.
    click("#add-adjustment");
    // Three lower-case letters find "Transport", so the search ignores the case of what is typed.
    type_into("#invoice-adjustments tr[data-adjustment='2'] input[name=reason]", "tra");
    ASSERT_TRUE(
        wait_for("document.querySelector(\"#invoice-adjustments tr[data-adjustment='2'] .suggestion\") !== null"));
    screenshots("editor-adjustment-suggested", "#invoice-adjustments");
    // A suggestion carries the earlier amount beside the reason, which is why choosing it can fill
    // in both.
    EXPECT_EQ(
        run("return document.querySelector(\"#invoice-adjustments tr[data-adjustment='2'] .suggestion\").textContent;"),
        "Transport 15,00");
    click("#invoice-adjustments tr[data-adjustment='2'] .suggestion");
    EXPECT_TRUE(wait_for("document.getElementById('adjustment-2-amount').value === '15,00'"));
    // 246,00 gross and two charges of 15,00, one from the file and one from the suggestion, make
    // 276,00.
    EXPECT_EQ(text_when("#invoice-totals [data-total=due]", "Do zapłaty: 276,00 PLN"), "Do zapłaty: 276,00 PLN");
    // A title's 256 characters are counted as the save counts them, a sign
    // beyond the basic plane as one.
    for (const int length : {256, 257}) {
        // JavaScript holds U+1F4E6 as two units, so 256 of them have a string length of 512. A
        // check by plain length would refuse the title that must pass here. The doubled braces are
        // fmt's way of writing single ones.
        const auto problems =
            run(fmt::format("return (await import('/js/areas/invoices/adjustments.js')).checkAdjustments("
                            "[{{kind: 'charge', amount: '1', reason: '\\u{{1F4E6}}'.repeat({})}}]);",
                            length));
        // A title that fits gives an empty object. At 257 the problem is filed under the item's
        // index, which starts at 0, while its message counts items from 1.
        EXPECT_EQ(problems, length == 256 ? json::object() : json({{"0", "Rozliczenie 1: tytuł do 256 znaków."}}))
            << length;
    }

    // Saving asks about the taken number; kept, the two invoices point at each other.
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.getElementById('duplicate-question') !== null")) << text_of("#invoice-form");
    // A button is named by its data-choice or, lacking one, by its data-confirm. Comparing the
    // whole list also fixes the order of the buttons and rules out a further one.
    EXPECT_EQ(run("return [...document.querySelectorAll('#duplicate-question button')].map(b => b.dataset.choice ?? "
                  "b.dataset.confirm);"),
              json({"suggested", "anyway", "no"}));
    // The first button has to offer some other number than the taken one; which number that is
    // depends on the numbering, so it is not spelled out.
    EXPECT_NE(text_of("#duplicate-question [data-choice=suggested]"), "Zapisz z numerem " + number);
    expect_plain_page("duplicate question");
    screenshots("editor-duplicate-question");
    click("#duplicate-question [data-choice=anyway]");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    // The page of the saved invoice carries its id. An id other than the first one's shows that
    // saving added an invoice and did not overwrite the one with the same number.
    const auto second_id =
        run("return Number(document.querySelector('.invoice-page').dataset.invoice);").get<std::int64_t>();
    ASSERT_NE(second_id, first_id);
    auto details = invoke("get_invoice_details", {{"id", second_id}})["ok"];
    EXPECT_EQ(details["invoice"]["invoice_number"], number);
    EXPECT_EQ(details["line_items"][0]["pkwiu"], "43.21.10.0");
    EXPECT_EQ(details["payment_adjustments"].size(), 2u);
    // The stored amount due matches the 276,00 the editor showed, so the page and the backend
    // agree on how charges are added.
    EXPECT_DOUBLE_EQ(details["invoice"]["amount_due"].get<double>(), 276);
    ASSERT_TRUE(wait_for("document.getElementById('number-clashes') !== null"));
    // The date is turned from ISO order into Polish order by position: 2026-11-04 gives "04", "11"
    // and "2026", so 04.11.2026. The invoice named here is the first one, still a draft.
    EXPECT_EQ(text_of("#number-clashes"), "Numer " + number + " ma też faktura z " + today.substr(8, 2) + "." +
                                              today.substr(5, 2) + "." + today.substr(0, 4) +
                                              " dla Beta (szkic). Do KSeF można wysłać "
                                              "tylko jedną fakturę o tym numerze w roku.");
    expect_plain_page("invoice with a taken number");
    screenshots("invoice-number-clash");

    // Its PDF saved where the user chose.
    chosen_files = {(temp_ / "kopia.pdf").string()};
    // The same chosen_files now names a file to be written, not one to be read.
    menu_action(".invoice-page", "save-pdf");
    // The notice may not exist yet when the condition is first tried; the optional chaining then
    // gives undefined, which counts as not yet, where a plain access would throw.
    ASSERT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano plik kopia.pdf.')"))
        << text_of("#notice");
    // A PDF file begins with these five characters, which is enough to tell that a document was
    // written and not an empty file or an error text.
    EXPECT_EQ(test_support::read_file(temp_ / "kopia.pdf").substr(0, 5), "%PDF-");

    // And in German, for a buyer abroad.
    chosen_files = {(temp_ / "rechnung.pdf").string()};
    menu_action(".invoice-page", "save-pdf-language");
    ASSERT_TRUE(wait_for("document.getElementById('pdf-language') !== null"));
    click("#pdf-language input[value=de]");
    expect_plain_page("PDF language");
    screenshots("invoice-pdf-language");
    click("#pdf-language [data-confirm=yes]");
    ASSERT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano plik rechnung.pdf.')"))
        << text_of("#notice");
    // Text inside a PDF is usually stored compressed or encoded, so it is taken out with
    // pdftotext, which has to be installed, and searched for the German word for the seller.
    EXPECT_NE(pdf_test::run_command("pdftotext -enc UTF-8 '" + (temp_ / "rechnung.pdf").string() + "' - 2>/dev/null")
                  .find("Verkäufer"),
              std::string::npos);
}

// A document as the company of create_company_alfa() issued it: the
// seller's NIP (its first statement in the document) becomes the company's.
std::string issued_by_alfa(std::string xml) {
    // Parsing tells which NIP the document gives its seller, so the same function serves samples
    // with different sellers.
    const auto parsed = MUST(ksef::xml_parser::parse_fa_xml(xml));
    // The angle brackets tie the match to the whole content of an element, so the same digits
    // inside a longer number, such as an account, are not taken for the NIP.
    const auto nip = ">" + parsed.seller.tax_id_value.value_or("") + "<";
    // The first match is the one replaced; a later element with the same number keeps it.
    const auto at = xml.find(nip);
    // A fatal assertion of GoogleTest needs a function that returns void, so this one records the
    // failure and the condition below keeps the replacement from running at npos.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) xml.replace(at, nip.size(), ">5260250274<");
    return xml;
}

// The official samples whose own totals agree with their lines, each as an
// invoice the company issued: opened from the file, the editor shows the
// net, VAT and gross the document states and each line's value; no line
// says that the program would compute it otherwise. A few are then saved
// and keep those figures.
TEST_F(InvoiceDocumentsWindow, AnIssuedDocumentOpensInTheEditorWithTheFiguresItStates) {
    // One sample file with the totals its document states. The flag picks the samples that are
    // also saved and read back, which takes longer than opening them.
    struct Case {
        const char* sample;
        double net, vat, gross;
        bool saved;
    };
    // In each row net and VAT add up to the gross, as in 813,01 + 186,99 = 1000,00. The figures
    // are those of the documents, so a new row takes them from its file and not from what the
    // editor shows.
    const Case cases[] = {
        {"podstawowa_FA_3_Przyklad_2.xml", 4001.49, 0, 4001.49, false},
        {"podstawowa_FA_3_Przyklad_3_brutto.xml", 813.01, 186.99, 1000, true},
        {"podstawowa_FA_3_Przyklad_3_netto.xml", 46, 10.58, 56.58, false},
        {"podstawowa_FA_3_Przyklad_4_EUR.xml", 100, 23, 123, false},
        {"podstawowa_FA_3_Przyklad_5.xml", 777, 178.71, 955.71, false},
        {"podstawowa_FA_3_Przyklad_WZ.xml", 2843265, 653950.95, 3497215.95, false},
        {"podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml", 777, 178.71, 955.71, false},
        {"poza_ue_FA_3_Przyklad_23.xml", 8000, 0, 8000, false},
        {"qr_test_nip.xml", 4001.49, 0, 4001.49, false},
        {"qr_test_osoba_fizyczna.xml", 4001.49, 0, 4001.49, false},
        {"zalacznik_FA_3_Zalacznik_Przyklad_1.xml", 12948.01, 2978.04, 15926.05, false},
        {"zalacznik_FA_3_Zalacznik_Przyklad_2.xml", 14425.53, 3317.87, 17743.4, true},
        {"zaliczkowa_FA_3_Przyklad_1.xml", 81.3, 18.7, 100, true},
        {"zaliczkowa_FA_3_Przyklad_3.xml", 1231.93, 283.34, 1515.27, false},
    };
    ASSERT_TRUE(create_company_alfa());
    // Saving an invoice without a due date brings up a question, which would stand between the
    // save click and the invoice's page.
    ASSERT_TRUE(invoke("set_due_date_reminder_dismissed", {{"dismissed", true}}).contains("ok"));
    // Expected amounts go through the page's own formatter, so they have the same separators and
    // currency as the text they are compared with. Dumping the currency as JSON makes it a quoted
    // JavaScript string.
    const auto money = [&](double amount, const std::string& currency) {
        return run(fmt::format("return (await import('/js/lib/format.js')).formatMoney({}, {});", amount,
                               json(currency).dump()))
            .get<std::string>();
    };
    for (const auto& c : cases) {
        // Names the sample in each failure below, since all of them run through the same lines.
        SCOPED_TRACE(c.sample);
        const auto xml = issued_by_alfa(test_support::read_file(test_support::fa3_samples_dir() / c.sample));
        // The changed document is parsed, not the original, so the currency and line values
        // expected below come from the very text the editor opens.
        const auto parsed = MUST(ksef::xml_parser::parse_fa_xml(xml));
        test_support::write_file(temp_ / c.sample, xml);

        navigate("invoices");
        chosen_files = {(temp_ / c.sample).string()};
        click("#import-xml");
        ASSERT_TRUE(wait_for("document.getElementById('import-note') !== null")) << text_of(".page");
        const auto& currency = parsed.currency_code;
        const auto net = "netto " + money(c.net, currency);
        // The totals may be drawn after the import note appears, so the net is waited for; once it
        // is there, VAT and gross are read directly.
        EXPECT_EQ(text_when("#invoice-totals [data-total=net]", net), net);
        EXPECT_EQ(text_of("#invoice-totals [data-total=vat]"), "VAT " + money(c.vat, currency));
        // The gross is looked for inside the text, while net and VAT are compared whole, so other
        // words around this total do not matter.
        EXPECT_NE(text_of("#invoice-totals [data-total=gross]").get<std::string>().find(money(c.gross, currency)),
                  std::string::npos)
            << text_of("#invoice-totals");
        std::vector<std::string> nets;
        // Line values are expected without a currency, in the order of the document. Comparing the
        // whole list catches a missing, additional or misplaced line as well as a wrong amount.
        for (const auto& line : parsed.line_items) nets.push_back(money(line.net_amount, ""));
        // When the parser finds no lines in a document, there are no values to expect and the
        // comparison is skipped.
        if (!nets.empty()) {
            EXPECT_EQ(run("return [...document.querySelectorAll('#invoice-lines tr.line .line-net')].map(td => "
                          "td.innerText);"),
                      json(nets));
        }
        // Null means that no element matches the selector, so no line carries a note about a
        // differing computation.
        EXPECT_EQ(text_of("#invoice-lines tr.line-note"), nullptr);
        // Comparing two const char pointers would compare addresses; the string_view makes it a
        // comparison of the names.
        if (std::string_view(c.sample) == "zalacznik_FA_3_Zalacznik_Przyklad_2.xml") {
            expect_plain_page("imported document with its own figures");
            screenshots("editor-imported-figures", "#invoice-totals");
        }
        if (!c.saved) continue;

        // Saved as a draft (paid in cash: the company keeps no account here), the invoice keeps them.
        fill("#payment_method", "cash");
        // A part of the buyer's address is typed where its field exists and is empty. A field that
        // is not on the form yields 'none' and one the document filled yields its value, so both
        // are left alone.
        for (const auto& [field, value] : {std::pair{"#contractor_building_number", "1"},
                                           {"#contractor_postal_code", "00-001"},
                                           {"#contractor_city", "Warszawa"}})
            if (run(fmt::format("return document.querySelector('{}')?.value ?? 'none';", field)) == "")
                type_into(field, value);
        click("#invoice-save");
        ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
        const auto id =
            run("return Number(document.querySelector('.invoice-page').dataset.invoice);").get<std::int64_t>();
        const auto stored = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
        // The stored totals are those of the document. Recomputing them from rounded lines on
        // saving could move them by a grosz, which this comparison would catch.
        EXPECT_DOUBLE_EQ(stored["net_total"].get<double>(), c.net);
        EXPECT_DOUBLE_EQ(stored["vat_total"].get<double>(), c.vat);
        EXPECT_DOUBLE_EQ(stored["gross_total"].get<double>(), c.gross);
    }
}

// A document whose lines the program computes otherwise (the official sample
// whose first line states 100,45 for eight units at 1356,00): the line says
// so before saving, and its figures stand only until a line is changed.
TEST_F(InvoiceDocumentsWindow, AnImportedLineTheProgramComputesOtherwiseSaysSo) {
    ASSERT_TRUE(create_company_alfa());
    // The sample is given the company as its seller, because this test too needs the document to
    // open in the editor as an issued invoice.
    test_support::write_file(
        temp_ / "faktura.xml",
        issued_by_alfa(test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_1.xml")));
    navigate("invoices");
    chosen_files = {(temp_ / "faktura.xml").string()};
    click("#import-xml");
    ASSERT_TRUE(wait_for("document.getElementById('import-note') !== null")) << text_of(".page");
    const std::string note = "Pozycja 1: z pliku XML netto 100,45, VAT 23,10; z ceny i ilości wychodzi netto "
                             "10\u202f848,00, VAT 2\u202f495,04. Zostają kwoty z pliku, dopóki pozycje są takie jak "
                             "w pliku.";
    // The note is put between single quotes in the script, which works as long as its text has no
    // apostrophe.
    EXPECT_TRUE(
        wait_for(fmt::format("document.querySelector('#invoice-lines tr.line-note')?.innerText === '{}'", note)))
        << text_of("#invoice-lines");
    // The warning changes nothing by itself: the line still shows the value from the file.
    EXPECT_EQ(run("return document.querySelector(\"#invoice-lines tr[data-line='1'] .line-net\").innerText;"),
              "100,45");
    expect_plain_page("imported line computed otherwise");
    screenshots("editor-imported-line-differs", "#invoice-lines");

    // A quantity typed anew: the program computes every amount.
    fill("#invoice-lines tr[data-line='1'] input[name=quantity]", "");
    type_into("#invoice-lines tr[data-line='1'] input[name=quantity]", "1");
    // One unit at 1356,00 now gives 1 356,00 in place of the file's 100,45. With the file's
    // figures dropped there is nothing left to differ from, so the note goes too.
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] .line-net", "1\u202f356,00"), "1\u202f356,00");
    EXPECT_EQ(text_of("#invoice-lines tr.line-note"), nullptr);
}

TEST_F(InvoiceDocumentsWindow, ReceivedInvoiceReadFromItsXmlReviewedAndSaved) {
    ASSERT_TRUE(create_company_alfa());
    navigate("received");
    // The sample is used as it stands, without issued_by_alfa(), so its seller remains another
    // party and the invoice is one the company received.
    chosen_files = {(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_3_netto.xml").string()};
    click("#import-xml");
    // A received document opens in a review of its own, not in the editor that issued ones go to.
    ASSERT_TRUE(wait_for("document.getElementById('xml-import') !== null")) << text_of("#notice");
    EXPECT_EQ(text_of("#xml-import h2"), "Faktura otrzymana z pliku podstawowa_FA_3_Przyklad_3_netto.xml");
    expect_plain_page("received import");
    screenshots("received-import");
    click("#xml-import-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#xml-import");
    auto listed = invoke("list_invoices", {{"direction", "received"}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["invoice_number"], "test/123/test1");
    // An invoice read from a file is kept as 'local', unlike the 'synced' ones that other tests
    // insert.
    EXPECT_EQ(listed[0]["ksef_status"], "local");

    // The same file again: the number is there already, and saving it twice is refused.
    navigate("received");
    chosen_files = {(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_3_netto.xml").string()};
    click("#import-xml");
    ASSERT_TRUE(wait_for("document.getElementById('xml-import') !== null"));
    // Opening the file again is allowed and brings a warning; the refusal comes with the save
    // below, so the two are separate checks.
    EXPECT_EQ(text_of("#import-warnings p"), "W programie jest już faktura o numerze test/123/test1.");
    click("#xml-import-save");
    // The beginning of the message is compared, which leaves room for whatever follows it. The
    // review stays open with the error in it.
    EXPECT_TRUE(wait_for("document.getElementById('xml-import-error')?.innerText.startsWith('Faktura o numerze "
                         "test/123/test1 już istnieje')"))
        << text_of("#xml-import");
    // The refused save left no second record behind.
    EXPECT_EQ(invoke("list_invoices", {{"direction", "received"}})["ok"].size(), 1u);
}

TEST_F(InvoiceDocumentsWindow, ANewInvoiceWithoutADueDateIsAskedAboutUntilTheUserSaysNoMore) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    navigate("invoices/new");
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#payment_method", "cash");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Usługa");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "100");
    // An empty due date is what makes the save stop and ask. The payment method is already cash,
    // so that does not spare the user the question.
    fill("#due_date", "");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.getElementById('due-date-question') !== null"));
    // The keyboard starts on setting the date, which goes back to the form.
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    expect_plain_page("due-date question");
    screenshots("editor-due-date-question");
    // Ticking the box does not answer the question; the confirmation after it saves the invoice,
    // and by then the wish not to be asked again is stored as well.
    click("#due-date-quiet");
    click("#due-date-question [data-confirm=yes]");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    EXPECT_EQ(invoke("get_due_date_reminder_dismissed")["ok"], true);

    // The settings give the question back.
    navigate("settings");
    ASSERT_TRUE(wait_for("document.getElementById('due_date_reminder') !== null"));
    // The checkbox says the opposite of the stored flag: the reminder dismissed is true, so the
    // box that turns the reminder on is clear.
    EXPECT_EQ(run("return document.getElementById('due_date_reminder').checked;"), false);
    click("#due_date_reminder");
    click("#preferences-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia.')"));
    // Ticking the box and saving turns the flag back to false, so the question would come again.
    EXPECT_EQ(invoke("get_due_date_reminder_dismissed")["ok"], false);
}

// A correction that changes no amount (the address put right) leaves
// nothing to pay: no unpaid invoice, on its page or in the list, even past
// its due date.
TEST_F(InvoiceDocumentsWindow, ACorrectionWithNothingToPayIsSettled) {
    ASSERT_TRUE(create_company_alfa());
    const auto seller = add_buyer();
    // The page's own date functions give the dates, so "today" means the same here as in the
    // program. The due date lies ten days back, which would make an invoice with something to pay
    // overdue.
    const auto dates = run("const f = await import('/js/lib/format.js'); "
                           "return [f.addDays(f.todayIso(), -20), f.addDays(f.todayIso(), -10)];");
    json line = {{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}};
    // Assigning json copies the whole value, so the mark set on this copy does not reach the line
    // after the correction.
    json before = line;
    before["is_before_correction"] = true;
    // The party made above is passed as the contractor, which on a received invoice is the seller.
    const auto made = create_invoice(
        seller, {{"direction", "received"},
                 {"invoice_number", "KOR/7/2025"},
                 {"invoice_type", "VAT_CORRECTING"},
                 {"issue_date", dates[0]},
                 {"due_date", dates[1]},
                 {"correction_reason", "Poprawiony adres nabywcy"},
                 {"correction_type", "1"},
                 {"corrected_invoice_refs", {{{"invoice_number", "FV/7/2025"}, {"issue_date", "2025-05-20"}}}},
                 {"line_items", {before, line}}});
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    const auto stored = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    // The line before the correction is taken off and the same line added: 100 - 100 net and 23 -
    // 23 VAT leave a gross of 0.
    EXPECT_EQ(stored["gross_total"], 0.0);

    // Gives the text of the last badge inside an element, or null when it has none, so a missing
    // badge fails as a plain difference. The selector is dumped as JSON because it may contain
    // quotes of its own.
    const auto paid_badge = [&](const std::string& within) {
        return run(fmt::format("return [...document.querySelectorAll({})].map(b => b.innerText).at(-1) ?? null;",
                               json(within + " .badge").dump()));
    };
    navigate("received");
    const std::string row = fmt::format("#received-list tr[data-id='{}']", id);
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(row).dump())));
    // Neither unpaid nor overdue, although the due date has passed: with nothing to pay the state
    // comes from the amount and not from the date.
    EXPECT_EQ(paid_badge(row), "rozliczona");
    navigate(fmt::format("received/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('.status-line') !== null"));
    EXPECT_EQ(paid_badge(".status-line"), "rozliczona");
    expect_plain_page("correction with nothing to pay");
    screenshots("correction-nothing-to-pay");
}

// Unit prices with more than two decimals, as a document read from XML may
// state them, are shown and kept as stored: opened and saved without a line
// touched, the invoice keeps its prices and its totals.
TEST_F(InvoiceDocumentsWindow, PricesWithMoreDecimalsSurviveAnEditThatLeavesTheLines) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    // The prices are chosen so that cutting them to two decimals would show: 3 × 1,2345 is 3,7035
    // but 3 × 1,23 is 3,69, and 7 × 0,125 is 0,875 but 7 × 0,13 is 0,91. The due date is there so
    // that saving asks no question.
    const auto made = create_invoice(
        buyer, {{"due_date", run("return (await import('/js/lib/format.js')).todayIso();")},
                {"line_items",
                 {{{"name", "Śruby"}, {"quantity", 3}, {"unit_net_price", 1.2345}, {"vat_rate", "23"}},
                  {{"name", "Nakrętki"}, {"quantity", 7}, {"unit_net_price", 0.125}, {"vat_rate", "23"}},
                  {{"name", "Montaż"}, {"quantity", 1}, {"unit_net_price", 1500}, {"vat_rate", "23"}}}}});
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    const auto before = invoke("get_invoice_details", {{"id", id}})["ok"];

    navigate(fmt::format("invoices/{}/edit", id));
    // The third line's price is waited for because the check below reads all three at once.
    ASSERT_TRUE(wait_for("document.querySelector(\"#invoice-lines tr[data-line='3'] input[name=price]\") !== null"));
    // The long prices are written out with their decimal comma, while 1500 goes through the page's
    // formatter, which decides on the thousands separator and the decimals.
    EXPECT_EQ(run(R"(return [...document.querySelectorAll('#invoice-lines tr.line input[name=price]')]
                      .map(i => i.value);)"),
              (json{"1,2345", "0,125", run("return (await import('/js/lib/format.js')).formatNumber(1500);")}));
    screenshots("editor-price-decimals", "#invoice-lines");
    EXPECT_EQ(text_of("#invoice-totals [data-total=net]"),
              run(fmt::format("return 'netto ' + (await import('/js/lib/format.js')).formatMoney({}, 'PLN');",
                              before["invoice"]["net_total"].dump())));
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null", 1200)) << text_of("#invoice-form");

    const auto after = invoke("get_invoice_details", {{"id", id}})["ok"];
    // Compared exactly with the values read before the edit and without a tolerance, since an
    // invoice whose lines were not touched should come back with the same numbers.
    for (const char* total : {"net_total", "vat_total", "gross_total"})
        EXPECT_EQ(after["invoice"][total], before["invoice"][total]) << total;
    ASSERT_EQ(after["line_items"].size(), 3u);
    // Totals could agree by chance when two lines change in opposite ways, so the price and net of
    // each line are compared too.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after["line_items"][i]["unit_net_price"], before["line_items"][i]["unit_net_price"]) << i;
        EXPECT_EQ(after["line_items"][i]["net_amount"], before["line_items"][i]["net_amount"]) << i;
    }
}

// NBP answers through a peer that refuses until it is told to answer.
class InvoiceRateWindow : public AreaWindowTest {
  protected:
    // The order matters: the route is registered, the peer started, and then its address is put in
    // the environment, which has to be there before the program reads it.
    InvoiceRateWindow() {
        // Before the window opens: the program takes NBP's address when it starts.
        nbp_.server().Get(R"(/api/exchangerates/rates/a/EUR/([0-9-]+)/)", [this](const auto& request, auto& response) {
            // The flag is read on each request, so a test can turn refusals into answers without
            // starting the peer again.
            if (!answering_) {
                response.status = 400;
                response.set_content("x", "text/plain");
                return;
            }
            // The rate of 4.2512 is the same for each day, so tests tell two fetches apart by
            // their date and not by their value.
            response.set_content(
                json{{"table", "A"},
                     {"code", "EUR"},
                     {"rates",
                      {{{"no", "212/A/NBP/2026"}, {"effectiveDate", request.matches[1].str()}, {"mid", 4.2512}}}}}
                    .dump(),
                "application/json");
        });
        nbp_.start();
        // The address is known once the peer runs, so the variable is set here and not in the
        // member's initialiser.
        nbp_env_.emplace("TOLVKA_NBP_API_URL", nbp_.base_url());
    }
    // Atomic because the test sets it while the peer's server thread may be reading it. Members
    // are destroyed in reverse order, so the peer whose handler reads this flag goes before the
    // flag does.
    std::atomic<bool> answering_ = false;
    test_support::FakeHttpPeer nbp_;
    // Optional so that it can stay empty until the constructor knows the peer's address.
    std::optional<test_support::ScopedEnv> nbp_env_;
};

TEST_F(InvoiceRateWindow, AMissingRateFetchedAgainAndTheIssueDateChanged) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices");
    // A buyer abroad, named by its EU VAT number, with the two lines of its address.
    const auto made = create_invoice(nullptr, json::parse(R"({"issue_date": "2026-11-04", "currency_code": "EUR",
        "exchange_rate_info": {"rate": 4.3, "date": "2026-11-03", "table_no": "211/A/NBP/2026"},
        "contractor_name": "Müller GmbH", "contractor_tax_id_type": "VAT_EU", "contractor_tax_id_value": "DE123456789",
        "contractor_country_code": "DE", "contractor_address_line1": "Hauptstraße 5",
        "contractor_address_line2": "10115 Berlin"})"));
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    const auto number = made["invoice_number"].get<std::string>();
    // The peer still refuses, so creation succeeds without a rate and the notice names the
    // invoice, the HTTP status and where to fetch the rate later.
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector('#notice')?.innerText.includes('Faktura {} w EUR nie ma "
                                     "kursu NBP: API NBP zwróciło błąd HTTP 400. Pobierzesz go na stronie "
                                     "faktury.')",
                                     number)))
        << text_of("#notice");

    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.getElementById('missing-rate') !== null"));
    EXPECT_EQ(text_of(".parties-row .party:nth-child(2)"),
              "Nabywca\nMüller GmbH\nNIP UE (VAT UE) DE123456789\nHauptstraße 5\n10115 Berlin\nNiemcy (DE)\n");
    // A second attempt while the peer refuses: the error appears beside the missing rate, and the
    // button remains for another try.
    click("#fetch-invoice-rate");
    EXPECT_TRUE(wait_for("document.querySelector('#missing-rate .row-error')?.innerText === 'API NBP zwróciło błąd "
                         "HTTP 400'"))
        << text_of("#missing-rate");
    expect_plain_page("missing rate");
    screenshots("invoice-missing-rate");
    // From here the peer answers, and the same button that failed a moment ago succeeds.
    answering_ = true;
    click("#fetch-invoice-rate");
    ASSERT_TRUE(wait_for("document.getElementById('missing-rate') === null")) << text_of("#missing-rate");
    // The invoice is dated 04.11.2026, and the peer returned the day it was asked for, so
    // 03.11.2026 shows that the program requested the day before the issue.
    EXPECT_TRUE(wait_for("document.querySelector('.facts')?.innerText.includes('Kurs NBP 4,2512 z 03.11.2026')"))
        << text_of(".facts");

    // A new issue date takes the rate of the day before it.
    menu_action(".invoice-page", "issue-date");
    ASSERT_TRUE(wait_for("document.getElementById('issue-date-form') !== null"));
    type_into("#new-issue-date", "10.11.2026");
    expect_plain_page("issue date");
    screenshots("invoice-issue-date");
    click("#issue-date-form button[type=submit]");
    // The form closes once the change is accepted; the stored values are read after that, so they
    // are the new ones.
    ASSERT_TRUE(wait_for("document.getElementById('issue-date-form') === null")) << text_of("#issue-date-form");
    auto stored = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    EXPECT_EQ(stored["issue_date"], "2026-11-10");
    // The date moved from 3 to 9 November, the day before the new issue date, so the rate was
    // fetched again and not carried over from the old date.
    EXPECT_EQ(stored["nbp_rate_date"], "2026-11-09");
    EXPECT_TRUE(wait_for("document.querySelector('.facts')?.innerText.includes('Wystawiona 10.11.2026')"));
}

// NBP cannot be reached: choosing EUR says that the NBP rate could not be
// fetched, the PLN account and the PLN-priced product are pointed out, and
// the draft is saved without a rate, with the notice that names it and why.
TEST_F(InvoiceRateWindow, AnEuroDraftIsSavedWithoutTheRateWhenNbpCannotBeReached) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto account = add_account();
    ASSERT_TRUE(
        invoke("create_product", {{"payload", {{"name", "Abonament"}, {"unit_net_price", 250}, {"vat_rate", "23"}}}})
            .contains("ok"));
    ASSERT_TRUE(invoke("set_due_date_reminder_dismissed", {{"dismissed", true}}).contains("ok"));
    // A stopped peer refuses the connection itself, whereas the answering flag gives an HTTP
    // error. The program words the two differently, and this test is about the first.
    nbp_.stop();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('currency_code') !== null"));
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#bank_account_id", std::to_string(account.get<std::int64_t>()));
    // The product made above is the one product there is, so the first entry of the list gives its
    // id.
    fill("#invoice-lines tr[data-line='1'] select[name=product]",
         std::to_string(invoke("list_products", {{"activeOnly", true}})["ok"][0]["id"].get<std::int64_t>()));
    // Checked while the invoice is still in PLN: without this, hints that are shown regardless of
    // the currency would pass the checks below.
    EXPECT_EQ(text_of("[data-field='bank_account_id'] .hint"), nullptr) << "a PLN account on a PLN invoice";
    EXPECT_EQ(text_of("#invoice-lines tr[data-line='1'] .price-currency"), nullptr);

    // Choosing the currency is enough to make the editor ask for the rate; no button is pressed.
    fill("#currency_code", "EUR");
    ASSERT_TRUE(wait_for("document.querySelector('[data-field=\"currency_code\"] .hint')?.innerText"
                         ".startsWith('Nie udało się pobrać kursu NBP')"))
        << text_of("[data-field='currency_code']");
    EXPECT_EQ(text_of("[data-field='currency_code'] .hint"),
              "Nie udało się pobrać kursu NBP: brak połączenia z NBP. Faktura zapisze się bez kursu, a kurs "
              "pobierzesz później na jej stronie.");
    // The account and the product were chosen before the currency, so these remarks appear on
    // choices already made and are not limited to new ones.
    EXPECT_EQ(text_of("[data-field='bank_account_id'] .hint"), "Rachunek jest prowadzony w PLN, a faktura jest w EUR.");
    EXPECT_EQ(text_of("#invoice-lines tr[data-line='1'] .price-currency"), "cena produktu w PLN");
    expect_plain_page("euro without a rate");
    screenshots("editor-euro-without-rate", "#currency_code");

    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null", 1200)) << text_of("#invoice-form");
    const auto listed = invoke("list_invoices", {{"direction", "issued"}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    const auto number = listed[0]["invoice_number"].get<std::string>();
    const auto stored = invoke("get_invoice_details", {{"id", listed[0]["id"]}})["ok"]["invoice"];
    EXPECT_EQ(stored["currency_code"], "EUR");
    EXPECT_EQ(stored["ksef_status"], "draft");
    // A missing rate is stored as null and not as 0, which a calculation could take for a rate.
    EXPECT_TRUE(stored["nbp_rate"].is_null()) << stored;
    // The notice says why in Polish; the connection library's text and NBP's address only behind "Szczegóły".
    const std::string notice = fmt::format(
        "Faktura {} w EUR nie ma kursu NBP: brak połączenia z NBP. Pobierzesz go na stronie faktury.", number);
    // A script expression used three times below: it finds the error notice whose text equals the
    // expected one and is undefined when there is none, which the first wait tests for. Other
    // notices may be on the page at the same time.
    const std::string rate_notice =
        fmt::format("[...document.querySelectorAll('#notice .error')].find(n => n.querySelector('.notice-text')"
                    "?.innerText === {})",
                    json(notice).dump());
    ASSERT_TRUE(wait_for(rate_notice + " !== undefined")) << text_of("#notice");
    // The technical text is added to the page when the toggle is clicked, so it has to be opened,
    // and waited for, before it can be read.
    run(fmt::format("{}.querySelector('.details-toggle').click();", rate_notice));
    ASSERT_TRUE(wait_for(rate_notice + ".querySelector('.details-text') !== null"));
    const auto details =
        run(fmt::format("return {}.querySelector('.details-text').innerText;", rate_notice)).get<std::string>();
    EXPECT_NE(details.find("Błąd połączenia z API NBP"), std::string::npos) << details;
    // The page of the saved draft offers to fetch the rate, as the notice promised.
    EXPECT_TRUE(wait_for("document.getElementById('fetch-invoice-rate') !== null")) << text_of(".invoice-page");
    expect_plain_page("saved without a rate");
    screenshots("invoice-saved-without-rate");
}

// A PLN product on an EUR invoice: with the invoice's NBP rate its price is
// converted (price / rate, to the grosz) and the line says from what; with
// no rate yet it keeps its PLN price and says so, and converts once the rate
// is fetched; a price typed over it is the user's own.
TEST_F(InvoiceRateWindow, AProductInAnotherCurrencyIsConvertedAtTheInvoicesRate) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    ASSERT_TRUE(
        invoke("create_product", {{"payload", {{"name", "Abonament"}, {"unit_net_price", 250}, {"vat_rate", "23"}}}})
            .contains("ok"));
    ASSERT_TRUE(invoke("set_due_date_reminder_dismissed", {{"dismissed", true}}).contains("ok"));
    const auto product = invoke("list_products", {{"activeOnly", true}})["ok"][0]["id"].get<std::int64_t>();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('currency_code') !== null"));
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#payment_method", "cash");
    // Ends with a space, so that a selector appended to it means an element inside the line.
    const std::string line = "#invoice-lines tr[data-line='1'] ";

    // No rate yet: the PLN price as it is, said to be in PLN.
    fill("#currency_code", "EUR");
    ASSERT_TRUE(wait_for("document.querySelector('[data-field=\"currency_code\"] .hint')?.innerText"
                         ".startsWith('Nie udało się pobrać kursu NBP')"));
    fill(line + "select[name=product]", std::to_string(product));
    EXPECT_EQ(text_when(line + ".price-currency", "cena produktu w PLN"), "cena produktu w PLN");
    // Without a rate the price stays at the product's 250,00; the remark beside it is what tells
    // the user that this is not yet an amount in EUR.
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(line + "input[name=price]").dump())),
              "250,00");

    // The rate fetched: the price converts.
    answering_ = true;
    // Fetching the rate also converts the line that was filled in before there was one.
    click("#fetch-rate");
    EXPECT_EQ(text_when(line + ".price-currency", "przeliczono z 250,00 PLN po kursie 4,2512"),
              "przeliczono z 250,00 PLN po kursie 4,2512");
    // 250 / 4,2512 is 58,8069..., rounded to 58,81.
    EXPECT_EQ(run(fmt::format("return document.querySelector({}).value;", json(line + "input[name=price]").dump())),
              "58,81");
    expect_plain_page("product converted");
    screenshots("editor-product-converted", "#invoice-lines");

    // A second line from the same product, now that the rate is there.
    click("#add-line");
    // With the rate already there, choosing the product converts at once, which is a different
    // moment from the conversion of the first line.
    fill("#invoice-lines tr[data-line='2'] select[name=product]", std::to_string(product));
    EXPECT_EQ(
        text_when("#invoice-lines tr[data-line='2'] .price-currency", "przeliczono z 250,00 PLN po kursie 4,2512"),
        "przeliczono z 250,00 PLN po kursie 4,2512");
    // A price typed over it is the user's, in EUR.
    fill("#invoice-lines tr[data-line='2'] input[name=price]", "");
    type_into("#invoice-lines tr[data-line='2'] input[name=price]", "60");
    // The remark about the conversion goes, because a typed price no longer comes from the
    // product.
    EXPECT_TRUE(wait_for("document.querySelector(\"#invoice-lines tr[data-line='2'] .price-currency\") === null"));

    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    const auto id = run("return Number(document.querySelector('.invoice-page').dataset.invoice);").get<std::int64_t>();
    const auto stored = invoke("get_invoice_details", {{"id", id}})["ok"];
    EXPECT_EQ(stored["invoice"]["currency_code"], "EUR");
    ASSERT_EQ(stored["line_items"].size(), 2u);
    // The rounded price is what gets stored, not 58,8069..., so the invoice holds what the editor
    // showed.
    EXPECT_DOUBLE_EQ(stored["line_items"][0]["unit_net_price"].get<double>(), 58.81);
    // The typed 60 is kept as an amount in EUR and is not converted on saving.
    EXPECT_DOUBLE_EQ(stored["line_items"][1]["unit_net_price"].get<double>(), 60);
}

// An EUR draft saved while NBP did not answer is not finalised: "Zatwierdź"
// is refused beside the missing rate, in Polish; once the rate is fetched
// there, the draft finalises.
TEST_F(InvoiceRateWindow, ADraftWithoutItsRateIsFinalisedOnlyOnceTheRateIsFetched) {
    ASSERT_TRUE(create_company_alfa());
    // With the certificate and the full buyer in place the rate is the one thing missing: below,
    // the same draft finalises after nothing but the rate has been added.
    upload_offline_certificate();
    const auto buyer = add_full_buyer();
    const auto made = create_invoice(buyer, json{{"currency_code", "EUR"}});
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    // The default makes an absent key count the same as a null, so either form of "no rate" lets
    // the test go on.
    ASSERT_TRUE(made.value("exchange_rate_info", json()).is_null()) << made;

    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.getElementById('missing-rate') !== null"));
    click("[data-action=finalise]");
    // Finalising asks for confirmation first, and the refusal comes after the user has agreed.
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('#missing-rate .row-error') !== null")) << text_of("#notice");
    EXPECT_EQ(text_of("#missing-rate .row-error"),
              "Faktura w EUR nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs przyciskiem "
              "„Pobierz kurs NBP” na stronie faktury.");
    // The refused attempt must leave the draft as it was, so that it can be finalised later.
    EXPECT_EQ(invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"]["ksef_status"], "draft");
    expect_plain_page("finalising refused for the rate");
    screenshots("invoice-finalise-without-rate", "#missing-rate");

    answering_ = true;
    click("#fetch-invoice-rate");
    ASSERT_TRUE(wait_for("document.getElementById('missing-rate') === null")) << text_of("#missing-rate");
    // The rate is confirmed in the stored invoice before the second attempt, so a failure there
    // would not be put down to a rate that was shown but not saved.
    EXPECT_FALSE(invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"]["exchange_rate_info"].is_null());
    click("[data-action=finalise]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    // The button for sending takes the place of the wait for a result: it is offered once the
    // draft has been finalised.
    EXPECT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null")) << text_of("#notice");
    EXPECT_EQ(invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"]["ksef_status"], "ready_to_send");
}

TEST_F(InvoiceDocumentsWindow, ReceivedInvoicesMarkedReadAndPaidAfterTheWhiteListCheck) {
    constexpr const char* listed_seller = "1234563218";
    constexpr const char* listed = "27114020040000300201355387";
    constexpr const char* other_seller = "7740001454";
    constexpr const char* unlisted = "05102010260000000200001234";
    WhitelistPeers whitelist;
    // Both sellers are known to the white list as active VAT payers ("Czynny"). The first has its
    // account listed and the second has none, so the question below is about the account and not
    // about the seller.
    whitelist.site.add_subject(listed_seller, {"Czynny", {listed}, false});
    whitelist.site.add_subject(other_seller, {"Czynny", {}, false});
    // The white-list check is made in production; in the test environment the payment file is
    // written without this question.
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "production"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    add_account();
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    std::vector<std::int64_t> ids;
    // The rows are inserted directly, with the status 'synced' and unread. Amounts follow the
    // number: the first is 100 + 23 = 123 and the second 200 + 46 = 246.
    for (auto [n, seller, account] : {std::tuple{1, listed_seller, listed}, std::tuple{2, other_seller, unlisted}}) {
        sql(fmt::format(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type, is_read) VALUES ('FZ/{0}/2026', date('now'), 'received', 'synced', 'invoice', "
            "'VAT', {1}, 'PLN', {2}, {3}, {4}, 'Dostawca {0}', '{5}', 'NIP', 0)",
            n, company, 100 * n, 23 * n, 123 * n, seller));
        // The id is looked up by number; the closing slash keeps "FZ/1/" from also matching a
        // number such as FZ/12/2026.
        ids.push_back(
            invoke("list_invoices", {{"direction", "received"}, {"freeText", fmt::format("FZ/{}/", n)}})["ok"][0]["id"]
                .get<std::int64_t>());
        // The account belongs to the invoice, as stated by its document, and is the one compared
        // with the seller's accounts on the white list.
        sql(fmt::format("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES "
                        "({}, 0, 'bank', '{}')",
                        ids.back(), account));
    }

    // Both ticked and marked read.
    navigate("received");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#received-list tbody tr.unread').length === 2"));
    for (auto id : ids) click(fmt::format("#received-list tr[data-id='{}'] input[type=checkbox]", id));
    click("#received-marks [data-mark=read]");
    // The rows lose their unread look in place, without the page being opened again.
    EXPECT_TRUE(wait_for("document.querySelectorAll('#received-list tbody tr.unread').length === 0"));
    const auto rows = invoke("list_invoices", {{"direction", "received"}})["ok"];
    for (const auto& row : rows) EXPECT_EQ(row["is_read"], true);
    expect_plain_page("received marked");
    screenshots("received-marked");

    // The payment file: the account the white list does not confirm is asked about, and paid anyway.
    chosen_files = {(temp_ / "przelewy.txt").string()};
    click("#make-payment-file");
    ASSERT_TRUE(wait_for("document.getElementById('unlisted-question') !== null")) << text_of("#notice");
    // Only the invoice with the unlisted account is in question; the other one passes without a
    // word.
    EXPECT_EQ(
        run("return [...document.querySelectorAll('#unlisted-question tbody tr')].map(r => Number(r.dataset.id));"),
        json({ids[1]}));
    EXPECT_EQ(text_of("#unlisted-question tbody .badge"), "poza białą listą");
    // The keyboard starts on the refusal, so pressing Enter at once does not send money to an
    // account that was not confirmed.
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    expect_plain_page("white-list question");
    screenshots("payment-file-whitelist");
    // The decision is made for the invoice in its row and takes effect with the confirmation that
    // follows.
    fill("#unlisted-question select[name=decision]", "pay_anyway");
    click("#unlisted-question [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Plik przelewów: 2 przelewy; mimo "
                         "braku na białej liście: 1 faktura.')"))
        << text_of("#notice");
    const auto file = test_support::read_file(temp_ / "przelewy.txt");
    // Both accounts are in the file: agreeing to pay the unlisted one does not push out the other.
    EXPECT_NE(file.find(unlisted), std::string::npos);
    EXPECT_NE(file.find(listed), std::string::npos);
    // The written file opens from its notice (which also shows it in its folder, the folder of a file the
    // user saved and no other).
    EXPECT_EQ(run("return [...document.querySelectorAll('#notice .notice-actions button')].map(b => b.innerText);"),
              (json{"Otwórz", "Pokaż w folderze"}));
    click("#notice .notice-actions button:nth-child(1)");
    // The click reaches the opener some time later, so its record is waited for; asking for the
    // folder before that could swap the two entries compared below.
    spin_until([&] { return opener->opened().size() == 1; });
    EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", {{"path", (temp_ / "przelewy.txt").string()}}),
              (json{{"ok", nullptr}}));
    // A path that the user did not save is refused with an error naming it.
    EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}),
              (json{{"err", "forbidden path: /etc/passwd"}}));
    // Two entries: the file from the notice's button and its folder from the command above. The
    // refused path left none.
    EXPECT_EQ(opener->opened(), (std::vector<std::filesystem::path>{temp_ / "przelewy.txt", temp_.path()}));

    // The first one's page, under the received invoices, shows the code a banking application pays by.
    click(fmt::format("#received-list tr[data-id='{}'] button.number", ids[0]));
    ASSERT_TRUE(wait_for("document.querySelector('#payment-qr img') !== null")) << text_of(".page");
    // The page was reached from the received list, and the menu marks that area as the current
    // one, not the issued invoices.
    EXPECT_EQ(text_of("#nav [aria-current=page]"), "Faktury otrzymane");
    // The page groups the account as two digits and then fours, while the file above holds it
    // without spaces.
    EXPECT_EQ(text_of("#payment-qr .account-number"), "27 1140 2004 0000 3002 0135 5387");
    expect_plain_page("payment QR");
    screenshots("received-invoice-qr");
}

// A received invoice whose document says it was paid (cash, "Zaplacono")
// shows paid everywhere: it is not marked unpaid, the payment file leaves it
// out and its page offers no code to pay it by.
TEST_F(InvoiceDocumentsWindow, AnInvoicePaidByItsDocumentIsNotPaidAgain) {
    // Where the white list does not answer: the file is made without its question.
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "test"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    add_account();
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    const std::pair<const char*, const char*> accounts[] = {{"FZ/1/2026", "27114020040000300201355387"},
                                                            {"FZ/2/2026", "05102010260000000200001234"}};
    std::vector<std::int64_t> ids;
    for (const auto& [number, account] : accounts) {
        // The list of ids is still empty when the first row is written, so that row becomes the
        // paid one in cash and the second an unpaid transfer. The id is added after the insert,
        // and moving it up would change this.
        sql(fmt::format(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type, is_paid, payment_method) VALUES ('{0}', date('now'), 'received', 'synced', "
            "'invoice', 'VAT', {1}, 'PLN', 100, 23, 123, 'Dostawca', '7740001454', 'NIP', {2}, '{3}')",
            number, company, ids.empty() ? 1 : 0, ids.empty() ? "cash" : "transfer"));
        ids.push_back(invoke("list_invoices", {{"direction", "received"}, {"freeText", number}})["ok"][0]["id"]
                          .get<std::int64_t>());
        sql(fmt::format("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES "
                        "({}, 0, 'bank', '{}')",
                        ids.back(), account));
    }
    const auto paid_row = fmt::format("#received-list tr[data-id='{}']", ids[0]);

    navigate("received");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#received-list tbody tr').length === 2"));
    // The badges are compared as whole texts in a list, so "niezapłacona", which ends in the same
    // word, does not pass for "zapłacona".
    EXPECT_EQ(run(fmt::format("return [...document.querySelectorAll(\"{} .badge\")].map(b => "
                              "b.innerText).includes('zapłacona');",
                              paid_row)),
              true);
    for (auto id : ids) click(fmt::format("#received-list tr[data-id='{}'] input[type=checkbox]", id));
    // Both rows are ticked, the paid and the unpaid one, yet the refusal names just the invoice
    // that its document says was paid.
    click("#received-marks [data-mark=unpaid]");
    const std::string refusal =
        "Faktura FZ/1/2026 jest zapłacona według jej dokumentu — nie można oznaczyć jej jako niezapłaconej.";
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector('#notice')?.innerText.includes('{}')", refusal)))
        << text_of("#notice");
    expect_plain_page("marked unpaid");
    screenshots("received-paid-by-document-unmarked");

    chosen_files = {(temp_ / "przelewy.txt").string()};
    // A click on a disabled button does nothing, so the test waits until the button can be used
    // after the marking.
    ASSERT_TRUE(wait_for("!document.getElementById('make-payment-file').disabled"));
    click("#make-payment-file");
    // The invoice that cannot be paid is named, with the reason, before any file is written.
    ASSERT_TRUE(wait_for("document.getElementById('unpayable-question') !== null")) << text_of("#notice");
    EXPECT_EQ(text_of("#unpayable-question li"), "FZ/1/2026 — faktura już opłacona");
    screenshots("payment-file-paid-by-document");
    // Agreeing means going on without that invoice, so one transfer is left of the two invoices
    // ticked.
    click("#unpayable-question [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Plik przelewów: 1 przelew.')"))
        << text_of("#notice");
    const auto file = test_support::read_file(temp_ / "przelewy.txt");
    // The absence of the first account, and not just the count in the notice, shows that the paid
    // invoice was left out.
    EXPECT_EQ(file.find(accounts[0].second), std::string::npos);
    EXPECT_NE(file.find(accounts[1].second), std::string::npos);

    // Its page: paid, nothing to scan, and marking it unpaid is refused with the reason.
    navigate(fmt::format("received/{}", ids[0]));
    ASSERT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('zapłacona')"));
    click(".invoice-page .menu > button");
    // The menu entry names the change it would make; on a paid invoice that is marking it unpaid,
    // which is then refused with the same text as in the list.
    EXPECT_EQ(text_of(".menu-list [data-action=paid]"), "Oznacz jako niezapłaconą");
    click(".menu-list [data-action=paid]");
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector('#notice')?.innerText.includes('{}')", refusal)))
        << text_of("#notice");
    // The word waited for above is also the ending of "niezapłacona", so the unpaid state has to
    // be ruled out by a check of its own.
    EXPECT_EQ(run("return document.querySelector('.status-line').innerText.includes('niezapłacona');"), false);
    // The backend refuses the code by itself, so the page's lack of one does not rest on hiding
    // it.
    EXPECT_EQ(invoke("get_payment_qr", {{"invoiceId", ids[0]}}),
              (json{{"err", {{"code", "NOT_ELIGIBLE"}, {"message", "faktura już opłacona"}}}}));
    EXPECT_EQ(text_of("#payment-qr"), nullptr);
    expect_plain_page("paid by its document");
    screenshots("received-invoice-paid-by-document");
}

// A draft deleted from its own page and one deleted from the list: the list
// shows each gone, and nothing reads an invoice after it is gone (the read
// would fail and log an error).
TEST_F(InvoiceDocumentsWindow, ADeletedDraftIsReadNoMore) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto opened = create_invoice(buyer);
    const auto listed = create_invoice(buyer);
    ASSERT_TRUE(opened.is_object() && listed.is_object());
    const auto row = [](const json& invoice) {
        return fmt::format("#invoice-list tr[data-id='{}']", invoice["id"].get<std::int64_t>());
    };
    // The steps shared by both deletions: the notice names the invoice, the list is the page in
    // view, and the row is gone. The list is awaited before the row, since on any other page the
    // row would be missing as well.
    const auto deleted = [&](const json& invoice) {
        EXPECT_TRUE(wait_for(fmt::format("document.querySelector('#notice')?.innerText.includes('Usunięto fakturę {}')",
                                         invoice["invoice_number"].get<std::string>())))
            << text_of("#notice");
        ASSERT_TRUE(wait_for("document.getElementById('invoice-search') !== null")) << text_of(".page");
        EXPECT_TRUE(wait_for(fmt::format("document.querySelector({}) === null", json(row(invoice)).dump())));
    };
    // Capturing starts after the drafts are made, so that what creating them may log does not
    // count against the deletions.
    test_support::LogCapture logs;
    navigate(fmt::format("invoices/{}", opened["id"].get<std::int64_t>()));
    // Waits for the page of this very invoice, by its id, so that the delete command below acts on
    // the right one.
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector('.invoice-page[data-invoice=\"{}\"]') !== null",
                                     opened["id"].get<std::int64_t>())));
    menu_action(".editor-head", "delete");
    answer(true);
    deleted(opened);
    // The other draft is still listed, which shows that one deletion removed one invoice, and its
    // row has to be there before its menu can be used.
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(row(listed)).dump())));
    menu_action(row(listed), "delete");
    answer(true);
    deleted(listed);
    // A read begun by a deletion has come back by now.
    run("await new Promise(r => setTimeout(r, 500));");
    std::vector<std::string> errors;
    // Warnings count as well as errors, so a failed read is found at either level.
    for (const auto& record : logs.records())
        if (record.level == app_lib::log::Level::Error || record.level == app_lib::log::Level::Warn)
            errors.push_back(record.message);
    // Comparing lists of messages, and not a count, puts the logged texts into the failure.
    EXPECT_EQ(errors, std::vector<std::string>{});
    expect_plain_page("deleted");
    screenshots("invoice-deleted");
}

} // namespace
