// Manual operations handed to the background service, against a stand-in
// service on 127.0.0.1: the wording of client errors, the judging of events,
// the synchronisation's order and wait, and the send's answers.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "daemon/manual.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace manual_test {

using namespace app_lib::daemon;
using app_lib::log::Level;
using namespace std::chrono_literals;

// "/sync-now", "/send-now" and "/events" with answers the test sets; the
// stream sends its events once the order came, then ends unless held open.
class StandInService {
  public:
    // Registers all routes before the server starts, because the handlers run on the server's
    // threads as soon as a client connects. They capture this and read the public fields at the
    // time of a request, so a test can change an answer between two calls without building a new
    // service.
    StandInService() {
        auto& server = peer_.server();
        server.set_keep_alive_max_count(1); // no idle connection holds up the stop
        server.Post("/sync-now", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The handler writes orders_ on a server thread while the test reads it on its
                // own, so both go through mutex_. The block ends the lock before the response is
                // filled in.
                std::lock_guard lock(mutex_);
                orders_.push_back(request.body);
            }
            response.status = order_status;
            response.set_content(order_body, "application/json");
            // Raised after the body is stored, so a client that has seen an event of the stream
            // can count on its order being in orders_. Nothing lowers the flag again: from the
            // second synchronisation on the same instance, the stream sends its events as soon as
            // it is opened.
            ordered_ = true;
        });
        // Records the order like the route above but leaves ordered_ alone, so a send does not
        // release a waiting event stream.
        server.Post("/send-now", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                orders_.push_back(request.body);
            }
            response.status = order_status;
            response.set_content(order_body, "application/json");
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            // httplib calls the provider until it ends the stream or returns false. The offset is
            // ignored because one call does the whole job: wait for the order, write all the
            // events, optionally hold the connection, then close it or break it.
            response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                while (!ordered_ && !stopping_) std::this_thread::sleep_for(10ms);
                // Each entry is written as it stands, so it has to be a complete event block with
                // its closing blank line, as sse() builds it.
                for (const std::string& event : events) sink.write(event.data(), event.size());
                while (hold_open && !stopping_) std::this_thread::sleep_for(10ms);
                // A broken stream ends without its last chunk, as when the service dies.
                if (break_stream) return false;
                // Sends the closing chunk, so the client sees a stream that ended in order.
                // Without it the end would look like the lost connection that break_stream
                // produces.
                sink.done();
                return true;
            });
        });
        // Lets a test decide whether the service still seems alive after its stream broke,
        // independently of what the order routes answer.
        server.Get("/status", [this](const httplib::Request&, httplib::Response& response) {
            response.status = status_answer;
            response.set_content("{}", "application/json");
        });
        peer_.start();
    }
    ~StandInService() {
        // Has to come before stop(): a stream handler waiting for an order, or held open, leaves
        // its loop only through this flag, and would otherwise still be busy while the server is
        // shutting down.
        stopping_ = true;
        peer_.stop();
    }
    // Needs the running server, since the address and port are read from it. The result is a
    // separate value, so a test can redirect its base_url to a dead port and leave the service
    // untouched.
    DaemonClient client() const {
        return DaemonClient{peer_.base_url(), app_lib::Secret("sekret"), *daemon_http_client(),
                            static_cast<std::uint16_t>(peer_.port())};
    }
    // Returns a copy made under the lock, so the caller can look through it while handlers go on
    // adding orders.
    std::vector<std::string> orders() {
        std::lock_guard lock(mutex_);
        return orders_;
    }

    // Shared by both order routes. Neither this nor the body is atomic, so they are to be set
    // between calls and not while a request is running.
    int order_status = 200;
    std::string order_body = "{}";
    // Left empty, the stream opens, waits for the order and closes without a single event.
    std::vector<std::string> events;
    // Atomic because a test clears it while the handler of an earlier call may still be looping on
    // it.
    std::atomic<bool> hold_open = false;
    std::atomic<bool> break_stream = false;
    std::atomic<int> status_answer = 200;

  private:
    // Members are destroyed in reverse order, so the mutex, the orders and the flags below go
    // before the server does. That is why the destructor stops it explicitly, while the state its
    // handlers use still exists.
    test_support::FakeHttpPeer peer_;
    std::mutex mutex_;
    std::vector<std::string> orders_;
    std::atomic<bool> ordered_ = false;
    std::atomic<bool> stopping_ = false;
};

// The empty line after the data ends an event in the event stream format; without it the client
// would keep waiting for more fields. The data has to fit on one line, as only one data field is
// written.
std::string sse(std::string_view name, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// The arguments are pasted in as raw JSON, not as strings: company_id can be 5, 5.5 or a quoted
// "5", and an aborted text has to bring its own quotes. The doubled braces are literal ones for
// fmt. The count of 2 new invoices is what the tests look for to recognise a result taken from
// this event.
std::string done_data(std::string_view company_id, bool authenticated, std::string_view aborted = "null") {
    return fmt::format(R"({{"company_id":{},"new_invoices":2,"updated_invoices":0,"skipped_duplicates":0,)"
                       R"("failed_invoices":0,"warnings":[],"failures":[],"ksef_floor_reached":false,)"
                       R"("authenticated":{},"requested":true,"aborted":{}}})",
                       company_id, authenticated, aborted);
}

// Gives a marker text for the other outcomes instead of throwing as std::get would, so a wrong
// outcome shows up as a readable mismatch in the comparison.
template <class T> std::string failed_text(const ManualOutcome<T>& outcome) {
    const auto* failed = std::get_if<ManualFailed>(&outcome);
    return failed ? failed->error.text() : "(not failed)";
}

} // namespace manual_test

using namespace manual_test;

TEST(ManualErrors, ClientErrorsRunLocallyOrFailWithTheirText) {
    struct Case {
        app_lib::Error error;
        std::optional<std::string> failed; // none: RunLocally
    };
    // Seconds are rounded up to whole minutes, with one minute as the least: 0, 59 and 60 give 1,
    // 61 gives 2, 3600 gives 60. The first three errors mean the work can be done here instead, so
    // they carry no failure text.
    const std::vector<Case> cases = {
        {daemon_not_running(), std::nullopt},
        {daemon_shutting_down(), std::nullopt},
        {daemon_conflict("zajęty"), std::nullopt},
        {daemon_rate_limited(0), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min."},
        {daemon_rate_limited(59), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min."},
        {daemon_rate_limited(60), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min."},
        {daemon_rate_limited(61), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min."},
        {daemon_rate_limited(3600), "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 60 min."},
        {daemon_status_error(500, "x"), "x"},
        {daemon_connection_error("przerwane"), "Proces pracy w tle nie przyjął zlecenia wysyłki: przerwane"},
    };
    for (const auto& c : cases) {
        // Of the failures in the table, only the connection error puts the phrase into its text;
        // the rate limit has its own wording and a status error passes its message on unchanged.
        const auto outcome = manual_daemon_error_text(c.error, phrase_send_order);
        if (c.failed)
            EXPECT_EQ(std::get<ManualFailed>(outcome).error.text(), *c.failed) << daemon_error_display(c.error);
        else
            EXPECT_EQ(std::get<ManualRunLocally>(outcome).error, c.error);
    }
}

TEST(ManualErrors, ARejectedTokenIsLoggedAndTheWorkRunsLocally) {
    test_support::LogCapture log;
    const auto outcome = manual_daemon_error_text(daemon_token_refused(), phrase_sync_order);
    // The display text joins the phrase for the refused step with the error's own words, so the
    // log or window can tell which step failed and why.
    EXPECT_EQ(std::get<ManualRunLocally>(outcome).display(),
              "demon nie przyjął zlecenia synchronizacji: demon odrzucił token z daemon.json");
    // Falling back to local work would hide a bad token, so it has to leave a trace at Error
    // level, and exactly one for one operation.
    EXPECT_EQ(log.count(Level::Error, manual_log_target,
                        "Demon odrzucił token z daemon.json przy ręcznej operacji (nie przyjął zlecenia "
                        "synchronizacji)"),
              1u);
}

TEST(ManualSyncEvents, OnlyTheEndOfThisCompanysSynchronisationCounts) {
    struct Case {
        const char* name;
        std::string data;
        std::optional<std::string> outcome; // none: skipped; "done", or the failure text
    };
    // The first four ids must not pass for company 5: another number, a string, a fraction that
    // truncation would turn into 5, and the largest unsigned 64-bit value, which does not fit a
    // signed id. A progress event has the right id but ends nothing. Once the id matches a closing
    // event, a payload with missing fields is a failure and not a skip, as otherwise the wait
    // would go on for an end that has already come.
    const std::vector<Case> cases = {
        {"ksef:background-sync-done", done_data("6", true), std::nullopt},
        {"ksef:background-sync-done", done_data("\"5\"", true), std::nullopt},
        {"ksef:background-sync-done", done_data("5.5", true), std::nullopt},
        {"ksef:background-sync-done", done_data("18446744073709551615", true), std::nullopt},
        {"ksef:sync-progress", R"({"company_id":5})", std::nullopt},
        {"ksef:background-sync-done", done_data("5", true), "done"},
        {"ksef:background-sync-done", done_data("5", false), "Synchronizacja w tle przerwana, zanim dotarła do KSeF"},
        {"ksef:background-sync-done", done_data("5", true, R"("przerwana")"), "przerwana"},
        {"ksef:background-sync-error", R"({"company_id":5,"message":"błąd","requested":true})", "błąd"},
        {"ksef:credential-error", R"({"company_id":5,"message":"token","other":1})", "token"},
        {"ksef:background-sync-done", R"({"company_id":5})",
         "Niepoprawna odpowiedź procesu pracy w tle (ksef:background-sync-done); sprawdź listę faktur."},
        {"ksef:credential-error", R"({"company_id":5})",
         "Niepoprawna odpowiedź procesu pracy w tle (ksef:credential-error); sprawdź listę faktur."},
    };
    for (const auto& c : cases) {
        // For company 5, an aborted text wins over the counts, and authenticated set to false
        // makes a failure even though the same payload reports 2 new invoices.
        const auto outcome = sync_outcome_from_event(SseEvent{c.name, nlohmann::json::parse(c.data)}, 5);
        SCOPED_TRACE(c.data);
        if (!c.outcome) {
            EXPECT_FALSE(outcome.has_value());
        } else if (*c.outcome == "done") {
            // Stops the test here on an empty outcome, since the next line dereferences it.
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(std::get<app_lib::ksef::SyncResult>(*outcome).new_invoices, 2u);
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(failed_text(*outcome), *c.outcome);
        }
    }
}

TEST(ManualSync, TheOrderFollowsTheOpenStreamAndTheWaitSkipsOtherCompanies) {
    StandInService service;
    // Company 6's event comes first and describes a success, so taking it by mistake would give a
    // result. Only the failure of company 5 behind it can produce the expected text.
    service.events = {sse("ksef:background-sync-done", done_data("6", true)),
                      sse("ksef:background-sync-done", done_data("5", false))};
    const auto outcome = delegate_sync(service.client(), 5);
    EXPECT_EQ(failed_text(outcome), "Synchronizacja w tle przerwana, zanim dotarła do KSeF");
    EXPECT_EQ(service.orders(), std::vector<std::string>{R"({"company_id":5})"});

    // The service already counts as ordered, so this event may reach the client before its order
    // is answered; the result must still be found.
    service.events = {sse("ksef:background-sync-done", done_data("5", true))};
    EXPECT_EQ(std::get<app_lib::ksef::SyncResult>(delegate_sync(service.client(), 5)).new_invoices, 2u);
}

TEST(ManualSync, TheWaitEndsOnAClosedStreamAtTheLimitAndOnRefusals) {
    StandInService service;
    // With no events set, the stream closes in order right after the order arrives. rfind with
    // position 0 is a test for a prefix, which leaves the rest of the message free.
    EXPECT_EQ(failed_text(delegate_sync(service.client(), 5))
                  .rfind("Połączenie ze strumieniem zdarzeń procesu pracy "
                         "w tle zostało zamknięte przed końcem "
                         "synchronizacji",
                         0),
              0u);

    // The stream now stays open and silent, so only the limit of one second can end the wait. The
    // order was accepted and may still be carried out, so the outcome is still running and not a
    // failure.
    service.hold_open = true;
    const auto waited = delegate_sync(service.client(), 5, 1s);
    ASSERT_TRUE(std::holds_alternative<ManualStillRunning>(waited));
    EXPECT_EQ(std::get<ManualStillRunning>(waited).message.rfind(
                  "Trwa synchronizacja w tle; proces pracy w tle nie zakończył synchronizacji w ciągu", 0),
              0u);
    // Lets the handler left over from the timed-out call finish, and the streams of later calls
    // close by themselves.
    service.hold_open = false;

    // A conflict means the service did not take the order, so the work can run locally; the
    // service's own error text is carried into the reason.
    service.order_status = 409;
    service.order_body = R"({"error":"Firma 5 nie jest obsługiwana"})";
    const auto conflict = delegate_sync(service.client(), 5);
    EXPECT_EQ(std::get<ManualRunLocally>(conflict).display(),
              "demon nie przyjął zlecenia synchronizacji: Firma 5 nie jest obsługiwana");

    DaemonClient gone = service.client();
    // Nothing is expected to listen on this port. The text names the event stream and not the
    // order, because the stream is opened first and fails before an order is placed.
    gone.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(std::get<ManualRunLocally>(delegate_sync(gone, 5)).display(),
              "demon nie otworzył strumienia zdarzeń: demon nie działa");
}

// The stream breaks while the service has the order: the wait tells the
// cause in Polish, without the library's words or the address, and promises
// the result only while the service still answers; one that does not (gone,
// or shutting down) will give none.
TEST(ManualSync, ABrokenStreamPromisesAResultOnlyWhileTheServiceStillAnswers) {
    StandInService service;
    service.break_stream = true;
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the service answers" : "the service is gone");
        // An HTTP reply alone does not count as being alive: with 503 the server still answers,
        // yet the outcome has to be the failure that asks for a new synchronisation.
        service.status_answer = answers ? 200 : 503;
        const auto outcome = delegate_sync(service.client(), 5);
        if (answers) {
            ASSERT_TRUE(std::holds_alternative<ManualStillRunning>(outcome)) << failed_text(outcome);
            EXPECT_EQ(std::get<ManualStillRunning>(outcome).message,
                      "Trwa synchronizacja w tle; praca w tle zamknęła połączenie bez odpowiedzi w trakcie "
                      "synchronizacji, wynik pokaże się, gdy ją dokończy.");
        } else {
            EXPECT_EQ(failed_text(outcome), "Synchronizacja w tle przerwana: praca w tle zamknęła połączenie bez "
                                            "odpowiedzi i już nie działa, więc wyniku nie będzie. Uruchom "
                                            "synchronizację ponownie.");
        }
    }
}

// A send that failed in the service comes back with its kind and slots, so
// the window words it as it words the same failure in its own process; an
// older service's answer, which names no kind, is its text alone, and slots
// of the wrong type are dropped.
TEST(ManualSend, AFailedSendKeepsTheKindAndSlotsTheServiceRelays) {
    // The three errors fill different slots: status and retry time, the KSeF code, and the name of
    // a field. A slot lost on the way would show in at least one of them.
    app_lib::Error outage(app_lib::ErrorKind::Http, "KSeF HTTP error 503: Service Unavailable 503");
    outage.http_status = 503;
    outage.retry_after = 30s;
    app_lib::Error refused(app_lib::ErrorKind::Ksef, "KSeF API error 21405");
    refused.ksef_code = 21405;
    app_lib::Error field(app_lib::ErrorKind::Invalid, "Brak NIP nabywcy");
    field.field = "contractor_nip";
    struct Case {
        std::string body;
        app_lib::Error error;
    };
    // The first three bodies come from relayed_error_body, so they check that writing and reading
    // fit together. The last two are written by hand: one has no kind, the other an unknown kind,
    // a status as text, a negative retry time and a number as field, and all of that has to shrink
    // to the bare text "x".
    const std::vector<Case> cases = {
        {relayed_error_body(outage).dump(), outage},
        {relayed_error_body(refused).dump(), refused},
        {relayed_error_body(field).dump(), field},
        {R"({"error":"Faktura ma status accepted"})", app_lib::Error("Faktura ma status accepted")},
        {R"({"error":"x","kind":"COŚ","http_status":"503","retry_after_secs":-4,"field":7})", app_lib::Error("x")},
    };
    StandInService service;
    // This status marks an order that was taken but whose send failed, so the client must report
    // the failure and not fall back to sending locally.
    service.order_status = daemon_send_failed_status;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.order_body = c.body;
        const auto outcome = delegate_send(service.client(), 7);
        ASSERT_TRUE(std::holds_alternative<ManualFailed>(outcome));
        EXPECT_EQ(std::get<ManualFailed>(outcome).error, c.error) << std::get<ManualFailed>(outcome).error.text();
    }
}

TEST(ManualSend, TheServicesAnswersBecomeAResultAFailureOrLocalWork) {
    const std::string result =
        R"({"ksef_status":"accepted","ksef_reference_number":"R","ksef_number":"K","error":null,"upo_warning":null})";
    struct Case {
        int status;
        std::string body;
        std::string outcome; // "result", "local", or the failure text (a prefix)
    };
    // A result needs both status 200 and a complete body: 202 with the same body is a failure, and
    // so is a result with missing fields. A body that is not JSON leaves open whether the send
    // went through, so its text tells the user to check the document. A limit of 61 seconds gives
    // 2 minutes, a missing one gives 1. With 401, 503 and 409 the order was not taken, which
    // leaves the work to be done locally.
    const std::vector<Case> cases = {
        {200, result, "result"},
        {202, result, "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu."},
        {200, "nie json",
         "Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź status dokumentu "
         "(niepoprawna odpowiedź /send-now: "},
        {200, R"({"ksef_number":"K"})", "Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: "},
        {429, R"({"error":"limit","retry_after_secs":61})",
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min."},
        {429, R"({"error":"limit"})", "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min."},
        {422, R"({"error":"Faktura ma status accepted"})", "Faktura ma status accepted"},
        {401, "", "local"},
        {503, R"({"error":"zamyka się"})", "local"},
        {409, R"({"error":"zajęty"})", "local"},
    };
    StandInService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
        service.order_status = c.status;
        service.order_body = c.body;
        const auto outcome = delegate_send(service.client(), 7);
        // Failure texts are compared as prefixes, since some go on with details such as the
        // parser's message.
        if (c.outcome == "result")
            EXPECT_EQ(std::get<app_lib::ksef::SendInvoiceResult>(outcome).ksef_number, "K");
        else if (c.outcome == "local")
            EXPECT_TRUE(std::holds_alternative<ManualRunLocally>(outcome));
        else
            EXPECT_EQ(failed_text(outcome).rfind(c.outcome, 0), 0u) << failed_text(outcome);
    }
    // The handler stores a body before it answers, so refused orders are in the list too; the
    // first entry stands for the form they share.
    EXPECT_EQ(service.orders().front(), R"({"invoice_id":7})");

    // A caller that stops waiting gets the lost answer, never a refusal: the service may be sending.
    std::stop_source stop;
    // Stop is requested before the call even starts, and a good answer is ready, so the outcome
    // depends on the token alone. Running locally here could send the same invoice twice.
    stop.request_stop();
    service.order_status = 200;
    service.order_body = result;
    EXPECT_EQ(failed_text(delegate_send(service.client(), 7, stop.get_token()))
                  .rfind("Brak odpowiedzi procesu pracy w tle w trakcie wysyłki", 0),
              0u);

    // Here the connection itself fails, so no order can have reached a service and local work is
    // allowed, unlike after a lost answer.
    DaemonClient gone = service.client();
    gone.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(std::get<ManualRunLocally>(delegate_send(gone, 7)).display(),
              "demon nie przyjął zlecenia wysyłki: demon nie działa");
}
