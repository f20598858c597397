// Sending through the real background service against the KSeF peer: the
// service's single-invoice "/send-now".
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/ksef_send.hpp"
#include "console_send_fixture.hpp"

namespace send_service_test {

class ServiceSend : public cli_test::ConsoleSend {
  protected:
    void SetUp() override {
        ConsoleSend::SetUp();
        // The service's own loop stays idle; only the orders of the test send.
        execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
        service_ = std::make_unique<cli_test::ServiceProcess>(temp_.path());
        info_ = service_->wait_for_endpoint();
        ASSERT_TRUE(info_) << test_support::read_file(temp_.path() / "serve.err");
    }
    void TearDown() override {
        service_.reset();
        ConsoleSend::TearDown();
    }
    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", *info_->port);
        client.set_read_timeout(120, 0);
        return client.Post(path, {{"Authorization", "Bearer " + info_->token->reveal()}}, body, "application/json");
    }

    std::unique_ptr<cli_test::ServiceProcess> service_;
    std::optional<app_lib::daemon::DaemonInfo> info_;
};

} // namespace send_service_test

using namespace send_service_test;

TEST_F(ServiceSend, TheServiceSendsOneInvoiceUnderTheLeaseAndAnswersWithTheResult) {
    const auto id = invoice("FV/S/1");
    auto sent = post("/send-now", fmt::format(R"({{"invoice_id":{}}})", id));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    const auto result = nlohmann::json::parse(sent->body);
    EXPECT_EQ(result["ksef_status"], "accepted");
    EXPECT_EQ(result["ksef_number"], column(id, "ksef_number"));
    EXPECT_TRUE(result.contains("upo_warning"));
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);

    // An invoice the send core refuses: its text, with 422.
    auto again = post("/send-now", fmt::format(R"({{"invoice_id":{}}})", id));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 422) << again->body;
    EXPECT_FALSE(nlohmann::json::parse(again->body)["error"].get<std::string>().empty());
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

TEST_F(ServiceSend, TheConsoleSendsThroughTheServiceOneInvoiceOrTheQueueOrder) {
    const auto id = invoice("FV/S/2");
    auto sent = run({"send", "--invoice-id", std::to_string(id)});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("\"ksef_status\": \"accepted\""), std::string::npos) << sent.out;
    EXPECT_EQ(column(id, "ksef_status"), "accepted");

    auto refused = run({"send", "--invoice-id", std::to_string(id)});
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;

    auto queue = run({"send"});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_EQ(queue.out, "{\n  \"data\": {\n    \"company_id\": 1,\n    \"status\": \"accepted\"\n  }\n}\n");
}

// What the window words a failure by (errors.js): its kind and slots; the
// text as it came stands behind "Szczegóły".
struct PageReading {
    app_lib::ErrorKind kind;
    std::optional<int> http_status;
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::string> field;
    friend bool operator==(const PageReading&, const PageReading&) = default;
    friend void PrintTo(const PageReading& r, std::ostream* out) {
        *out << app_lib::error_kind_text(r.kind) << " status " << r.http_status.value_or(0) << " wait "
             << (r.retry_after ? r.retry_after->count() : -1) << " field " << r.field.value_or("-");
    }
};
PageReading page_reading(const app_lib::Error& error) {
    return {error.kind, error.http_status, error.retry_after, error.field};
}

// KSeF's front answers 503 with an HTML page on the Ministry's keys. Sent
// through the service, as the window sends while the service runs, the
// failure reads as the same one sent in the window's own process: the page
// tells an outage, not the text as it came.
TEST_F(ServiceSend, ASendThatFailsInTheServiceKeepsTheKindTheWindowWordsItBy) {
    const auto through_service = invoice("FV/S/6");
    const auto here = invoice("FV/S/7");
    peer().add_fault(
        ksef_peer::Fault::server_error("GET /security/public-key-certificates", 503, ksef_peer::ErrorBody::Html, 20));
    const app_lib::commands::ServiceProbe service = [this](const app_lib::app_state::AppState&) {
        return std::optional(app_lib::daemon::DaemonClient{fmt::format("http://127.0.0.1:{}", *info_->port),
                                                           *info_->token, *app_lib::daemon::daemon_http_client(),
                                                           *info_->port});
    };
    const app_lib::commands::ServiceProbe none = [](const app_lib::app_state::AppState&) { return std::nullopt; };

    // The window's own access to KSeF, as in the program: the company's stored token.
    auto relayed = app_lib::commands::ksef_send::send_invoice_handing_off(*state_, sink_, service, {}, through_service);
    auto local = app_lib::commands::ksef_send::send_invoice_handing_off(*state_, sink_, none, {}, here);
    ASSERT_FALSE(relayed);
    ASSERT_FALSE(local);
    EXPECT_EQ(page_reading(relayed.error()), page_reading(local.error()))
        << relayed.error().text() << " | " << local.error().text();
    EXPECT_EQ(relayed.error().kind, app_lib::ErrorKind::Http) << relayed.error().text();
    EXPECT_EQ(relayed.error().http_status, 503);
    EXPECT_EQ(relayed.error().text(), local.error().text());
    EXPECT_EQ(relayed.error().text(),
              "Nie udało się pobrać klucza publicznego MF: KSeF jest chwilowo niedostępny (HTTP 503).");
    EXPECT_EQ(column(through_service, "ksef_status"), "ready_to_send");

    // The answer keeps the key that older clients read.
    auto answer = post("/send-now", fmt::format(R"({{"invoice_id":{}}})", through_service));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    const auto body = nlohmann::json::parse(answer->body);
    EXPECT_EQ(body.value("error", ""), relayed.error().text());
    EXPECT_EQ(body.value("kind", ""), "HTTP");
    EXPECT_EQ(body.value("http_status", 0), 503);
}

using ConsoleSendWithoutService = cli_test::ConsoleSend;

TEST_F(ConsoleSendWithoutService, EndsWithExitCodeFourAfterTheInvoiceCheck) {
    const auto id = invoice("FV/S/3");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"send", "--invoice-id", std::to_string(id)}, {"send"}}) {
        auto none = run(args);
        EXPECT_EQ(none.code, 4) << none.out << none.err;
        EXPECT_NE(none.out.find("Demon nie działa. Uruchom: tolvka-cli daemon start albo użyj --local"),
                  std::string::npos)
            << none.out;
    }
    auto foreign = run({"send", "--invoice-id", "123"});
    EXPECT_EQ(foreign.code, 1);
    EXPECT_NE(foreign.out.find("Faktura 123 nie istnieje lub nie należy do firmy 1"), std::string::npos) << foreign.out;
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
}
