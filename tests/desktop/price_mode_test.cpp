// The editor's price mode: a line filled from a product takes the product's
// price in the mode the invoice is priced in, and keeps following it when
// the mode is changed after the product was picked.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class PriceModeWindow : public AreaWindowTest {};

// A product of 100 net at 23 %, picked into a line, then "ceny brutto"
// ticked: the line's price becomes the product's gross price, and the
// invoice saved is the product's, as the program computes a line of it at
// its net price; what the editor showed is what was stored.
TEST_F(PriceModeWindow, AProductLineFollowsTheModeTickedAfterIt) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto made =
        invoke("create_product", {{"payload", {{"name", "Abonament"}, {"unit_net_price", 100}, {"vat_rate", "23"}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    const auto product = invoke("list_products")["ok"].at(0);

    navigate("invoices/new");
    const std::string picker = "#invoice-lines tr[data-line='1'] select[name=product]";
    const std::string price = "#invoice-lines tr[data-line='1'] input[name=price]";
    ASSERT_TRUE(wait_for(fmt::format("document.querySelectorAll({} + ' option').length === 2", json(picker).dump())));
    fill("#contractor_id", std::to_string(buyer.get<int>()));
    // The product chosen with the keyboard, as a user tabs along the line.
    run(fmt::format("document.querySelector({}).focus();", json(picker).dump()));
    ASSERT_TRUE(wait_for(fmt::format("document.activeElement === document.querySelector({})", json(picker).dump())));
    press(GDK_KEY_Down);
    press(GDK_KEY_Return);
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] .line-net", "100,00"), "100,00");
    click(".segmented[aria-label=Ceny] label:last-child input"); // "ceny brutto"
    ASSERT_TRUE(wait_for("document.querySelector('#invoice-lines th.c-price').innerText === 'Cena brutto *'"));
    click("#is_paid");

    // The program's own figures for one line of the product at its net price.
    const auto reference = invoke("compute_invoice_amounts", {{"lines",
                                                               {{{"name", ""},
                                                                 {"quantity", 1},
                                                                 {"unit_net_price", product["unit_net_price"]},
                                                                 {"vat_rate", product["vat_rate"]}}}}})["ok"];
    ASSERT_TRUE(reference.is_object()) << reference;
    const auto format = [&](std::string_view function, const json& value) {
        return run(fmt::format("return (await import('/js/lib/format.js')).{}({}, 'PLN');", function, value.dump()))
            .get<std::string>();
    };
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector({}).value === {}", json(price).dump(),
                                     json(format("formatPrice", reference["gross_total"])).dump())))
        << "the price shown is " << run(fmt::format("return document.querySelector({}).value;", json(price).dump()));
    run("await (await import('/js/bridge.js')).settled();");
    const auto shown = run(R"(const t = (s) => document.querySelector(s).innerText;
        return { net: t('#invoice-totals [data-total=net]'), vat: t('#invoice-totals [data-total=vat]'),
                 gross: t('#invoice-totals [data-total=gross]') };)");
    expect_plain_page("editor");
    screenshots("editor-gross-prices", "#invoice-lines");

    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of(".page");
    const auto listed = invoke("list_invoices")["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    const auto details = invoke("get_invoice_details", {{"id", listed[0]["id"]}})["ok"];
    const auto& stored = details["invoice"];
    ASSERT_EQ(details["line_items"].size(), 1u) << details;
    EXPECT_EQ(details["line_items"][0]["calc_mode"], "w_stu");
    for (const char* total : {"net_total", "vat_total", "gross_total"})
        EXPECT_DOUBLE_EQ(stored[total].get<double>(), reference[total].get<double>()) << total;
    EXPECT_EQ(shown["net"], "netto " + format("formatMoney", stored["net_total"]));
    EXPECT_EQ(shown["vat"], "VAT " + format("formatMoney", stored["vat_total"]));
    EXPECT_EQ(shown["gross"], "Zapłacono: " + format("formatMoney", stored["gross_total"]));
}

} // namespace
