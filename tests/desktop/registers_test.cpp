// The registers through their pages: contractors (filled from the register
// of companies, a duplicate pointed out, an address abroad), products with
// decimal commas and prices said rounded to the grosz, bank accounts grouped in fours with their default, and the
// white-list check of a received invoice's accounts.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;
using test_support::FakeAnswer;

// These tests drive the contractor, product, bank account and received-invoice pages as a user
// would, then ask the program's own commands what was stored. Each test creates its company first
// and leaves a form through a save that waits for the list, so the command that follows reads
// finished work. A refused save is a plain click followed by the text beside the field, since the
// form stays open. Outside services are played by local peers whose request counts show whether
// the program asked them at all.
class RegistersWindow : public AreaWindowTest {};

TEST_F(RegistersWindow, ContractorFromTheRegisterDuplicatedAbroadAndDeleted) {
    test_support::FakeCompanyLookupPeer lookup;
    // The variable takes the peer's address, so the peer has to be declared first; being declared
    // later, the variable also goes out of scope before the peer does.
    test_support::ScopedEnv lookup_env("TOLVKA_COMPANY_LOOKUP_URL", lookup.base_url());
    lookup.answer("1234563218", {200, R"({"nip":"1234563218","name":"Beta sp. z o.o.","regon":"123456785",
        "street":"Długa","building_number":"5","apartment_number":"","postal_code":"30-001","city":"Kraków"})"});
    ASSERT_TRUE(create_company_alfa());
    navigate("contractors");
    click("#new-contractor");
    ASSERT_TRUE(wait_for("document.getElementById('contractor-form') !== null"));

    // A NIP with a wrong check digit is refused beside it, without asking the register.
    type_into("#contractor-nip", "123-456-32-19");
    // The weighted sum of the first nine digits is 6+10+21+8+15+24+15+12+7 = 118, and 118 mod 11
    // is 8, so a NIP ending in 8 passes and this one ending in 9 does not. The request count
    // staying at zero shows that the check runs ahead of the lookup.
    click("#contractor-lookup");
    EXPECT_EQ(field_error("contractor-nip"), "NIP ma 10 cyfr i poprawną cyfrę kontrolną.");
    EXPECT_EQ(lookup.requests().size(), 0u);
    type_into("#contractor-nip", "123-456-32-18");
    click("#contractor-lookup");
    // The answer arrives after the click returns, so the name is waited for. The other fields are
    // then read once with no wait of their own, which needs the page to have filled them by the
    // time the name shows.
    EXPECT_TRUE(wait_for("document.getElementById('contractor-name').value === 'Beta sp. z o.o.'"));
    EXPECT_EQ(run("return ['regon', 'street', 'postal_code', 'city'].map(k => "
                  "document.getElementById('contractor-' + k).value);"),
              json({"123456785", "Długa", "30-001", "Kraków"}));
    expect_plain_page("contractor form");
    screenshots("contractor-form");
    save_and_wait("#contractor-save", "document.querySelectorAll('#contractor-list tbody tr').length === 1");
    auto stored = invoke("list_contractors")["ok"];
    ASSERT_EQ(stored.size(), 1u);
    // Typed with hyphens, stored as ten bare digits; the duplicate below is typed without hyphens
    // and still has to match.
    EXPECT_EQ(stored[0]["nip"], "1234563218");

    // The same NIP again is pointed out beside it; saved only when the user insists.
    click("#new-contractor");
    ASSERT_TRUE(wait_for("document.getElementById('contractor-form') !== null"));
    fill("#contractor-name", "Beta oddział");
    type_into("#contractor-nip", "1234563218");
    // The form must stay open here: the refusal leaves one contractor stored, and the second is
    // written through a separate button that appears with it.
    click("#contractor-save");
    EXPECT_EQ(field_error("contractor-nip"), "Kontrahent „Beta sp. z o.o.” ma już ten NIP.");
    EXPECT_EQ(invoke("list_contractors")["ok"].size(), 1u);
    save_and_wait("#contractor-save-anyway", "document.querySelectorAll('#contractor-list tbody tr').length === 2");

    // Moved abroad: a code outside the dictionary is refused beside the country, then free address lines.
    const auto branch_id = invoke("list_contractors", {{"search", "oddział"}})["ok"][0]["id"].get<std::int64_t>();
    // The row is addressed by the id found through the search, because the list now holds two
    // contractors with the same NIP.
    click(fmt::format("#contractor-list tr[data-id='{}'] [data-action=edit]", branch_id));
    ASSERT_TRUE(wait_for("document.getElementById('contractor-name')?.value === 'Beta oddział'"));
    // The free address lines appear for a code that is not in the dictionary too; the code itself
    // is judged at the save. That is why the address can be filled in before the refusal is seen.
    type_into("#contractor-country_code", "XX");
    ASSERT_TRUE(wait_for("document.getElementById('contractor-address_line1') !== null"));
    fill("#contractor-address_line1", "Hauptstraße 1, 10115 Berlin");
    click("#contractor-save");
    EXPECT_EQ(field_error("contractor-country_code"),
              "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
    type_into("#contractor-country_code", "DE");
    save_and_wait("#contractor-save", "document.getElementById('contractor-list') !== null");
    stored = invoke("list_contractors", {{"search", "oddział"}})["ok"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["country_code"], "DE");
    EXPECT_EQ(stored[0]["address_line1"], "Hauptstraße 1, 10115 Berlin");

    // Searched, then deleted after the question (first declined).
    type_into("#contractor-search", "berlin");
    // The lower-case word matches the address line of the branch and narrows two rows to one. The
    // delete clicks below take the first row of the table, so they reach the branch only while
    // this filter stands.
    EXPECT_TRUE(wait_for("document.querySelectorAll('#contractor-list tbody tr').length === 1"));
    expect_plain_page("contractors");
    screenshots("contractor-list");
    click("#contractor-list tbody tr [data-action=delete]");
    answer(false);
    // The command is called without a search, so it counts both contractors whatever the page is
    // filtering.
    EXPECT_EQ(invoke("list_contractors")["ok"].size(), 2u);
    click("#contractor-list tbody tr [data-action=delete]");
    answer(true);
    // The table disappears although one contractor is still stored: the search is still in force
    // and nothing left matches it.
    EXPECT_TRUE(wait_for("document.querySelector('#contractor-list') === null"));
    EXPECT_EQ(invoke("list_contractors")["ok"].size(), 1u);
}

TEST_F(RegistersWindow, ProductPricedWithACommaExemptedAndDeleted) {
    ASSERT_TRUE(create_company_alfa());
    navigate("products/new");
    // Saving the untouched form has to mark both required fields in one go, not stop at the first.
    click("#product-save");
    EXPECT_EQ(field_error("product-name"), "Podaj nazwę produktu.");
    EXPECT_EQ(field_error("product-unit_net_price"), "Podaj cenę netto.");
    fill("#product-name", "Szkolenie");
    // A space between thousands and a decimal comma are accepted as typed; the value is stored as
    // 1234.5 and listed with two decimals.
    type_into("#product-unit_net_price", "1 234,5");
    fill("#product-vat_rate", "zw");
    // The rate \"zw\" makes the exemption reason required, so the same form is refused once more
    // before it can be stored.
    click("#product-save");
    EXPECT_EQ(field_error("product-vat_exemption_reason"), "Podaj podstawę zwolnienia z VAT.");
    fill("#product-vat_exemption_reason", "art. 43 ust. 1 pkt 29");
    expect_plain_page("product form");
    screenshots("product-form");
    save_and_wait("#product-save", "document.querySelector('#product-list tbody tr') !== null");
    // The thousands separator shown is a narrow no-break space, U+202F; an ordinary space in the
    // expected text would not match.
    EXPECT_EQ(text_of("#product-list tbody tr td:nth-child(3)"), "1\u202f234,50 PLN");
    auto stored = invoke("list_products")["ok"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_DOUBLE_EQ(stored[0]["unit_net_price"].get<double>(), 1234.5);
    EXPECT_EQ(stored[0]["vat_exemption_reason"], "art. 43 ust. 1 pkt 29");

    // Taxed again: the exemption goes with the new rate.
    click("#product-list tbody tr [data-action=edit]");
    ASSERT_TRUE(wait_for("document.getElementById('product-name')?.value === 'Szkolenie'"));
    fill("#product-vat_rate", "8");
    // The gross follows the newly chosen rate before anything is saved: 1234.50 × 1.08 = 1333.26.
    EXPECT_EQ(text_when("[data-field=product-unit_net_price] .hint", "Brutto 1\u202f333,26 PLN"),
              "Brutto 1\u202f333,26 PLN");
    save_and_wait("#product-save", "document.querySelector('#product-list tbody tr') !== null");
    stored = invoke("list_products")["ok"];
    EXPECT_EQ(stored[0]["vat_rate"], "8");
    // The reason was stored by the first save, so null here proves that the second save cleared it
    // and did not merely hide the field.
    EXPECT_EQ(stored[0]["vat_exemption_reason"], nullptr);
    expect_plain_page("products");
    screenshots("product-list");

    click("#product-list tbody tr [data-action=delete]");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelector('#product-list') === null"));
    EXPECT_EQ(invoke("list_products")["ok"].size(), 0u);
}

// A product keeps its price to the grosz: a price typed with more decimals
// is stored rounded, and the field says so before the save, with the price
// the program then stores; a price it keeps as typed gets no such word.
TEST_F(RegistersWindow, APriceWithMoreDecimalsThanKeptIsSaidRoundedBesideIt) {
    ASSERT_TRUE(create_company_alfa());
    // Formats through the page's own module, so the expected sentence has the same separators and
    // decimals as the hint it is compared with.
    const auto format = [&](double value) {
        return run(fmt::format("return (await import('/js/lib/format.js')).formatNumber({});", value))
            .get<std::string>();
    };
    struct Case {
        std::string typed;
        bool rounded;
        std::string name;
    };
    const std::string hint = "[data-field=product-unit_net_price] .hint";
    // 12,505 and 1,005 lie halfway between two grosze, where the page and the program could round
    // differently. As a double 1.005 is slightly below the half, so multiplying by 100 and
    // rounding would give 1.00 and not 1.01. 12,5049 is nearest to 12,50, a rounding down that
    // must be announced as well. 12,5 loses nothing.
    for (const Case& c : {Case{"12,505", true, "Alfa"}, Case{"1,005", true, "Beta"}, Case{"12,5049", true, "Gamma"},
                          Case{"12,5", false, "Delta"}}) {
        SCOPED_TRACE(c.typed);
        navigate("products/new");
        fill("#product-name", c.name);
        type_into("#product-unit_net_price", c.typed);
        // Leaving the field lets the page tidy what was typed: 12,5 becomes 12,50, while a price
        // with more decimals than are kept stays as it is, so the user can compare it with the
        // hint.
        press(GDK_KEY_Tab);
        ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(hint).dump())));
        // Read before the save, because the save leaves the form and takes the hint with it.
        const auto said = text_of(hint).get<std::string>();
        EXPECT_EQ(run("return document.getElementById('product-unit_net_price').value;"),
                  c.typed == "12,5" ? "12,50" : c.typed)
            << "the field keeps what was typed";
        if (c.typed == "12,505") {
            expect_plain_page("price rounded");
            screenshots("product-price-rounded", "#product-unit_net_price");
        }
        save_and_wait("#product-save", "document.querySelector('#product-list tbody tr') !== null");
        // The names differ from case to case, so the search finds this case's product among those
        // the earlier cases stored.
        const auto products = invoke("list_products", {{"search", c.name}})["ok"];
        ASSERT_EQ(products.size(), 1u) << products;
        const double stored = products[0]["unit_net_price"].get<double>();
        // The expected price comes from what was stored, not from a constant: the test requires
        // the hint and the store to agree, whichever way a half is rounded.
        const std::string word = "Cena zaokrąglona do " + format(stored);
        // The hint element exists in both cases, so an unrounded price is checked by the absence
        // of the word, not of the element.
        if (c.rounded)
            EXPECT_TRUE(said.starts_with(word)) << said;
        else
            EXPECT_EQ(said.find("zaokrąglona"), std::string::npos) << said;
    }
}

TEST_F(RegistersWindow, BankAccountsGroupedInFoursWithTheirDefault) {
    ASSERT_TRUE(create_company_alfa());
    navigate("bank-accounts/new");
    fill("#account-account_name", "Główne");
    // One digit off in the last place. With the country letters and check digits moved to the end,
    // that digit counts for 1,000,000, which is 27 mod 97, so the remainder becomes 28 where a
    // valid number leaves 1.
    type_into("#account-account_number", "61 1090 1014 0000 0712 1981 2875");
    click("#account-save");
    EXPECT_EQ(field_error("account-account_number"),
              "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach");
    // The same number with its right last digit and a country prefix; the prefix is accepted on
    // input but is neither shown in the list nor stored.
    type_into("#account-account_number", "PL61 1090 1014 0000 0712 1981 2874");
    save_and_wait("#account-save", "document.querySelector('#account-list tbody tr') !== null");
    EXPECT_EQ(text_of("#account-list tbody tr .account-number"), "61 1090 1014 0000 0712 1981 2874");

    // Another way of being paid, in euro.
    click("#new-account");
    ASSERT_TRUE(wait_for("document.getElementById('account-form') !== null"));
    click("input[name=kind][value=other]");
    // Choosing the other kind swaps the fields of the form, so the identifier has to exist before
    // the form is filled and saved.
    ASSERT_TRUE(wait_for("document.getElementById('account-identifier') !== null"));
    fill("#account-account_name", "PayPal");
    fill("#account-currency_code", "EUR");
    click("#account-save");
    EXPECT_EQ(field_error("account-identifier"), "Podaj identyfikator, np. adres e-mail w systemie płatności.");
    fill("#account-identifier", "faktury@alfa.pl");
    expect_plain_page("account form");
    screenshots("account-form");
    save_and_wait("#account-save", "document.querySelectorAll('#account-list tbody tr').length === 2");

    auto accounts = invoke("list_bank_accounts")["ok"];
    ASSERT_EQ(accounts.size(), 2u);
    // Picked by currency, so the test does not depend on the order in which the accounts are
    // listed.
    const auto main_account = accounts[0]["currency_code"] == "PLN" ? accounts[0] : accounts[1];
    EXPECT_EQ(main_account["account_number"], "61109010140000071219812874");
    const std::string row = fmt::format("#account-list tr[data-id='{}']", main_account["id"].get<std::int64_t>());
    menu_action(row, "set-default");
    // The row selector carries single quotes around the id, hence the double quotes around it in
    // the script. Waiting for the badge also makes sure the change is done before the accounts are
    // read back.
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector(\"{} .badge\")?.textContent === 'domyślne'", row)));
    const auto flagged = invoke("list_bank_accounts")["ok"];
    // Comparing the flag with the identity of the account checks both sides: the chosen account is
    // the default and the other is not.
    for (const auto& account : flagged)
        EXPECT_EQ(account["is_default"], account["id"] == main_account["id"]) << account;
    expect_plain_page("accounts");
    screenshots("account-list");

    // Whatever row is not the default account's; this names a single row because there are exactly
    // two.
    const std::string other =
        fmt::format("#account-list tr:not([data-id='{}'])", main_account["id"].get<std::int64_t>());
    menu_action(other, "delete");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelectorAll('#account-list tbody tr').length === 1"));
    EXPECT_EQ(invoke("list_bank_accounts")["ok"].size(), 1u);
}

TEST_F(RegistersWindow, ReceivedInvoiceAccountsCheckedOnTheWhiteList) {
    constexpr const char* seller = "1234563218";
    constexpr const char* listed = "61109010140000071219812874";
    constexpr const char* unlisted = "27114020040000300201355387";
    WhitelistPeers whitelist;
    // The peer knows this seller with one account. The second number is absent from the answer,
    // which is what makes it off the list.
    whitelist.site.add_subject(seller, {"Czynny", {listed}, false});
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "production"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    // The received invoice is written straight into the database. Its seller NIP has to equal the
    // one given to the peer, or neither account would be found under it.
    sql(fmt::format(
        "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
        "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
        "contractor_tax_id_type) VALUES ('FZ/7/2026', date('now'), 'received', 'synced', 'invoice', 'VAT', {}, "
        "'PLN', 100, 23, 123, 'Beta', '{}', 'NIP')",
        company, seller));
    const auto id = invoke("list_invoices", {{"direction", "received"}})["ok"][0]["id"].get<std::int64_t>();
    // The display order puts the listed account first, and the later check of the first row's
    // number relies on that.
    sql(fmt::format("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES "
                    "({0}, 0, 'bank', '{1}'), ({0}, 1, 'bank', '{2}')",
                    id, listed, unlisted));

    // Opened after both inserts, so that the page loads the invoice together with its two
    // accounts.
    navigate(fmt::format("received/{}", id));
    ASSERT_TRUE(wait_for("document.querySelectorAll('#whitelist-accounts tbody tr').length === 2"));
    EXPECT_EQ(text_of("#whitelist-accounts tbody tr .badge"), "nie sprawdzono");
    // Each row is found by its account number and checked on its own, so an answer shown in the
    // wrong row would fail.
    for (auto [nrb, state] : {std::pair{listed, "na białej liście"}, std::pair{unlisted, "poza białą listą"}}) {
        const std::string row = fmt::format("#whitelist-accounts tr[data-nrb='{}']", nrb);
        click(row + " [data-action=whitelist-check]");
        EXPECT_EQ(text_when(row + " .badge", state), state) << nrb;
    }
    EXPECT_EQ(text_of("#whitelist-accounts tbody tr .account-number"), "61 1090 1014 0000 0712 1981 2874");
    expect_plain_page("white list");
    screenshots("received-whitelist");

    // The ticked invoices of the list, checked together: today's answers stand.
    const auto asked = whitelist.site.request_count() + whitelist.api.request_count();
    navigate("received");
    click(fmt::format("#received-list tr[data-id='{}'] input[type=checkbox]", id));
    click("#whitelist-check-selected");
    // The notice tells that the joint check has finished; comparing the request counts before it
    // appears could miss a request still on its way.
    EXPECT_TRUE(
        wait_for("document.querySelector('#notice')?.innerText.includes('Biała lista VAT: 2 rachunki — na liście 1, "
                 "poza listą 1.')"))
        << text_of("#notice");
    // The sum over both peers must not have moved since the single checks, so the joint check used
    // the answers already obtained and asked neither peer again.
    EXPECT_EQ(whitelist.site.request_count() + whitelist.api.request_count(), asked);
}

} // namespace
