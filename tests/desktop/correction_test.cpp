// A correction made from the menu of an invoice that KSeF accepted: its
// lines brought in as they were and as they are to be, one quantity
// lowered, the refund worded as the PDF words it, and the correction sent
// to the KSeF peer.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

// Adds no members of its own: it gives these tests their own suite name, while every step they
// call comes from the base fixture or the window_test namespace.
class CorrectionTest : public KsefWindowTest {};

// The original has to be accepted first, since the correction's link must carry its KSeF number.
// From there each stage is checked twice, on the page and in what the back-end returns through
// invoke.
TEST_F(CorrectionTest, FromAnAcceptedInvoicesMenuWithOneQuantityLowered) {
    switch_to_test_environment();
    upload_offline_certificate();
    const auto buyer = add_full_buyer();
    // The date comes from the page's own helper, so the invoice is issued on the day the window
    // takes as today.
    const auto today = run("return (await import('/js/lib/format.js')).todayIso();").get<std::string>();
    // Two lines at different rates: 2 × 500 at 23% is 1230 gross and 3 × 40 at 8% is 129.60, so a
    // later change of 615 can come only from the first.
    auto original = invoke("create_invoice",
                           {{"payload",
                             {{"issue_date", today},
                              {"payment_method", "cash"},
                              {"contractor_id", buyer},
                              {"line_items",
                               {{{"name", "Szkolenie"}, {"quantity", 2}, {"unit_net_price", 500}, {"vat_rate", "23"}},
                                {{"name", "Materiały"},
                                 {"unit", "kpl."},
                                 {"quantity", 3},
                                 {"unit_net_price", 40},
                                 {"vat_rate", "8"}}}}}}});
    ASSERT_TRUE(original.contains("ok")) << original;
    const auto original_id = original["ok"]["invoice"]["id"].get<std::int64_t>();
    const auto original_number = original["ok"]["invoice"]["invoice_number"].get<std::string>();
    // Kept to compare with the number stored in the correction's link; an empty one would make
    // that comparison meaningless, so the test stops here.
    const auto ksef_number = send_to_peer(original_id);
    ASSERT_FALSE(ksef_number.empty());

    navigate(fmt::format("invoices/{}", original_id));
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    menu_action(".invoice-page", "correct");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    EXPECT_EQ(text_when(".editor-head h1", "Korekta faktury " + original_number), "Korekta faktury " + original_number);
    EXPECT_EQ(run("return document.getElementById('invoice_type').value;"), "VAT_CORRECTING");
    // A form control's value is always a string, so the numeric id is turned into text before
    // comparing.
    EXPECT_EQ(run("return document.getElementById('contractor_id').value;"), std::to_string(buyer.get<int>()));
    // Until the checkbox exists the ?. yields undefined, which is not true, so the wait goes on
    // instead of throwing.
    ASSERT_TRUE(wait_for("document.querySelector('#original_invoice_ids input[type=checkbox]')?.checked === true"));
    // Each line as it was, shown, and as it is to be, to edit.
    EXPECT_EQ(run(R"(return [...document.querySelectorAll('#invoice-lines tr.line')].map(tr =>
                  tr.classList.contains('before') ? 'przed: ' + tr.querySelector('.line-name').innerText
                                                  : 'po: ' + tr.querySelector('input[name=name]').value);)"),
              (json{"przed: Szkolenie", "po: Szkolenie", "przed: Materiały", "po: Materiały"}));
    // Nothing is edited yet: every line cancels its earlier state, so the difference is zero.
    EXPECT_EQ(text_of("#invoice-totals [data-total=gross]"), "Do zapłaty: 0,00 PLN");
    // Rows count from one and go in pairs, before then after, so 2 is the editable row of
    // Szkolenie; its quantity goes from 2 to 1.
    type_into("#invoice-lines tr[data-line='2'] input[name=quantity]", "1");
    fill("#correction_reason", "Jeden uczestnik mniej");
    // 500 net at 23% less: 615 to refund, in the PDF's words.
    EXPECT_EQ(text_when("#invoice-totals [data-total=gross]", "Do zwrotu: 615,00 PLN"), "Do zwrotu: 615,00 PLN");
    expect_plain_page("correction editor");
    screenshots("correction-editor", "#invoice-lines");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");

    // The original is already accepted, so the draft filter leaves the correction alone, and a
    // size of one also shows that saving made no second draft.
    auto corrections = invoke("list_invoices", {{"ksefStatuses", {"draft"}}})["ok"];
    ASSERT_EQ(corrections.size(), 1u) << corrections;
    const auto id = corrections[0]["id"].get<std::int64_t>();
    auto details = invoke("get_invoice_details", {{"id", id}})["ok"];
    EXPECT_EQ(details["invoice"]["invoice_type"], "VAT_CORRECTING");
    ASSERT_EQ(details["correction_links"].size(), 1u);
    EXPECT_EQ(details["correction_links"][0]["original_ksef_number"], ksef_number);
    // Two products, each stored before and after, in the editor's order: index 1 is Szkolenie
    // lowered to 1, index 3 is Materiały still at 3.
    ASSERT_EQ(details["line_items"].size(), 4u);
    EXPECT_EQ(details["line_items"][0]["is_before_correction"], true);
    EXPECT_DOUBLE_EQ(details["line_items"][1]["quantity"].get<double>(), 1);
    EXPECT_DOUBLE_EQ(details["line_items"][3]["quantity"].get<double>(), 3);
    // The page says what the back-end stored.
    const auto refund = run(fmt::format("return (await import('/js/lib/format.js')).formatMoney({}, 'PLN');",
                                        -details["invoice"]["gross_total"].get<double>()));
    EXPECT_EQ(text_of("#amount-due"), "Do zwrotu " + refund.get<std::string>());
    // A refund owed to the buyer is no unpaid invoice, here and in the list.
    EXPECT_EQ(run(R"(return [...document.querySelectorAll('.status-line .badge')].map(b => b.innerText);)"),
              (json{"Szkic", "do zwrotu"}));
    expect_plain_page("correction");
    screenshots("correction", "#invoice-grand");

    navigate("invoices");
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector(\"#invoice-list tr[data-id='{}']\") !== null", id)));
    EXPECT_EQ(run(fmt::format(R"(return [...document.querySelectorAll("#invoice-list tr[data-id='{}'] .badge")]
                                  .map(b => b.innerText);)",
                              id)),
              (json{"Szkic", "do zwrotu"}));
    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('[data-action=finalise]') !== null"));

    // Finalised after the question that says it goes to KSeF, then sent.
    click("[data-action=finalise]");
    answer(true, false);
    // Sending starts only once the page shows the finalised status; clicking earlier could act on
    // a page still showing the draft.
    ASSERT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Gotowa do wysyłki')"));
    click("[data-action=send]");
    answer(true, false);
    EXPECT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Przyjęta przez KSeF')", 1200))
        << text_of("#notice");
    // Read again because the earlier details date from before the sending.
    auto sent = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    EXPECT_EQ(sent["ksef_status"], "accepted");
    // A null here would equal the null the script below returns when the receipt has no such
    // label, and that check would pass with nothing shown.
    ASSERT_TRUE(sent["ksef_number"].is_string());

    // Its receipt, read as facts rather than as XML.
    menu_action(".invoice-page", "upo-show");
    ASSERT_TRUE(wait_for("document.getElementById('upo-view') !== null"));
    // Labels and values are matched by position, so the dd at the label's index holds its value.
    EXPECT_EQ(run(R"(const dl = [...document.querySelectorAll('#upo-view dt')].map(dt => dt.innerText);
                  const at = dl.indexOf('Numer KSeF');
                  return at < 0 ? null : document.querySelectorAll('#upo-view dd')[at].innerText;)"),
              sent["ksef_number"]);
    EXPECT_EQ(run("return [...document.querySelectorAll('#upo-view dt')].map(dt => dt.innerText).includes('Numer "
                  "faktury');"),
              true);
    expect_plain_page("UPO");
    screenshots("upo");
    press(GDK_KEY_Escape);
}

} // namespace
