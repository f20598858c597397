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

    // The numbering: a pattern without a sequence number is refused as it is typed; the example follows.
    type_into("#invoice_number_pattern", "FV/{YYYY}");
    EXPECT_EQ(field_error("invoice_number_pattern"),
              "Wzorzec musi mieć dokładnie jeden numer kolejny: {N}, {NN} lub {NNN}.");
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
