// Pro-formas through their pages: one written in the invoice's form with its
// own number, turned into a paid advance invoice when the payment comes,
// and another cancelled and deleted, each after a question.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class ProformaWindow : public AreaWindowTest {};

// The steps build on each other: the first pro-forma is written, edited and converted, and the
// second is made only then, so the numbers and row counts expected below depend on this order.
TEST_F(ProformaWindow, ProformaWrittenPaidIntoAnAdvanceAnotherCancelledAndDeleted) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto year = run("return String(new Date().getFullYear());").get<std::string>();
    navigate("proformas");
    click("#new-proforma");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    EXPECT_EQ(text_of("#invoice-form h1"), "Nowa pro-forma");
    EXPECT_EQ(text_of("[data-field=invoice_number] .hint"), "Nadany przy zapisie, np. PF/1/" + year + ".");
    // A null answer means there is no such element: the shared form offers no choice of invoice
    // type here.
    EXPECT_EQ(run("return document.getElementById('invoice_type');"), nullptr);
    fill("#contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#payment_method", "cash");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Projekt strony");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "2000");
    expect_plain_page("pro-forma editor");
    screenshots("proforma-editor");
    save_and_wait("#invoice-save", "document.querySelector('.invoice-page') !== null");
    auto listed = invoke("list_proformas")["ok"];
    ASSERT_EQ(listed.size(), 1u);
    // Kept to come back to this pro-forma after the conversion, when the page shows the invoice
    // made from it.
    const auto id = listed[0]["id"].get<std::int64_t>();
    EXPECT_EQ(listed[0]["invoice_number"], "PF/1/" + year);
    EXPECT_EQ(text_of(".invoice-page h1"), "Pro-forma PF/1/" + year);
    EXPECT_EQ(text_of(".status-line .badge"), "oczekuje na wpłatę");
    // A pro-forma is not listed among the invoices. Starting from none also shows that the single
    // invoice found later came from the conversion.
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);
    expect_plain_page("pro-forma");
    screenshots("proforma-page");

    // Edited in the same form; its number stays.
    click(".invoice-page [data-action=edit]");
    // The heading is checked as well as the form, and the ?. keeps the condition merely false,
    // without an error, while the form is not there yet.
    ASSERT_TRUE(wait_for(
        "document.getElementById('invoice-form')?.querySelector('h1')?.textContent.startsWith('Edycja pro-formy')"));
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "2500");
    save_and_wait("#invoice-save", "document.querySelector('.invoice-page') !== null");
    listed = invoke("list_proformas")["ok"];
    EXPECT_EQ(listed[0]["invoice_number"], "PF/1/" + year);
    // One line at the new price of 2500 gives a net total of 2500, so the edit replaced the old
    // 2000 and added no second line.
    EXPECT_DOUBLE_EQ(listed[0]["net_total"].get<double>(), 2500);

    // The payment came: an advance invoice, paid on the day given.
    click(".invoice-page [data-action=convert]");
    ASSERT_TRUE(wait_for("document.getElementById('convert-form') !== null"));
    expect_plain_page("conversion");
    fill("#convert-target", "advance");
    // Typed day first: 05.01. is 5 January, read back below as the year followed by -01-05.
    type_into("#convert-date", "05.01." + year);
    click("#convert-form button[type=submit]");
    // The pro-forma's own page also matches .invoice-page, so waiting for that alone could end
    // before the conversion is done; the heading tells the two apart.
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page h1')?.textContent.startsWith('Faktura zaliczkowa')"))
        << text_of("#convert-form");
    auto invoices = invoke("list_invoices")["ok"];
    ASSERT_EQ(invoices.size(), 1u);
    EXPECT_EQ(invoices[0]["invoice_type"], "ADVANCE");
    EXPECT_EQ(invoices[0]["ksef_status"], "draft");
    auto details = invoke("get_invoice_details", {{"id", invoices[0]["id"]}})["ok"];
    EXPECT_EQ(details["invoice"]["payment_date"], year + "-01-05");
    EXPECT_EQ(details["invoice"]["internal_is_paid"], true);
    // The conversion leaves the pro-forma in place: under its old id it now shows as realized and
    // names the invoice made from it.
    navigate(fmt::format("proformas/{}", id));
    EXPECT_EQ(text_when(".status-line .badge", "zrealizowana"), "zrealizowana");
    EXPECT_EQ(text_when("#realized-invoice", invoices[0]["invoice_number"].get<std::string>()),
              invoices[0]["invoice_number"].get<std::string>());
    // With the action gone, the page offers no second conversion of the same pro-forma.
    EXPECT_EQ(run("return document.querySelector('.invoice-page [data-action=convert]') === null;"), true);

    // Another, cancelled from the list, then deleted.
    auto made = invoke(
        "create_proforma",
        {{"payload",
          {{"issue_date", year + "-01-10"},
           {"payment_method", "cash"},
           {"contractor_id", buyer},
           {"line_items", {{{"name", "Hosting"}, {"quantity", 1}, {"unit_net_price", 300}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    const auto second = made["ok"]["invoice"]["id"].get<std::int64_t>();
    // The numbering goes on from PF/1; neither the edit nor the advance invoice used up a number.
    EXPECT_EQ(made["ok"]["invoice"]["invoice_number"], "PF/2/" + year);
    navigate("proformas");
    // Found by id, as the list now holds two pro-formas. The single quotes let the selector sit
    // inside the double-quoted script string below.
    const std::string row = fmt::format("#proforma-list tr[data-id='{}']", second);
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector(\"{}\") !== null", row)));
    menu_action(row, "cancel");
    // Refusing the question must leave the status as it was; the same action is then repeated and
    // accepted.
    answer(false);
    EXPECT_EQ(text_of(row + " .badge"), "oczekuje na wpłatę");
    menu_action(row, "cancel");
    answer(true);
    EXPECT_EQ(text_when(row + " .badge", "anulowana"), "anulowana");
    // Of the two rows only the converted pro-forma is realized, so one remains.
    fill("#proforma-status", "realized");
    EXPECT_TRUE(wait_for("document.querySelectorAll('#proforma-list tbody tr').length === 1"));
    fill("#proforma-status", "");
    // The cancelled row was hidden by the filter and has to be back before its menu is used below.
    EXPECT_TRUE(wait_for("document.querySelectorAll('#proforma-list tbody tr').length === 2"));
    expect_plain_page("pro-formas");
    screenshots("proforma-list");
    menu_action(row, "delete");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelectorAll('#proforma-list tbody tr').length === 1"));
    // Asked of the program as well as the page, so the row is gone from the stored list too; the
    // one left is the realized pro-forma.
    EXPECT_EQ(invoke("list_proformas")["ok"].size(), 1u);
}

} // namespace
