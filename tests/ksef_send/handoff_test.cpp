// The send and sync commands hand their work to a running background service
// (a stand-in on 127.0.0.1) and work in this process only when it does not
// take the order; KSeF is the peer.
#include <httplib.h>

#include <future>
#include <thread>

#include "commands/ksef_send.hpp"
#include "daemon/http.hpp"
#include "daemon/serve.hpp"
#include "ksef/orchestration/session.hpp"
#include "net/http.hpp"
#include "send_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace handoff_test {

using namespace send_fixture;
using app_lib::commands::ksef_send::send_invoice_handing_off;
using app_lib::log::Level;

// Answers "/send-now" and "/sync-now" with the status and body the test sets;
// "/events" sends `events` once and ends.
class StandInService {
  public:
    StandInService() {
        auto answer = [this](const httplib::Request&, httplib::Response& response) {
            ++orders;
            response.status = status;
            response.set_content(body, "application/json");
        };
        peer_.server().set_keep_alive_max_count(1); // no idle connection holds up the stop
        peer_.server().Post("/send-now", answer);
        peer_.server().Post("/sync-now", answer);
        peer_.server().Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                sink.write(events.data(), events.size());
                sink.done();
                return true;
            });
        });
        peer_.start();
    }
    commands::ServiceProbe probe() {
        return [this](const app_state::AppState&) -> std::optional<daemon::DaemonClient> {
            return daemon::DaemonClient{peer_.base_url(), Secret("sekret"), *daemon::daemon_http_client(),
                                        static_cast<std::uint16_t>(peer_.port())};
        };
    }

    int status = 200;
    std::string body = "{}";
    std::string events;
    std::atomic<int> orders = 0;

  private:
    test_support::FakeHttpPeer peer_;
};

class HandOff : public SendFixture {
  protected:
    Result<SendInvoiceResult> send_handing_off(std::int64_t id, const commands::ServiceProbe& probe) {
        return send_invoice_handing_off(*state_, sink_, probe, access_, id);
    }
};

const commands::ServiceProbe no_service = [](const app_state::AppState&) { return std::nullopt; };

constexpr std::string_view send_target = "app_lib::commands::ksef_send";

} // namespace handoff_test

using namespace handoff_test;

TEST_F(HandOff, SendRelaysTheServicesResultOrItsFailureWithoutSendingHere) {
    const auto id = invoice("FV/H/1");
    StandInService service;
    service.body = R"({"ksef_status":"accepted","ksef_reference_number":"R","ksef_number":"K"})";
    test_support::LogCapture log;
    auto relayed = send_handing_off(id, service.probe());
    ASSERT_TRUE(relayed) << relayed.error().text();
    EXPECT_EQ(relayed->ksef_number, "K");
    EXPECT_TRUE(log.contains(Level::Info, send_target, fmt::format("KSeF send: zlecenie demonowi (faktura {})", id)));

    // An order taken without a result, and a lost answer: the invoice may be in
    // KSeF, so nothing goes from here.
    service.status = 202;
    auto taken = send_handing_off(id, service.probe());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(),
              "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu.");
    service.status = 200;
    service.body = "<html>";
    auto unreadable = send_handing_off(id, service.probe());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text().rfind("Brak odpowiedzi procesu pracy w tle w trakcie wysyłki", 0), 0u);

    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(invoices_in_ksef(), 0u);
}

TEST_F(HandOff, SendRunsHereWhenNoServiceRunsOrTheServiceRefusesTheOrder) {
    const auto first = invoice("FV/H/2");
    test_support::LogCapture log;
    auto alone = send_handing_off(first, no_service);
    ASSERT_TRUE(alone) << alone.error().text();
    EXPECT_EQ(alone->ksef_status, "accepted");
    EXPECT_FALSE(log.any_message_contains("KSeF send: lokalnie, bo"));

    const auto second = invoice("FV/H/3");
    StandInService service;
    service.status = 401;
    auto refused = send_handing_off(second, service.probe());
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->ksef_status, "accepted");
    EXPECT_TRUE(
        log.contains(Level::Error, daemon::manual_log_target,
                     "Demon odrzucił token z daemon.json przy ręcznej operacji (nie przyjął zlecenia wysyłki)"));
    EXPECT_TRUE(log.contains(Level::Info, send_target,
                             "KSeF send: lokalnie, bo demon nie przyjął zlecenia wysyłki: demon odrzucił token z "
                             "daemon.json"));
    EXPECT_EQ(service.orders, 1);
    EXPECT_EQ(invoices_in_ksef(), 2u);
}

TEST_F(HandOff, SyncWaitsForTheServicesResultOrRunsHereWhenTheServiceDoesNotTakeIt) {
    auto sink = std::make_shared<core_events::RecordingSink>();
    StandInService service;
    service.events = "event: ksef:background-sync-done\ndata: "
                     R"({"company_id":1,"new_invoices":4,"updated_invoices":0,"skipped_duplicates":0,)"
                     R"("failed_invoices":0,"warnings":[],"failures":[],"ksef_floor_reached":false,)"
                     R"("authenticated":true,"requested":true,"aborted":null})"
                     "\n\n";
    auto done = commands::sync_invoices_handing_off(state_, sink, service.probe());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->new_invoices, 4u);

    // Another process holds the company: the local run says so at once.
    sql("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) VALUES (1, 'daemon', 4242, "
        "'t', '2026-12-18T00:00:00Z', '9999-12-31T00:00:00Z')");
    test_support::LogCapture log;
    service.status = 409;
    service.body = R"({"error":"zajęty"})";
    auto local = commands::sync_invoices_handing_off(state_, sink, service.probe());
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "Trwa synchronizacja w tle (daemon (PID 4242))");
    EXPECT_TRUE(log.contains(Level::Info, "app_lib::commands::ksef",
                             "KSeF sync: lokalnie, bo demon nie przyjął zlecenia synchronizacji: zajęty"));

    service.status = 429;
    service.body = R"({"error":"limit","retry_after_secs":90})";
    auto limited = commands::sync_invoices_handing_off(state_, sink, service.probe());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text(), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
}

// KSeF asks every status poll to wait 30 s, so the polling alone could run
// for 15 minutes: the service's send of a handed-over invoice still ends
// within the service's limit, the invoice pending, so the window, which waits
// the limit and more, hears the result instead of a time-out.
TEST_F(HandOff, TheServicesSendEndsWithinItsLimitWhateverKsefMakesItWait) {
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions/*/invoices/", "30", 1000));
    // A client whose pauses are waited out, as the service's are.
    const auto sleeping = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url());
    access_.client_for_environment = [&](db::KsefEnvironment) -> Result<std::shared_ptr<ksef::KsefClient>> {
        return sleeping;
    };
    const auto id = invoice("FV/H/L");
    std::stop_source hang_guard; // ends a send that hangs, so that the test can tell
    std::promise<Result<SendInvoiceResult>> done;
    auto answer = done.get_future();
    std::jthread service([&] {
        const net::StopScope stop(hang_guard.get_token());
        done.set_value(send_invoice_within(std::chrono::seconds(10), *state_, sink_, access_, 1, id));
    });
    const bool ended = answer.wait_for(std::chrono::minutes(3)) == std::future_status::ready;
    hang_guard.request_stop();
    ASSERT_TRUE(ended);
    const auto result = answer.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->ksef_status, "pending");
    EXPECT_EQ(column(id, "ksef_status"), "pending");
    EXPECT_TRUE(column(id, "ksef_reference_number"));
}

// Of the two limits of a send handed to the service, the service's own bounds
// its send and the window waits longer: KSeF asks every status poll to wait
// 30 s, the service's send ends at its limit with the invoice pending and the
// window hears that, before its own wait ends, through the real service's
// HTTP interface (the limits scaled down to seconds). Were the service's send
// bounded by the window's wait, or the window to wait only the service's
// limit, the window would give up first and report a lost answer.
TEST_F(HandOff, TheWindowHearsTheServicesSendBeforeItsOwnWaitEnds) {
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions/*/invoices/", "30", 1000));
    // The service sends with the state's client, whose pauses are waited out.
    const auto sleeping = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url());
    state_->ksef_session.client.write([&](auto& slot) { slot = sleeping; });
    ksef::orchestration::store_session(state_->ksef_session, 1,
                                       {ksef_client_test::log_in(*sleeping, seller_nip, "token"), {}});
    const daemon::SendLimits limits{std::chrono::seconds(2), std::chrono::seconds(2)};
    auto service = std::make_shared<daemon::DaemonState>();
    service->token = Secret(std::string(64, 'a'));
    service->app = state_;
    service->send_invoice = daemon::service_send_invoice(limits);
    auto server = MUST(daemon::HttpServer::bind());
    server->start(service);
    const daemon::DaemonClient client{fmt::format("http://127.0.0.1:{}", server->port()), service->token,
                                      *daemon::daemon_http_client(), server->port()};
    const auto id = invoice("FV/H/W");

    const auto answered = daemon::delegate_send(client, id, {}, limits);
    service->server_stop.set();
    EXPECT_TRUE(server->wait_for_end(std::chrono::seconds(20)));
    const auto* result = std::get_if<SendInvoiceResult>(&answered);
    ASSERT_NE(result, nullptr) << (std::holds_alternative<daemon::ManualFailed>(answered)
                                       ? std::get<daemon::ManualFailed>(answered).error.text()
                                       : std::string("no result"));
    EXPECT_EQ(result->ksef_status, "pending");
    EXPECT_EQ(column(id, "ksef_status"), "pending");
}
