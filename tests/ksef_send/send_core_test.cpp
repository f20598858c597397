// The send routine against the KSeF peer with a migrated database: what each
// outcome stores, the events, the UPO, retries, outages and the environment
// guard.
#include "send_fixture.hpp"

#include <thread>

#include "companies/background.hpp"
#include "coordination/lease.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/store_sending.hpp"

#include "ksef_peer/forwarder.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::ksef::send;
using core_events::CoreEvent;
using send_fixture::buyer_nip;
using send_fixture::seller_nip;

namespace send_core_test {

class SendCore : public send_fixture::SendFixture {};

} // namespace send_core_test

using namespace send_core_test;

TEST_F(SendCore, AcceptedInvoiceKeepsNumberVerificationDataAndUpo) {
    const auto id = invoice("FV/1/2026");
    auto result = send(id);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->ksef_status, "accepted");
    EXPECT_EQ(result->upo_warning, std::nullopt);
    ASSERT_TRUE(result->ksef_number);
    EXPECT_EQ(column(id, "ksef_status"), "accepted");
    EXPECT_EQ(column(id, "ksef_number"), result->ksef_number);
    EXPECT_EQ(column(id, "ksef_reference_number"), result->ksef_reference_number);
    const auto xml = column(id, "xml_content");
    ASSERT_TRUE(xml);
    const std::string hash = crypto::sha256_base64(*xml);
    EXPECT_EQ(column(id, "verification_code"), hash);
    auto link = column(id, "qr_code_url");
    ASSERT_TRUE(link);
    std::string url_hash = hash;
    for (auto& ch : url_hash) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (url_hash.ends_with('=')) url_hash.pop_back();
    EXPECT_TRUE(link->ends_with(fmt::format("/{}/01-03-2026/{}", seller_nip, url_hash))) << *link;
    const auto upo = column(id, "upo_xml");
    ASSERT_TRUE(upo);
    EXPECT_EQ(test_support::xsd_errors_of("upo", *upo), "");
    EXPECT_TRUE(column(id, "upo_timestamp"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo_data WHERE ksef_number = '" + *result->ksef_number +
                    "' AND company_id = 1 AND upo_xml IS NOT NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_session_invoices WHERE ksef_number = '" + *result->ksef_number + "'"),
              1);

    EXPECT_EQ(status_changes(), (std::vector<std::string>{"ready_to_send>sending", "sending>accepted"}));
    std::vector<std::string> order;
    for (const auto& [kind, payload] : sink_.events())
        order.push_back(kind == CoreEvent::KsefSendProgress ? payload.at("step").get<std::string>()
                                                            : std::string(core_events::core_event_name(kind)));
    order.erase(std::unique(order.begin(), order.end()), order.end());
    EXPECT_EQ(order,
              (std::vector<std::string>{"invoice:status-changed", "opening_session", "sending_xml", "closing_session",
                                        "polling_status", "fetching_upo", "invoice:status-changed"}));
}

TEST_F(SendCore, OnlyADefiniteRefusalIsStoredAsRejected) {
    ksef_peer::Fault open_refused;
    open_refused.route = "POST /sessions/online";
    open_refused.kind = ksef_peer::FaultKind::ApiError;
    open_refused.status = 400;
    open_refused.code = 21405;
    open_refused.description = "Błąd walidacji danych wejściowych.";
    struct Case {
        const char* name;
        std::vector<ksef_peer::Fault> faults;
        std::optional<std::string> stored_xml;
        std::string status;
        std::string error_start;
        std::string from = "ready_to_send";
        // Background work of this process takes the queue up.
        bool queue_loop = false;
    };
    std::vector<Case> cases{
        {"document KSeF cannot verify",
         {},
         "<Faktura/>",
         "rejected",
         "KSeF odrzucił fakturę: jej dokument nie przeszedł kontroli struktury FA(3)."},
        {"answer lost and session list down",
         {ksef_peer::Fault::lost_answer(),
          ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Empty)},
         {},
         "pending",
         "Odpowiedź KSeF nie dotarła w całości."},
        // KSeF unavailable: the row says so in the user's words, the answer as it came only in the log;
        // the invoice goes by itself only where background work takes its queue up.
        {"open answered 503",
         {ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html)},
         {},
         "ready_to_send",
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.",
         "ready_to_send",
         true},
        {"open answered 503, no queue loop",
         {ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html)},
         {},
         "ready_to_send",
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie."},
        {"a draft's open answered 503",
         {ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html)},
         {},
         "draft",
         "KSeF jest chwilowo niedostępny. Wyślij fakturę ponownie, gdy KSeF znów odpowie.",
         "draft"},
        {"open answered 401 once",
         {ksef_peer::Fault::server_error("POST /sessions/online", 401, ksef_peer::ErrorBody::Empty)},
         {},
         "accepted",
         ""},
        {"upload answered 401 once",
         {ksef_peer::Fault::server_error("POST /sessions/online/*/invoices", 401, ksef_peer::ErrorBody::Empty)},
         {},
         "accepted",
         ""},
        // KSeF refused to open the session: it never saw the document.
        {"open refused",
         {open_refused},
         {},
         "ready_to_send",
         "Faktura nie trafiła do KSeF i czeka w kolejce: KSeF nie otworzył sesji wysyłki, nie oceniając samego "
         "dokumentu. KSeF odpowiedział kodem 21405. Wyślij ją ponownie po ",
         "draft"},
    };
    int n = 0;
    for (const auto& c : cases) {
        test_support::LogCapture log;
        peer().clear_faults();
        for (const auto& fault : c.faults) peer().add_fault(fault);
        const auto id = invoice(fmt::format("FV/T/{}", ++n), c.from);
        if (c.stored_xml) sql(fmt::format("UPDATE invoices SET xml_content = '{}' WHERE id = {}", *c.stored_xml, id));
        std::optional<app_state::QueueLoopRunning> loop;
        if (c.queue_loop) loop.emplace(*state_);
        auto result = send(id);
        loop.reset();
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->ksef_status, c.status) << c.name;
        EXPECT_EQ(column(id, "ksef_status"), c.status) << c.name;
        EXPECT_TRUE(result->error.value_or("").starts_with(c.error_start)) << c.name << ": " << *result->error;
        EXPECT_EQ(column(id, "ksef_send_error"), result->error) << c.name;
        EXPECT_EQ(result->error.value_or("").find("HTTP error"), std::string::npos) << c.name << ": " << *result->error;
        if (c.name == std::string_view("open answered 503")) {
            EXPECT_TRUE(log.any_message_contains("KSeF HTTP 503 Service Unavailable on ")) << c.name;
        }
    }

    // KSeF refuses the upload again under the renewed access: the send fails
    // as the credentials do, and the invoice waits in the queue.
    peer().clear_faults();
    peer().add_fault(
        ksef_peer::Fault::server_error("POST /sessions/online/*/invoices", 401, ksef_peer::ErrorBody::Empty, 2));
    const auto id = invoice("FV/T/401", "ready_to_send");
    const auto refused = send(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_TRUE(
        column(id, "ksef_send_error")
            .value_or("")
            .starts_with("Faktura nie trafiła do KSeF i czeka w kolejce: nie udało się odnowić dostępu do KSeF."))
        << column(id, "ksef_send_error").value_or("");
}

// KSeF's session refuses the upload (21180, 21173): that is no refusal of
// the invoice. A new session takes it, one copy in KSeF; when every session
// refuses, the invoice waits in the queue (a draft as well) with the reason in
// the user's words and the time of the next try, which its company's queue
// is held until, and nothing is in KSeF. Where no background work of the
// process takes the queue up (the console), the row says to send it again.
TEST_F(SendCore, ASessionThatRefusesTheUploadIsNoRefusalOfTheInvoice) {
    const util::FixedClock clock(util::parse_rfc3339("2026-03-02T10:00:20Z").value());
    const util::ScopedClock pinned(clock);
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
        const char* from;
        const char* status;
        std::uint32_t copies;
        bool queue_loop = true;
    };
    const Case cases[] = {
        {"one 21180", ksef_peer::Fault::session_refusing_sends(1), "ready_to_send", "accepted", 1},
        {"one 21173 on the upload", ksef_peer::Fault::session_not_found("POST /sessions/online/", 1), "draft",
         "accepted", 1},
        {"two 21180", ksef_peer::Fault::session_refusing_sends(2), "ready_to_send", "accepted", 1},
        {"21180 in every session", ksef_peer::Fault::session_refusing_sends(3), "ready_to_send", "ready_to_send", 0},
        {"a draft, 21180 in every session", ksef_peer::Fault::session_refusing_sends(3), "draft", "ready_to_send", 0},
        {"21180 in every session, no queue loop", ksef_peer::Fault::session_refusing_sends(3), "ready_to_send",
         "ready_to_send", 0, false},
    };
    std::uint32_t in_ksef = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(c.fault);
        app_state::release_queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
        const auto id = invoice(fmt::format("FV/S/{}", ++n), c.from);
        std::optional<app_state::QueueLoopRunning> loop;
        if (c.queue_loop) loop.emplace(*state_);
        const auto result = send(id);
        loop.reset();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->ksef_status, c.status);
        EXPECT_EQ(column(id, "ksef_status"), c.status);
        in_ksef += c.copies;
        EXPECT_EQ(invoices_in_ksef(), in_ksef);
        int opened = 0;
        for (const auto& entry : peer().journal())
            opened += entry.method == "POST" && entry.path.ends_with("/sessions/online");
        const auto hold = app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
        if (c.copies == 0) {
            EXPECT_EQ(opened, 3); // the first session and two new ones
            EXPECT_EQ(column(id, "ksef_send_error"),
                      "KSeF odmówił przyjęcia faktury w sesji, nie oceniając samego dokumentu: Status sesji nie "
                      "pozwala na wykonanie operacji. [Status sesji 415 uniemożliwia wysyłkę faktur.] (kod 21180). "
                      "Faktura czeka w kolejce; " +
                          std::string(c.queue_loop ? "kolejna próba wysyłki około" : "wyślij ją ponownie po") +
                          " 11:02.");
            EXPECT_EQ(hold, app_state::hold_until(util::parse_rfc3339("2026-03-02T10:02:00Z").value()));
        } else {
            EXPECT_EQ(column(id, "ksef_send_error"), std::nullopt);
            EXPECT_EQ(hold, std::nullopt);
        }
    }
}

// A 429 on the send: nothing uploaded, the invoice back where it was at once
// with the row in the user's words and the time KSeF's block ends (at least a
// minute), which a queued invoice's company queue is held until; the failure
// goes back with its kind and wait, its text as it came only in the log.
TEST_F(SendCore, A429OfTheSendKeepsItsKindAndTellsTheTimeOnTheRow) {
    const util::FixedClock clock(util::parse_rfc3339("2026-03-02T10:00:20Z").value());
    const util::ScopedClock pinned(clock);
    struct Case {
        const char* from;
        const char* retry_after;
        std::int64_t seconds;
        std::string note;
        std::int64_t block;
        bool queue_loop = false;
    };
    const std::vector<Case> cases{
        {"ready_to_send", "120", 120,
         "KSeF ograniczył liczbę zapytań. Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów pozwoli, około "
         "11:03.",
         120, true},
        {"ready_to_send", "120", 120,
         "KSeF ograniczył liczbę zapytań. Faktura czeka w kolejce; wyślij ją ponownie po 11:03.", 120},
        {"draft", "20", 20, "KSeF ograniczył liczbę zapytań. Wyślij fakturę ponownie po 11:02.", 60},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        test_support::LogCapture log;
        peer().clear_faults();
        sql("DELETE FROM ksef_rate_limits");
        state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
        peer().add_fault(ksef_peer::Fault::rate_limited("POST /sessions/online/", c.retry_after));
        const auto id = invoice(fmt::format("FV/R/{}", ++n), c.from);
        std::optional<app_state::QueueLoopRunning> loop;
        if (c.queue_loop) loop.emplace(*state_);
        auto result = send(id);
        loop.reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::Http);
        EXPECT_EQ(result.error().http_status, 429);
        EXPECT_EQ(result.error().retry_after, std::chrono::seconds(c.seconds));
        EXPECT_EQ(column(id, "ksef_status"), c.from);
        EXPECT_EQ(column(id, "ksef_send_error"), c.note);
        EXPECT_TRUE(log.any_message_contains(fmt::format(", retry after {}s", c.seconds)));
        const auto hold = app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
        if (c.from == std::string_view("ready_to_send"))
            EXPECT_EQ(hold, app_state::hold_until(clock.now() + std::chrono::seconds(c.block)));
        else
            EXPECT_EQ(hold, std::nullopt);
        app_state::release_queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
    }
    EXPECT_EQ(invoices_in_ksef(), 0u);
}

TEST_F(SendCore, LostAnswerEndsAcceptedAfterTheLookUpWithOneInvoiceSent) {
    peer().add_fault(ksef_peer::Fault::lost_answer());
    const auto id = invoice("FV/2/2026");
    auto result = send(id);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->ksef_status, "accepted");
    int sends = 0;
    for (const auto& entry : peer().journal())
        if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++sends;
    EXPECT_EQ(sends, 1);
}

// KSeF restarts right after it took an upload and forgets the session
// (and, where the upload had not yet reached its storage, the invoice): the
// status poll meets 21173. The invoice is not left pending for good: it
// waits in the queue, told why in Polish, and its next send ends accepted
// with one copy at KSeF, the one KSeF kept where it kept one. An invoice an
// earlier run left pending in such a session is settled the same way.
TEST_F(SendCore, AnInvoiceWhoseSessionKsefForgotIsSentOnce) {
    peer().set_settings({.invoice_pending_polls = 1});
    struct Case {
        const char* name;
        bool kept;
        bool left_pending;
    };
    const Case cases[] = {
        {"KSeF kept the invoice", true, false},
        {"the invoice was lost with the session", false, false},
        {"left pending by an earlier run", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().clear_journal();
        peer().add_fault(ksef_peer::Fault::restart_after_upload(c.kept));
        const std::string number = fmt::format("FV/K/{}", ++n);
        const auto id = invoice(number);
        auto first = MUST(send(id));
        if (c.left_pending) {
            std::string session;
            for (const auto& entry : peer().journal())
                if (entry.method == "POST" && entry.path.ends_with("/invoices"))
                    session = entry.path.substr(entry.path.find("/online/") + 8, 36);
            sql(fmt::format("UPDATE invoices SET ksef_status = 'pending', ksef_send_error = 'KSeF odrzucił zapytanie "
                            "programu (kod 21173)' WHERE id = {}",
                            id));
            auto connection = MUST(pool_->acquire());
            MUST(ksef::remember_pending_send(*connection, id, 1, session, "20260301-EE-0000000000-0000000000-00"));
            first = MUST(settle_held_invoice(*state_, sink_, access_, state_->environment_epoch.current(), 1, id));
        }
        EXPECT_EQ(first.ksef_status, "ready_to_send") << first.error.value_or("");
        EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
        EXPECT_TRUE(column(id, "ksef_send_error")
                        .value_or("")
                        .starts_with("KSeF nie zna już sesji, w której "
                                     "wysłano fakturę"))
            << column(id, "ksef_send_error").value_or("");
        const auto again = MUST(send(id));
        EXPECT_EQ(again.ksef_status, "accepted") << again.error.value_or("");
        EXPECT_EQ(peer().stored_invoices(seller_nip, number), 1u);
    }
}

// The connection breaks after KSeF took the upload, before one byte of its
// answer: the send finds the document in its session and ends accepted, and
// the upload is never repeated behind its back.
TEST_F(SendCore, ZeroByteDropAfterTheUploadEndsAcceptedWithOneDocumentInKsef) {
    auto forwarder = MUST(ksef_peer::Forwarder::start(peer().port()));
    client_ = *ksef::ksef_client_new(db::KsefEnvironment::Test, forwarder->origin() + "/api/v2",
                                     {.pause = [](std::chrono::milliseconds) {}});
    forwarder->drop_answers("POST /sessions/online/*/invoices");
    const auto id = invoice("FV/Z/1");
    const auto result = MUST(send(id));
    EXPECT_EQ(forwarder->dropped(), 1);
    EXPECT_EQ(result.ksef_status, "accepted") << result.error.value_or("");
    EXPECT_TRUE(column(id, "ksef_number"));
    EXPECT_TRUE(column(id, "upo_xml"));
    int uploads = 0;
    for (const auto& entry : peer().journal())
        if (entry.method == "POST" && entry.path.ends_with("/invoices")) ++uploads;
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

TEST_F(SendCore, RetryOfAPendingInvoiceAdoptsTheCopyKsefHolds) {
    peer().set_settings({.invoice_pending_polls = 0}); // sessions count the invoice without a poll
    peer().add_fault(ksef_peer::Fault::lost_answer());
    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Empty));
    const auto id = invoice("FV/3/2026");
    ASSERT_EQ(MUST(send(id)).ksef_status, "pending");
    const auto document = column(id, "xml_content");

    auto retried = retry_send_invoice_core(*state_, sink_, access_, 1, id);
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->ksef_status, "accepted");
    EXPECT_EQ(column(id, "xml_content"), document); // the same document went again
    EXPECT_EQ(invoices_in_ksef(), 1u);

    // A different document under that number is refused with the comparison's text.
    const auto other = ksef_peer::generate_fa3({seller_nip, buyer_nip, "FV/3/2026", "2026-03-01", 1, 200.0});
    sql(fmt::format("UPDATE invoices SET ksef_status = 'pending', xml_content = '{}' WHERE id = {}", other, id));
    auto refused = retry_send_invoice_core(*state_, sink_, access_, 1, id);
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->ksef_status, "rejected");
    EXPECT_EQ(refused->error, fmt::format("KSeF ma już inną fakturę o numerze {}: kwota brutto 246.00 (w KSeF "
                                          "123.00). Jeśli to osobny dokument, nadaj tej fakturze nowy numer.",
                                          *retried->ksef_number));
}

TEST_F(SendCore, RetryAcceptsOnlyStoppedSends) {
    for (const char* status : {"accepted", "draft", "ready_to_send", "local", "synced"}) {
        const auto id = invoice(std::string("FV/R/") + status, status);
        auto refused = retry_send_invoice_core(*state_, sink_, access_, 1, id);
        ASSERT_FALSE(refused) << status;
        EXPECT_EQ(refused.error().text(),
                  "Ponowne wysłanie możliwe tylko dla odrzuconych, oczekujących lub zawieszonych faktur");
        EXPECT_EQ(column(id, "ksef_status"), status);
    }
    auto missing = retry_send_invoice_core(*state_, sink_, access_, 1, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

// The UPO does not come: the invoice is accepted with the verification data
// of the document sent, and the warning says why in the user's words alone.
TEST_F(SendCore, AMissingUpoLeavesLocalVerificationDataAndAPolishWarning) {
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
        std::string warning;
    };
    const Case cases[] = {
        {"not produced yet", ksef_peer::Fault::upo_not_ready(),
         "Nie udało się pobrać UPO: KSeF nie udostępnił jeszcze UPO tej faktury. Spróbuj ponownie za kilka minut."},
        {"KSeF failing",
         ksef_peer::Fault::server_error("GET /sessions/*/invoices/ksef/*/upo", 500, ksef_peer::ErrorBody::Html),
         "Nie udało się pobrać UPO: KSeF jest chwilowo niedostępny (HTTP 500)."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().add_fault(c.fault);
        const auto id = invoice(fmt::format("FV/4/{}", ++n));
        auto result = send(id);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->ksef_status, "accepted");
        EXPECT_EQ(result->upo_warning, c.warning);
        EXPECT_EQ(column(id, "verification_code"), crypto::sha256_base64(*column(id, "xml_content")));
        EXPECT_TRUE(column(id, "qr_code_url"));
        EXPECT_EQ(column(id, "upo_xml"), std::nullopt);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo_data"), 0);
}

TEST_F(SendCore, SwitchWhilePollingLeavesTheInvoiceSendingWithoutEvents) {
    const auto id = invoice("FV/5/2026");
    on_pause = [this] {
        for (const auto& p : sink_.payloads_of(CoreEvent::KsefSendProgress))
            if (p.at("step") == "closing_session") {
                state_->environment_epoch.bump();
                state_->environment_epoch.bump();
            }
    };
    auto result = send(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), long_abort_text);
    EXPECT_EQ(column(id, "ksef_status"), "sending");
    EXPECT_EQ(status_changes(), std::vector<std::string>{"ready_to_send>sending"});
}

TEST_F(SendCore, ThreeServerFailuresDeclareAnOutageOnceAndAnAnswerEndsIt) {
    peer().add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Empty, 4));
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(MUST(send(invoice(fmt::format("FV/O/{}", i)))).ksef_status, "ready_to_send");
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefOutageDetected).size(), 1u);
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::KsefOutageResolved).empty());
    ASSERT_EQ(MUST(send(invoice("FV/O/5"))).ksef_status, "accepted");
    EXPECT_EQ(sink_.payloads_of(CoreEvent::KsefOutageResolved).size(), 1u);
}

// A send the user waits for (the window's, the console's) that finds KSeF
// out of reach, at the log-in or at the session, declares the outage at
// once: the user is told it after that one send, not at a third try. Later
// failures declare nothing more, and a refusal by KSeF is no outage. The
// queue's own sends count towards the third failure, as above.
TEST_F(SendCore, TheFirstSendTheUserWaitsForThatFindsKsefOutOfReachDeclaresTheOutage) {
    auto& availability = state_->ksef_availability;
    const auto declared = [&] { return sink_.payloads_of(CoreEvent::KsefOutageDetected).size(); };
    const auto log_in = access_.ensure_session;
    // The log-in's failure as the KSeF client gives it.
    const auto failing_log_in = [](ErrorKind kind, std::optional<int> status) {
        return [kind, status](std::int64_t) -> Result<std::string> {
            Error failure(kind, "KSeF nie odpowiedział");
            failure.http_status = status;
            return fail(std::move(failure));
        };
    };
    struct Case {
        const char* name;
        std::function<Result<std::string>(std::int64_t)> log_in;
        std::string route; // of the session's fault, with the log-in as it is
        int status;
        bool outage;
    };
    const std::vector<Case> cases{
        {"log-in unanswered", failing_log_in(ErrorKind::Network, std::nullopt), "", 0, true},
        {"log-in 503", failing_log_in(ErrorKind::Http, 503), "", 0, true},
        {"session 503", log_in, "POST /sessions/online", 503, true},
        {"session 502", log_in, "POST /sessions/online", 502, true},
        {"log-in refused", failing_log_in(ErrorKind::Http, 400), "", 0, false},
        {"session refused", log_in, "POST /sessions/online", 400, false},
    };
    int n = 0;
    const auto users_send = [&] {
        const auto id = invoice(fmt::format("FV/U/{}", ++n));
        (void)send_invoice_with_lease(*state_, sink_, access_, 1, id, {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)app_state::report_ksef_outage_resolved(availability);
        const auto before = declared();
        access_.ensure_session = c.log_in;
        peer().clear_faults();
        if (!c.route.empty())
            peer().add_fault(ksef_peer::Fault::server_error(c.route, c.status, ksef_peer::ErrorBody::Empty, 2));
        users_send();
        EXPECT_EQ(ksef::orchestration::ksef_outage_in_force(availability), c.outage);
        EXPECT_EQ(declared(), before + (c.outage ? 1 : 0));
        if (!c.outage) continue;
        users_send();
        EXPECT_EQ(declared(), before + 1) << "a second failure declares nothing more";
    }
}

// The log-in fails after the send took the invoice: nothing went to KSeF,
// and the invoice goes back to where the send took it from, the failure
// kept for the caller. A queued one says why in the user's words; a draft
// the user sent says only when KSeF is to be waited for; after a switch of
// environment it goes back without a word or an event, in the database it
// was taken in: the row of the same id in the database active now, which
// another send there holds, stays as it is.
TEST_F(SendCore, ALogInThatFailsPutsTheInvoiceBackWhereItWas) {
    const auto log_in = access_.ensure_session;
    const auto other = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Demo));
    const auto other_status = [&](std::int64_t id) {
        auto connection = MUST(other->acquire());
        return MUST(connection->query_scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = ?", id));
    };
    std::int64_t sent = 0;
    const auto failing_log_in = [](int status) {
        return [status](std::int64_t) -> Result<std::string> {
            Error failure(ErrorKind::Http, "KSeF nie odpowiedział");
            failure.http_status = status;
            return fail(std::move(failure));
        };
    };
    struct Case {
        const char* name;
        const char* from;
        std::function<Result<std::string>(std::int64_t)> log_in;
        std::string error;
        std::optional<std::string> note;
        std::vector<std::string> changes;
    };
    const std::vector<Case> cases{
        {"queued, KSeF unavailable",
         "ready_to_send",
         failing_log_in(503),
         "KSeF nie odpowiedział",
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie.",
         {"ready_to_send>sending", "sending>ready_to_send"}},
        {"queued, refused",
         "ready_to_send",
         failing_log_in(400),
         "KSeF nie odpowiedział",
         "Faktura nie trafiła do KSeF i czeka w kolejce: nie udało się zalogować do KSeF. KSeF odpowiedział statusem "
         "HTTP 400.",
         {"ready_to_send>sending", "sending>ready_to_send"}},
        {"a draft, KSeF unavailable",
         "draft",
         failing_log_in(503),
         "KSeF nie odpowiedział",
         "KSeF jest chwilowo niedostępny. Wyślij fakturę ponownie, gdy KSeF znów odpowie.",
         {"draft>sending", "sending>draft"}},
        {"a draft, refused",
         "draft",
         failing_log_in(400),
         "KSeF nie odpowiedział",
         std::nullopt,
         {"draft>sending", "sending>draft"}},
        {"queued, the environment switched meanwhile",
         "ready_to_send",
         [&](std::int64_t company) {
             MUST(MUST(other->acquire())
                      ->execute_batch(fmt::format(
                          "INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '{0}');"
                          "INSERT INTO invoices (id, invoice_number, issue_date, direction, ksef_status, "
                          "document_kind, invoice_type, company_id) VALUES ({1}, 'FV/D/1', '2026-03-01', 'issued', "
                          "'sending', 'invoice', 'VAT', 1)",
                          seller_nip, sent)));
             {
                 std::unique_lock database(state_->db_pool->lock);
                 state_->db_pool->pool = other;
             }
             state_->environment_epoch.bump();
             return log_in(company);
         },
         "Wysyłka przerwana — zmieniono środowisko",
         std::nullopt,
         {"ready_to_send>sending"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.clear();
        access_.ensure_session = c.log_in;
        const auto id = invoice(fmt::format("FV/LI/{}", ++n), c.from);
        sent = id;
        const auto result = send(id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_EQ(column(id, "ksef_status"), c.from);
        EXPECT_EQ(column(id, "ksef_send_error"), c.note);
        EXPECT_EQ(status_changes(), c.changes);
        app_state::release_queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
    }
    EXPECT_EQ(other_status(sent), "sending");
    EXPECT_EQ(invoices_in_ksef(), 0u);
    std::unique_lock database(state_->db_pool->lock);
    state_->db_pool->pool = pool_;
}

// The Ministry's keys cannot be had: the failure keeps its kind and status,
// never the markup of the page that came; the invoice stays in the queue with
// a note that says why: an outage, or KSeF's refusal of the key's request.
TEST_F(SendCore, KeysNotFetchedKeepTheKindAndTellAnOutageOnTheRow) {
    MUST(ksef::to_result(ksef::token_encryption_key(*client_))); // the log-in's client has its keys
    struct Case {
        int status;
        std::string message;
        std::optional<std::string> note;
    };
    const std::vector<Case> cases{
        {503, "Nie udało się pobrać klucza publicznego MF: KSeF jest chwilowo niedostępny (HTTP 503).",
         "KSeF jest chwilowo niedostępny. Faktura czeka w kolejce; wyślij ją ponownie, gdy KSeF znów odpowie."},
        {400, "Nie udało się pobrać klucza publicznego MF: KSeF odrzucił zapytanie programu (HTTP 400).",
         "Faktura nie trafiła do KSeF i czeka w kolejce: nie udało się pobrać klucza publicznego KSeF. KSeF "
         "odpowiedział statusem HTTP 400."},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A client of its own, with no key cached yet.
        auto fresh = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url());
        access_.client_for_environment = [fresh](db::KsefEnvironment) -> Result<std::shared_ptr<ksef::KsefClient>> {
            return fresh;
        };
        peer().add_fault(ksef_peer::Fault::server_error("GET /security/public-key-certificates", c.status,
                                                        ksef_peer::ErrorBody::Html));
        const auto id = invoice(fmt::format("FV/K/{}", ++n));
        auto result = send(id);
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().text(), c.message);
        EXPECT_EQ(result.error().kind, ErrorKind::Http);
        EXPECT_EQ(result.error().http_status, c.status);
        EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
        EXPECT_EQ(column(id, "ksef_send_error"), c.note) << c.status;
    }
    EXPECT_EQ(invoices_in_ksef(), 0u);
}

TEST_F(SendCore, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string status, kind, direction, currency;
        std::string error;
        std::optional<std::string> field;
    };
    const std::vector<Case> cases{
        {"pro-forma", "draft", "proforma", "issued", "PLN",
         "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano wpłatę\", "
         "aby przekształcić ją w fakturę VAT lub zaliczkową.",
         std::nullopt},
        {"accepted", "accepted", "invoice", "issued", "PLN",
         "Tylko faktury w statusie szkic lub do wysłania mogą być wysłane do KSeF", std::nullopt},
        {"received", "draft", "invoice", "received", "PLN", "Tylko faktury wystawione mogą być wysłane do KSeF",
         std::nullopt},
        // A draft sent straight away, or one queued before finalising asked for the rate.
        {"foreign draft without its rate", "draft", "invoice", "issued", "EUR",
         "Faktura w EUR nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs przyciskiem „Pobierz "
         "kurs NBP” na stronie faktury.",
         "exchange_rate"},
        {"foreign queued without its rate", "ready_to_send", "invoice", "issued", "USD",
         "Faktura w USD nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs przyciskiem „Pobierz "
         "kurs NBP” na stronie faktury.",
         "exchange_rate"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = invoice(fmt::format("FV/X/{}", ++n), c.status);
        sql(fmt::format("UPDATE invoices SET document_kind = '{}', direction = '{}', currency_code = '{}', "
                        "exchange_rate = NULL WHERE id = {}",
                        c.kind, c.direction, c.currency, id));
        auto result = send(id);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
        EXPECT_EQ(result.error().field, c.field) << c.name;
        EXPECT_EQ(column(id, "ksef_status"), c.status) << c.name;
    }
    EXPECT_EQ(invoices_in_ksef(), 0u);
    auto missing = send(999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_TRUE(sink_.events().empty());
}

// A send that waited for the lease of another holder: an invoice the holder
// sent meanwhile is told as sent by it, one it left in the queue goes out;
// when the wait ends with the holder still at it, an invoice it is sending is
// told as being sent by it, any other waits for the lease.
TEST_F(SendCore, AfterWaitingForTheLeaseTheSendSaysWhatTheHolderDid) {
    struct Case {
        const char* name;
        const char* meanwhile; // what the holder did to the invoice {0}
        bool released;         // the holder's lease, during the wait
        std::string failure;   // empty: the send goes out
    };
    const Case cases[] = {
        {"sent by the holder", "UPDATE invoices SET ksef_status = 'accepted', ksef_number = 'KSEF-1' WHERE id = {0}",
         true,
         "Faktura została już wysłana (wysłał ją daemon (PID 4242) w trakcie oczekiwania): przyjęta przez KSeF, numer "
         "KSeF KSEF-1"},
        {"left in the queue", "UPDATE invoices SET updated_at = updated_at WHERE id = {0}", true, ""},
        {"still being sent by the holder", "UPDATE invoices SET ksef_status = 'sending' WHERE id = {0}", false,
         "Faktura FV/L/3 jest właśnie wysyłana do KSeF przez daemon (PID 4242) — poczekaj na wynik wysyłki."},
        {"kept in the queue by the holder", "UPDATE invoices SET updated_at = updated_at WHERE id = {0}", false,
         "Trwa synchronizacja w tle (daemon (PID 4242)). Spróbuj wysłać fakturę za chwilę."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = invoice(fmt::format("FV/L/{}", ++n));
        auto held = MUST(coordination::acquire_sync_lease(pool_, 1, coordination::LeaseOwner{"daemon", 4242}));
        ASSERT_TRUE(std::holds_alternative<coordination::LeaseAcquired>(held));
        std::optional<coordination::SyncLease> lease = std::move(std::get<coordination::LeaseAcquired>(held).lease);
        // Each pause of the wait runs past its limit.
        auto clock = std::chrono::steady_clock::time_point{};
        LeaseWait wait;
        wait.now = [&] { return clock; };
        wait.pause = [&](std::chrono::milliseconds) {
            clock += send_lease_limit + std::chrono::seconds(1);
            sql(fmt::format(fmt::runtime(c.meanwhile), id));
            if (!lease || !c.released) return;
            coordination::release_sync_lease(std::move(*lease));
            lease.reset();
        };
        auto result = send_invoice_with_lease(*state_, sink_, access_, 1, id, wait);
        EXPECT_EQ(lease.has_value(), !c.released);
        if (lease) coordination::release_sync_lease(std::move(*lease));
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->ksef_status, "accepted");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.failure);
        }
    }
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// The invoice changes after the send read it and built its document, before
// the statement that marks it `sending`: that statement takes it only as
// read, so the user's change stands, and nothing is asked of KSeF for it
// (the login comes after). The queue takes only what is still queued; the
// user's send takes a draft or a queued invoice as it read it.
TEST_F(SendCore, AnInvoiceChangedAfterTheSendReadItIsLeftAsTheUserLeftIt) {
    struct Case {
        const char* name;
        const char* status;    // when the send reads it
        const char* meanwhile; // what the user did to the invoice {0}
        Taken taken;
        const char* ends;  // its status afterwards
        std::string error; // with the invoice's number and id
    };
    const Case cases[] = {
        {"queued, returned to draft, the queue's send", "ready_to_send",
         "UPDATE invoices SET ksef_status = 'draft' WHERE id = {0}", Taken::FromQueue, "draft",
         "Dokument {} (id={}) opuścił kolejkę przed wysyłką"},
        {"queued, returned to draft, the user's send", "ready_to_send",
         "UPDATE invoices SET ksef_status = 'draft' WHERE id = {0}", Taken::ByTheUser, "draft",
         "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie"},
        {"a draft edited, the user's send", "draft",
         "UPDATE invoices SET notes = 'poprawione', xml_content = NULL WHERE id = {0}", Taken::ByTheUser, "draft",
         "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie"},
        {"a draft (the user's own), the queue's send", "draft", "", Taken::FromQueue, "draft",
         "Dokument {} (id={}) opuścił kolejkę przed wysyłką"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string number = fmt::format("FV/Z/{}", ++n);
        const auto id = invoice(number, c.status);
        // The client is had between the read and the take.
        access_.client_for_environment = [&](db::KsefEnvironment) -> Result<std::shared_ptr<ksef::KsefClient>> {
            if (*c.meanwhile) sql(fmt::format(fmt::runtime(c.meanwhile), id));
            return client_;
        };
        peer().clear_journal();
        auto result = send(id, AdoptDuplicate::No, c.taken);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::ChangedMeanwhile);
        EXPECT_EQ(result.error().text(), fmt::format(fmt::runtime(c.error), number, id));
        EXPECT_EQ(column(id, "ksef_status"), c.ends);
        EXPECT_TRUE(peer().journal().empty());
    }
    EXPECT_EQ(authentications_, 0);
    EXPECT_TRUE(status_changes().empty());
}

// Status 550: KSeF dropped the invoice and asks for it again. It goes back to
// the queue, and the next send ends accepted with one document in KSeF.
TEST_F(SendCore, CancelledBySystemGoesBackToTheQueue) {
    peer().add_fault(ksef_peer::Fault::cancelled_by_system());
    const auto id = invoice("FV/550/2026");
    const auto first = MUST(send(id));
    EXPECT_EQ(first.ksef_status, "ready_to_send");
    EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    EXPECT_EQ(column(id, "ksef_send_error"),
              "KSeF nie przyjął faktury i prosi o ponowną wysyłkę: Operacja została anulowana przez system "
              "[Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie]");
    EXPECT_EQ(column(id, "ksef_reference_number"), std::nullopt);
    EXPECT_EQ(status_changes(), (std::vector<std::string>{"ready_to_send>sending", "sending>ready_to_send"}));

    const auto second = MUST(send(id));
    EXPECT_EQ(second.ksef_status, "accepted");
    EXPECT_TRUE(column(id, "ksef_number"));
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// A document KSeF keeps cancelling goes back to the queue twice; the third
// cancellation in a row is KSeF's refusal, with its reason. The count is kept
// with the invoice, so a restart between the attempts does not renew it; a
// cancellation fewer ends accepted, and the user's retry after the refusal
// starts the count over.
TEST_F(SendCore, ThreeCancellationsInARowEndRejectedWithKsefsReason) {
    const std::string reason = "Operacja została anulowana przez system [Przetwarzanie zostało przerwane z przyczyn "
                               "wewnętrznych systemu. Spróbuj ponownie]";
    struct Case {
        int cancellations;
        std::vector<std::string> statuses; // after each attempt
    };
    const Case cases[] = {
        {3, {"ready_to_send", "ready_to_send", "rejected"}},
        {2, {"ready_to_send", "ready_to_send", "accepted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} cancellations", c.cancellations));
        peer().clear_faults();
        peer().add_fault(ksef_peer::Fault::cancelled_by_system(c.cancellations));
        const auto id = invoice(fmt::format("FV/C/{}/2026", c.cancellations));
        std::vector<std::string> statuses;
        std::optional<SendInvoiceResult> last;
        for (std::size_t attempt = 0; attempt < c.statuses.size(); ++attempt) {
            // Each attempt by a program started anew on the same database.
            state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
            last = MUST(send(id));
            statuses.push_back(*column(id, "ksef_status"));
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(last->ksef_status, c.statuses.back());
        if (c.statuses.back() != "rejected") continue;
        const std::string refusal = "KSeF nie przyjął faktury 3 razy z rzędu: " + reason;
        EXPECT_EQ(last->error, refusal);
        EXPECT_EQ(column(id, "ksef_send_error"), refusal);
        EXPECT_TRUE(column(id, "ksef_reference_number"));
        EXPECT_EQ(invoices_in_ksef(), 0u);

        peer().add_fault(ksef_peer::Fault::cancelled_by_system());
        const auto retried = MUST(retry_send_invoice_core(*state_, sink_, access_, 1, id));
        EXPECT_EQ(retried.ksef_status, "ready_to_send");
    }
}

// A session KSeF forgot is no cancellation of KSeF's: after two
// cancellations in a row, the upload lost with KSeF's restart sends the
// invoice back to the queue, not to the refusal that a third cancellation
// would be, and its next send ends accepted.
TEST_F(SendCore, ASessionKsefForgotIsNotCountedAsItsCancellation) {
    peer().set_settings({.invoice_pending_polls = 1});
    peer().add_fault(ksef_peer::Fault::cancelled_by_system(2));
    const auto id = invoice("FV/R/1/2026");
    std::vector<std::string> statuses;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt == 2) peer().add_fault(ksef_peer::Fault::restart_after_upload(false));
        const auto sent = send(id);
        statuses.push_back(sent ? sent->ksef_status : sent.error().text());
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"ready_to_send", "ready_to_send", "ready_to_send", "accepted"}));
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// KSeF restarts while the company's session and KSeF's keys are cached here:
// the send meets 401, the refresh token is unknown, and the token goes again
// under the key KSeF lists now, fetched again once KSeF refused the old one,
// as the session's symmetric key does. A token KSeF refuses after the restart
// is no verdict on the invoice: it waits in the queue (a draft the user sent
// as well) with the cause in the user's words, KSeF's refusal is the
// company's credential problem, and the company stays in the background work.
TEST_F(SendCore, AfterKsefRestartsTheSendLogsInAgainOrWaitsInTheQueue) {
    using RestartKeys = ksef_peer::Peer::RestartKeys;
    struct Case {
        const char* name;
        RestartKeys keys;
        int refusal; // of the token after the restart
        const char* from;
        const char* status;
        std::optional<std::string> note;
        const char* credential_error;
    };
    const std::string refused_note =
        "Faktura nie trafiła do KSeF i czeka w kolejce: nie udało się odnowić dostępu do KSeF. KSeF odrzucił token "
        "jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w kontekście firmy NIP 5265877635 w "
        "Aplikacji Podatnika KSeF (test) i zapisz go na stronie KSeF.";
    const Case cases[] = {
        {"new keys", RestartKeys::Rotated, 0, "ready_to_send", "accepted", std::nullopt, "none"},
        {"new keys again", RestartKeys::Rotated, 0, "draft", "accepted", std::nullopt, "none"},
        {"the token refused", RestartKeys::Kept, 450, "ready_to_send", "ready_to_send", refused_note, "token_rejected"},
        {"a draft's token refused", RestartKeys::Kept, 450, "draft", "ready_to_send", refused_note, "token_rejected"},
    };
    MUST(MUST(pool_->acquire())
             ->execute("UPDATE company_config SET ksef_token_encrypted = ?, is_active = 1 WHERE id = 1",
                       MUST(crypto::encrypt_stored_secret("token"))));
    state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
    std::uint32_t in_ksef = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM ksef_credential_errors");
        const auto account = [&](int refusal) {
            ksef_peer::Account a;
            a.nip = seller_nip;
            a.tokens = {"token"};
            a.refusal_code = refusal;
            peer().add_account(a);
        };
        account(0);
        MUST(ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(*state_), 1));
        MUST(ksef::to_result(ksef::symmetric_key_encryption_key(*client_)));
        peer().restart(c.keys);
        account(c.refusal);

        const auto id = invoice(fmt::format("FV/RS/{}", ++n), c.from);
        auto result = send_invoice_core(*state_, sink_, {}, state_->environment_epoch.current(), 1, id,
                                        AdoptDuplicate::No, Taken::ByTheUser);
        if (c.status == std::string_view("accepted")) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->ksef_status, "accepted") << result->error.value_or("");
            ++in_ksef;
        } else {
            EXPECT_FALSE(result);
        }
        EXPECT_EQ(column(id, "ksef_status"), c.status);
        EXPECT_EQ(column(id, "ksef_send_error"), c.note);
        account(0);
        EXPECT_EQ(invoices_in_ksef(), in_ksef);
        EXPECT_EQ(scalar_text("SELECT COALESCE((SELECT kind FROM ksef_credential_errors WHERE company_id = 1), "
                              "'none')"),
                  c.credential_error);
        const auto served = MUST(companies::list_background_companies(pool_));
        EXPECT_TRUE(std::ranges::any_of(served, [](const auto& company) { return company.id == 1; }));
        ksef::orchestration::clear_cached_session(state_->ksef_session, 1);
    }
}

// KSeF refuses the token: the refusal is the company's credential error,
// recorded when the environment the send began in is still the active one.
// Switched while the send's login is on its way, or just as the send puts
// the invoice back (its status told), the refusal belongs to the
// environment left: nothing is recorded for the company, and the invoice is
// back in the queue.
TEST_F(SendCore, ARefusalAfterAnEnvironmentSwitchIsNotRecorded) {
    MUST(MUST(pool_->acquire())
             ->execute("UPDATE company_config SET ksef_token_encrypted = ?, is_active = 1 WHERE id = 1",
                       MUST(crypto::encrypt_stored_secret("token"))));
    state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
    ksef_peer::Account account;
    account.nip = seller_nip;
    account.tokens = {"token"};
    account.refusal_code = 450;
    peer().add_account(account);
    // Tells each event on, and switches the environment as the change of the invoice to `switch_at` is told.
    struct SwitchingSink final : core_events::EventSink {
        SwitchingSink(core_events::EventSink& to, util::EnvironmentEpoch& epoch) : to(to), epoch(epoch) {}
        void emit(CoreEvent kind, nlohmann::json payload) noexcept override {
            if (kind == CoreEvent::InvoiceStatusChanged && switch_at && payload.at("new_status") == *switch_at)
                epoch.bump();
            to.emit(kind, std::move(payload));
        }
        core_events::EventSink& to;
        util::EnvironmentEpoch& epoch;
        std::optional<std::string> switch_at;
    } sink(sink_, state_->environment_epoch);
    enum class Switch { Never, DuringTheLogIn, AsTheInvoiceGoesBack };
    struct Case {
        const char* name;
        Switch moment;
        std::int64_t recorded;
    };
    const Case cases[] = {{"during the log-in", Switch::DuringTheLogIn, 0},
                          {"as the invoice goes back", Switch::AsTheInvoiceGoesBack, 0},
                          {"never", Switch::Never, 1}};
    int n = 0;
    for (const auto& [name, moment, recorded] : cases) {
        SCOPED_TRACE(name);
        sql("DELETE FROM ksef_credential_errors");
        ksef::orchestration::clear_cached_session(state_->ksef_session, 1);
        sink.switch_at.reset();
        if (moment == Switch::AsTheInvoiceGoesBack) sink.switch_at = "ready_to_send";
        if (moment == Switch::DuringTheLogIn) peer().add_fault(ksef_peer::Fault::hold("POST /auth/ksef-token"));
        const auto id = invoice(fmt::format("FV/ES/{}", ++n));
        std::jthread switcher([&] {
            if (moment == Switch::DuringTheLogIn &&
                peer().wait_for_requests("POST /auth/ksef-token", 1, ksef_peer::Peer::Stage::Arrived,
                                         std::chrono::seconds(20)))
                state_->environment_epoch.bump();
            peer().release_held();
        });
        auto result = send_invoice_core(*state_, sink, {}, state_->environment_epoch.current(), 1, id,
                                        AdoptDuplicate::No, Taken::ByTheUser);
        switcher.join();
        peer().clear_faults();
        EXPECT_FALSE(result);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 1"), recorded);
        EXPECT_EQ(column(id, "ksef_status"), "ready_to_send");
    }
}

// Another process meets a 429 of the NIP while this send polls: the next
// poll does not go, and the invoice, which KSeF holds, waits for its status
// until the block ends, its queue held until then.
TEST_F(SendCore, ABlockRecordedElsewhereWhileTheSendPollsEndsThePolling) {
    using namespace std::chrono_literals;
    peer().set_settings({.invoice_pending_polls = 5});
    const auto id = invoice("FV/B/1");
    const auto polls = [&] {
        int n = 0;
        for (const auto& entry : peer().journal())
            n += entry.method == "GET" && entry.path.find("/sessions/") != std::string::npos;
        return n;
    };
    std::optional<util::SysTime> blocked_at;
    on_pause = [&] {
        if (blocked_at || polls() == 0) return;
        blocked_at = util::now();
        sql(fmt::format("INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (1, '{}')",
                        util::rfc3339(std::chrono::floor<std::chrono::milliseconds>(*blocked_at + 90s),
                                      util::SecondsFormat::Millis, util::UtcSuffix::Z)));
    };
    const auto result = send(id);
    on_pause = nullptr;
    const auto after = util::now();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->ksef_status, "pending");
    EXPECT_EQ(polls(), 1);
    ASSERT_TRUE(blocked_at);
    const std::string start = "KSeF ograniczył liczbę zapytań, zanim podał status faktury, którą już otrzymał. Sprawdź "
                              "jej status, wysyłając ją ponownie po ";
    const auto error = column(id, "ksef_send_error").value_or("");
    EXPECT_TRUE(error == start + util::local_clock_time(*blocked_at + 90s) + "." ||
                error == start + util::local_clock_time(after + 90s) + ".")
        << error;
    const auto held = app_state::queue_hold(state_->ksef_availability, db::KsefEnvironment::Test, 1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->until, app_state::QueueHold::Until::Time);
}

// The look-up of a held upload answered 401 renews once; a 429 met by the
// renewal is its failure, with the wait, for the caller to keep as the NIP's
// block; any other failure of the renewal leaves KSeF's 401.
TEST_F(SendCore, ALookUpWhoseRenewalMeetsA429EndsWithItsWait) {
    struct Case {
        const char* name;
        Error renewal;
        std::optional<int> status; // of the failure: the 429 or KSeF's 401
    };
    const Case cases[] = {
        {"a 429", ksef::KsefError(ksef::KsefError::RateLimited{90}).to_error(), 429},
        {"no answer", Error(ErrorKind::Network, "Brak połączenia z KSeF."), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().add_fault(ksef_peer::Fault::server_error("GET /sessions", 401, ksef_peer::ErrorBody::Empty));
        int renewals = 0;
        ksef::orchestration::AccessHolder holder("token", [&]() -> Result<std::string> {
            ++renewals;
            return fail(c.renewal);
        });
        const auto found = find_held_upload(*client_, holder, util::now() - std::chrono::hours(1), "skrót");
        ASSERT_FALSE(found);
        const Error failure = found.error().to_error();
        EXPECT_EQ(failure.http_status, c.status);
        EXPECT_EQ(failure.retry_after, c.status == 429 ? std::optional(std::chrono::seconds(90)) : std::nullopt);
        EXPECT_EQ(renewals, 1);
    }
}

// A rotation lists the retired key after the current one: the key valid now is taken.
TEST_F(SendCore, KeyRotationKeepsSending) {
    auto settings = peer().settings();
    settings.rotated_keys = true;
    peer().set_settings(settings);
    const auto id = invoice("FV/KEY/2026");
    const auto sent = MUST(send(id));
    EXPECT_EQ(sent.ksef_status, "accepted") << sent.error.value_or("");
    EXPECT_EQ(invoices_in_ksef(), 1u);
}

// The access token expires while KSeF decides, once or at every poll. One
// expiry is renewed and the UPO goes with the token in force, so it is
// stored; a token that expires again is not renewed a second time in the
// polling: the invoice, which KSeF holds, stays pending with KSeF's refusal.
TEST_F(SendCore, ATokenExpiringWhilePollingStillEndsWithTheUpo) {
    struct Case {
        const char* name;
        int pending_polls;
        int expiries; // pauses after which the token is expired
        const char* status;
        std::optional<std::string> error;
    };
    const Case cases[] = {{"once", 1, 1, "accepted", std::nullopt},
                          {"at every poll", 3, 4, "pending", "KSeF nie przyjął tokenu dostępu programu (HTTP 401)."}};
    // Log-ins on a client of their own, so that only the send's pauses move the clock.
    const auto login_client = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                                     {.pause = [](std::chrono::milliseconds) {}});
    access_.ensure_session = access_.refresh_or_reauthenticate = [&](std::int64_t) -> Result<std::string> {
        ++authentications_;
        return ksef_client_test::log_in(*login_client, seller_nip, "token");
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().set_clock(ksef_peer::Clock::now());
        peer().set_settings({.invoice_pending_polls = c.pending_polls});
        const auto id = invoice(fmt::format("FV/E/{}", ++n));
        int pauses = 0;
        on_pause = [&] {
            if (pauses++ < c.expiries) peer().advance_clock(std::chrono::hours(1));
        };
        authentications_ = 0;
        auto result = send(id);
        on_pause = nullptr;
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->ksef_status, c.status);
        EXPECT_EQ(result->error, c.error);
        EXPECT_EQ(column(id, "ksef_send_error"), c.error);
        EXPECT_EQ(result->upo_warning, std::nullopt);
        EXPECT_EQ(column(id, "upo_xml").has_value(), !c.error);
        EXPECT_EQ(authentications_, 2); // the first log-in and one renewal
        for (const auto& entry : peer().journal())
            EXPECT_TRUE(!entry.path.ends_with("/upo") || entry.status == 200) << entry.status;
        peer().clear_journal();
    }
}
