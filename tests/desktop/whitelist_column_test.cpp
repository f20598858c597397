// The received list's white-list column says a state only where an account
// was checked, in the words of the invoice's page; outside the production
// environment the invoice's page says where the white list lives.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class WhitelistColumnWindow : public AreaWindowTest {};

TEST_F(WhitelistColumnWindow, AStateIsSaidOnlyWhereTheAccountWasChecked) {
    constexpr const char* seller = "1234563218";
    constexpr const char* listed = "27114020040000300201355387";
    WhitelistPeers whitelist;
    whitelist.site.add_subject(seller, {"Czynny", {listed}, false});
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "production"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    // Three received invoices: to be checked, never checked, and without an account.
    std::vector<std::int64_t> ids;
    for (int n = 1; n <= 3; ++n) {
        sql(fmt::format(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type) VALUES ('FZ/{0}/2026', date('now'), 'received', 'synced', 'invoice', 'VAT', {1}, "
            "'PLN', 100, 23, 123, 'Dostawca', '{2}', 'NIP')",
            n, company, seller));
        ids.push_back(
            invoke("list_invoices", {{"direction", "received"}, {"freeText", fmt::format("FZ/{}/", n)}})["ok"][0]["id"]
                .get<std::int64_t>());
        if (n < 3)
            sql(fmt::format(
                "INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES "
                "({}, 0, 'bank', '{}')",
                ids.back(), listed));
    }
    const auto cell = [&](std::int64_t id) {
        return text_of(fmt::format("#received-list tr[data-id='{}'] td[data-column=whitelist]", id));
    };
    navigate("received");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#received-list tbody tr').length === 3"));
    // Before any check: nothing is said to be fine.
    EXPECT_EQ(cell(ids[0]), "nie sprawdzono");
    EXPECT_EQ(cell(ids[1]), "nie sprawdzono");
    EXPECT_EQ(cell(ids[2]), "—");

    // The first one checked from the list: its account is on the list, and so is the second one's (the same
    // seller and account); the one without an account stays without a state.
    click(fmt::format("#received-list tr[data-id='{}'] input[type=checkbox]", ids[0]));
    click("#whitelist-check-selected");
    EXPECT_EQ(
        text_when(fmt::format("#received-list tr[data-id='{}'] td[data-column=whitelist]", ids[0]), "na białej liście"),
        "na białej liście");
    EXPECT_EQ(cell(ids[2]), "—");
    // The list says what the invoice's page says.
    const auto states = invoke("get_invoice_whitelist", {{"invoiceId", ids[1]}})["ok"]["accounts"];
    ASSERT_EQ(states.size(), 1u) << states;
    EXPECT_EQ(cell(ids[1]), states[0]["state"] == "listed" ? "na białej liście" : "nie sprawdzono") << states;
    expect_plain_page("white-list column");
    screenshots("received-whitelist-column", "#received-list");
}

// The white list is the Ministry of Finance's register of VAT payers: the
// program asks it only while it works in the production environment, and the
// page says so without making it a part of KSeF.
TEST_F(WhitelistColumnWindow, OutsideProductionThePageNamesTheMinistrysRegister) {
    ASSERT_TRUE(invoke("switch_environment", {{"environment", "test"}}).contains("ok"));
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    sql(fmt::format(
        "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
        "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
        "contractor_tax_id_type) VALUES ('FZ/1/2026', date('now'), 'received', 'synced', 'invoice', 'VAT', {}, "
        "'PLN', 100, 23, 123, 'Dostawca', '1234563218', 'NIP')",
        company));
    const auto id = invoke("list_invoices", {{"direction", "received"}})["ok"][0]["id"].get<std::int64_t>();
    ASSERT_EQ(invoke("get_invoice_whitelist", {{"invoiceId", id}})["ok"]["availability"], "unavailable");
    navigate(fmt::format("received/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('#whitelist p') !== null"));
    EXPECT_EQ(text_of("#whitelist p"),
              "Rachunki sprawdzisz na białej liście VAT, czyli w wykazie podatników VAT Ministerstwa Finansów, gdy "
              "program pracuje w środowisku produkcyjnym (przełączasz je na stronie KSeF).");
    expect_plain_page("white list outside production");
    screenshots("received-whitelist-outside-production", "#whitelist");
}

} // namespace
