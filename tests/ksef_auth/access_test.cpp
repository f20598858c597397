// KSeF access of a company against the peer: full authentication with the
// stored token or certificate, the session cache in front of it, renewal
// after a 401 and an environment switch in the middle of an authentication.
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "commands/environment.hpp"
#include "core_events/core_events.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/session.hpp"

using namespace app_lib;
using namespace app_lib::ksef::orchestration;
using ksef_auth_test::AccessTest;

namespace {

// A text shorter than n comes back whole, so a comparison with an expected start fails as an
// ordinary mismatch that shows the text.
std::string prefix(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

} // namespace

TEST_F(AccessTest, StoredCredentialsAuthenticateAndAreCached) {
    // The arrange step works on top of the token that SetUp stored for company 1; route is the
    // log-in endpoint that must then be asked exactly once.
    struct Case {
        const char* name;
        std::function<void(AccessTest&)> arrange;
        const char* route;
    };
    const std::vector<Case> cases = {
        {"token", [](AccessTest&) {}, "/auth/ksef-token"},
        {"rsa certificate wins over the token",
         [](AccessTest& t) {
             // The company's token stays in place, so both credentials are available and the route
             // asked shows which one was chosen.
             t.store_certificate(1, ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R"));
         },
         "/auth/xades-signature"},
        {"p-256 certificate",
         [](AccessTest& t) {
             t.store_certificate(1,
                                 ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::EcP256, "E"));
         },
         "/auth/xades-signature"},
        {"certificate without its key is skipped",
         [](AccessTest& t) {
             // The row is stored complete and then loses its key: it is still an active
             // authentication certificate, yet the log-in has to go on to the token.
             t.store_certificate(1, ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R"));
             t.sql("UPDATE ksef_certificates SET private_key_encrypted = ''");
         },
         "/auth/ksef-token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A certificate left from the case before would decide the route of this one.
        sql("DELETE FROM ksef_certificates");
        // Plants a recorded error for company 1, so that the count of zero below proves the log-in
        // removed it and not that the table was empty from the start.
        sql("INSERT OR REPLACE INTO ksef_credential_errors VALUES (1, 'token_rejected', 'x', '2026', 'f')");
        // With the previous case's session still cached, ensure_session would return it and send
        // nothing.
        clear_cached_session(state_->ksef_session, 1);
        c.arrange(*this);
        // Cleared after the arrangement, so the journal holds only what ensure_session sends.
        peer().clear_journal();

        auto token = ensure_session(auth_parts(*state_), 1);
        ASSERT_TRUE(token) << token.error().text();
        EXPECT_EQ(requests("POST", c.route), 1);
        EXPECT_EQ(cached_session(state_->ksef_session, 1), *token);
        EXPECT_TRUE(cached_refresh_token(state_->ksef_session, 1).has_value());
        auto connection = MUST(pool_->acquire());
        EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM ksef_credential_errors")), 0);

        // Cached: no second authentication.
        peer().clear_journal();
        EXPECT_EQ(MUST(ensure_session(auth_parts(*state_), 1)), *token);
        EXPECT_TRUE(peer().journal().empty());
    }
}

TEST_F(AccessTest, TokenStoredInTheClearIsProtectedBeforeTheExchange) {
    // Written past the protecting code, with blanks around it, and with a value the peer's account
    // doesn't list.
    execute("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = 1", std::string("  wrong-token "));
    // Goes straight to the log-in without asking the cache. The peer refuses the token, so
    // whatever changed in the row was written without a successful exchange.
    auto token = authenticate_and_store_session(auth_parts(*state_), 1);
    ASSERT_FALSE(token);
    const auto stored = stored_token(1);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("enc1:"));
    // The blanks are gone as well: "  wrong-token " was trimmed before it was encrypted.
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret(*stored)), "wrong-token");
    EXPECT_EQ(cached_session(state_->ksef_session, 1), std::nullopt);
}

TEST_F(AccessTest, FailuresGiveTheUserTextsAndCacheNothing) {
    // A refusal of 0 means the failure must be found locally, with no request sent; any other
    // value is the code the peer refuses with, which the error text must contain. Without an
    // expected_start only the failure itself and these checks count.
    struct Case {
        const char* name;
        const char* sql;
        int refusal;
        std::string expected_start;
    };
    // The first five cases break the stored data and the last two leave it valid, so that the
    // refusal comes from the peer. The idwew case names NIP 1111111111 while the company has
    // 5265877635, and that mismatch has to stop the log-in before any request.
    const std::vector<Case> cases = {
        {"no credentials", "UPDATE company_config SET ksef_token_encrypted = '   '", 0,
         "Brak tokenu i certyfikatu KSeF. Wgraj certyfikat lub zapisz token na stronie KSeF."},
        {"offline certificate only",
         "UPDATE company_config SET ksef_token_encrypted = NULL; INSERT INTO ksef_certificates (company_id, "
         "certificate_der_encrypted, private_key_encrypted, enrollment_status, certificate_type) VALUES (1, 'a', "
         "'b', 'active', 'offline')",
         0, "Brak certyfikatu uwierzytelniającego ani tokenu KSeF."},
        {"undecryptable token", "UPDATE company_config SET ksef_token_encrypted = 'enc1:!!:!!'", 0,
         "Nie udało się odszyfrować tokenu KSeF: "},
        {"idwew of another nip", "UPDATE company_config SET auth_context_idwew = '1111111111-00001'", 0, ""},
        {"no company row", "DELETE FROM company_config", 0, "Aktywna firma nie istnieje"},
        {"token refused", "", 450, "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450)."},
        {"missing rights", "", 415, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases change or delete the company row, so each one starts from a freshly added row
        // with a valid token.
        sql("DELETE FROM ksef_certificates; DELETE FROM company_config");
        add_company(1);
        if (*c.sql) sql(c.sql);
        ksef_peer::Account account;
        account.nip = ksef_auth_test::company_nip;
        account.tokens = {ksef_auth_test::peer_token};
        // The account is registered anew for each case, so a refusal code doesn't carry over to
        // the next one.
        account.refusal_code = c.refusal;
        peer().add_account(account);
        peer().clear_journal();

        // The session cache needs no clearing between cases: none of them logs in, and the last
        // check of each confirms that nothing was stored.
        auto token = ensure_session(auth_parts(*state_), 1);
        ASSERT_FALSE(token);
        if (!c.expected_start.empty()) {
            EXPECT_EQ(prefix(token.error().text(), c.expected_start.size()), c.expected_start);
        }
        // For code 415 this is the only check of the text.
        if (c.refusal) {
            EXPECT_NE(token.error().text().find(std::to_string(c.refusal)), std::string::npos);
        } else {
            // Found before anything reaches KSeF.
            EXPECT_TRUE(peer().journal().empty()) << token.error().text();
        }
        EXPECT_EQ(cached_session(state_->ksef_session, 1), std::nullopt);
    }
}

TEST_F(AccessTest, RenewalAfter401) {
    // The two last flags are independent: after a failed refresh both requests are expected, the
    // refresh and then the challenge of a full log-in.
    struct Case {
        const char* name;
        std::optional<ksef_peer::Fault> refresh_fault;
        bool active;
        bool refresh_sent;
        bool full_authentication;
    };
    const std::vector<Case> cases = {
        {"refresh succeeds", std::nullopt, true, true, false},
        {"refresh answered 503 falls back",
         ksef_peer::Fault::server_error("POST /auth/token/refresh", 503, ksef_peer::ErrorBody::Html), true, true, true},
        {"non-active company never refreshes", std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With 7 active, company 1 is a non-active company: its renewed session is still cached,
        // but the renewal has to go through a full log-in.
        state_->ksef_session.active_company_id.write(
            [&](auto& id) { id = c.active ? std::optional<std::int64_t>(1) : 7; });
        clear_cached_session(state_->ksef_session, 1);
        // A real log-in, so that the refresh token in the cache is one the peer issued and will
        // accept.
        const std::string first = MUST(authenticate_and_store_session(auth_parts(*state_), 1));
        const auto refresh_before = state_->ksef_session.refresh_token.copy();
        // Faults are set only after the first log-in, so they meet the renewal alone; clearing
        // also removes the 503 of the case before.
        peer().clear_faults();
        if (c.refresh_fault) peer().add_fault(*c.refresh_fault);
        // Otherwise the challenge of the first log-in would be counted as a full authentication by
        // the renewal.
        peer().clear_journal();

        auto renewed = refresh_or_reauthenticate(auth_parts(*state_), 1);
        ASSERT_TRUE(renewed) << renewed.error().text();
        EXPECT_NE(*renewed, first);
        EXPECT_EQ(cached_session(state_->ksef_session, 1), *renewed);
        EXPECT_EQ(requests("POST", "/auth/token/refresh"), c.refresh_sent ? 1 : 0);
        EXPECT_EQ(requests("POST", "/auth/challenge"), c.full_authentication ? 1 : 0);
        // A refresh brings a new access token only, so the refresh token must stay as it was. A
        // full log-in is left out here, since it stores a new pair.
        if (c.active && !c.full_authentication) {
            EXPECT_EQ(state_->ksef_session.refresh_token.copy(), refresh_before);
        }
    }
}

TEST_F(AccessTest, RateLimitedRefreshKeepsTheSession) {
    const std::string first = MUST(authenticate_and_store_session(auth_parts(*state_), 1));
    // Unlike the 503 in the test above, a 429 must not lead to a full log-in, which would only
    // send more requests to a service that asked for fewer.
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /auth/token/refresh", "120"));
    peer().clear_journal();
    auto renewed = refresh_or_reauthenticate(auth_parts(*state_), 1);
    ASSERT_FALSE(renewed);
    // The 120 seconds of the peer's answer reach the caller twice: as "2 min" in the text and
    // unrounded in retry_after.
    EXPECT_EQ(renewed.error().text(), "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 2 min.");
    EXPECT_EQ(renewed.error().retry_after, std::chrono::seconds(120));
    // The old session stays cached although the renewal failed.
    EXPECT_EQ(cached_session(state_->ksef_session, 1), first);
    EXPECT_EQ(requests("POST", "/auth/challenge"), 0);
}

TEST_F(AccessTest, RenewalOutcomesOfASynchronisation) {
    // The kind selects the expected alternative of the outcome: "rate" is RateLimited and "failed"
    // is Failed, the only one whose message is checked.
    struct Case {
        const char* name;
        ksef_peer::Fault fault;
        int refusal;
        std::string kind;
        std::string message_start;
        bool auth_expired;
    };
    // The revoked case needs no fault, but the field is not optional, so its fault sits on a route
    // the log-in doesn't ask; there the refusal code 450 alone causes the failure.
    const std::vector<Case> cases = {
        {"unreachable", ksef_peer::Fault::server_error("POST /auth/challenge", 503, ksef_peer::ErrorBody::Empty), 0,
         "failed",
         "Nie udało się odnowić sesji KSeF: Uwierzytelnianie KSeF nie powiodło się: KSeF jest chwilowo niedostępny "
         "(HTTP 503).",
         false},
        {"rate limited", ksef_peer::Fault::rate_limited("POST /auth/challenge", "90"), 0, "rate", "", false},
        {"revoked", ksef_peer::Fault::server_error("GET /nothing", 503, ksef_peer::ErrorBody::Empty), 450, "failed",
         "Ponowne uwierzytelnienie KSeF nie powiodło się: KSeF odrzucił token", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rate-limited case leaves its block both in memory and in the table; unless both are
        // cleared, the next case would be held by it instead of reaching its own failure.
        state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
        sql("DELETE FROM ksef_rate_limits");
        ksef_peer::Account account;
        account.nip = ksef_auth_test::company_nip;
        account.tokens = {ksef_auth_test::peer_token};
        account.refusal_code = c.refusal;
        peer().add_account(account);
        peer().clear_faults();
        peer().add_fault(c.fault);
        core_events::RecordingSink sink;

        // No log-in came before, so there is no refresh token to use and the renewal starts at the
        // challenge, where the first two faults wait. The epoch passed is the current one, so the
        // outcome can't be an environment switch.
        auto outcome = renew_session_or_fail("KSeF sync", sink, 1, state_->environment_epoch.current(),
                                             auth_parts(*state_), state_->ksef_availability);
        if (c.kind == "rate") {
            ASSERT_TRUE(std::holds_alternative<RateLimited>(outcome));
            // The peer's "90" arrives as whole seconds, without rounding to minutes.
            EXPECT_EQ(std::get<RateLimited>(outcome).retry_after_secs, 90u);
        } else {
            ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
            const auto& message = std::get<Failed>(outcome).error.text();
            EXPECT_EQ(prefix(message, c.message_start.size()), c.message_start);
        }
        // The event goes out once when KSeF refuses the credential itself; a 503 or a 429 says
        // nothing about the credential and must emit none.
        EXPECT_EQ(sink.payloads_of(core_events::CoreEvent::KsefAuthExpired).size(), c.auth_expired ? 1u : 0u);
    }
}

TEST_F(AccessTest, EnvironmentSwitchDuringAuthenticationCachesAndEmitsNothing) {
    // The demo database exists already, so the switch only opens it.
    { auto demo = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Demo)); }
    // Taken before the switch, so by the time the log-in ends it no longer matches the state's
    // epoch.
    const util::EpochToken generation = state_->environment_epoch.current();
    // Starts as a failure, so a hook that never ran is caught by the ASSERT below instead of
    // passing unnoticed.
    Result<db::KsefEnvironment> switched = fail("not switched");
    // The first pause falls inside the confirmation poll, so no pool guard may
    // be held there; company 1 of the new environment becomes active, so a
    // store would land in the slots.
    on_pause_ = [&] {
        switched = commands::perform_environment_switch(*state_, commands::AppHandle{}, db::KsefEnvironment::Demo);
        state_->ksef_session.active_company_id.write([](auto& id) { id = 1; });
    };
    core_events::RecordingSink sink;

    auto outcome =
        renew_session_or_fail("KSeF sync", sink, 1, generation, auth_parts(*state_), state_->ksef_availability);
    // Checked first, because without a completed switch the empty cache and the silent sink would
    // prove nothing.
    ASSERT_TRUE(switched) << switched.error().text();
    // The log-in ran on to the redeem step after the switch, so tokens of the old environment were
    // obtained and had to be discarded.
    EXPECT_EQ(requests("POST", "/auth/token/redeem"), 1);
    EXPECT_TRUE(std::holds_alternative<EnvironmentSwitched>(outcome));
    EXPECT_TRUE(sink.events().empty());
    // The slots and the sessions are read directly, not through cached_session, so a token stored
    // in any of the three places would show.
    EXPECT_EQ(state_->ksef_session.access_token.copy(), std::nullopt);
    EXPECT_EQ(state_->ksef_session.refresh_token.copy(), std::nullopt);
    EXPECT_TRUE(state_->ksef_session.sessions.copy().empty());
}
