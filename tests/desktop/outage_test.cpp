// KSeF unreachable: three sends in a row fail at the session, the banner
// says so on every page, and goes once KSeF answers again.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

class OutageTest : public KsefWindowTest {};

TEST_F(OutageTest, TheBannerStandsWhileKsefIsDownAndGoesWhenItAnswers) {
    switch_to_test_environment();
    upload_offline_certificate();
    const auto buyer = add_full_buyer();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        const auto made = create_invoice(buyer);
        ASSERT_TRUE(made.is_object());
        ids.push_back(made["id"].get<std::int64_t>());
        ASSERT_TRUE(invoke("finalize_invoice", {{"invoiceId", ids.back()}}).contains("ok"));
    }
    peer->add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html, 3));

    // Sent from the invoice's page: each failure is told, and the third declares the outage.
    for (int i = 0; i < 3; ++i) {
        navigate(fmt::format("invoices/{}", ids[i]));
        ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null"));
        EXPECT_EQ(run("return document.getElementById('banner-outage') === null;"), true) << "after " << i;
        click("[data-action=send]");
        answer(true, false);
        EXPECT_TRUE(wait_for("document.querySelector('#notice .error') !== null", 1200)) << text_of("#notice");
        run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
    }
    ASSERT_TRUE(wait_for("document.getElementById('banner-outage') !== null"));
    EXPECT_EQ(text_of("#banner-outage > span"),
              "KSeF jest niedostępny. Faktury z kolejki wyślą się, a nowe pobiorą, gdy usługa wróci.");
    EXPECT_EQ(invoke("ksef_get_outage_status")["ok"], true);
    navigate("dashboard");
    EXPECT_TRUE(wait_for("document.getElementById('banner-outage') !== null"));
    expect_plain_page("outage");
    screenshots("ksef-outage");

    // KSeF answers again: the next send goes through and the banner goes.
    navigate(fmt::format("invoices/{}", ids[3]));
    click("[data-action=send]");
    answer(true, false);
    EXPECT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Przyjęta przez KSeF')", 1200))
        << text_of("#notice");
    EXPECT_TRUE(wait_for("document.getElementById('banner-outage') === null"));
    EXPECT_EQ(invoke("ksef_get_outage_status")["ok"], false);
}

} // namespace
