// A backup of one company restored from the "Kopie i eksport" page into a
// second, new company of the same installation: the first company's rows
// still hold the archive's identifiers, and both companies keep their data.
#include <set>

#include "desktop/window_fixture.hpp"

namespace {

using namespace window_test;

class RestoreWindowTest : public WindowTest {
  protected:
    json active() { return invoke("get_active_company")["ok"]; }
    json only_invoice() {
        auto list = invoke("list_invoices")["ok"];
        EXPECT_EQ(list.size(), 1u) << list;
        return list.empty() ? json::object() : list[0];
    }
    json details(const json& invoice) { return invoke("get_invoice_details", {{"id", invoice["id"]}})["ok"]; }
};

TEST_F(RestoreWindowTest, BackupOfOneCompanyRestoredIntoANewOne) {
    ASSERT_TRUE(create_company_alfa());
    const auto alfa_id = active()["id"].get<std::int64_t>();
    auto buyer =
        invoke("create_contractor", {{"payload", {{"name", "Kupiec"}, {"nip", "1234563218"}, {"city", "Kraków"}}}});
    ASSERT_TRUE(buyer.contains("ok")) << buyer;
    auto made = invoke(
        "create_invoice",
        {{"payload",
          {{"issue_date", "2026-11-02"},
           {"payment_method", "cash"},
           {"contractor_id", buyer["ok"]["id"]},
           {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    test_support::write_file(temp_ / "umowa.pdf", "%PDF-1.4\n%%EOF\n");
    ASSERT_TRUE(invoke("attach_file_to_invoice",
                       {{"invoiceId", made["ok"]["invoice"]["id"]}, {"sourcePath", (temp_ / "umowa.pdf").string()}})
                    .contains("ok"));
    const auto alfa_invoice = only_invoice();
    const auto alfa_details = details(alfa_invoice);

    // The backup of Alfa, saved from the page.
    navigate("data");
    ASSERT_TRUE(wait_for("document.getElementById('backup') !== null"));
    const auto archive = temp_ / "kopia-alfa.tgz";
    chosen_files = {archive.string()};
    click("#backup-export");
    EXPECT_EQ(text_when("#backup-outcome .ok-line", "Zapisano kopię zapasową w pliku kopia-alfa.tgz."),
              "Zapisano kopię zapasową w pliku kopia-alfa.tgz.");

    // A new company, switched to in the company list.
    auto beta = create_company_beta();
    ASSERT_TRUE(beta.contains("ok")) << beta;
    const auto beta_id = beta["ok"]["id"].get<std::int64_t>();
    navigate("company");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#company-list tbody tr').length === 2"));
    click(fmt::format("#company-list tr[data-id='{}'] [data-action=switch]", beta_id));
    ASSERT_TRUE(wait_for(fmt::format("document.getElementById('company-switch').value === '{}'", beta_id)));
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);

    // Alfa's backup restored into Beta, after the question that names Beta.
    click("#nav button[data-area=data]");
    ASSERT_TRUE(wait_for("document.getElementById('backup') !== null"));
    chosen_files = {archive.string()};
    click("#backup-import");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Przywrócić kopię do firmy Beta?");
    // The question says that Alfa's own data take Beta's place, before anything changes.
    EXPECT_EQ(text_of(".dialog .details-lead"),
              "Kopia pochodzi z firmy Alfa (NIP 5260250274), więc zmienią się też dane samej firmy:");
    EXPECT_EQ(run("return [...document.querySelectorAll('.dialog .confirm-details li')].map((li) => li.innerText);"),
              json({"nazwa firmy zmieni się z „Beta” na „Alfa”", "NIP zmieni się z „1234563218” na „5260250274”",
                    "adres zmieni się z „Długa 5, 30-001 Kraków” na „Prosta 1, 00-001 Warszawa”"}));
    // And that the KSeF access of the archive's company stays behind.
    EXPECT_EQ(run("return document.querySelector('.dialog p').innerText.endsWith('Kopia nie przenosi tokenu KSeF ani "
                  "certyfikatów KSeF: zostają w firmie, z której ją utworzono.');"),
              true)
        << text_of(".dialog p");
    expect_plain_page("restore question naming what is replaced");
    screenshots("restore-question-new-company", ".dialog");
    click(".dialog [data-confirm=yes]");
    ASSERT_TRUE(wait_for("document.querySelector('#backup-outcome .ok-line, #backup-outcome .failure-text')"))
        << text_of("#backup-outcome");
    // The restored company takes the archived company's name and data.
    EXPECT_EQ(text_of("#backup-outcome .ok-line"),
              "Przywrócono dane firmy Alfa z kopii kopia-alfa.tgz: 1 faktura, 1 kontrahent, 0 produktów.")
        << text_of("#backup-outcome");
    EXPECT_TRUE(wait_for("document.getElementById('backup-progress') === null")) << text_of("#backup-progress");
    expect_plain_page("restored into a new company");
    screenshots("restore-new-company");
    EXPECT_EQ(active()["id"], beta_id);
    // Two companies of one name and NIP now: the menu and the list tell them apart.
    const auto distinct = [&](const std::string& texts) {
        const json shown = run("return " + texts + ";");
        std::set<std::string> seen;
        for (const auto& text : shown) seen.insert(text.get<std::string>());
        EXPECT_EQ(seen.size(), shown.size()) << shown;
        return shown;
    };
    const json menu = distinct("[...document.querySelectorAll('#company-switch option')].map((o) => o.innerText)");
    ASSERT_EQ(menu.size(), 2u);
    for (const auto& entry : menu)
        EXPECT_TRUE(entry.get<std::string>().starts_with("Alfa (NIP 5260250274), ")) << entry;
    navigate("company");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#company-list tbody tr').length === 2"));
    distinct("[...document.querySelectorAll('#company-list tbody tr')].map((tr) => tr.cells[0].innerText)");
    screenshots("company-list-after-restore", "#company-list");

    // What the user sees in the new company: the invoice with its buyer and its document.
    click("#nav button[data-area=invoices]");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 1"))
        << text_of("#invoice-list");
    EXPECT_TRUE(text_of("#invoice-list tbody tr").get<std::string>().find("Kupiec") != std::string::npos)
        << text_of("#invoice-list tbody tr");
    const auto beta_invoice = only_invoice();
    EXPECT_NE(beta_invoice["id"], alfa_invoice["id"]);
    EXPECT_EQ(beta_invoice["invoice_number"], alfa_invoice["invoice_number"]);
    EXPECT_EQ(beta_invoice["gross_total"], alfa_invoice["gross_total"]);
    const auto beta_details = details(beta_invoice);
    ASSERT_EQ(beta_details["attachments"].size(), 1u) << beta_details;
    EXPECT_NE(beta_details["attachments"][0]["filename"], alfa_details["attachments"][0]["filename"]);
    auto contractors = invoke("list_contractors")["ok"];
    ASSERT_EQ(contractors.size(), 1u) << contractors;
    EXPECT_EQ(contractors[0]["name"], "Kupiec");
    EXPECT_EQ(contractors[0]["company_id"], beta_id);
    EXPECT_EQ(beta_details["invoice"]["contractor_id"], contractors[0]["id"]);
    EXPECT_EQ(beta_details["contractor"]["company_id"], beta_id);

    // Alfa keeps its own invoice, buyer and document.
    ASSERT_TRUE(invoke("switch_company", {{"companyId", alfa_id}}).contains("ok"));
    const auto alfa_again = only_invoice();
    EXPECT_EQ(alfa_again["id"], alfa_invoice["id"]);
    const auto alfa_details_again = details(alfa_again);
    EXPECT_EQ(alfa_details_again["invoice"]["contractor_id"], alfa_details["invoice"]["contractor_id"]);
    EXPECT_EQ(alfa_details_again["contractor"]["company_id"], alfa_id);
    EXPECT_EQ(alfa_details_again["attachments"], alfa_details["attachments"]);
}

} // namespace
