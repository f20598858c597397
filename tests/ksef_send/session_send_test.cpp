// One invoice through an online session of the KSeF peer: the verdict of each
// status answer, lost answers, refusals, polling errors and duplicates.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core_events/ksef_records.hpp"
#include "crypto/primitives.hpp"
#include "ksef/duplicate_check.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/send.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/documents.hpp"
#include "ksef_peer/state.hpp"
#include "support/ksef_peer_fixture.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using namespace app_lib::ksef::orchestration;

namespace session_send_test {

// The NIP of the account added in SetUp and of the seller in the generated invoices; the two have
// to agree for a send to be accepted.
constexpr const char* sender_nip = "5265877635";

// Details left out and an empty list are different inputs, and the verdict table below tries both.
StatusInfo status_info(std::uint32_t code, std::string description,
                       std::optional<std::vector<std::string>> details = std::nullopt,
                       std::optional<std::map<std::string, std::optional<std::string>>> extensions = std::nullopt) {
    return {code, std::move(description), std::move(details), std::move(extensions)};
}

// Only the number and the net price vary. The price decides the gross total that the duplicate
// comparison reads: 100.0 net at 23% gives 123.00.
std::string invoice(const std::string& number, double unit_net = 100.0) {
    return ksef_peer::generate_fa3({sender_nip, "3935777054", number, "2026-03-01", 1, unit_net});
}

} // namespace session_send_test

using namespace session_send_test;

// Checks the reading of a status answer alone, with no peer or session: the answer, the references
// and the adoption flag go in and a verdict comes out.
TEST(SendStatusVerdict, EachCodeGivesItsVerdict) {
    // The extension KSeF adds to a 440 answer to name the earlier invoice. Without it there is no
    // number to adopt, so the answer stays a rejection even when adoption is asked for.
    const std::map<std::string, std::optional<std::string>> original{{"originalKsefNumber", "5265877635-20260301-AA"}};
    struct Case {
        const char* name;
        InvoiceStatusResponse status;
        bool adopt;
        // The kind of verdict, then its fields; for a rejection or a failure this is the whole
        // message the user reads, so a change of wording has to be made here too.
        std::string expected; // a short form of the verdict
    };
    // Among these cases 200 accepts, 100 and 201 keep the polling going, 410, 440, 450 and 499
    // reject, 500 and 550 ask for a new send, and 302 is a failure as an unexpected status. An
    // accepted answer without a KSeF number falls back to the invoice reference, hence "R R".
    // Empty details must leave no empty brackets after the description.
    const std::vector<Case> cases{
        {"accepted", {"R", "K-1", status_info(200, "Sukces")}, false, "accepted R K-1 S"},
        {"accepted without number", {"R", std::nullopt, status_info(200, "Sukces")}, false, "accepted R R S"},
        {"processing 100", {"R", std::nullopt, status_info(100, "x")}, false, "processing"},
        {"processing 201", {"R", std::nullopt, status_info(201, "x")}, false, "processing"},
        {"rejected with details",
         {"R", std::nullopt, status_info(450, "Błąd", std::vector<std::string>{"a", "b"})},
         false,
         "rejected KSeF odrzucił treść faktury (błąd w danych dokumentu). Popraw fakturę według odpowiedzi KSeF i "
         "wyślij ją ponownie.\nOdpowiedź KSeF: Błąd [a; b]"},
        {"rejected, empty details",
         {"R", std::nullopt, status_info(450, "Błąd", std::vector<std::string>{})},
         false,
         "rejected KSeF odrzucił treść faktury (błąd w danych dokumentu). Popraw fakturę według odpowiedzi KSeF i "
         "wyślij ją ponownie.\nOdpowiedź KSeF: Błąd"},
        {"440 without adoption",
         {"R", std::nullopt, status_info(440, "Duplikat faktury", std::nullopt, original)},
         false,
         "rejected KSeF odrzucił fakturę jako duplikat: ma już fakturę o tym numerze (numer KSeF "
         "5265877635-20260301-AA). Jeśli to ta sama faktura, jest już w KSeF i nie trzeba jej wysyłać. Jeśli to inny "
         "dokument, nadaj tej fakturze nowy numer i wyślij ją ponownie.\nOdpowiedź KSeF: Duplikat faktury"},
        {"440 adopted, no earlier session",
         {"R", std::nullopt, status_info(440, "Duplikat", std::nullopt, original)},
         true,
         "duplicate 5265877635-20260301-AA S"},
        {"440 adopted, no earlier number",
         {"R", std::nullopt, status_info(440, "Duplikat")},
         true,
         "rejected KSeF odrzucił fakturę jako duplikat: ma już fakturę o tym numerze. Jeśli to ta sama faktura, jest "
         "już w KSeF i nie trzeba jej wysyłać. Jeśli to inny dokument, nadaj tej fakturze nowy numer i wyślij ją "
         "ponownie.\nOdpowiedź KSeF: Duplikat"},
        {"a code of no words of its own",
         {"R", std::nullopt, status_info(499, "Inny błąd")},
         false,
         "rejected KSeF odrzucił fakturę (kod 499). Popraw ją według odpowiedzi KSeF i wyślij ponownie.\nOdpowiedź "
         "KSeF: Inny błąd"},
        {"no rights",
         {"R", std::nullopt, status_info(410, "Nieprawidłowy zakres uprawnień")},
         false,
         "rejected KSeF odrzucił fakturę: token albo certyfikat firmy nie daje uprawnień do wystawiania faktur. "
         "Sprawdź uprawnienia w KSeF albo zmień dane logowania na stronie KSeF, a potem wyślij ją ponownie.\nOdpowiedź "
         "KSeF: Nieprawidłowy zakres uprawnień"},
        {"550 asks for the invoice again",
         {"R", std::nullopt,
          status_info(550, "Operacja została anulowana przez system", std::vector<std::string>{"Spróbuj ponownie"})},
         false,
         "retry Operacja została anulowana przez system [Spróbuj ponownie]"},
        {"500 as well", {"R", std::nullopt, status_info(500, "Nieznany błąd")}, false, "retry Nieznany błąd"},
        {"302",
         {"R", std::nullopt, status_info(302, "Dziwne")},
         false,
         "failed KSeF podał nieoczekiwany status faktury (kod 302).\nOdpowiedź KSeF: Dziwne"},
    };
    for (const auto& c : cases) {
        // "R" is the invoice's reference and "S" its session's. The response carries no session
        // reference, so the "S" in the expected texts can only come from this argument.
        auto verdict = interpret_send_status(c.status, "R", "S", c.adopt);
        std::string got = std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                // Each verdict has members of its own, so the branch has to be chosen at compile
                // time. The last else takes whatever type is left, now the duplicate; a new kind
                // of verdict needs its own branch before it.
                if constexpr (std::is_same_v<V, VerdictAccepted>)
                    return "accepted " + v.reference_number + " " + v.ksef_number + " " + v.session_reference_number;
                else if constexpr (std::is_same_v<V, VerdictRejected>)
                    return "rejected " + v.reason;
                else if constexpr (std::is_same_v<V, VerdictFailed>)
                    return "failed " + v.error.display();
                else if constexpr (std::is_same_v<V, VerdictProcessing>)
                    return "processing";
                else if constexpr (std::is_same_v<V, VerdictRetry>)
                    return "retry " + v.reason;
                else
                    return "duplicate " + v.ksef_number + " " + v.session_reference_number;
            },
            verdict);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// nullopt means the two documents agree and the earlier one may be adopted; a text is the reason
// not to.
TEST(DuplicateComparison, NamesWhatDiffersAndAgreesOnRoundedTotals) {
    const std::string sent = invoice("FV/1/2026", 100.0);
    // The same document on both sides has nothing to report.
    EXPECT_EQ(describe_duplicate_invoice(sent, Result<std::string>(sent), "N"), std::nullopt);
    // 100.004 net rounds to the same gross; 100.01 does not.
    EXPECT_EQ(describe_duplicate_invoice(sent, Result<std::string>(invoice("FV/1/2026", 100.004)), "N"), std::nullopt);
    // 100.01 net is 123.0123 gross, rounded to 123.01, and so differs from 123.00; 100.004 net is
    // 123.00492 and rounds to 123.00.
    EXPECT_EQ(describe_duplicate_invoice(sent, Result<std::string>(invoice("FV/1/2026", 100.01)), "N"),
              "KSeF ma już inną fakturę o numerze N: kwota brutto 123.00 (w KSeF 123.01). Jeśli to osobny dokument, "
              "nadaj tej fakturze nowy numer.");
    // A download that failed proves neither sameness nor difference, so it must give a reason and
    // not nullopt; otherwise an unread invoice would be adopted.
    EXPECT_EQ(describe_duplicate_invoice(sent, Result<std::string>(fail("KSeF HTTP error 404: Not Found")), "N"),
              "KSeF ma już fakturę o tym numerze (N), ale aplikacja nie mogła jej pobrać do porównania (KSeF HTTP "
              "error 404: Not Found). Sprawdź fakturę w KSeF.");
    // Well-formed XML that is no invoice is reported as impossible to compare. Only the start is
    // checked, as the parser's own words follow it.
    EXPECT_TRUE(describe_duplicate_invoice(sent, Result<std::string>("<nie-faktura/>"), "N")
                    ->starts_with("KSeF ma już fakturę o tym numerze (N), ale aplikacja nie mogła porównać jej treści "
                                  "z tą fakturą (pierwotnej: "));
}

// Runs send_invoice_in_session against the peer with no database. Tests shape the peer by faults
// and settings before send(), then check the outcome, the events in sink_, the requests in the
// peer's journal and the pauses the client asked for.
class SessionSendTest : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        ksef_peer::Account account;
        account.nip = sender_nip;
        account.tokens = {"token"};
        peer().add_account(account);
        // A pause is noted and not waited out, so the tests are quick and can still check how long
        // the send would have waited.
        client_ = *ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                   {.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); }});
        login_client_ = *ksef_client_new(db::KsefEnvironment::Test, peer().api_url(), {.pause = [](auto) {}});
        // The token each send() starts with. Renewals return theirs to the holder and leave this
        // member alone, so a second send in the same test begins with the first token again.
        access_ = ksef_client_test::log_in(*client_, sender_nip, "token");
        // Fetched ahead and handed to the send, so its request falls before the journal is
        // cleared.
        key_ = MUST(to_result(symmetric_key_encryption_key(*client_)));
        // The login and the key request have filled the journal and perhaps the pauses; both are
        // emptied so that tests count what the send did.
        peer().clear_journal();
        pauses_.clear();
    }
    void TearDown() override {
        client_.reset();
        login_client_.reset();
        KsefPeerTest::TearDown();
    }

    // Sends one document in a session of its own. No availability is passed, so these sends count
    // nothing towards an outage; the outage test builds its SessionSend itself for that reason.
    SessionSendOutcome send(const std::string& xml, bool adopt = false, const KsefClient* client = nullptr) {
        // Renewals log in on a client of their own: the pauses recorded are the send's.
        AccessHolder access(access_, [this]() -> Result<std::string> {
            // Counts the times the send asked for a new token, whether or not the login that
            // follows succeeds.
            ++renewals_;
            return ksef_client_test::log_in(*login_client_, sender_nip, "token");
        });
        // record_ and block_ are passed as they stand at the call, so a test must set them before
        // send(); left empty, the send has no recorder and no block to ask.
        SessionSend s{client ? *client : *client_, access, xml, key_, sink_, 7, adopt, record_, nullptr, block_};
        return send_invoice_in_session(s);
    }

    // The method has to match exactly, the path only by its end, so session references in the
    // middle need not be known. "/invoices" thus counts uploads when asked with POST.
    int requests(const std::string& method, const std::string& path_end) {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == method && entry.path.ends_with(path_end)) ++n;
        return n;
    }

    std::shared_ptr<KsefClient> client_, login_client_;
    std::string access_;
    crypto::RsaPublicKey key_;
    core_events::RecordingSink sink_;
    std::vector<std::chrono::milliseconds> pauses_;
    int renewals_ = 0;
    // Given the seconds of a 429, answers with the block recorded for them; its wait may be longer
    // than the one passed in.
    std::function<std::optional<RateLimitRecorded>(std::uint64_t)> record_;
    // Tells how long a block already in force still lasts, or nullopt when there is none.
    std::function<std::optional<std::chrono::seconds>()> block_;
};

TEST_F(SessionSendTest, AcceptedInvoiceReportsItsStepsInOrder) {
    // With no processing answers the first poll is final, which fixes the counts below at one poll
    // and one pause.
    peer().set_settings({.invoice_pending_polls = 0});
    auto outcome = send(invoice("FV/1/2026"));
    auto* accepted = std::get_if<SessionAccepted>(&outcome);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->ksef_number.starts_with("5265877635-"));
    // The attempt number is joined to the step only where the event has one, so the first poll
    // reads "polling_status1" and the other steps stay bare.
    std::vector<std::string> steps;
    for (const auto& payload : sink_.payloads_of(core_events::CoreEvent::KsefSendProgress))
        steps.push_back(payload.at("step").get<std::string>() +
                        (payload.at("attempt").is_null() ? "" : std::to_string(payload.at("attempt").get<int>())));
    EXPECT_EQ(steps,
              (std::vector<std::string>{"opening_session", "sending_xml", "closing_session", "polling_status1"}));
    // The pause comes before the poll, so even an invoice accepted at the first poll costs one
    // wait of 2000 ms.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
}

TEST_F(SessionSendTest, LostAnswerIsFoundInTheSessionAndPolled) {
    peer().add_fault(ksef_peer::Fault::lost_answer());
    auto outcome = send(invoice("FV/2/2026"));
    ASSERT_TRUE(std::holds_alternative<SessionAccepted>(outcome));
    // The upload did arrive, though its answer was lost. One POST shows the send looked for the
    // invoice in the session and did not upload it a second time.
    EXPECT_EQ(requests("POST", "/invoices"), 1);
    EXPECT_EQ(requests("POST", "/close"), 1);
}

TEST_F(SessionSendTest, FailuresTellRefusalFromAnInvoiceKsefMayHold) {
    struct Case {
        const char* name;
        std::vector<ksef_peer::Fault> faults;
        // KSeF is known to have taken the invoice, so its status can still be asked for later.
        bool handed_over;
        // KSeF turned down the invoice itself, so the same document would meet the same answer.
        bool refused;
        // The invoice certainly did not reach KSeF, so sending it again cannot make a duplicate.
        bool not_uploaded;
        std::string error_start;
        bool session_refused = false;
    };
    // The flags separate what is known. When the answer is lost and the list cannot be read,
    // handed_over and not_uploaded are both false: KSeF may or may not hold the invoice. The
    // refusing peer gets 1 + session_refusal_retries refusals, one for the first session and one
    // for each retry; with one fewer the last session would take the invoice. A path ending in a
    // slash hits the upload, without it the opening of the session. A Retry-After of 30 seconds is
    // told as about 1 minute.
    std::vector<Case> cases{
        {"every session refuses sends",
         {ksef_peer::Fault::session_refusing_sends(1 + session_refusal_retries)},
         false,
         false,
         true,
         "KSeF odrzucił zapytanie programu (kod 21180).\nOdpowiedź KSeF: Status sesji nie pozwala",
         true},
        {"the invoice itself refused",
         {ksef_peer::Fault::server_error("POST /sessions/online/", 400, ksef_peer::ErrorBody::Json)},
         false,
         true,
         false,
         "KSeF"},
        {"open answers 503",
         {ksef_peer::Fault::server_error("POST /sessions/online", 503, ksef_peer::ErrorBody::Html)},
         false,
         false,
         true,
         "KSeF jest chwilowo niedostępny (HTTP 503)."},
        {"open answers 429",
         {ksef_peer::Fault::rate_limited("POST /sessions/online", "30")},
         false,
         false,
         true,
         "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
        {"send answers 429",
         {ksef_peer::Fault::rate_limited("POST /sessions/online/", "30")},
         false,
         false,
         true,
         "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
        {"answer lost, list unavailable",
         {ksef_peer::Fault::lost_answer(),
          ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Empty)},
         false,
         false,
         false,
         "Odpowiedź KSeF nie dotarła w całości."},
        {"polling fails five times",
         {ksef_peer::Fault::server_error("GET /sessions/", 502, ksef_peer::ErrorBody::Empty, 5)},
         true,
         false,
         false,
         "KSeF jest chwilowo niedostępny (HTTP 502)."},
    };
    for (auto& c : cases) {
        // A fault that was not used up in one case must not strike in the next.
        peer().clear_faults();
        for (auto& fault : c.faults) peer().add_fault(fault);
        // The case name makes the number unique; a repeated number could be answered as a
        // duplicate instead of meeting the fault.
        auto outcome = send(invoice(std::string("FV/F/") + c.name));
        auto* failed = std::get_if<SessionFailed>(&outcome);
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_EQ(failed->handed_over, c.handed_over) << c.name;
        EXPECT_EQ(failed->refused, c.refused) << c.name;
        EXPECT_EQ(failed->not_uploaded, c.not_uploaded) << c.name;
        EXPECT_EQ(failed->session_refused, c.session_refused) << c.name;
        // The reference comes with the hand-over and never without it, which is what lets a caller
        // resume the polling.
        EXPECT_EQ(failed->reference_number.has_value(), c.handed_over) << c.name;
        EXPECT_TRUE(failed->error.display().starts_with(c.error_start)) << c.name << ": " << failed->error.display();
    }
}

// A KSeF that leaves the status polls unanswered, by letting them time out
// or by answering 503, counts one failure per poll, as a refused send does:
// the third in a row declares the outage, and the polling ends there with
// the invoice as KSeF may hold it, not after minutes of waiting.
TEST_F(SessionSendTest, UnansweredPollsCountForTheOutageAndEndThePollingThere) {
    // The short timeout is the one real wait here, about 300 ms for each held poll, so the three
    // polls take about a second. Pauses return at once.
    const auto hurried = *ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                          {.timeout = std::chrono::milliseconds(300), .pause = [](auto) {}});
    (void)symmetric_key_encryption_key(*hurried);
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
    };
    const Case cases[] = {
        {"polls time out", ksef_peer::Fault::hold("GET /sessions/", 1000)},
        {"polls answered 503", ksef_peer::Fault::server_error("GET /sessions/", 503, ksef_peer::ErrorBody::Html, 1000)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case: failures left over from the first would declare the outage too
        // early in the second.
        app_state::KsefAvailability availability;
        peer().clear_faults();
        peer().clear_journal();
        // The sink is shared by both cases, and the counts of events below are for one of them.
        sink_.clear();
        peer().add_fault(c.fault);
        // No renewal is given, as neither fault answers 401.
        AccessHolder access(access_, {});
        const std::string xml = invoice(fmt::format("FV/P/{}", ++n));
        // Unlike send(), this passes the availability, where failures are counted and the outage
        // is declared. The recorder is left out.
        const auto outcome =
            send_invoice_in_session({*hurried, access, xml, key_, sink_, 7, false, nullptr, &availability});
        // Done before the assertions, because ASSERT_NE leaves the test when it fails and the held
        // requests would stay held.
        peer().release_held();
        const auto* failed = std::get_if<SessionFailed>(&outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->handed_over);
        EXPECT_TRUE(ksef::orchestration::ksef_outage_in_force(availability));
        EXPECT_EQ(sink_.payloads_of(core_events::CoreEvent::KsefOutageDetected).size(), 1u);
        int polls = 0;
        for (const auto& p : sink_.payloads_of(core_events::CoreEvent::KsefSendProgress))
            polls += p.at("step") == "polling_status";
        // The faults hit GET requests only, so opening, sending and closing succeed and the
        // failures counted are the polls'. Stopping exactly at the threshold shows that polling
        // neither gave up early nor went on once the outage was declared.
        EXPECT_EQ(polls, app_state::outage_failure_threshold);
    }
}

TEST_F(SessionSendTest, BriefErrorsWhilePollingAndA401AreRidden) {
    // Two errors stay under the five that end a polling, so the third poll can still bring the
    // status.
    peer().add_fault(ksef_peer::Fault::session_not_found("GET /sessions/", 2));
    EXPECT_TRUE(std::holds_alternative<SessionAccepted>(send(invoice("FV/3/2026"))));

    peer().clear_faults();
    peer().add_fault(ksef_peer::Fault::server_error("GET /sessions/", 401, ksef_peer::ErrorBody::Empty));
    EXPECT_TRUE(std::holds_alternative<SessionAccepted>(send(invoice("FV/4/2026"))));
    // The count runs over both sends: the not-found answers caused no renewal, the 401 caused one.
    EXPECT_EQ(renewals_, 1);
}

// A 401 renews the access once in a polling: a later one counts as an
// error, so a token KSeF keeps refusing ends the polling with that error
// after five, not with a renewal at every attempt. Every poll, the one after
// the renewal too, comes after the usual pause.
TEST_F(SessionSendTest, APollingRenewsTheAccessOnceAndKeepsItsPause) {
    struct Case {
        const char* name;
        // Each entry becomes a fault of its own that lets that many matching polls pass first.
        std::vector<int> expiries; // the polls answered 401, counted from 0
        int pending_polls;
        bool accepted;
        int polls;
    };
    // Traced poll by poll. Once: 401 and renewal, processing, accepted, so 3. Three times: 401 and
    // renewal, processing, 401, processing, 401, processing, accepted, so 7; the later 401s are
    // errors but never five in a row. At every poll: the first is spent on the renewal and the
    // next five are the errors that end it, so 6 of the 8 faults are used.
    const Case cases[] = {
        {"once", {0}, 1, true, 3},
        {"three times, the status still processing between", {0, 2, 4}, 3, true, 7},
        {"at every poll", {0, 1, 2, 3, 4, 5, 6, 7}, 0, false, 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        peer().set_settings({.invoice_pending_polls = c.pending_polls});
        auto expiry = ksef_peer::Fault::server_error("GET /sessions/*/invoices/", 401, ksef_peer::ErrorBody::Empty);
        for (int skip : c.expiries) {
            expiry.skip = skip;
            peer().add_fault(expiry);
        }
        peer().clear_journal();
        pauses_.clear();
        renewals_ = 0;
        const auto outcome = send(invoice(fmt::format("FV/E/{}", ++n)));
        // One in each case, however many 401s came: the later ones must not log in again.
        EXPECT_EQ(renewals_, 1);
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<SessionAccepted>(outcome));
        } else {
            const auto* failed = std::get_if<SessionFailed>(&outcome);
            ASSERT_NE(failed, nullptr);
            EXPECT_TRUE(failed->handed_over);
            EXPECT_EQ(failed->error.display(), "KSeF nie przyjął tokenu dostępu programu (HTTP 401).");
        }
        // Every poll after the renewal carried the renewed token, none a third one.
        std::set<std::string> tokens;
        // Counted from the journal and not from the events, so the number is of requests the peer
        // really received, those answered 401 included.
        int polls = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == "GET" && entry.path.find("/sessions/") != std::string::npos) {
                ++polls;
                tokens.insert(entry.header("Authorization").value_or(""));
            }
        EXPECT_EQ(polls, c.polls);
        // The token from SetUp on the first poll and the renewed one after it.
        EXPECT_EQ(tokens.size(), 2u);
        // As many pauses as polls, each of the usual length: the poll right after a renewal is not
        // hurried, and an error does not lengthen the wait.
        EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.polls, std::chrono::milliseconds(2000)));
    }
}

// A 429 is the NIP's block: it is recorded where the poll met it and the
// polling ends at once with the block's wait, whatever Retry-After KSeF
// asked for; a block already in force (another process met a 429) ends it
// before KSeF is asked at all.
TEST_F(SessionSendTest, A429OrABlockInForceEndsThePollingWithTheBlocksWait) {
    struct Case {
        const char* name;
        std::optional<std::string> retry_after; // of the first poll's 429; none: no 429
        std::optional<std::chrono::seconds> in_force;
        // What the recorder answers becomes the failure's wait. In the first case KSeF asks for 3
        // seconds, the recorder makes it 60, and 60 is what the caller gets. The last case never
        // reaches the recorder, so its 0 is not used.
        std::uint64_t recorded_wait;         // what the recorder answers
        std::vector<std::uint64_t> recorded; // the waits handed to the recorder
        int polls;
        std::uint64_t wait; // the failure's
    };
    const Case cases[] = {
        {"a short Retry-After", "3", std::nullopt, 60, {3}, 1, 60},
        {"a long one", "600", std::nullopt, 600, {600}, 1, 600},
        {"another process's block", std::nullopt, std::chrono::seconds(90), 0, {}, 0, 90},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().clear_faults();
        if (c.retry_after)
            peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions/*/invoices/", *c.retry_after));
        peer().clear_journal();
        std::vector<std::uint64_t> recorded;
        // Captures this pass's list and case by reference, so it is set anew before each send.
        record_ = [&](std::uint64_t seconds) -> std::optional<RateLimitRecorded> {
            recorded.push_back(seconds);
            return RateLimitRecorded{"blokada", c.recorded_wait};
        };
        // In the last case the block is in force from the start, yet the invoice is still expected
        // to be handed over: it stops the polling, not the upload.
        block_ = [&]() -> std::optional<std::chrono::seconds> { return c.in_force; };
        const auto outcome = send(invoice(fmt::format("FV/R/{}", ++n)));
        const auto* failed = std::get_if<SessionFailed>(&outcome);
        ASSERT_NE(failed, nullptr);
        // A block does not undo the upload; the caller must keep the invoice as one KSeF holds and
        // ask for its status later.
        EXPECT_TRUE(failed->handed_over);
        EXPECT_EQ(failed->error.to_error().retry_after, std::chrono::seconds(c.wait));
        EXPECT_EQ(recorded, c.recorded);
        // A poll's path ends with the invoice's reference, so other requests of the session are
        // not counted. The "?" stands in for a missing reference and matches no path.
        EXPECT_EQ(requests("GET", failed->reference_number.value_or("?")), c.polls);
    }
}

TEST_F(SessionSendTest, DuplicateIsAdoptedOnlyWhenAskedAndTheSame) {
    peer().set_settings({.invoice_pending_polls = 0});
    const std::string xml = invoice("FV/9/2026");
    auto first = send(xml);
    ASSERT_TRUE(std::holds_alternative<SessionAccepted>(first));
    // Kept to compare with: the later sends must lead back to this KSeF number and this session.
    const auto original = std::get<SessionAccepted>(first);

    // The very same document sent again ends accepted under its first number
    // even unasked; another document under the same number does not.
    auto again = send(xml);
    ASSERT_TRUE(std::holds_alternative<SessionAccepted>(again));
    EXPECT_EQ(std::get<SessionAccepted>(again).ksef_number, original.ksef_number);
    // Same number, but 200 net instead of 100. Without adoption the refusal is KSeF's own
    // duplicate answer, and no comparison is reported.
    auto refused = send(invoice("FV/9/2026", 200.0));
    ASSERT_TRUE(std::holds_alternative<SessionRejected>(refused));
    EXPECT_TRUE(std::get<SessionRejected>(refused).description.starts_with("KSeF odrzucił fakturę jako duplikat"));

    // Adoption gives the first send's session along with its number, not the session just opened,
    // since the invoice was accepted in the earlier one.
    auto adopted = send(xml, true);
    ASSERT_TRUE(std::holds_alternative<SessionAccepted>(adopted));
    EXPECT_EQ(std::get<SessionAccepted>(adopted).ksef_number, original.ksef_number);
    EXPECT_EQ(std::get<SessionAccepted>(adopted).session_reference_number, original.session_reference_number);

    // Asking for adoption is not enough: the earlier invoice is read and compared. 200 net is
    // 246.00 gross against 123.00 in KSeF, so it is refused with both amounts named.
    auto different = send(invoice("FV/9/2026", 200.0), true);
    ASSERT_TRUE(std::holds_alternative<SessionRejected>(different));
    EXPECT_EQ(std::get<SessionRejected>(different).description,
              "KSeF ma już inną fakturę o numerze " + original.ksef_number +
                  ": kwota brutto 246.00 (w KSeF 123.00). Jeśli to osobny dokument, nadaj tej fakturze nowy numer.");

    // The earlier invoice's look-up refused before and after the renewal: the
    // upload KSeF holds ends refused with the reason, never as a failure that
    // a renewal would send again.
    peer().clear_journal();
    // Set back, with the journal emptied above, so that the last two checks count this send alone.
    renewals_ = 0;
    // Two refusals: the first is answered by a renewal, the second meets the renewed token, and
    // the look-up is then given up. With one, the retry would read the invoice and the send would
    // end as in the case before.
    peer().add_fault(ksef_peer::Fault::server_error("GET /invoices/ksef/", 401, ksef_peer::ErrorBody::Empty, 2));
    auto unread = send(invoice("FV/9/2026", 200.0), true);
    ASSERT_TRUE(std::holds_alternative<SessionRejected>(unread));
    EXPECT_TRUE(std::get<SessionRejected>(unread).description.starts_with(
        "KSeF ma już fakturę o tym numerze (" + original.ksef_number +
        "), ale aplikacja nie mogła jej pobrać do porównania"))
        << std::get<SessionRejected>(unread).description;
    EXPECT_EQ(renewals_, 1);
    // A single upload shows that the renewal repeated the look-up and not the whole send.
    EXPECT_EQ(requests("POST", "/invoices"), 1);
}
