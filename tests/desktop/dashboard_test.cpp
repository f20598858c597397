// What the window counts while it stays open: the dashboard's lines of what
// needs attention and this month's tiles are read together, so a change that
// events announce moves both; the invoice list follows a change that another
// program announces.
#include "app_state.hpp"
#include "background/ready_queue.hpp"
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class DashboardWindow : public AreaWindowTest {
  protected:
    json ready_tile() { return text_of("#month-stats .card:nth-child(4) .figure"); }
    json drafts_tile() { return text_of("#month-stats .card:nth-child(3) .figure"); }

    // A draft of the company put in the send queue with a buyer that lacks
    // the address a KSeF document needs; the window's own background work
    // leaves the company alone.
    void queue_an_invoice_that_returns(std::int64_t company) {
        ASSERT_TRUE(
            invoke("set_company_background_enabled", {{"companyId", company}, {"enabled", false}}).contains("ok"));
        const auto id = create_invoice(add_buyer())["id"].get<std::int64_t>();
        sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = {}", id));
    }
    // The company's send queue worked as background work in a program of
    // its own works it, its events told to this window.
    void work_the_queue_elsewhere(std::int64_t company) {
        const auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        ASSERT_TRUE(environment);
        auto state = app_state::new_app_state(pool(), *environment, app_data_dir(), company);
        ksef::orchestration::process_ready_queues(*state, *shell->event_sink(), company,
                                                  [](std::chrono::milliseconds) {});
        state->background.wait_idle();
        ASSERT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('wróciła z kolejki do szkiców')"))
            << text_of("#notice");
    }
};

// An invoice of the queue that went by itself, as the background sends it:
// the line of the queue and the tile of invoices ready to send go together,
// whichever event says the data changed.
TEST_F(DashboardWindow, LinesAndTilesFollowAQueuedInvoiceThatWent) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    for (const std::string event : {"ksef:queue-processed", "data:changed"}) {
        SCOPED_TRACE(event);
        const auto id = create_invoice(buyer)["id"].get<std::int64_t>();
        sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = {}", id));
        navigate("invoices");
        navigate("dashboard");
        ASSERT_TRUE(wait_for("document.querySelector('#attention [data-item=queue]') !== null")) << text_of(".page");
        EXPECT_EQ(ready_tile(), "1");

        sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted' WHERE id = {}", id));
        shell->emit(event, json::object());
        EXPECT_TRUE(wait_for("document.getElementById('attention-none') !== null")) << text_of(".page");
        EXPECT_EQ(ready_tile(), "0");
    }
    screenshots("dashboard-after-queue");
}

// The queue returns an invoice to the drafts while the dashboard is open (its
// buyer lacks the address a KSeF document needs), as background work does it
// in a program of its own: the notice says so, and beside it the line of the
// queue goes and the tiles count what the back-end counts.
TEST_F(DashboardWindow, TheQueueLineGoesWhenTheQueueReturnsAnInvoiceToTheDrafts) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    queue_an_invoice_that_returns(company);
    navigate("dashboard");
    EXPECT_EQ(text_when("#attention [data-item=queue] span", "W kolejce do wysłania do KSeF: 1 faktura."),
              "W kolejce do wysłania do KSeF: 1 faktura.");
    work_the_queue_elsewhere(company);
    const auto stats = invoke("get_dashboard_stats")["ok"];
    ASSERT_EQ(stats["ready_to_send"], 0) << stats;
    EXPECT_TRUE(wait_for("document.querySelector('#attention [data-item=queue]') === null")) << text_of(".page");
    EXPECT_EQ(ready_tile(), stats["ready_to_send"].dump());
    EXPECT_EQ(drafts_tile(), stats["drafts"].dump());
    EXPECT_EQ(stats["drafts"], 1);
    screenshots("dashboard-returned-to-draft");
}

// The same on the page of background work: its company's count of the
// queue says what the back-end counts once the queue returned the invoice.
TEST_F(DashboardWindow, TheBackgroundPageCountsTheQueueAfterItReturnedAnInvoice) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    queue_an_invoice_that_returns(company);
    navigate("background");
    const std::string count = fmt::format("#background-states tr[data-company='{}'] td:last-child", company);
    EXPECT_EQ(text_when(count, "1 faktura"), "1 faktura");
    work_the_queue_elsewhere(company);
    const auto states = invoke("list_background_states")["ok"];
    ASSERT_EQ(states.size(), 1u) << states;
    ASSERT_EQ(states[0]["ready_to_send_count"], 0) << states;
    EXPECT_EQ(text_when(count, "0 faktur"), "0 faktur");
    screenshots("background-after-queue-returned", "#background-states");
}

// A received invoice kept outside KSeF (entered by hand) counts among the
// costs, as the monthly summary sums it, and the caption of the chart says so.
TEST_F(DashboardWindow, TheChartCountsReceivedInvoicesOutsideKsefAndSaysSo) {
    ASSERT_TRUE(create_company_alfa());
    const auto id = create_invoice(add_buyer())["id"].get<std::int64_t>();
    sql(fmt::format("UPDATE invoices SET direction = 'received', ksef_status = 'local' WHERE id = {}", id));
    const auto today = run("const d = new Date(); return [d.getFullYear(), d.getMonth() + 1];");
    const auto summary = invoke("get_monthly_amount_summary", {{"year", today[0]}, {"month", today[1]}})["ok"];
    ASSERT_GT(summary["received_gross_pln"].get<double>(), 0) << summary;
    const auto costs = run(fmt::format("return (await import('/js/lib/format.js')).formatMoney({}, 'PLN');",
                                       summary["received_gross_pln"].dump()));
    navigate("dashboard");
    EXPECT_EQ(text_when(".month-table tbody tr:first-child td:nth-child(3)", costs.get<std::string>()), costs);
    EXPECT_EQ(text_of("#chart-scope"), "Faktury przyjęte przez KSeF lub z niego pobrane oraz otrzymane faktury spoza "
                                       "KSeF, w złotych według kursów NBP.");
    screenshots("dashboard-chart-outside-ksef");
}

// Another program stores an invoice and says the data changed (a console
// command posts it, the service relays it): the open list shows what the
// program lists, the status badge of the new row with it.
TEST_F(DashboardWindow, TheInvoiceListFollowsAnotherProgramsChange) {
    ASSERT_TRUE(create_company_alfa());
    create_invoice(add_buyer());
    navigate("invoices");
    const std::string numbers =
        "[...document.querySelectorAll('#invoice-list tbody tr .number')].map(n => n.textContent).join(' ')";
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 1"));
    copy_first_invoice(2, 2, {{"invoice_number", "'FV/2/2026'"}, {"ksef_status", "'accepted'"}});
    shell->emit("data:changed", json::object());
    const auto answer = invoke("list_invoices", {{"direction", "issued"}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    std::string listed;
    for (const auto& row : answer["ok"])
        listed += (listed.empty() ? "" : " ") + row["invoice_number"].get<std::string>();
    EXPECT_TRUE(wait_for(numbers + " === " + json(listed).dump())) << run("return " + numbers + ";") << " / " << listed;
    EXPECT_EQ(run("return [...document.querySelectorAll('#invoice-list tbody tr')].filter(r => "
                  "r.innerText.includes('Przyjęta przez KSeF')).length;"),
              1)
        << text_of("#invoice-list tbody");
}

} // namespace
