// A KSeF rejection told in Polish with what to do next: a duplicate names
// the number KSeF holds, and offers the original once it is in the program.
#include "desktop/ksef_steps.hpp"
#include "util/time.hpp"

namespace {

using namespace window_test;

class RejectionWindow : public KsefWindowTest {};

TEST_F(RejectionWindow, ADuplicateSaysSoAndOffersTheOriginalOnceItIsHere) {
    switch_to_test_environment();
    upload_offline_certificate();
    const auto buyer = add_full_buyer();
    add_account();
    // KSeF holds an invoice of Alfa that another program sent; this one gets its number.
    const auto ksef_number = peer->seed_generated(
        alfa_nip, supplier_nip, 1, std::chrono::system_clock::now() - std::chrono::hours(48), std::chrono::hours(1))[0];
    const auto day = ksef_number.substr(std::string_view(alfa_nip).size() + 1, 8);
    const auto number = "FV/1/" + day;
    const auto id = create_invoice(buyer)["id"].get<std::int64_t>();
    // Issued in the original's year (a number is one invoice's within its
    // year) on another day: the day after, or the day before on a year's last.
    using std::chrono::days, std::chrono::sys_days;
    const auto theirs =
        *app_lib::util::parse_date(fmt::format("{}-{}-{}", day.substr(0, 4), day.substr(4, 2), day.substr(6, 2)));
    app_lib::util::Date issued{sys_days{theirs} + days{1}};
    if (issued.year() != theirs.year()) issued = sys_days{theirs} - days{1};
    sql(fmt::format("UPDATE invoices SET invoice_number = '{}', issue_date = '{}' WHERE id = {}", number,
                    app_lib::util::format_date(issued), id));
    const auto finalised = invoke("finalize_invoice", {{"invoiceId", id}});
    ASSERT_TRUE(finalised.contains("ok")) << finalised;

    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null")) << text_of(".page");
    click("[data-action=send]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    ASSERT_TRUE(wait_for("document.getElementById('rejection') !== null")) << text_of(".page");
    const auto stored = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    EXPECT_EQ(stored["ksef_status"], "rejected");
    const std::string said = fmt::format(
        "KSeF odrzucił fakturę jako duplikat: ma już fakturę o tym numerze (numer KSeF {}). Jeśli to ta sama "
        "faktura, jest już w KSeF i nie trzeba jej wysyłać. Jeśli to inny dokument, nadaj tej fakturze nowy numer i "
        "wyślij ją ponownie.",
        ksef_number);
    EXPECT_EQ(text_of("#rejection .rejection-text"), said);
    EXPECT_TRUE(stored["ksef_send_error"].get<std::string>().starts_with(said)) << stored["ksef_send_error"];
    // KSeF's own words stay behind "Szczegóły".
    click("#rejection .details-toggle");
    EXPECT_TRUE(wait_for(
        "document.querySelector('#rejection .details-text')?.innerText.startsWith('Odpowiedź KSeF: Duplikat faktury')"))
        << text_of("#rejection");
    // The original is not in the program yet: nothing to open.
    EXPECT_EQ(run("return document.querySelector('#rejection [data-action=open-original]') === null;"), true);
    expect_plain_page("rejected as a duplicate");
    screenshots("rejected-duplicate", "#rejection");

    // Synchronised, the original is here: one click away.
    const auto synced = invoke("ksef_sync_invoices");
    ASSERT_TRUE(synced.contains("ok")) << synced;
    const auto listed = invoke("list_invoices", {{"direction", "issued"}, {"freeText", number}})["ok"];
    const auto original =
        std::find_if(listed.begin(), listed.end(), [&](const json& row) { return row["ksef_number"] == ksef_number; });
    ASSERT_NE(original, listed.end()) << listed;
    navigate("invoices");
    navigate(fmt::format("invoices/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('#rejection [data-action=open-original]') !== null"))
        << text_of("#rejection");
    click("#rejection [data-action=open-original]");
    EXPECT_TRUE(wait_for(
        fmt::format("document.querySelector('.invoice-page')?.dataset.invoice === '{}'", (*original)["id"].dump())))
        << text_of(".page");
}

} // namespace
