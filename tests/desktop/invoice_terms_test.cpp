// What the invoice editor, the schedule form and the settlement form show
// of what the law and the user's own data ask for: a euro invoice's VAT in
// złoty before it is saved and in its document, everything a template holds
// in the invoice made from it (and kept when its copy is edited), the first
// date of a schedule made from an invoice, the question before a period is
// billed twice, and no word about a buyer's advances before a buyer is chosen.
#include <regex>

#include <httplib.h>

#include "desktop/area_steps.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace window_test;

// NBP's table 255/A/NBP/2026 of 23 December 2026, for whatever day is asked.
class InvoiceTermsWindow : public AreaWindowTest {
  protected:
    // Runs as part of constructing the fixture, so the fake rate service and the variable naming
    // its address are in place before GoogleTest calls SetUp or a test body.
    InvoiceTermsWindow() {
        // The pattern takes whatever digits and hyphens stand where the day goes and answers each
        // with the same rate, so the results don't depend on the day the tests run. A change of
        // 4.2187, the table number or the date here must be carried into the hint, the total and
        // the document checks of the euro test.
        nbp_.server().Get(R"(/api/exchangerates/rates/a/EUR/([0-9-]+)/)", [](const auto&, auto& response) {
            response.set_content(R"({"table":"A","code":"EUR","rates":[{"no":"255/A/NBP/2026",)"
                                 R"("effectiveDate":"2026-12-23","mid":4.2187}]})",
                                 "application/json");
        });
        nbp_.start();
        // The address is read from the started server, which is why the variable is set last and
        // its holder is an optional filled here, not a plain member.
        nbp_env_.emplace("TOLVKA_NBP_API_URL", nbp_.base_url());
    }
    // The value as the page writes money.
    std::string money(const json& value, const char* currency) {
        // The page's own formatter does the work, so expectations follow its separators and spaces
        // without repeating them here. The value goes in as its JSON dump, which is also a
        // JavaScript literal, while the currency is plain text and needs the quotes around it.
        return run(fmt::format("return (await import('/js/lib/format.js')).formatMoney({}, '{}');", value.dump(),
                               currency))
            .get<std::string>();
    }
    // Takes a JSON string, not a bare one: its dump brings its own quotes, so the placeholder has
    // none.
    std::string date(const json& iso) {
        return run(fmt::format("return (await import('/js/lib/format.js')).formatDate({});", iso.dump()))
            .get<std::string>();
    }
    test_support::FakeHttpPeer nbp_;
    // Declared after the server, and so destroyed before it: the setting never outlives the server
    // it points to.
    std::optional<test_support::ScopedEnv> nbp_env_;
};

TEST_F(InvoiceTermsWindow, AnEuroInvoiceShowsItsVatInZlotyAndItsDocumentStatesIt) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_full_buyer();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#payment_method", "cash");
    fill("#currency_code", "EUR");
    // The rate comes from an answer the page has to wait for, so the lines are typed only after
    // the hint has named it. A failed wait prints the hint that was there instead.
    EXPECT_TRUE(wait_for("document.querySelector('[data-field=currency_code] .hint')?.innerText === 'Kurs NBP 4,2187 "
                         "z 23.12.2026 (tabela 255/A/NBP/2026)'"))
        << text_of("[data-field=currency_code] .hint");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Usługa");
    // The quantity of this line is left as the form gives it; the total expected below holds for a
    // quantity of 1.
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "100");
    click("#add-line");
    fill("#invoice-lines tr[data-line='2'] input[name=name]", "Wsparcie");
    type_into("#invoice-lines tr[data-line='2'] input[name=quantity]", "2");
    // The price is typed with a decimal comma, as a Polish user would, so the total also depends
    // on the editor reading it as 38.87.
    type_into("#invoice-lines tr[data-line='2'] input[name=price]", "38,87");
    const std::string shown_total = "#invoice-vat-pln [data-total=vat-pln]";
    // Net is 100 + 2 × 38.87 = 177.74, VAT at 23% is 40.88, and 40.88 × 4.2187 = 172.4605, shown
    // as 172,46.
    EXPECT_EQ(text_when(shown_total, "172,46 PLN"), "172,46 PLN");
    // Read before saving, because the save leaves the editor and its rows are gone. The innerText
    // of a table row parts its cells with a tab, hence the \t in the rows it is compared with
    // further down.
    const auto shown = run(R"(return [...document.querySelectorAll('#invoice-vat-pln tr')].map((r) => r.innerText);)");
    expect_plain_page("euro invoice");
    screenshots("invoice-editor-vat-pln", "#invoice-totals");
    save_and_wait("#invoice-save", "document.querySelector('.invoice-page') !== null");

    // The test has saved a single invoice, so the first one listed is the one just made.
    const auto id = invoke("list_invoices")["ok"][0]["id"];
    const auto stored = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    EXPECT_EQ(stored["vat_exchange_rate"], 4.2187);
    EXPECT_EQ(stored["exchange_rate_info"]["table_no"], "255/A/NBP/2026");
    const auto document = invoke("generate_invoice_xml", {{"id", id}})["ok"].get<std::string>();
    std::smatch field;
    // An assertion that stops the test, since field[1] is read right after it. The match points
    // into the document string, which therefore has to be a named variable that outlives it.
    ASSERT_TRUE(std::regex_search(document, field, std::regex("<P_14_1W>([0-9.]+)</P_14_1W>"))) << document;
    // What the editor showed is what the document states.
    EXPECT_EQ(shown, json({"VAT w PLN, 23%\t" + money(std::stod(field[1]), "PLN"),
                           "VAT w PLN (kurs 4,2187)\t" + money(std::stod(field[1]), "PLN")}));
    std::size_t rates = 0;
    // Each search starts one character past the last find; from the same position it would return
    // the same tag for ever. The invoice has two lines, and two rates are expected.
    for (auto at = document.find("<KursWaluty>4.2187</KursWaluty>"); at != std::string::npos;
         at = document.find("<KursWaluty>", at + 1))
        ++rates;
    EXPECT_EQ(rates, 2u);
}

TEST_F(InvoiceTermsWindow, ATemplateGivesItsInvoiceEverythingItHoldsAndTheCopyKeepsIt) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_full_buyer();
    const auto account = add_account();
    // A second account lets the test tell an invoice that took the whole list from one that took
    // only the account the editor shows.
    const auto second = invoke(
        "create_bank_account",
        {{"payload", {{"account_name", "Drugie"}, {"account_number", "60102010260000042270201111"}}}})["ok"]["id"];
    // The payload is a format string, so each literal brace is doubled and only the three single
    // pairs are filled: the buyer and the two accounts, in that order. The second account has no
    // description of its own.
    auto made = invoke("create_invoice_template",
                       {{"payload", json::parse(fmt::format(R"({{"name": "Abonament", "contractor_id": {},
            "payment_method": "transfer", "payment_days": 14, "issue_place": "Łódź", "is_cash_accounting": true,
            "use_iban": true, "notes": "Abonament za miesiąc",
            "bank_accounts": [{{"bank_account_id": {}, "opis_rachunku": "Rachunek abonamentu"}},
                              {{"bank_account_id": {}}}],
            "additional_subjects": [{{"name": "Odbiorca", "nip": "7251801126", "tax_id_type": "NIP", "rola": 2,
                "street": "Piotrkowska", "building_number": "1", "postal_code": "90-001", "city": "Łódź"}}],
            "line_items": [{{"name": "Abonament", "pkwiu": "62.02.30.0", "quantity": 1, "unit_net_price": 500,
                "vat_rate": "23", "discount_percent": 10, "description": "Opis pozycji"}}]}})",
                                                            buyer.dump(), account.dump(), second.dump()))}});
    ASSERT_TRUE(made.contains("ok")) << made;
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    fill("#template_id", std::to_string(made["ok"]["id"].get<std::int64_t>()));
    // The template's line name appearing in the first row is the sign that the template has been
    // laid out; the fields are read and saved only after that.
    ASSERT_TRUE(wait_for("document.querySelector(\"#invoice-lines input[name=name]\").value === 'Abonament'"));
    // The form is asked for the first account only; that both were taken is checked on the saved
    // invoice.
    EXPECT_EQ(run("return [document.getElementById('contractor_id').value, document.getElementById('term_days').value, "
                  "document.getElementById('bank_account_id').value, document.getElementById('party-0-name').value];"),
              json({std::to_string(buyer.get<std::int64_t>()), "14", std::to_string(account.get<std::int64_t>()),
                    "Odbiorca"}));
    expect_plain_page("editor from a template");
    screenshots("invoice-editor-template");
    save_and_wait("#invoice-save", "document.querySelector('.invoice-page') !== null");

    // Gathers the fields to compare into one object, so that the invoice and its copy are held
    // against the same expectation and a failure prints all of them together.
    const auto held = [&](const json& id) {
        const auto d = invoke("get_invoice_details", {{"id", id}})["ok"];
        // A path that is absent gives null instead of throwing, so a lost field shows up as a
        // difference in the comparison. For the accounts, the size of null is 0, which differs
        // from the 2 expected.
        const auto at = [&](const char* pointer) { return d.value(json::json_pointer(pointer), json()); };
        return json{{"issue_place", at("/invoice/issue_place")},
                    {"cash", at("/invoice/is_cash_accounting")},
                    {"iban", at("/invoice/use_iban")},
                    {"notes", at("/invoice/notes")},
                    {"accounts", at("/bank_accounts").size()},
                    {"description", at("/bank_accounts/0/opis_rachunku")},
                    {"party_city", at("/additional_subjects/0/city")},
                    {"pkwiu", at("/line_items/0/pkwiu")},
                    {"line_description", at("/line_items/0/description")},
                    {"discount", at("/line_items/0/discount_percent")}};
    };
    // These repeat the values of the template's payload above; change the two together. The
    // discount is written 10.0 where the template has 10, which the JSON library compares as equal
    // numbers.
    const json expected = {{"issue_place", "Łódź"},
                           {"cash", true},
                           {"iban", true},
                           {"notes", "Abonament za miesiąc"},
                           {"accounts", 2},
                           {"description", "Rachunek abonamentu"},
                           {"party_city", "Łódź"},
                           {"pkwiu", "62.02.30.0"},
                           {"line_description", "Opis pozycji"},
                           {"discount", 10.0}};
    const auto id = invoke("list_invoices")["ok"][0]["id"];
    EXPECT_EQ(held(id), expected);
    EXPECT_NE(invoke("generate_invoice_xml", {{"id", id}})["ok"].get<std::string>().find("<P_1M>Łódź</P_1M>"),
              std::string::npos);

    // Its copy opened in the editor and saved keeps all of it.
    menu_action(".invoice-page", "copy");
    // The form alone would not tell which editor has opened, so the heading is checked with it.
    // The heading is reached with ?. because it may not be there yet while the page changes.
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null && document.querySelector('h1')?.innerText"
                         ".startsWith('Edycja faktury')"));
    // Saving before the lines are filled in would test an empty form, not the copy.
    ASSERT_TRUE(wait_for("document.querySelector(\"#invoice-lines input[name=name]\").value === 'Abonament'"));
    save_and_wait("#invoice-save", "document.querySelector('.invoice-page') !== null");
    auto listed = invoke("list_invoices")["ok"];
    ASSERT_EQ(listed.size(), 2u);
    // Both rows are checked, so the test also fails if saving the copy changed the invoice it was
    // made from.
    for (const auto& row : listed) EXPECT_EQ(held(row["id"]), expected) << row["invoice_number"];
}

TEST_F(InvoiceTermsWindow, TheSettlementFormAsksForTheBuyerBeforeItSpeaksOfTheirAdvances) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    fill("#invoice_type", "SETTLEMENT");
    EXPECT_EQ(text_when("#advance_invoice_ids",
                        "Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury zaliczkowe "
                        "do rozliczenia."),
              "Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury zaliczkowe do "
              "rozliczenia.");
    expect_plain_page("settlement without a buyer");
    screenshots("invoice-editor-settlement", "#advance_invoice_ids");
    // This buyer was added without invoices, so the prompt has to give way to a different message,
    // the one for an empty list.
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    EXPECT_EQ(text_when("[data-field=advance_invoice_ids] p.quiet", "Ten nabywca nie ma faktur zaliczkowych do "
                                                                    "rozliczenia."),
              "Ten nabywca nie ma faktur zaliczkowych do rozliczenia.");
    // The type is changed while the buyer is still chosen, so the prompt expected at the end can
    // only come from taking the buyer away.
    fill("#invoice_type", "VAT_CORRECTING");
    // The correction's fields are laid out before the buyer is taken away,
    // as a person's second choice would come after the page had answered.
    EXPECT_TRUE(wait_for("document.querySelector('[data-field=original_invoice_ids]') !== null"));
    fill("#contractor_id", "");
    EXPECT_EQ(text_when("#original_invoice_ids", "Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się "
                                                 "tu jego faktury, które można skorygować."),
              "Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury, które można "
              "skorygować.");
}

TEST_F(InvoiceTermsWindow, AnAnswerForABuyerNoLongerChosenIsNotShown) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    navigate("invoices/new");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    fill("#invoice_type", "VAT_CORRECTING");
    ASSERT_TRUE(wait_for("document.querySelector('[data-field=original_invoice_ids]') !== null"));
    // The program's answer about the chosen buyer's invoices is held back
    // until the buyer has been taken away again.
    ASSERT_EQ(run(R"(const handler = window.webkit.messageHandlers.tolvka;
        const post = handler.postMessage.bind(handler);
        window.heldAnswers = [];
        handler.postMessage = (message) => message.cmd === 'get_correctable_invoices'
          ? new Promise((resolve) => window.heldAnswers.push(() => post(message).then(resolve)))
          : post(message);
        return true;)"),
              json(true));
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    // Proves that the question was asked for the chosen buyer and is being held. If the buyer were
    // cleared sooner, there might be no late answer to test.
    ASSERT_TRUE(wait_for("window.heldAnswers.length === 1"));
    fill("#contractor_id", "");
    const std::string no_buyer =
        "Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury, które można skorygować.";
    // Fixes the state before the release: the prompt is already shown while the answer is still
    // held.
    ASSERT_EQ(text_when("#original_invoice_ids", no_buyer), no_buyer);
    // Releases the answer and awaits the bridge's settled() before returning, so the text below is
    // read after the late answer has come and not before it.
    run("window.heldAnswers.forEach((release) => release()); "
        "await (await import('/js/bridge.js')).settled(); return true;");
    EXPECT_EQ(text_of("#original_invoice_ids"), no_buyer);
}

TEST_F(InvoiceTermsWindow, AScheduleFromAnInvoiceStartsAfterItAndIssuingNowAsksAboutABilledPeriod) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto invoice = create_invoice(buyer);
    ASSERT_TRUE(invoice.is_object());
    const auto id = invoice["id"];
    const auto number = invoice["invoice_number"].get<std::string>();
    // Issued mid-month, so that its day's term never moves into the next
    // month on a weekend and the term's date stays in the period it bills.
    const auto issued = invoice["issue_date"].get<std::string>().substr(0, 8) + "15";
    // Written straight to the database, and before the invoice's page is opened, so that the page
    // and the schedule form start from this date and status.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', issue_date = '{}' WHERE id = {}", issued,
                    id.get<std::int64_t>()));

    navigate(fmt::format("invoices/{}", id.get<std::int64_t>()));
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    menu_action(".invoice-page", "recurring");
    ASSERT_TRUE(wait_for("document.querySelector('.recurring-form .first-date')?.innerText !== ''"));
    // Kept now because the form closes once it is submitted, and the schedule's real date is known
    // only after that.
    const auto said = text_of(".recurring-form .first-date").get<std::string>();
    expect_plain_page("schedule from an invoice");
    screenshots("recurring-from-invoice", ".recurring-form");
    click(".recurring-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.querySelector('.recurring-form') === null"));
    const auto schedules = invoke("list_recurring_invoices")["ok"];
    ASSERT_EQ(schedules.size(), 1u);
    const auto first = schedules[0]["next_occurrence_date"].get<std::string>();
    // The form said the date the schedule has: the month after the invoice's.
    EXPECT_EQ(said, fmt::format("Pierwsza faktura: {} — za okres po fakturze {}.", date(first), number));
    // Year and month have a fixed width, so comparing them as text orders them as dates, also over
    // a new year: 2027-01 is greater than 2026-12.
    EXPECT_GT(first.substr(0, 7), issued.substr(0, 7));

    // An invoice issued in the period of the schedule's term: "Wystaw teraz" asks first, naming it. The term
    // is not due yet, so the background pass issues nothing meanwhile.
    sql(fmt::format("UPDATE invoices SET issue_date = '{}' WHERE id = {}", first, id.get<std::int64_t>()));
    navigate("recurring");
    // The selector holds single quotes, so the script below puts it between double quotes.
    const std::string row = fmt::format("#recurring-list tr[data-id='{}']", schedules[0]["id"].get<std::int64_t>());
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector(\"{} [data-action=generate]\") !== null", row)));
    click(row + " [data-action=generate]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog .confirm') !== null"));
    EXPECT_EQ(text_of(".dialog .confirm h2"), "Ten okres ma już fakturę");
    // Only a part of the sentence is looked for: the number and the date, written as the page
    // writes dates, which show that the question names this very invoice.
    EXPECT_NE(text_of(".dialog .confirm p")
                  .get<std::string>()
                  .find(fmt::format("jest już faktura {} z {}", number, date(first))),
              std::string::npos)
        << text_of(".dialog .confirm p");
    screenshots("recurring-billed-period");
    // Declining must issue nothing: the list still holds only the invoice the test began with.
    answer(false);
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 1u);
}

} // namespace
