// KSeF unreachable: a send fails at the session (KSeF answers 503, or
// nothing answers at all), the banner says so at once on every page, and goes
// once KSeF answers again. A send says it runs from its confirmation on.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

class OutageTest : public KsefWindowTest {
  protected:
    // Alfa in the test environment with `count` invoices waiting in the queue; their ids.
    std::vector<std::int64_t> queued_invoices(int count) {
        switch_to_test_environment();
        upload_offline_certificate();
        const auto buyer = add_full_buyer();
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            const auto made = create_invoice(buyer);
            EXPECT_TRUE(made.is_object());
            if (!made.is_object()) break;
            ids.push_back(made["id"].get<std::int64_t>());
            EXPECT_TRUE(invoke("finalize_invoice", {{"invoiceId", ids.back()}}).contains("ok"));
        }
        return ids;
    }

    // Sends the invoice from its page, as the user does, until the failure's notice shows.
    void send_failing(std::int64_t id) {
        navigate(fmt::format("invoices/{}", id));
        ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null"));
        click("[data-action=send]");
        answer(true, false);
        ASSERT_TRUE(wait_for("document.querySelector('#notice .error') !== null", 1200)) << text_of("#notice");
    }
};

TEST_F(OutageTest, TheBannerStandsWhileKsefIsDownAndGoesWhenItAnswers) {
    const auto ids = queued_invoices(4);
    ASSERT_EQ(ids.size(), 4u);
    peer->add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html, 1000));

    // Sent from the invoice's page: each failure is told, and the first declares the outage.
    for (int i = 0; i < 3; ++i) {
        navigate(fmt::format("invoices/{}", ids[i]));
        ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null"));
        EXPECT_EQ(run("return document.getElementById('banner-outage') === null;"), i == 0) << "after " << i;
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
    EXPECT_TRUE(wait_for("document.querySelector('#attention [data-item=outage]') !== null"));
    expect_plain_page("outage");
    screenshots("ksef-outage");

    // KSeF answers again while the dashboard is open: the next send goes
    // through, and the banner and the dashboard's line go at once.
    peer->clear_faults();
    EXPECT_EQ(invoke("ksef_send_invoice", {{"invoiceId", ids[3]}})["ok"]["ksef_status"], "accepted");
    EXPECT_TRUE(wait_for("document.getElementById('banner-outage') === null"));
    EXPECT_TRUE(wait_for("document.querySelector('#attention [data-item=outage]') === null")) << text_of("#attention");
    EXPECT_EQ(invoke("ksef_get_outage_status")["ok"], false);
    navigate(fmt::format("invoices/{}", ids[3]));
    EXPECT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('Przyjęta przez KSeF')", 1200))
        << text_of(".page");
}

// A send says it runs from the moment it is confirmed, with the step KSeF's
// exchange has reached, until its outcome; and the first send that finds
// KSeF out of reach brings the outage's banner at once, not at a third try.
TEST_F(OutageTest, ASendShowsItRunsAtOnceAndTheFirstFailureOfAnOutageBringsTheBanner) {
    const auto ids = queued_invoices(2);
    ASSERT_EQ(ids.size(), 2u);
    peer->add_fault(ksef_peer::Fault::hold("POST /sessions/online"));
    navigate(fmt::format("invoices/{}", ids[0]));
    ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null"));
    click("[data-action=send]");
    answer(true, false);
    EXPECT_TRUE(wait_for("document.getElementById('send-progress') !== null")) << text_of(".page");
    const auto opening = [&] {
        return peer->wait_for_requests("POST /sessions/online", 1, ksef_peer::Peer::Stage::Arrived,
                                       std::chrono::milliseconds(0));
    };
    spin_until(opening);
    ASSERT_TRUE(opening());
    EXPECT_EQ(text_when("#send-progress .progress-label", "Otwieranie sesji KSeF…"), "Otwieranie sesji KSeF…");
    expect_plain_page("send under way");
    screenshots("ksef-send-progress", "#send-progress");
    peer->release_held();
    EXPECT_TRUE(wait_for("document.getElementById('send-progress') === null", 1200)) << text_of(".page");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('KSeF przyjął fakturę')"))
        << text_of("#notice");
    run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");

    peer->add_fault(ksef_peer::Fault::server_error("", 503, ksef_peer::ErrorBody::Html, 1000));
    ASSERT_NO_FATAL_FAILURE(send_failing(ids[1]));
    EXPECT_EQ(run("return document.getElementById('send-progress') === null;"), true);
    EXPECT_TRUE(wait_for("document.getElementById('banner-outage') !== null")) << text_of("#banners");
    EXPECT_EQ(invoke("ksef_get_outage_status")["ok"], true);
    EXPECT_EQ(invoke("get_invoice", {{"id", ids[1]}})["ok"]["invoice"]["ksef_status"], "ready_to_send");
}

// The peer stopped: nothing answers. Each send says there is no connection
// to KSeF (the reason as it came behind "Szczegóły") and leaves the invoice in
// the queue, a synchronisation says the same, and the first failure brings
// the banner.
TEST_F(OutageTest, WithThePeerStoppedTheBannerComesAndTheFailureIsTold) {
    const auto ids = queued_invoices(2);
    ASSERT_EQ(ids.size(), 2u);
    peer->stop();

    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(send_failing(ids[i]));
        EXPECT_EQ(text_of("#notice .error .notice-text"),
                  "Brak połączenia z KSeF. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.");
        EXPECT_FALSE(text_of("#notice .error .details-toggle").empty()) << "the reason as it came, behind Szczegóły";
        const auto stored = invoke("get_invoice", {{"id", ids[i]}})["ok"]["invoice"];
        EXPECT_EQ(stored["ksef_status"], "ready_to_send");
        EXPECT_EQ(stored["ksef_send_error"],
                  "Brak połączenia z KSeF. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.");
        run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
        EXPECT_TRUE(wait_for("document.getElementById('banner-outage') !== null")) << "after " << i;
    }

    navigate("ksef");
    click_enabled("#sync-now");
    ASSERT_TRUE(wait_for("document.querySelector('#sync-outcome .failure') !== null", 2400)) << text_of("#ksef-sync");
    EXPECT_EQ(text_of("#sync-outcome .failure-text"),
              "Brak połączenia z KSeF. Sprawdź połączenie z internetem i spróbuj ponownie.");
    ASSERT_TRUE(wait_for("document.getElementById('banner-outage') !== null"));
    EXPECT_EQ(text_of("#banner-outage > span"),
              "KSeF jest niedostępny. Faktury z kolejki wyślą się, a nowe pobiorą, gdy usługa wróci.");
    EXPECT_EQ(invoke("ksef_get_outage_status")["ok"], true);
    expect_plain_page("outage, peer stopped");
}

// The Ministry's keys cannot be had: KSeF's front answers 503 with an HTML
// page. Each send says in Polish that KSeF is unavailable and that the
// invoice waits in the queue; our sentence with the status stays behind
// "Szczegóły", the page only in the log; the first failure brings the banner.
TEST_F(OutageTest, KeysRefusedWithAnHtmlPageAreToldAsAnOutage) {
    const auto ids = queued_invoices(3);
    ASSERT_EQ(ids.size(), 3u);
    peer->add_fault(
        ksef_peer::Fault::server_error("GET /security/public-key-certificates", 503, ksef_peer::ErrorBody::Html, 3));

    const std::string note = "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów "
                             "odpowie.";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(send_failing(ids[i]));
        EXPECT_EQ(text_of("#notice .error .notice-text"),
                  "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.");
        click("#notice .error .details-toggle");
        ASSERT_TRUE(wait_for("document.querySelector('#notice .error .details-text') !== null"));
        EXPECT_EQ(text_of("#notice .error .details-text"),
                  "Nie udało się pobrać klucza publicznego MF: KSeF jest chwilowo niedostępny (HTTP 503).");
        const auto stored = invoke("get_invoice", {{"id", ids[i]}})["ok"]["invoice"];
        EXPECT_EQ(stored["ksef_status"], "ready_to_send");
        EXPECT_EQ(stored["ksef_send_error"], note);
        if (i == 0) screenshots("ksef-keys-outage-notice");
        run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
    }
    ASSERT_TRUE(wait_for("document.getElementById('banner-outage') !== null"));
    EXPECT_EQ(text_of("#banner-outage > span"),
              "KSeF jest niedostępny. Faktury z kolejki wyślą się, a nowe pobiorą, gdy usługa wróci.");
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 3")) << text_of(".page");
    const std::string list = text_of("#invoice-list").get<std::string>();
    EXPECT_EQ(list.find('<'), std::string::npos) << list;
    EXPECT_NE(list.find(note), std::string::npos) << list;
    EXPECT_EQ(list.find("KSeF HTTP error"), std::string::npos) << list;
    expect_plain_page("keys outage");
    screenshots("ksef-keys-outage-list");
}

// KSeF's sessions keep refusing the upload (21180): that is no refusal of
// the invoice. The send says that it waits for another try, the invoice
// waits in the queue with the reason and the time of the next try on its
// row, and nothing was rejected.
TEST_F(OutageTest, ASessionRefusingTheUploadLeavesTheInvoiceQueuedWithTheNextTry) {
    const auto ids = queued_invoices(1);
    ASSERT_EQ(ids.size(), 1u);
    peer->add_fault(ksef_peer::Fault::session_refusing_sends(3));
    navigate(fmt::format("invoices/{}", ids[0]));
    ASSERT_TRUE(wait_for("document.querySelector('[data-action=send]') !== null"));
    click("[data-action=send]");
    answer(true, false);
    ASSERT_TRUE(wait_for("document.querySelector('#notice .error') !== null", 400)) << text_of("#notice");
    const auto stored = invoke("get_invoice", {{"id", ids[0]}})["ok"]["invoice"];
    EXPECT_EQ(stored["ksef_status"], "ready_to_send");
    const std::string note = stored["ksef_send_error"].get<std::string>();
    // The notice says what the send wrote, no more.
    EXPECT_EQ(text_of("#notice .error .notice-text"),
              fmt::format("Faktura {}: {}", stored["invoice_number"].get<std::string>(), note));
    EXPECT_TRUE(note.starts_with("KSeF odmówił przyjęcia faktury w sesji, nie oceniając samego dokumentu:")) << note;
    EXPECT_NE(note.find("Faktura czeka w kolejce; kolejna próba wysyłki około "), std::string::npos) << note;
    screenshots("ksef-session-refused");
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 1")) << text_of(".page");
    EXPECT_NE(text_of("#invoice-list").get<std::string>().find("kolejna próba wysyłki około"), std::string::npos);
    expect_plain_page("session refused");
    screenshots("ksef-session-refused-list");
}

} // namespace
