// An advance invoice made in the window with the order it is paid on,
// accepted by the KSeF peer, then settled: the settlement's PDF names the
// advance invoice by its number. An advance invoice reads in the window as
// its PDF states it: the day and the amount of the advance received.
#include <algorithm>
#include <cstdio>
#include <string>

#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

// The text a reader of the PDF finds in it.
std::string pdf_text(const std::filesystem::path& folder, const std::string& base64) {
    const auto file = folder / "faktura.pdf";
    test_support::write_file(file, crypto::base64_decode(base64).value_or(""));
    std::string text;
    if (FILE* pipe = popen(("pdftotext -enc UTF-8 '" + file.string() + "' - 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

class AdvanceTest : public KsefWindowTest {};

TEST_F(AdvanceTest, AnAdvanceInvoiceWithItsOrderThenItsSettlement) {
    switch_to_test_environment();
    upload_offline_certificate();
    const auto buyer = add_full_buyer();

    // The advance invoice: what was ordered, and the part paid now.
    navigate("invoices/new");
    fill("#invoice_type", "ADVANCE");
    ASSERT_TRUE(wait_for("document.getElementById('add-order-line') !== null"));
    fill("#contractor_id", std::to_string(buyer.get<int>()));
    fill("#payment_method", "cash");
    click("#add-order-line");
    type_into("#invoice-order tr[data-order-line='1'] input[name=name]", "Meble kuchenne");
    type_into("#invoice-order tr[data-order-line='1'] input[name=price]", "10000");
    click("#add-order-line");
    type_into("#invoice-order tr[data-order-line='2'] input[name=name]", "Montaz");
    type_into("#invoice-order tr[data-order-line='2'] input[name=quantity]", "2");
    type_into("#invoice-order tr[data-order-line='2'] input[name=price]", "500");
    fill("#invoice-order tr[data-order-line='2'] select[name=vat_rate]", "8");
    EXPECT_EQ(text_when("#order-value", "Wartość zamówienia (brutto): 13 380,00 PLN"),
              "Wartość zamówienia (brutto): 13\u202f380,00 PLN");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Zaliczka na meble kuchenne");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "4000");
    // A line of the order left half-typed is pointed out beside it.
    click("#add-order-line");
    click("#invoice-save");
    EXPECT_EQ(text_when("#invoice-order tr.line-error", "Pozycja zamówienia 3: podaj nazwę, podaj cenę (np. 99,90)."),
              "Pozycja zamówienia 3: podaj nazwę, podaj cenę (np. 99,90).");
    click("#invoice-order [aria-label='Usuń pozycję zamówienia 3']");
    expect_plain_page("advance editor");
    screenshots("advance-editor", "#invoice-order");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");

    const auto advance = invoke("list_invoices")["ok"][0];
    const auto advance_id = advance["id"].get<std::int64_t>();
    const auto advance_number = advance["invoice_number"].get<std::string>();
    auto order = invoke("get_invoice_order", {{"id", advance_id}})["ok"];
    EXPECT_DOUBLE_EQ(order["value"].get<double>(), 13380);
    ASSERT_EQ(order["lines"].size(), 2u) << order;
    EXPECT_EQ(order["lines"][1]["name"], "Montaz");
    EXPECT_DOUBLE_EQ(order["lines"][1]["net_amount"].get<double>(), 1000);
    EXPECT_DOUBLE_EQ(order["lines"][1]["vat_amount"].get<double>(), 80);
    EXPECT_EQ(text_when("#order-value", "Wartość zamówienia (brutto): 13 380,00 PLN"),
              "Wartość zamówienia (brutto): 13\u202f380,00 PLN");
    // Written into its document as KSeF reads it.
    const auto xml = invoke("generate_invoice_xml", {{"id", advance_id}})["ok"].get<std::string>();
    EXPECT_NE(xml.find("<WartoscZamowienia>13380.00</WartoscZamowienia>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<P_7Z>Meble kuchenne</P_7Z>"), std::string::npos);
    expect_plain_page("advance");

    // Opened again, the editor holds the order as saved.
    navigate(fmt::format("invoices/{}/edit", advance_id));
    EXPECT_TRUE(wait_for(
        "document.querySelector(\"#invoice-order tr[data-order-line='2'] input[name=name]\")?.value === 'Montaz'"));
    navigate(fmt::format("invoices/{}", advance_id));
    ASSERT_FALSE(send_to_peer(advance_id).empty());

    // Its settlement, with the advance picked from the buyer's accepted advance invoices.
    navigate("invoices/new");
    fill("#invoice_type", "SETTLEMENT");
    fill("#contractor_id", std::to_string(buyer.get<int>()));
    fill("#payment_method", "cash");
    ASSERT_TRUE(wait_for("document.querySelector('#advance_invoice_ids input[type=checkbox]') !== null"));
    click("#advance_invoice_ids input[type=checkbox]");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Meble kuchenne");
    // A price no invoice can carry is pointed out beside its line as it is typed, in the words of the save.
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "1000000000000000");
    const std::string too_big =
        "Pozycja 1, cena jednostkowa netto: kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej "
        "999 999 999 999,99).";
    EXPECT_EQ(text_when("#invoice-lines tr.line-error", too_big), too_big);
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "10000");
    // While it is composed, the amount to pay already has the advance deducted:
    // 12 300,00 for the furniture less 4 920,00 paid in advance.
    const auto due =
        text_when("#invoice-totals [data-total=gross]", "Do zapłaty: 7\u202f380,00 PLN").get<std::string>();
    screenshots("settlement-editor", "#invoice-totals");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    auto drafts = invoke("list_invoices", {{"ksefStatuses", {"draft"}}})["ok"];
    ASSERT_EQ(drafts.size(), 1u);
    const auto settlement_id = drafts[0]["id"].get<std::int64_t>();
    auto details = invoke("get_invoice_details", {{"id", settlement_id}})["ok"];
    // What the form showed is what the program stored.
    std::string shown = due.substr(due.find(": ") + 2);
    std::erase(shown, ' ');
    for (auto at = shown.find("\u202f"); at != std::string::npos; at = shown.find("\u202f")) shown.erase(at, 3);
    std::replace(shown.begin(), shown.end(), ',', '.');
    EXPECT_DOUBLE_EQ(std::stod(shown), details["invoice"]["gross_total"].get<double>()) << due;
    EXPECT_TRUE(details["invoice"]["amount_due"].is_null());
    ASSERT_EQ(details["advance_links"].size(), 1u);
    EXPECT_EQ(details["advance_links"][0]["advance_invoice_id"], advance_id);
    EXPECT_EQ(text_of(".invoice-page p:has(+ #invoice-lines-view)"), "Rozlicza zaliczki: " + advance_number);

    // The PDF names the settled advance invoice by its number, beside its KSeF number.
    const auto pdf =
        invoke("generate_invoice_pdf", {{"id", settlement_id}, {"language", "pl"}})["ok"].get<std::string>();
    const auto text = pdf_text(temp_.path(), pdf);
    const auto ksef_number =
        invoke("get_invoice_details", {{"id", advance_id}})["ok"]["invoice"]["ksef_number"].get<std::string>();
    const auto at = text.find("Faktury zaliczkowe");
    ASSERT_NE(at, std::string::npos) << text;
    const auto table = text.substr(at, text.find("Do zapłaty", at) - at);
    EXPECT_NE(table.find(advance_number), std::string::npos) << table;
    EXPECT_NE(table.find(ksef_number), std::string::npos) << table;
    EXPECT_EQ(table.find("—"), std::string::npos) << table;
}

// An advance invoice saved before its money came states, in its document,
// that the advance was received on its second date: the window says what the
// PDF says, the date's name, the amount received and no unpaid invoice, in
// the editor, the detail and the list.
TEST_F(AdvanceTest, AnAdvanceInvoiceReadsInTheWindowAsItsPdfStatesIt) {
    ASSERT_TRUE(create_company_alfa());
    const auto later =
        run("return (await import('/js/lib/format.js')).addDays((await import('/js/lib/format.js')).todayIso(), 20);")
            .get<std::string>();
    const auto made = create_invoice(add_buyer(), {{"invoice_type", "ADVANCE"},
                                                   {"sale_date", later},
                                                   {"due_date", later},
                                                   {"line_items", json::parse(R"([{"name": "Zaliczka na meble",
                                                       "quantity": 1, "unit_net_price": 400, "vat_rate": "23"}])")}});
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    const auto format = [&](std::string_view function, const json& value) {
        return run(fmt::format("return (await import('/js/lib/format.js')).{}({}, 'PLN');", function, value.dump()))
            .get<std::string>();
    };
    const auto pdf = pdf_text(
        temp_.path(), invoke("generate_invoice_pdf", {{"id", id}, {"language", "pl"}})["ok"].get<std::string>());
    // pdftotext writes the narrow spaces of the amounts as spaces.
    const auto plain = [](std::string text) {
        for (auto at = text.find("\u202f"); at != std::string::npos; at = text.find("\u202f")) text.replace(at, 3, " ");
        return text;
    };
    // The element's text as plain text, or "(none)" when it is not on the page.
    const auto shown = [&](const std::string& selector) {
        const auto text = text_of(selector);
        return text.is_string() ? plain(text.get<std::string>()) : std::string("(none)");
    };
    const std::string date_label = "Data otrzymania zaliczki";
    const std::string amount_label = "Otrzymana zaliczka";
    const std::string amount = plain(format("formatMoney", made["gross_total"]));
    EXPECT_NE(pdf.find(date_label + ": " + later), std::string::npos) << pdf;
    EXPECT_NE(pdf.find(amount_label + ": " + amount), std::string::npos) << pdf;

    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    const auto facts = shown(".invoice-page .facts");
    EXPECT_NE(facts.find(date_label + " " + format("formatDate", later)), std::string::npos) << facts;
    EXPECT_EQ(facts.find("sprzedaż"), std::string::npos) << facts;
    EXPECT_EQ(shown("#amount-due"), amount_label + " " + amount);
    EXPECT_EQ(text_of(".status-line .badge:last-child"), "zaliczka otrzymana");
    EXPECT_EQ(shown(".invoice-page").find("niezapłacona"), std::string::npos);
    expect_plain_page("advance detail");
    screenshots("advance-detail");

    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 1")) << text_of(".page");
    EXPECT_EQ(shown("#invoice-list").find("niezapłacona"), std::string::npos);

    navigate(fmt::format("invoices/{}/edit", id));
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    EXPECT_EQ(text_of("[data-field=sale_date] label"), date_label);
    screenshots("advance-editor-dates", "#sale_date");
    EXPECT_EQ(shown("#invoice-totals [data-total=gross]"), amount_label + ": " + amount);
}

} // namespace
