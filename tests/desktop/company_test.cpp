// Companies through their pages: the first company from the register, its
// numbering with the live example, its logos picked with the file chooser,
// what its invoices print and its KSeF context; a stored logo damaged since
// its upload shown with its notice; a second company switched to, edited
// under the unsaved-changes guard, and the first one removed.
#include "desktop/area_steps.hpp"
#include "support/fake_whitelist.hpp"

namespace {

using namespace window_test;

class CompanyWindow : public AreaWindowTest {
  protected:
    std::string year() { return run("return String(new Date().getFullYear());").get<std::string>(); }
    json active() { return invoke("get_active_company")["ok"]; }
};

// "Dodaj firmę" wherever the program has no company yet opens the form of a
// new company, not the list of companies.
TEST_F(CompanyWindow, AddCompanyOpensTheFormFromEveryPageWithoutACompany) {
    const std::vector<std::pair<std::string, std::string>> buttons = {
        {"dashboard", ".empty-state button.primary"},   {"ksef", "#ksef-no-company button.primary"},
        {"invoices", ".empty-state button.primary"},    {"data", ".empty button.link"},
        {"contractors", ".empty-state button.primary"}, {"settings", ".topbar .company button.link"},
    };
    for (const auto& [page, button] : buttons) {
        SCOPED_TRACE(page);
        navigate(page);
        ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(button).dump())))
            << text_of(".page");
        EXPECT_EQ(text_of(button), page == "settings" ? "dodaj firmę" : "Dodaj firmę");
        click(button);
        EXPECT_TRUE(wait_for("document.getElementById('company-form') !== null")) << text_of(".page");
    }
}

TEST_F(CompanyWindow, FirstCompanyNumberedWithLogosAndInvoiceSettings) {
    test_support::FakeCompanyLookupPeer lookup;
    test_support::ScopedEnv lookup_env("TOLVKA_COMPANY_LOOKUP_URL", lookup.base_url());
    lookup.answer("5260250274", {200, R"({"nip":"5260250274","name":"Alfa sp. z o.o.","regon":"012345678",
        "street":"Prosta","building_number":"1","apartment_number":"2","postal_code":"00-001","city":"Warszawa"})"});
    navigate("company");
    EXPECT_EQ(text_of(".page p.empty"), "Nie dodano jeszcze żadnej firmy. Dodaj swoją firmę, żeby wystawiać faktury.");
    click("#new-company");
    ASSERT_TRUE(wait_for("document.getElementById('company-form') !== null"));
    click("#company-save");
    EXPECT_EQ(field_error("company-nip"), "Podaj NIP firmy.");
    EXPECT_EQ(field_error("company-city"), "Podaj miejscowość.");
    type_into("#company-nip", "526-025-02-74");
    click("#company-lookup");
    ASSERT_TRUE(wait_for("document.getElementById('company-company_name').value === 'Alfa sp. z o.o.'"));
    expect_plain_page("new company");
    screenshots("company-new");
    save_and_wait("#company-save", "document.getElementById('numbering-form') !== null");
    EXPECT_EQ(active()["nip"], "5260250274");
    EXPECT_EQ(active()["apartment_number"], "2");
    EXPECT_TRUE(wait_for(
        "document.getElementById('company-switch')?.selectedOptions[0]?.textContent.includes('Alfa sp. z o.o.')"));

    // The numbering: the hint on its markers, then a pattern without a sequence number is refused as it
    // is typed; the example follows.
    const std::string hint = text_of("#numbering-form fieldset p.quiet");
    EXPECT_TRUE(hint.starts_with("We wzorcu wpisz stały tekst i znaczniki:")) << hint;
    type_into("#invoice_number_pattern", "FV/{YYYY}");
    EXPECT_EQ(field_error("invoice_number_pattern"),
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
    type_into("#invoice_number_pattern", "FV/{NN}/{YYYY}");
    type_into("#next_invoice_sequence", "7");
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: FV/07/" + year()), "Przykład: FV/07/" + year());
    click("#corrections");
    type_into("#correction_number_pattern", "FV/{NN}/{YYYY}");
    EXPECT_EQ(field_error("correction_number_pattern"), "Korekty potrzebują innego wzorca niż faktury.");
    type_into("#correction_number_pattern", "KOR/{N}/{YYYY}");
    EXPECT_EQ(text_when("#correction-number-example", "Przykład: KOR/1/" + year()), "Przykład: KOR/1/" + year());
    type_into("#download_filename_pattern", "{NUMER}_{KONTRAHENT}");
    EXPECT_EQ(text_when("#file-name-example", "Przykład: FV-07-" + year() + "_Kontrahent.pdf"),
              "Przykład: FV-07-" + year() + "_Kontrahent.pdf");
    expect_plain_page("numbering");
    screenshots("company-numbering");
    click("#numbering-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano numerację.')"));
    EXPECT_EQ(active()["invoice_number_pattern"], "FV/{NN}/{YYYY}");
    EXPECT_EQ(active()["correction_number_pattern"], "KOR/{N}/{YYYY}");
    EXPECT_EQ(invoke("get_next_invoice_number")["ok"], "FV/07/" + year());

    // The logos: a picture of the wrong size is refused beside it; the right ones are shown, one removed again.
    click("#company-tabs [data-tab=logo]");
    ASSERT_TRUE(wait_for("document.getElementById('logo-invoice') !== null"));
    chosen_files = {png("maly.png", 100, 100).string()};
    click("#logo-invoice [data-action=pick]");
    EXPECT_EQ(
        text_when("#logo-invoice .error", "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 100x100)"),
        "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 100x100)");
    chosen_files = {png("logo.png", 800, 300).string()};
    click("#logo-invoice [data-action=pick]");
    EXPECT_TRUE(wait_for("document.querySelector('#logo-invoice img')?.src.startsWith('data:image/png;base64,')"));
    chosen_files = {png("menu.png", 128, 128).string()};
    click("#logo-sidebar [data-action=pick]");
    EXPECT_TRUE(wait_for("document.querySelector('#nav .brand img') !== null"));
    expect_plain_page("logos");
    screenshots("company-logos");
    click("#logo-invoice [data-action=remove]");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelector('#logo-invoice img') === null"));
    EXPECT_EQ(active()["logo_filename"], nullptr);
    EXPECT_NE(active()["sidebar_logo_filename"], nullptr);

    // What the invoices print.
    click("#company-tabs [data-tab=invoice]");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-settings-form') !== null"));
    fill("#invoice_extra_text", "Dziękujemy za terminową płatność.");
    click("#payment_qr_on_pdf");
    fill("#reason_type", "directive");
    fill("#reason", "art. 132 ust. 1 lit. i dyrektywy 2006/112/WE");
    expect_plain_page("invoice settings");
    screenshots("company-invoice-settings");
    click("#invoice-settings-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia firmy.')"));
    EXPECT_EQ(active()["invoice_extra_text"], "Dziękujemy za terminową płatność.");
    EXPECT_EQ(active()["payment_qr_on_pdf"], true);
    EXPECT_EQ(active()["last_vat_exemption_reason_type"], "directive");

    // The KSeF context of an internal unit must begin with the company's NIP.
    click("#company-tabs [data-tab=ksef]");
    ASSERT_TRUE(wait_for("document.getElementById('ksef-context-form') !== null"));
    type_into("#auth_context_idwew", "1234563218-00001");
    EXPECT_EQ(field_error("auth_context_idwew"), "Identyfikator musi zaczynać się od NIP firmy (5260250274).");
    type_into("#auth_context_idwew", "5260250274-00001");
    expect_plain_page("ksef context");
    screenshots("company-ksef");
    click("#ksef-context-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia firmy.')"));
    EXPECT_EQ(active()["auth_context_idwew"], "5260250274-00001");
}

// The numbering page of a company whose invoices came from elsewhere: what
// it shows for the pattern as typed, not yet saved, is the number the save
// then gives, sequence field and example alike.
TEST_F(CompanyWindow, TheNumberingPageShowsTheNumberTheSaveGives) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = active()["id"].get<std::int64_t>();
    const auto first = create_invoice(add_buyer())["invoice_number"].get<std::string>();
    const std::string month = first.substr(0, first.size() - 3); // FV/YYYY/MM/
    // Written by another program, as the console writes them: numbers up to 1004 of this month.
    copy_first_invoice(2, 1004, {{"invoice_number", fmt::format("'{}' || printf('%03d', n)", month)}});
    navigate(fmt::format("company/{}/numbering", id));
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: " + month + "1005"), "Przykład: " + month + "1005");
    EXPECT_EQ(run("return document.getElementById('next_invoice_sequence').value;"), "1005");

    const std::string yy = month.substr(5, 2), mm = month.substr(8, 2);
    const auto expected = fmt::format("FS/{}/{}/01", yy, mm);
    type_into("#invoice_number_pattern", "FS/{YY}/{MM}/{NN}");
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: " + expected), "Przykład: " + expected);
    EXPECT_TRUE(wait_for("document.getElementById('next_invoice_sequence').value === '1'"))
        << run("return document.getElementById('next_invoice_sequence').value;");
    EXPECT_EQ(text_when("#file-name-example", fmt::format("Przykład: wystawiona-FS-{}-{}-01.pdf", yy, mm)),
              fmt::format("Przykład: wystawiona-FS-{}-{}-01.pdf", yy, mm));
    screenshots("company-numbering-edited");
    click("#numbering-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano numerację.')"));
    EXPECT_EQ(invoke("get_next_invoice_number")["ok"], expected);
    // The page shows the stored company again once its reload has landed; keys go to it after that.
    run("await (await import('/js/bridge.js')).settled();");

    // A sequence number typed above the numbers already given is taken as it is, example and all.
    type_into("#invoice_number_pattern", "FV/{YYYY}/{MM}/{NNN}");
    type_into("#next_invoice_sequence", "1200");
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: " + month + "1200"), "Przykład: " + month + "1200");
    EXPECT_EQ(text_of("[data-field='next_invoice_sequence'] .field-error"), "");
    run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
    click("#numbering-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano numerację.')"));
    EXPECT_EQ(invoke("get_next_invoice_number")["ok"], month + "1200");
}

// A next number typed where the company's invoices hold it already (4 and 5
// where /004 and /005 exist) is refused beside the field, naming the first
// free one as the program's own numbering gives it, and nothing is stored,
// also when the save comes before the page's preview has answered; the first
// free number, and a number above it, are saved as typed.
TEST_F(CompanyWindow, ASequenceNumberTakenAlreadyIsRefusedNamingTheFirstFree) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = active()["id"].get<std::int64_t>();
    const auto buyer = add_buyer();
    std::string last;
    for (int n = 0; n < 5; ++n) last = create_invoice(buyer)["invoice_number"].get<std::string>();
    const std::string month = last.substr(0, last.size() - 3);
    ASSERT_EQ(last, month + "005");
    navigate(fmt::format("company/{}/numbering", id));
    EXPECT_TRUE(wait_for("document.getElementById('next_invoice_sequence').value === '6'"))
        << run("return document.getElementById('next_invoice_sequence').value;");
    // The sequence a save of the typed number would number from, as the program answers it.
    const auto given = [&](int typed) {
        return invoke("preview_company_numbering",
                      {{"id", id}, {"payload", {{"next_invoice_sequence", typed}}}})["ok"]["invoice"]["sequence"]
            .get<int>();
    };
    const std::string saved_notice = "document.querySelector('#notice')?.innerText.includes('Zapisano numerację.')";
    struct Case {
        int typed;
        bool refused;
    };
    for (const Case c : {Case{4, true}, Case{5, true}, Case{6, false}, Case{8, false}}) {
        SCOPED_TRACE(c.typed);
        const auto stored = active()["next_invoice_sequence"];
        type_into("#next_invoice_sequence", std::to_string(c.typed));
        press(GDK_KEY_Return); // at once, before the page's preview of the number has come
        if (c.refused) {
            const int free = given(c.typed);
            const auto text = fmt::format("Numer {} jest już zajęty. Pierwszy wolny to {}: wpisz {} lub więcej.",
                                          c.typed, free, free);
            EXPECT_EQ(field_error("next_invoice_sequence"), text);
            EXPECT_TRUE(wait_for("document.activeElement?.id === 'next_invoice_sequence'")) << focused();
            run("await new Promise(r => setTimeout(r, 300));");
            EXPECT_EQ(run("return " + saved_notice + " === true;"), false);
            EXPECT_EQ(active()["next_invoice_sequence"], stored);
            expect_plain_page("sequence taken");
            screenshots("company-numbering-taken", "#next_invoice_sequence");
        } else {
            EXPECT_TRUE(wait_for(saved_notice));
            const auto next = fmt::format("{}{:03}", month, c.typed);
            EXPECT_EQ(invoke("get_next_invoice_number")["ok"], next);
            // The page has its answer for what was stored before the next number is typed.
            EXPECT_TRUE(wait_for(fmt::format(
                "document.getElementById('invoice-number-example')?.innerText.includes({})", json(next).dump())));
            EXPECT_EQ(text_of("[data-field='next_invoice_sequence'] .field-error"), "");
            run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
        }
    }
}

// The numbering page left open while the console makes invoices: the next
// sequence number the program shows moves with them, and that is no change
// of the user's, so leaving asks nothing; a number the user typed still asks.
TEST_F(CompanyWindow, ANumberMovedByInvoicesMadeElsewhereIsNoChangeToAskAbout) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = active()["id"].get<std::int64_t>();
    const auto first = create_invoice(add_buyer())["invoice_number"].get<std::string>();
    const std::string month = first.substr(0, first.size() - 3);
    const auto leave_for_dashboard = [&] {
        click("#nav button[data-area=dashboard]");
        return wait_for("document.querySelector('.dialog') !== null || "
                        "document.querySelector('.page')?.dataset.area === 'dashboard'");
    };
    navigate(fmt::format("company/{}/numbering", id));
    EXPECT_TRUE(wait_for("document.getElementById('next_invoice_sequence').value === '2'"));
    copy_first_invoice(2, 1000, {{"invoice_number", fmt::format("'{}' || printf('%03d', n)", month)}});
    shell->emit("data:changed", json::object());
    EXPECT_TRUE(wait_for("document.getElementById('next_invoice_sequence').value === '1001'"))
        << run("return document.getElementById('next_invoice_sequence').value;");
    ASSERT_TRUE(leave_for_dashboard());
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true) << text_of(".dialog");
    EXPECT_EQ(run("return document.querySelector('.page')?.dataset.area;"), "dashboard");
    run("document.querySelector('.dialog [data-confirm=yes]')?.click();");

    navigate(fmt::format("company/{}/numbering", id));
    type_into("#next_invoice_sequence", "1200");
    ASSERT_TRUE(leave_for_dashboard());
    EXPECT_EQ(text_of(".dialog h2"), "Niezapisane zmiany");
    press(GDK_KEY_Escape);
}

// A pattern the numbering cannot use says why beside it, as the save would
// refuse it, and no example is made of a number it cannot give.
TEST_F(CompanyWindow, AnInvalidPatternShowsItsErrorAndNoExample) {
    ASSERT_TRUE(create_company_alfa());
    navigate(fmt::format("company/{}/numbering", active()["id"].get<std::int64_t>()));
    ASSERT_TRUE(wait_for("document.getElementById('file-name-example') !== null"));
    for (const std::string pattern : {"FS/{YY}/{MM}", "FS/{N}/{NN}"}) {
        SCOPED_TRACE(pattern);
        type_into("#invoice_number_pattern", pattern);
        EXPECT_EQ(field_error("invoice_number_pattern"),
                  "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
        EXPECT_EQ(run("return document.getElementById('file-name-example') === null && "
                      "document.getElementById('invoice-number-example') === null;"),
                  true)
            << text_of("#numbering-form");
        if (pattern == "FS/{YY}/{MM}") screenshots("company-numbering-refused");
    }
    // Just inside: one sequence symbol gives an example again.
    type_into("#invoice_number_pattern", "FS/{YY}/{N}");
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: FS/" + year().substr(2) + "/1"),
              "Przykład: FS/" + year().substr(2) + "/1");
    EXPECT_EQ(text_when("#file-name-example", "Przykład: wystawiona-FS-" + year().substr(2) + "-1.pdf"),
              "Przykład: wystawiona-FS-" + year().substr(2) + "-1.pdf");
    // Shown, not saved: the company keeps its pattern until the save.
    EXPECT_EQ(active()["invoice_number_pattern"], "FV/{YYYY}/{MM}/{NNN}");
    expect_plain_page("numbering refused");
}

// A company restored from a backup holds numbers its counter never saw: its
// page shows the number its save gives, also while another company is the
// active one.
TEST_F(CompanyWindow, ARestoredCompanyShowsTheNumberItsSaveGives) {
    ASSERT_TRUE(create_company_alfa());
    const auto alfa = active()["id"].get<std::int64_t>();
    const auto first = create_invoice(add_buyer())["invoice_number"].get<std::string>();
    const std::string month = first.substr(0, first.size() - 3);
    copy_first_invoice(2, 1004, {{"invoice_number", fmt::format("'{}' || printf('%03d', n)", month)}});
    const auto archive = temp_ / "kopia.tgz";
    ASSERT_TRUE(invoke("export_data", {{"destination", archive.string()}}).contains("ok"));
    const auto beta = create_company_beta()["ok"]["id"].get<std::int64_t>();
    ASSERT_TRUE(invoke("switch_company", {{"companyId", beta}}).contains("ok"));
    const auto restored = invoke("import_data", {{"path", archive.string()}});
    ASSERT_TRUE(restored.contains("ok")) << restored;
    const auto next = invoke("get_next_invoice_number")["ok"];
    ASSERT_EQ(next, month + "1005");

    for (const auto shown_from : {beta, alfa}) {
        SCOPED_TRACE(shown_from == beta ? "restored company active" : "another company active");
        ASSERT_TRUE(invoke("switch_company", {{"companyId", shown_from}}).contains("ok"));
        navigate("dashboard");
        navigate(fmt::format("company/{}/numbering", beta));
        EXPECT_EQ(text_when("#invoice-number-example", "Przykład: " + month + "1005"), "Przykład: " + month + "1005");
        EXPECT_EQ(run("return document.getElementById('next_invoice_sequence').value;"), "1005");
    }
}

// A logo file damaged after its upload: the Logo page says beside it that the
// invoices are printed without it, and the logo that draws has no notice.
TEST_F(CompanyWindow, AStoredLogoThatNoLongerDrawsIsShownWithItsNotice) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = active()["id"].get<std::int64_t>();
    const auto stored =
        invoke("upload_company_logo", {{"companyId", id}, {"sourcePath", png("logo.png", 800, 300).string()}})["ok"];
    ASSERT_TRUE(stored.is_string()) << stored;
    ASSERT_TRUE(invoke("upload_sidebar_logo", {{"companyId", id}, {"sourcePath", png("menu.png", 128, 128).string()}})
                    .contains("ok"));
    const auto file = app_data_dir() / "logos" / stored.get<std::string>();
    const std::string bytes = test_support::read_file(file);
    test_support::write_file(file, bytes.substr(0, bytes.size() / 2));

    navigate(fmt::format("company/{}/logo", id));
    const std::string notice = "Zapisanego logo nie da się narysować (nie można odczytać pliku logo: plik nie jest "
                               "poprawnym obrazem PNG). Faktury PDF powstają bez niego — wgraj logo ponownie.";
    EXPECT_EQ(text_when("#logo-invoice .logo-notice", notice), notice);
    EXPECT_TRUE(wait_for("document.querySelector('#logo-sidebar img') !== null"));
    EXPECT_EQ(run("return document.querySelector('#logo-sidebar .logo-notice') === null;"), true);
    expect_plain_page("damaged logo");
    screenshots("company-logo-damaged");
}

// One company's yes/no holding a text, written past the program, leaves the
// company menu and the list with both companies, and the company can be
// switched to; its invoice settings show the column's text under its box,
// and saving the box mends it.
TEST_F(CompanyWindow, ADamagedYesNoOfOneCompanyLeavesBothListedAndIsToldAtItsSetting) {
    ASSERT_TRUE(create_company_alfa());
    const auto beta = create_company_beta()["ok"]["id"].get<std::int64_t>();
    sql(fmt::format("UPDATE company_config SET payment_qr_on_pdf = 'tak' WHERE id = {}", beta));
    navigate("company");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#company-list tbody tr').length === 2")) << text_of(".page");
    EXPECT_EQ(run("return document.querySelectorAll('#company-switch option').length;"), 2);
    // Switched to, it is the window's company like any other.
    click(fmt::format("#company-list tr[data-id='{}'] [data-action=switch]", beta));
    EXPECT_TRUE(wait_for(fmt::format("document.getElementById('company-switch').value === '{}'", beta)));
    EXPECT_EQ(active()["id"], beta);

    navigate(fmt::format("company/{}/invoice", beta));
    ASSERT_TRUE(wait_for("document.getElementById('payment_qr_on_pdf-error') !== null")) << text_of(".page");
    EXPECT_EQ(text_of("#payment_qr_on_pdf-error"),
              "Nieprawidłowa wartość tak/nie w bazie danych: kolumna payment_qr_on_pdf tabeli company_config ma "
              "'tak', a może mieć tylko 0 (nie) albo 1 (tak).");
    EXPECT_EQ(run("return document.getElementById('payment_qr_on_pdf').checked;"), false);
    screenshots("company-invoice-settings-unreadable");
    click("#payment_qr_on_pdf");
    click("#invoice-settings-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia firmy.')"));
    EXPECT_TRUE(wait_for("document.getElementById('payment_qr_on_pdf-error') === null"));
    EXPECT_EQ(invoke("list_companies")["ok"][1]["payment_qr_on_pdf"], true);
}

TEST_F(CompanyWindow, SecondCompanySwitchedToEditedAndTheFirstRemoved) {
    ASSERT_TRUE(create_company_alfa());
    auto beta = create_company_beta()["ok"];
    const auto alfa_id = active()["id"].get<std::int64_t>();
    const auto beta_id = beta["id"].get<std::int64_t>();
    navigate("company");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#company-list tbody tr').length === 2"));
    const std::string alfa = fmt::format("#company-list tr[data-id='{}']", alfa_id);
    const std::string other = fmt::format("#company-list tr[data-id='{}']", beta_id);
    // The active company cannot be removed from here.
    EXPECT_EQ(run(fmt::format("return document.querySelector(\"{} .menu\") === null;", alfa)), true);
    expect_plain_page("companies");
    screenshots("company-list");
    click(other + " [data-action=switch]");
    EXPECT_TRUE(wait_for(fmt::format("document.getElementById('company-switch').value === '{}'", beta_id)));
    EXPECT_EQ(active()["id"], beta_id);

    menu_action(alfa, "delete");
    answer(false);
    EXPECT_EQ(invoke("list_companies")["ok"].size(), 2u);
    menu_action(alfa, "delete");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelectorAll('#company-list tbody tr').length === 1"));
    EXPECT_EQ(invoke("list_companies")["ok"].size(), 1u);

    // Edited: leaving with changes asks first; the accent colour goes over the window.
    click(other + " [data-action=edit]");
    ASSERT_TRUE(wait_for("document.getElementById('company-form') !== null"));
    fill("#company-city", "Nowy Sącz");
    click("#nav button[data-area=dashboard]");
    answer(false);
    EXPECT_EQ(run("return document.getElementById('company-city')?.value ?? null;"), "Nowy Sącz");
    click("input[name=accent_color][value=green]");
    click("#company-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano dane firmy „Beta”.')"));
    EXPECT_EQ(active()["city"], "Nowy Sącz");
    EXPECT_EQ(active()["accent_color"], "green");
    EXPECT_TRUE(wait_for("document.querySelector('.app').classList.contains('accent-green')"));
    screenshots("company-data");
}

} // namespace
