// The dashboard while it stays open: what needs attention and this month's
// tiles are read together, so a change that events announce moves both.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class DashboardWindow : public AreaWindowTest {
  protected:
    json ready_tile() { return text_of("#month-stats .card:nth-child(4) .figure"); }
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

} // namespace
