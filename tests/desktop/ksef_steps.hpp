// The window tests that need KSeF: a peer on 127.0.0.1 that knows the
// company Alfa and its token, the test environment switched to, and the
// steps of an invoice's road to KSeF taken without the window.
#pragma once

#include "desktop/area_steps.hpp"
#include "ksef_peer/peer.hpp"

namespace window_test {

constexpr const char* alfa_nip = "5260250274";
constexpr const char* supplier_nip = "1234563218";

class KsefWindowTest : public AreaWindowTest {
  protected:
    void SetUp() override {
        ksef_peer::PeerOptions options;
        options.settings.auth_pending_polls = 0;
        options.settings.export_pending_polls = 0;
        auto started = ksef_peer::Peer::start(options);
        ASSERT_TRUE(started) << started.error().text();
        peer = std::move(*started);
        ksef_peer::Account account;
        account.nip = alfa_nip;
        account.tokens = {"token-alfa"};
        account.certificate_subjects = {std::string("VATPL-") + alfa_nip};
        peer->add_account(account);
        api_url.emplace("TOLVKA_KSEF_API_URL_TEST", peer->api_url());
        AreaWindowTest::SetUp();
    }
    void TearDown() override {
        AreaWindowTest::TearDown();
        if (peer) peer->stop();
        api_url.reset();
    }

    // Received invoices of Alfa in KSeF, stored an hour apart over the last days.
    void seed_received(int count) {
        peer->seed_generated(supplier_nip, alfa_nip, count, std::chrono::system_clock::now() - std::chrono::hours(72),
                             std::chrono::hours(1));
    }

    // The texts the page's progress bars show, as they change.
    void record_progress(const std::string& selector) {
        run(fmt::format(R"(window.progressSeen = [];
            new MutationObserver(() => {{
              const label = document.querySelector({});
              if (label && window.progressSeen.at(-1) !== label.innerText) window.progressSeen.push(label.innerText);
            }}).observe(document.body, {{ subtree: true, childList: true, characterData: true }});)",
                        json(selector + " .progress-label").dump()));
    }

    // Clicks the button once background work lets it be clicked.
    void click_enabled(const std::string& selector) {
        EXPECT_TRUE(wait_for(fmt::format("document.querySelector({})?.disabled === false", json(selector).dump())))
            << selector;
        click(selector);
    }

    // The program's own background work leaves the company to the test's clicks.
    void quiet_background(std::int64_t company) {
        EXPECT_TRUE(
            invoke("set_company_background_enabled", {{"companyId", company}, {"enabled", false}}).contains("ok"));
    }

    void switch_to_test_environment() {
        ASSERT_TRUE(invoke("switch_environment", {{"environment", "test"}}).contains("ok"));
        ASSERT_TRUE(create_company_alfa());
        alfa = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
        quiet_background(alfa);
        ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-alfa"}}).contains("ok"));
        // The background question is answered, so it asks nothing during the road.
        ASSERT_TRUE(invoke("record_background_prompt", {{"outcome", "answered"}}).contains("ok"));
        ASSERT_TRUE(invoke("record_background_prompt", {{"outcome", "answered"}}).contains("ok"));
        run("await (await import('/js/lib/session.js')).refreshSession();");
    }

    // An invoice made and sent to the peer without the window, as an earlier day's work; its KSeF number.
    std::string send_to_peer(std::int64_t id) {
        auto finalised = invoke("finalize_invoice", {{"invoiceId", id}});
        EXPECT_TRUE(finalised.contains("ok")) << finalised;
        auto sent = invoke("ksef_send_invoice", {{"invoiceId", id}});
        EXPECT_TRUE(sent.contains("ok") && sent["ok"]["ksef_number"].is_string()) << sent;
        return sent.contains("ok") && sent["ok"]["ksef_number"].is_string()
                   ? sent["ok"]["ksef_number"].get<std::string>()
                   : "";
    }

    std::unique_ptr<ksef_peer::Peer> peer;
    std::optional<test_support::ScopedEnv> api_url;
    std::int64_t alfa = 0;
};

} // namespace window_test
