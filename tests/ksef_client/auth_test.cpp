// The authentication status poll and redeem against the KSeF peer, and the
// request bodies and contexts it is addressed by.
#include <gtest/gtest.h>

#include "ksef/auth.hpp"
#include "ksef/types.hpp"
#include "login.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::ksef;

namespace {

constexpr const char* company_nip = "5265877635";
constexpr const char* ksef_token = "peer-token-1";

} // namespace

// Runs the status poll and the redeem against the peer with one account that has a single token.
// The client's pauses are recorded instead of waited out, so a poll of thirty attempts takes no
// real minute.
class AuthPoll : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        ksef_peer::Account account;
        account.nip = company_nip;
        account.tokens = {ksef_token};
        peer().add_account(account);
        // The injected pause returns at once and notes the length it was asked for. It writes to a
        // member of this fixture, so the client must not outlive the fixture.
        client_ = *ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                   {.pause = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }});
    }

    // The client's kept-alive connections would hold the peer's stop.
    void TearDown() override {
        client_.reset();
        KsefPeerTest::TearDown();
    }

    // Sets how many status answers say "in progress" before the confirmation. It changes a copy of
    // the current settings, so the others stay as they are, and it must run before start() for the
    // login it is meant for.
    void pending_polls(int count) {
        auto settings = peer().settings();
        settings.auth_pending_polls = count;
        peer().set_settings(settings);
    }

    // Opens a token login and then empties the journal and the recorded pauses, so that what a
    // test counts afterwards belongs to the poll and redeem alone.
    ksef_client_test::StartedAuth start() {
        auto started = ksef_client_test::start_token_auth(*client_, company_nip, ksef_token);
        peer().clear_journal();
        pauses.clear();
        return started;
    }

    // The call under test: it polls the login's status with the temporary token and, once
    // confirmed, redeems that token for the access and refresh tokens.
    KsefResult<RedeemedTokens> poll(const ksef_client_test::StartedAuth& started) {
        return redeem_auth_tokens(*client_, started.reference, started.token);
    }

    // Counts journal entries by method and path prefix. The status polls and the redeem share the
    // prefix /api/v2/auth/, so the method is what tells them apart.
    int count(const std::string& method, const std::string& prefix) {
        int n = 0;
        for (const auto& request : peer().journal())
            if (request.method == method && request.path.starts_with(prefix)) ++n;
        return n;
    }

    std::shared_ptr<KsefClient> client_;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(AuthPoll, ConfirmedAnswersAreRedeemedForBothTokens) {
    // The two ends of the allowed range: confirmed by the first answer, and confirmed by the
    // thirtieth after 29 in progress.
    for (int pending : {0, 29}) {
        pending_polls(pending);
        const auto started = start();
        auto tokens = poll(started);
        ASSERT_TRUE(tokens) << tokens.error().display();
        EXPECT_FALSE(tokens->access_token.reveal().empty());
        EXPECT_FALSE(tokens->refresh_token.reveal().empty());
        EXPECT_NE(tokens->access_token.reveal(), tokens->refresh_token.reveal());
        // One request more than the pending answers, because the confirmation itself takes a poll:
        // 29 pending answers make 30.
        EXPECT_EQ(count("GET", "/api/v2/auth/"), pending + 1);
        EXPECT_EQ(count("POST", "/api/v2/auth/token/redeem"), 1);
        // There are as many pauses as polls, so a pause of two seconds comes before the first
        // question too, and none is added between the confirmation and the redeem.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(pending + 1, std::chrono::milliseconds(2000)));
        // The redeem is authorized by the same temporary token as the polls; the tokens it returns
        // are not used here.
        for (const auto& request : peer().journal())
            EXPECT_EQ(request.header("Authorization"), "Bearer " + started.token) << request.path;
    }
}

TEST_F(AuthPoll, ThirtyAnswersInProgressEndWithoutRedeem) {
    // One pending answer more than the poll has attempts: the confirmation would come with the
    // 31st question, which is not asked.
    pending_polls(30);
    EXPECT_EQ(poll(start()).error().display(), auth_not_confirmed_text);
    EXPECT_EQ(count("GET", "/api/v2/auth/"), 30);
    EXPECT_EQ(count("POST", "/api/v2/auth/token/redeem"), 0);

    // A failure on the thirtieth attempt, after answers, ends the same way.
    pending_polls(30);
    auto last = ksef_peer::Fault::server_error("GET /auth/2", 500, ksef_peer::ErrorBody::Empty);
    // The fault lets 29 matching requests through to their "in progress" answers and strikes the
    // thirtieth. The result is still the "not confirmed" text and not the server error.
    last.skip = 29;
    peer().add_fault(last);
    EXPECT_EQ(poll(start()).error().display(), auth_not_confirmed_text);
}

TEST_F(AuthPoll, FailuresInARowEndThePollOnlyAtTheFifth) {
    pending_polls(1);
    // Four failures, the answer 100, four failures, then the confirmation.
    peer().add_fault(ksef_peer::Fault::server_error("GET /auth/2", 500, ksef_peer::ErrorBody::Empty, 4));
    auto second = ksef_peer::Fault::server_error("GET /auth/2", 502, ksef_peer::ErrorBody::Html, 4);
    // The skipped requests include those the first fault answered: four failures and one "in
    // progress" make five, so this fault takes requests six to nine and the tenth is confirmed.
    second.skip = 5;
    peer().add_fault(second);
    test_support::LogCapture logs;
    EXPECT_TRUE(poll(start()));
    // Eight failures in all are survived, since the answer in the middle starts the count of
    // consecutive failures again.
    EXPECT_EQ(count("GET", "/api/v2/auth/"), 10);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::ksef::auth",
                              "KSeF auth poll attempt 4 error (4 consecutive): KSeF jest chwilowo niedostępny (HTTP "
                              "500)."));
    EXPECT_TRUE(logs.contains(log::Level::Info, "app_lib::ksef::auth",
                              "KSeF auth poll attempt 5: code=100, description=Uwierzytelnianie w toku"));
}

// A 429 is the NIP's block, at least a minute, whatever Retry-After KSeF
// gave: the poll ends at once with it for the caller to record, and asks
// KSeF nothing more.
TEST_F(AuthPoll, A429EndsThePollAtOnceWithItsWait) {
    pending_polls(0);
    // The wait is handed on exactly, while the text shows whole minutes rounded up: 90 seconds
    // read as 2 minutes, 3 seconds as 1. Without the header the wait is 60 seconds.
    struct Case {
        std::optional<std::string> retry_after;
        std::chrono::seconds wait;
        const char* shown;
    };
    const Case cases[] = {
        {"90", std::chrono::seconds(90), "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 2 min."},
        {"3", std::chrono::seconds(3), "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
        {std::nullopt, std::chrono::seconds(60), "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("none"));
        // The fault is set for five answers and the poll takes one, so the rest must be cleared or
        // they would give the next case the old Retry-After.
        peer().clear_faults();
        peer().add_fault(ksef_peer::Fault::rate_limited("GET /auth/2", c.retry_after, 5));
        auto limited = poll(start());
        ASSERT_FALSE(limited);
        EXPECT_EQ(limited.error().display(), c.shown);
        EXPECT_EQ(limited.error().to_error().retry_after, c.wait);
        EXPECT_EQ(count("GET", "/api/v2/auth/"), 1);
        // The single pause is the one before the first question; the wait named by the 429 is not
        // slept through here.
        EXPECT_EQ(pauses.size(), 1u);
        EXPECT_EQ(count("POST", "/api/v2/auth/token/redeem"), 0);
    }
}

TEST_F(AuthPoll, RefusalsEndAtOnceWithTheirCodeAndDetails) {
    for (int code : {415, 450, 460}) {
        ksef_peer::Account refused;
        refused.nip = company_nip;
        refused.tokens = {ksef_token};
        refused.refusal_code = code;
        // The same NIP is registered again with the next code, and the login started below is
        // refused with it.
        peer().add_account(refused);
        test_support::LogCapture logs;
        auto result = poll(start());
        ASSERT_FALSE(result) << code;
        // The variant is checked besides the text, because callers read the code from it to choose
        // their own explanation.
        const auto* failed = result.error().as<KsefError::AuthFailed>();
        ASSERT_NE(failed, nullptr) << result.error().display();
        EXPECT_EQ(failed->code, static_cast<std::uint32_t>(code));
        EXPECT_TRUE(result.error().display().starts_with(
            fmt::format("Uwierzytelnianie KSeF nie powiodło się (kod {}): ", code)));
        EXPECT_EQ(count("POST", "/api/v2/auth/token/redeem"), 0);
        bool logged = false;
        // The description after the code is the peer's wording, so the log record is matched by
        // its level and its beginning.
        for (const auto& record : logs.records())
            logged |= record.level == log::Level::Warn &&
                      record.message.starts_with(fmt::format("KSeF auth rejected: code={}, description=", code));
        EXPECT_TRUE(logged) << code;
    }
}

TEST_F(AuthPoll, RedeemIsSentOnceAndRateLimitsAreHandedOn) {
    pending_polls(0);
    // The fault strikes the redeem after a confirmed poll. Its 17 seconds reach the caller, and
    // the redeem is not repeated, although the same request would pass once the fault is used up.
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /auth/token/redeem", "17"));
    EXPECT_EQ(poll(start()).error().to_error().retry_after, std::chrono::seconds(17));
    EXPECT_EQ(count("POST", "/api/v2/auth/token/redeem"), 1);
}

// ---- request bodies and contexts

TEST(AuthContextCheck, NipOrAWellFormedIdwewOfTheSameNip) {
    // Has a placeholder for the stored value. The string is not a compile-time constant, so the
    // cases below pass it to fmt::format through fmt::runtime.
    const std::string format_error = "Zapisany kontekst IDWew '{}' ma niepoprawny format — popraw ustawienie "
                                     "\"Kontekst uwierzytelniania KSeF\" w Ustawieniach firmy";
    struct Case {
        std::optional<std::string> stored;
        std::string expected; // "Nip:..." / "InternalId:..." or the error text
    };
    // An absent or blank setting means the company's NIP, and outer blanks are trimmed. The format
    // is judged before the NIP is compared: 0234567890-00001 and 1004567890-00001 differ from the
    // company's NIP too, yet they give the format error, the first for its leading zero, the
    // second for the zeros in both second and third place.
    const std::vector<Case> cases = {
        {std::nullopt, "Nip:1234567890"},
        {"  ", "Nip:1234567890"},
        {" 1234567890-00001\t", "InternalId:1234567890-00001"},
        {"9876543210-00001",
         "Zapisany kontekst IDWew '9876543210-00001' nie pasuje do NIP firmy (1234567890) — zaktualizuj ustawienie "
         "\"Kontekst uwierzytelniania KSeF\" w Ustawieniach firmy"},
        {"1234567890-0001", fmt::format(fmt::runtime(format_error), "1234567890-0001")},
        {"0234567890-00001", fmt::format(fmt::runtime(format_error), "0234567890-00001")},
        {"1004567890-00001", fmt::format(fmt::runtime(format_error), "1004567890-00001")},
        {"1234567890_00001", fmt::format(fmt::runtime(format_error), "1234567890_00001")},
    };
    for (const auto& c : cases) {
        auto context = check_auth_context_nip("1234567890", c.stored);
        // The kind is put in front of the value, so one string comparison covers kind, value and
        // error text.
        const std::string got =
            context ? (context->kind == AuthContext::Kind::Nip ? "Nip:" : "InternalId:") + context->value
                    : context.error().text();
        EXPECT_EQ(got, c.expected) << c.stored.value_or("<none>");
    }
}

TEST(KsefRequestBodies, CompactJsonInTheServiceOrder) {
    // The bodies are compared as text, so the order of the keys and the absence of spaces are
    // checked along with the values.
    EXPECT_EQ(context_identifier_to_json(context_identifier({AuthContext::Kind::Nip, "1234567890"})),
              R"({"type":"Nip","value":"1234567890"})");
    EXPECT_EQ(
        ksef_token_request_to_json({"c\"1", {"InternalId", "1234567890-00001"}, "e=="}),
        R"({"challenge":"c\"1","contextIdentifier":{"type":"InternalId","value":"1234567890-00001"},"encryptedToken":"e=="})");
    // The raw string needs a delimiter of its own, because the form code "FA (3)" contains the
    // bracket and quote that would end a plain one.
    EXPECT_EQ(
        open_online_session_request_to_json({fa3_form_code(), {"k==", "iv=="}}),
        R"j({"formCode":{"systemCode":"FA (3)","schemaVersion":"1-0E","value":"FA"},"encryption":{"encryptedSymmetricKey":"k==","initializationVector":"iv=="}})j");
    EXPECT_EQ(
        send_invoice_request_to_json({"h", 1000, "eh", 1008, "c"}),
        R"({"invoiceHash":"h","invoiceSize":1000,"encryptedInvoiceHash":"eh","encryptedInvoiceSize":1008,"encryptedInvoiceContent":"c"})");
    // A range with just its start set: the date type is filled in by default, and the end and the
    // restriction are left out of the JSON instead of being written as null.
    ExportDateRange range;
    range.from = "2026-03-01T00:00:00Z";
    EXPECT_EQ(export_date_range_to_json(range), R"({"dateType":"PermanentStorage","from":"2026-03-01T00:00:00Z"})");
    // An explicit false is written, which tells it apart from a value that was never set.
    range.restrict_to_permanent_storage_hwm_date = records::ThreeState<bool>(false);
    EXPECT_EQ(
        export_date_range_to_json(range),
        R"({"dateType":"PermanentStorage","from":"2026-03-01T00:00:00Z","restrictToPermanentStorageHwmDate":false})");
    EXPECT_EQ(subject_type_to_json(SubjectType::Subject3), R"("Subject3")");
}

TEST(KsefRequestBodies, UnsignedAuthTokenRequest) {
    // The challenge is escaped for XML: & becomes &amp; and < becomes &lt;, so it cannot open an
    // element of its own.
    EXPECT_EQ(build_auth_token_request("a&b<c", {AuthContext::Kind::Nip, "1234567890"}),
              R"(<?xml version="1.0" encoding="UTF-8"?><AuthTokenRequest xmlns="http://ksef.mf.gov.pl/auth/token/2.0">)"
              "<Challenge>a&amp;b&lt;c</Challenge><ContextIdentifier><Nip>1234567890</Nip></ContextIdentifier>"
              "<SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>");
    // The apostrophe would not pass check_auth_context_nip. The builder does not count on that
    // check having run and escapes the context value as well.
    const auto unit = build_auth_token_request("c", {AuthContext::Kind::InternalId, "1234567890-0000'"});
    EXPECT_NE(unit.find("<InternalId>1234567890-0000&apos;</InternalId>"), std::string::npos) << unit;
}
