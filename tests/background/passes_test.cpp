// The background passes of the active and of another company against the
// KSeF peer, alone and driven by the automatic loop with the send queue.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_state.hpp"
#include "background/auto_sync.hpp"
#include "background/company_sync.hpp"
#include "companies/background.hpp"
#include "coordination/lease.hpp"
#include "crypto/token_crypto.hpp"
#include "db/sqlite.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
using core_events::CoreEvent;
namespace bo = ksef::orchestration::background_outcome;

namespace background_passes_test {

// Drives the active-company pass, the other-company pass and the loop's combined pass against a
// scripted KSeF peer and a migrated database. The helpers run_active and run_other take the lease
// a pass needs, run it and give the lease back; tests of the schedule call run_auto_sync_pass
// instead. Outcomes are steered by peer faults, account refusals, hooks that stand in for a
// subject type, and a clock that moves by hand. Results are read from the tables, the recorded
// events, the error entries in memory and the peer's journal. Tables that loop over cases must
// reset those stores, since the fixture is built once per test.
constexpr const char* nip_active = "5265877635";
constexpr const char* nip_other = "3935777054";
constexpr const char* nip_supplier = "7251801126";
constexpr const char* persistent_401 =
    "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — wygeneruj nowy "
    "token i zapisz go na stronie KSeF.";

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 text.
util::SysTime at(std::string_view text) { return *util::parse_rfc3339(text); }

// Flattens the outcome variant to one line that a test can compare whole, for example "completed,
// 3 new" or "rate limited 124". The last return takes whatever no branch above matched, so a new
// alternative needs its own branch or it would read as an environment switch.
std::string outcome_text(const ksef::orchestration::BackgroundSyncOutcome& outcome) {
    if (const auto* completed = std::get_if<bo::Completed>(&outcome))
        return fmt::format("completed, {} new", completed->result.new_invoices);
    if (const auto* failed = std::get_if<bo::Failed>(&outcome)) return "failed: " + failed->error.text();
    if (const auto* limited = std::get_if<bo::RateLimited>(&outcome))
        return fmt::format("rate limited {}", limited->seconds);
    if (const auto* lost = std::get_if<bo::LeaseAborted>(&outcome))
        return fmt::format("lease: {}", coordination::lease_lost_text(lost->reason));
    if (std::holds_alternative<bo::CompanySwitched>(outcome)) return "company switched";
    return "environment switched";
}

// Company 1 (active) and company 2, each with its KSeF token stored, an
// account at the peer and invoices received from a supplier; the clock of
// both sides at 2026-12-15 12:00 UTC.
class BackgroundPasses : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        // The same instant as clock_ below; the two clocks are set separately, and advancing
        // clock_ later does not go through the peer's set_clock.
        peer().set_clock(at("2026-12-15T12:00:00Z"));
        for (const auto* nip : {nip_active, nip_other}) set_account(nip);
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        // Encrypts the same "token-NIP" text that set_account registers at the peer, so a login
        // with the stored secret matches the account.
        const auto token = [](const char* nip) {
            return MUST(crypto::encrypt_stored_secret(fmt::format("token-{}", nip)));
        };
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute("INSERT INTO company_config (id, company_name, nip, street, building_number, "
                                 "postal_code, city, ksef_token_encrypted) VALUES (1, 'Alfa', ?, 'Długa', '5', "
                                 "'00-001', 'Warszawa', ?), (2, 'Beta', ?, '', '', '', '', ?)",
                                 nip_active, token(nip_active), nip_other, token(nip_other)));
        // The pause callback returns at once, so a wait the client makes through it costs the test
        // no real time.
        auto client = MUST(ksef::to_result(
            ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(), {.pause = [](auto) {}})));
        state_->ksef_session.client.write([&](auto& slot) { slot = client; });
        // The two companies get different numbers of invoices, 3 and 2, so a count in a result or
        // an event also tells whose invoices were fetched.
        peer().seed_generated(nip_supplier, nip_active, 3, at("2026-12-01T08:00:00Z"), 1h);
        peer().seed_generated(nip_supplier, nip_other, 2, at("2026-12-02T08:00:00Z"), 1h);
    }
    // Background work is shut down first, then the state is dropped, and only then is the peer's
    // fixture taken down, so nothing of the program is left running against a peer that is going
    // away.
    void TearDown() override {
        state_->background.shutdown();
        state_.reset();
        KsefPeerTest::TearDown();
    }

    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    template <class T = std::int64_t> T scalar(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<T>(text));
    }
    // Compares the whole path after adding the /api/v2 prefix, so "/auth/ksef-token" does not
    // count a longer path that merely begins or ends with it.
    int requests(std::string_view method, std::string_view path) {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.method == method && entry.path == fmt::format("/api/v2{}", path)) ++n;
        return n;
    }
    // Hands ownership of the lease to the caller, who must give it back with release_sync_lease.
    // If the lease was not acquired, std::get throws and the test ends there instead of running a
    // pass without one.
    coordination::SyncLease lease(std::int64_t company_id) {
        auto acquired = MUST(coordination::acquire_sync_lease(*state_, company_id));
        return std::move(std::get<coordination::LeaseAcquired>(acquired).lease);
    }
    // The peer's account of the NIP with its token "token-NIP"; every
    // authentication refused with `refusal_code` when one is given.
    void set_account(const char* nip, int refusal_code = 0) {
        ksef_peer::Account account;
        account.nip = nip;
        account.tokens = {fmt::format("token-{}", nip)};
        // Zero means the account accepts its token. Tests call this again for the same NIP to turn
        // a refusal on in the middle of a scenario, or off before the next case.
        account.refusal_code = refusal_code;
        peer().add_account(account);
    }
    // Copies the entry out inside the read callback, so the caller can inspect it afterwards
    // without touching the shared map. No entry for the company gives nullopt.
    std::optional<app_state::BackgroundSyncErrorState> error_entry(std::int64_t company_id) {
        return state_->bg_sync_errors.read([&](const auto& errors) {
            const auto found = errors.find(company_id);
            return found == errors.end() ? std::nullopt : std::optional(found->second);
        });
    }
    // Runs the pass for company 2, which is not the active one. A failed pass comes back as an
    // error value and not as an exception, so the lease is released on that path too and the next
    // case can take it again.
    Result<ksef::SyncResult> run_other(const ksef::orchestration::SyncCompanyHooks& hooks = {}) {
        auto held = lease(2);
        auto result = ksef::orchestration::background_sync_inactive(state_, sink_, 2, held, hooks);
        coordination::release_sync_lease(std::move(held));
        return result;
    }
    // The company id is the one the caller believes to be active. It sets both the lease and the
    // pass's argument but does not change the application state, so passing 2 imitates a tick that
    // chose its company before a switch.
    std::string run_active(std::int64_t company_id = 1, const ksef::orchestration::SyncCompanyHooks& hooks = {}) {
        auto held = lease(company_id);
        auto outcome = ksef::orchestration::background_sync_active(state_, sink_, company_id, held, hooks);
        coordination::release_sync_lease(std::move(held));
        return outcome_text(outcome);
    }
    // "started 1", "done 1 new 3", "error 2 …" in order.
    std::vector<std::string> sync_events() {
        std::vector<std::string> out;
        for (const auto& [kind, payload] : sink_->events()) {
            // Read for each recorded event, including kinds that may carry no company_id; the
            // default 0 keeps those from throwing before the kind is checked.
            const auto id = payload.value("company_id", std::int64_t{0});
            if (kind == CoreEvent::KsefBackgroundSyncStarted) out.push_back(fmt::format("started {}", id));
            if (kind == CoreEvent::KsefBackgroundSyncDone)
                out.push_back(fmt::format("done {} new {}", id, payload.at("new_invoices").get<int>()));
            if (kind == CoreEvent::KsefBackgroundSyncError)
                out.push_back(fmt::format("error {} {}", id, payload.at("message").get<std::string>()));
        }
        // Emptying the sink makes each call report only what was sent since the previous one, so
        // an empty result means that the latest pass announced nothing.
        sink_->clear();
        return out;
    }
    // A ready invoice of company 1.
    std::int64_t ready_invoice() {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code, gross_total, net_total) VALUES "
            "('FV/1/12/2026', '2026-12-14', 'issued', 'ready_to_send', 'invoice', 'VAT', 1, 'Odbiorca S.A.', "
            "'1234563218', 'NIP', '7', '30-001', 'Kraków', 'PL', 123, 100)"));
        // SQLite keeps the last row id per connection, so it has to be read from the connection
        // that made the insert, before that is given back.
        const auto id = connection->last_insert_rowid();
        // The line and the VAT summary repeat the invoice's totals: net 100 at 23% gives VAT 23
        // and gross 123. This call takes a second connection while the first is still held; the
        // invoice row is already committed by then, so the new rows can refer to it.
        sql(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                        "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', "
                        "23, 123);"
                        "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                        "VALUES ({0}, '23', 100, 23, 123);",
                        id));
        return id;
    }

    // Members are destroyed in reverse order, so the directory outlives the pool and the state
    // that were opened in it.
    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    std::shared_ptr<core_events::RecordingSink> sink_ = std::make_shared<core_events::RecordingSink>();
    // Program time stands still until a test calls advance, which is what makes exact timestamps
    // and remaining seconds comparable. Keep it above scoped_clock_, which refers to it and must
    // be destroyed first. Both exist before SetUp runs, so the rows written there already see this
    // time.
    util::FixedClock clock_{at("2026-12-15T12:00:00Z")};
    util::ScopedClock scoped_clock_{clock_};
};

} // namespace background_passes_test

using background_passes_test::BackgroundPasses;
using background_passes_test::persistent_401;

// Covers one full cycle of the schedule: a first pass where both companies are due, a second at
// the same instant where neither is, and a third 16 minutes later.
TEST_F(BackgroundPasses, LoopSyncsEveryCompanyOnItsIntervalAndSendsTheQueue) {
    // Queued before the first pass, so that a single pass has to both synchronise the companies
    // and bring this invoice to "accepted".
    const auto queued = ready_invoice();
    background::BackgroundRequests requests;
    std::stop_source running;
    const auto services = background::production_sync_services();
    // Calls one pass directly instead of starting the loop's thread, so the test decides when each
    // tick happens and can move the clock between two of them.
    const auto pass = [&] { background::run_auto_sync_pass(state_, sink_, requests, services, running.get_token()); };

    pass();
    // The order matters as well as the content: the active company is finished before the other
    // one starts.
    EXPECT_EQ(sync_events(), (std::vector<std::string>{"started 1", "done 1 new 3", "started 2", "done 2 new 2"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE direction = 'received' AND company_id = 1"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE direction = 'received' AND company_id = 2"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_config WHERE last_background_sync_at IS NOT NULL"), 2);
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", queued)), "accepted");
    // Both companies' leases must be given back by the end of the pass; one left behind would
    // stand in the way of the next synchronisation.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_lease"), 0);

    // Not due yet: KSeF is not asked at all.
    peer().clear_journal();
    // The clock has not moved since both companies were stamped, so no time of the interval has
    // passed. The journal was emptied just before, so one request of any kind would show.
    pass();
    EXPECT_TRUE(sync_events().empty());
    EXPECT_TRUE(peer().journal().empty());

    // After the interval both run again and find nothing new.
    clock_.advance(16min);
    pass();
    // The peer still holds the same invoices, and those stored by the first pass do not count as
    // new again: 3 and 2 become 0 and 0.
    EXPECT_EQ(sync_events(), (std::vector<std::string>{"started 1", "done 1 new 0", "started 2", "done 2 new 0"}));
}

// The background pass judges KSeF's refusal by its code and a token that
// does not decrypt by its kind; either way the company keeps its place in
// the background work with the problem recorded, and is asked again once
// per interval, not on every pass: a refusal may end without new credentials.
TEST_F(BackgroundPasses, RefusedCredentialsAreAskedAgainOncePerInterval) {
    using background_passes_test::nip_other;
    // A refusal of 0 leaves the account accepting its token, and an empty sql changes nothing, so
    // each case spoils exactly one side: the peer's answer or the stored secret.
    struct Case {
        const char* name;
        int refusal;
        const char* sql;
        const char* kind;
    };
    const Case cases[] = {
        {"token refused", 450, "", "token_rejected"},
        {"no rights in the context", 415, "", "no_permission"},
        {"token that does not decrypt", 0, "UPDATE company_config SET ksef_token_encrypted = 'enc1:!!:!!' WHERE id = 2",
         "token_rejected"},
    };
    background::BackgroundRequests requests;
    std::stop_source running;
    const auto services = background::production_sync_services();
    const auto pass = [&] { background::run_auto_sync_pass(state_, sink_, requests, services, running.get_token()); };
    const std::string token = MUST(crypto::encrypt_stored_secret(fmt::format("token-{}", nip_other)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null stamp makes both companies due at once. Without it the second case would start at
        // the moment of the first case's last pass, and nothing would run.
        sql("DELETE FROM ksef_credential_errors; UPDATE company_config SET last_background_sync_at = NULL");
        state_->bg_sync_errors.write([](auto& errors) { errors.clear(); });
        // Puts a readable token back before the case's own statement, because the last case
        // overwrites it. In the other order that statement would be undone here.
        MUST(MUST(pool_->acquire())->execute("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = 2", token));
        if (*c.sql) sql(c.sql);
        set_account(nip_other, c.refusal);
        // A session left from before would let the pass work without logging in, and the refusal
        // set on the account would never be met.
        ksef::orchestration::clear_cached_session(state_->ksef_session, 2);

        pass();
        (void)sync_events();
        // The inner select yields null when the company has no row, and COALESCE turns that into
        // 'none', so a missing error shows up as a plain mismatch of kinds.
        EXPECT_EQ(scalar<std::string>("SELECT COALESCE((SELECT kind FROM ksef_credential_errors WHERE company_id = 2), "
                                      "'none')"),
                  c.kind);
        const auto refusals = sink_->payloads_of(core_events::CoreEvent::KsefCredentialError).size();
        // A company with a recorded credential error must still be listed for background work; if
        // it dropped out, nothing would ask KSeF again once the refusal had ended.
        std::vector<std::int64_t> served;
        for (const auto& company : MUST(companies::list_background_companies(pool_))) served.push_back(company.id);
        EXPECT_EQ(served, (std::vector<std::int64_t>{1, 2}));
        // One minute after the refused pass neither company is due: the failed attempt uses up the
        // interval just as a successful one does.
        clock_.advance(1min);
        pass();
        EXPECT_TRUE(sync_events().empty());
        // Together with the minute above this makes 16 minutes since the first pass, the same step
        // that makes companies due in the loop test.
        clock_.advance(15min);
        pass();
        const auto events = sync_events();
        // An assertion that stops the test, since the next line reads the third element. Company
        // 1's start and end fill places 0 and 1, so company 2's start is at 2.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2], "started 2");
        EXPECT_EQ(sink_->payloads_of(core_events::CoreEvent::KsefCredentialError).size(), refusals);
    }
}

// A 401 that a fresh session does not mend, and a renewal that KSeF refuses
// with its code, are credential errors of either pass, stored under the
// pass's own text.
TEST_F(BackgroundPasses, RefusalsAfterA401BecomeCredentialErrors) {
    using background_passes_test::nip_active;
    using background_passes_test::nip_other;
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    // A non-zero refusal_after_first_session asks for a session made while the account is still
    // good and refused from then on; 0 starts the pass without a session and leaves the account
    // good.
    struct Case {
        const char* name;
        bool active;
        int refusal_after_first_session;
        std::vector<Fault> faults;
        const char* kind;
        const char* message_start;
    };
    // Two 401 answers use up the first try of both subject types, so the retry would pass if the
    // renewal did; four leave enough for the retries to be refused as well. In the second case the
    // refresh request fails too, so the active pass has to log in again with its token and there
    // meets code 450.
    const std::vector<Case> cases = {
        {"active: 401 again after the renewal",
         true,
         0,
         {Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 4)},
         "no_permission",
         "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu."},
        {"active: the renewal refused",
         true,
         450,
         {Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 2),
          Fault::server_error("POST /auth/token/refresh", 401, ErrorBody::Empty)},
         "token_rejected",
         "Ponowne uwierzytelnienie KSeF nie powiodło się: KSeF odrzucił token"},
        {"other: the renewal refused",
         false,
         450,
         {Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 2)},
         "token_rejected",
         "Ponowne uwierzytelnienie KSeF nie powiodło się: KSeF odrzucił token"},
    };
    background::BackgroundRequests requests;
    std::stop_source running;
    const auto services = background::production_sync_services();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock does not move between cases, so the stamps are cleared to make the companies
        // due again. The stored rate limits and synchronisation state go too, so that no case
        // starts from what the previous one left.
        sql("DELETE FROM ksef_credential_errors; DELETE FROM ksef_rate_limits; DELETE FROM ksef_sync_state; "
            "UPDATE company_config SET last_background_sync_at = NULL");
        state_->bg_sync_errors.write([](auto& errors) { errors.clear(); });
        peer().clear_faults();
        // Both accounts accept their tokens again before anything logs in; a refusal left by the
        // previous case would already break the first session below.
        for (const auto* nip : {nip_active, nip_other}) set_account(nip);
        for (const std::int64_t id : {1, 2}) ksef::orchestration::clear_cached_session(state_->ksef_session, id);
        const std::int64_t company = c.active ? 1 : 2;
        // The session has to come first and the refusal second. With the refusal already set, this
        // login would fail, and the case would never reach the renewal after a 401 that it is
        // about.
        if (c.refusal_after_first_session) {
            (void)MUST(ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(*state_), company));
            set_account(c.active ? nip_active : nip_other, c.refusal_after_first_session);
        }
        // Added after the first session is made, so the faults are spent on the pass's own
        // requests.
        for (const auto& fault : c.faults) peer().add_fault(fault);

        // The active company goes through the loop's pass, which also serves company 2 afterwards;
        // the checks below therefore name the company they read.
        if (c.active)
            background::run_auto_sync_pass(state_, sink_, requests, services, running.get_token());
        else
            (void)run_other();
        const auto message = scalar<std::string>(fmt::format(
            "SELECT COALESCE((SELECT message FROM ksef_credential_errors WHERE company_id = {}), 'none')", company));
        // Only the beginning is compared, because the stored text goes on with details. The
        // message is printed on failure, since a bare false would not show what was stored.
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_EQ(
            scalar<std::string>(fmt::format(
                "SELECT COALESCE((SELECT kind FROM ksef_credential_errors WHERE company_id = {}), 'none')", company)),
            c.kind);
    }
}

// The environment is switched while the renewal is on its way: the refusal
// that comes after the switch belongs to the environment left, and nothing
// is recorded for the company.
TEST_F(BackgroundPasses, ARefusalAfterAnEnvironmentSwitchIsNotRecorded) {
    using background_passes_test::nip_active;
    using background_passes_test::nip_other;
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    background::BackgroundRequests requests;
    std::stop_source running;
    const auto services = background::production_sync_services();
    // The same story is played for both passes, since each handles a refused renewal in its own
    // code.
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "other");
        const std::int64_t company = active ? 1 : 2;
        const char* nip = active ? nip_active : nip_other;
        sql("DELETE FROM ksef_credential_errors; DELETE FROM ksef_sync_state");
        peer().clear_faults();
        set_account(nip);
        ksef::orchestration::clear_cached_session(state_->ksef_session, company);
        (void)MUST(ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(*state_), company));
        // Set after the session was made, so the first login succeeds and only the renewal is
        // refused.
        set_account(nip, 450);
        // The login just made has left its own POST /auth/ksef-token in the journal. Without
        // clearing it, the wait for one such request below would be satisfied before the pass had
        // begun, and the switch would come too early.
        peer().clear_journal();
        // The 401 answers force a renewal, the failed refresh sends it on to a login with the
        // token, and the hold keeps that login waiting at the peer until it is released.
        peer().add_fault(Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 2));
        peer().add_fault(Fault::server_error("POST /auth/token/refresh", 401, ErrorBody::Empty));
        peer().add_fault(Fault::hold("POST /auth/ksef-token"));
        // A second thread is needed because this one is blocked inside the pass while the login is
        // held. It waits for the login to arrive, switches the environment and only then lets the
        // answer go, so the refusal is sure to come after the switch.
        std::jthread switcher([&] {
            if (peer().wait_for_requests("POST /auth/ksef-token", 1, ksef_peer::Peer::Stage::Arrived,
                                         std::chrono::seconds(20)))
                state_->environment_epoch.bump();
            // Runs even when the wait timed out; otherwise a held login would keep the pass, and
            // with it the test, waiting.
            peer().release_held();
        });
        if (active)
            background::run_auto_sync_pass(state_, sink_, requests, services, running.get_token());
        else
            EXPECT_FALSE(run_other());
        // Joined before the next round, which clears the peer's faults and journal that this
        // thread works with.
        switcher.join();
        // Counts the rows of all companies, so a refusal recorded under the wrong company fails
        // the test too.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_credential_errors"), 0);
    }
}

// A renewal made again because the first grew old: only KSeF refusing the
// credentials is judged at once; any other failure waits for the next cycle.
TEST_F(BackgroundPasses, ASecondRenewalCountsOnlyWhenKsefRefusesTheCredentials) {
    using background_passes_test::nip_other;
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    struct Case {
        const char* name;
        int refusal; // else KSeF is unavailable for the second renewal
        int credential_errors;
        bool completes; // else the pass ends with the renewal's failure
    };
    const Case cases[] = {
        {"refused with its code", 450, 1, false},
        {"KSeF unavailable", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM ksef_credential_errors");
        state_->bg_sync_errors.write([](auto& errors) { errors.clear(); });
        peer().clear_faults();
        // Undoes the refusal that the first case sets from inside its hook, so the second case can
        // make its first login.
        set_account(nip_other);
        ksef::orchestration::clear_cached_session(state_->ksef_session, 2);

        int runs = 0;
        auto now = std::chrono::steady_clock::now();
        ksef::orchestration::SyncCompanyHooks hooks;
        // Each reading is 2 minutes later than the one before, so the session from the first
        // renewal already counts as old when the second retry is due, and the pass renews again
        // without the test having to wait.
        hooks.steady_now = [&] { return now += 2min; };
        hooks.run_subject = [&](ksef::SubjectType, ksef::orchestration::SyncDirection, const std::string&) {
            ksef::SubjectSyncOutcome outcome;
            // Runs 1 and 2 are the first tries of the two subject types, both answered with 401,
            // which leads to the first renewal. Run 3 is the first type's retry; it passes and
            // spoils the next login on its way out. The renewal before the second type's retry
            // then fails, so there is no run 4.
            if (++runs <= 2) {
                outcome.error = Error(ErrorKind::Http, "KSeF HTTP error 401");
                outcome.http_status = 401;
            } else if (runs == 3) { // the first retry passes; the next authentication fails
                set_account(nip_other, c.refusal);
                // With no refusal code the account stays good, so the login is made to fail by a
                // 503 instead, a failure that says nothing about the credentials.
                if (!c.refusal) peer().add_fault(Fault::server_error("POST /auth/ksef-token", 503, ErrorBody::Empty));
            }
            return outcome;
        };
        const auto result = run_other(hooks);
        EXPECT_EQ(runs, 3);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 2"), c.credential_errors);
        // A refusal ends the pass with an error, while an unavailable KSeF lets it complete with
        // what the first subject type brought. The error text is read only when there is no
        // result, as a result has none.
        EXPECT_EQ(result.has_value(), c.completes) << (result ? std::string() : result.error().text());
    }
}

// Tabulates what the other-company pass leaves behind for each way it can end: the returned value,
// the error entry in memory, the time stamp, the stored credential error and the number of logins.
TEST_F(BackgroundPasses, OtherCompanyBookkeeping) {
    struct Case {
        const char* name;
        std::vector<ksef_peer::Fault> faults;
        std::optional<std::string> error; // prefix of the pass's error text; none: a result
        std::optional<std::string> entry; // prefix of the error entry's message
        bool stamped;
        bool credential_error;
        int authentications; // besides the first
    };
    using ksef_peer::ErrorBody;
    using ksef_peer::Fault;
    // The rule behind the rows: a pass that returns a result is stamped, even if one subject type
    // failed, and that failure is kept as an error entry. A pass ended by a lasting 401 or by a
    // 429 returns an error and leaves neither a stamp nor an entry; the 401 is stored as a
    // credential error instead.
    const std::vector<Case> cases = {
        {"clean", {}, std::nullopt, std::nullopt, true, false, 0},
        {"401 on both subject types, one renewal",
         {Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 2)},
         std::nullopt,
         std::nullopt,
         true,
         false,
         1},
        {"401 again right after the renewal",
         {Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 4)},
         persistent_401,
         std::nullopt,
         false,
         true,
         1},
        {"the second subject type fails",
         {[] {
             auto fault = Fault::server_error("POST /invoices/exports", 400, ErrorBody::Empty, 1);
             // Lets the first export request through, so the 400 meets the second subject type
             // while the first one has already succeeded.
             fault.skip = 1;
             return fault;
         }()},
         std::nullopt,
         "Nie udało się rozpocząć eksportu KSeF: KSeF odrzucił zapytanie programu (HTTP 400).",
         true,
         false,
         0},
        {"429 on the first subject type",
         {Fault::rate_limited("POST /invoices/exports", "120")},
         "KSeF ograniczył liczbę zapytań",
         std::nullopt,
         false,
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM ksef_credential_errors; DELETE FROM ksef_rate_limits; DELETE FROM ksef_sync_state; "
            "UPDATE company_config SET last_background_sync_at = NULL");
        // A rate limit is kept in memory as well as in the table, so clearing the table alone
        // could leave the NIP blocked for the next case.
        state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
        state_->bg_sync_errors.write([](auto& errors) { errors.clear(); });
        // Makes each case begin with a login, the one that the 1 in the count of authentications
        // stands for.
        ksef::orchestration::clear_cached_session(state_->ksef_session, 2);
        peer().clear_faults();
        for (const auto& fault : c.faults) peer().add_fault(fault);
        // Keeps the request counts to one case. The check after the loop reads the journal of the
        // last case, so the 429 case has to stay at the end of the table.
        peer().clear_journal();

        auto result = run_other();
        if (c.error) {
            // Stops the test on an unexpected success, because the next line reads the error that
            // would then not be there.
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().text().starts_with(*c.error)) << result.error().text();
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_TRUE(result->authenticated);
        }
        const auto entry = error_entry(2);
        EXPECT_EQ(entry.has_value(), c.entry.has_value());
        if (entry && c.entry) {
            EXPECT_TRUE(entry->message.starts_with(*c.entry)) << entry->message;
            // The entries were cleared for this case, so its one failure must be counted as the
            // first.
            EXPECT_EQ(entry->consecutive_failures, 1u);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_config WHERE id = 2 AND last_background_sync_at IS NOT NULL"),
                  c.stamped ? 1 : 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 2"),
                  c.credential_error ? 1 : 0);
        // With one renewal for a 401 on both subject types this comes to 1 + 1 = 2; a renewal for
        // each type would give 3.
        EXPECT_EQ(requests("POST", "/auth/ksef-token"), 1 + c.authentications);
    }
    // The 429 blocked the NIP: the first subject type only, the second never asked.
    EXPECT_EQ(requests("POST", "/invoices/exports"), 1);
}

// The environment changes while a subject type is running, and that type then fails. In an
// unchanged environment such a failure leaves an error entry; here it belongs to the environment
// that was left, so neither entry nor stamp may appear.
TEST_F(BackgroundPasses, OtherCompanyLeavesNothingAfterAnEnvironmentSwitch) {
    ksef::orchestration::SyncCompanyHooks hooks;
    hooks.run_subject = [&](ksef::SubjectType, ksef::orchestration::SyncDirection, const std::string&) {
        state_->environment_epoch.bump();
        ksef::SubjectSyncOutcome failed;
        failed.error = Error("KSeF HTTP error 400: x");
        return failed;
    };
    auto result = run_other(hooks);
    ASSERT_FALSE(result);
    // The switch takes precedence over the failure that the hook returned, so the HTTP 400 text
    // must not come through.
    EXPECT_EQ(result.error().text(), "environment switched");
    EXPECT_FALSE(error_entry(2));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_config WHERE last_background_sync_at IS NOT NULL"), 0);
}

TEST_F(BackgroundPasses, ActiveCompanyPass) {
    EXPECT_EQ(run_active(), "completed, 3 new");
    // A completed pass leaves one row for the company here even when nothing failed; a pass that
    // loses its lease leaves none, as the lease test below checks.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_last_sync_failures WHERE company_id = 1"), 1);
    // The loop stamps the active company, the pass does not.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_config WHERE last_background_sync_at IS NOT NULL"), 0);

    // A stored block: no subject type runs, the event carries the whole seconds left.
    ksef::orchestration::record_rate_limit(ksef::orchestration::rate_limit_parts(*state_), 1, 125,
                                           state_->environment_epoch.current());
    // Half a second into a block of 125 leaves 124.5 seconds, which must be reported as 124.
    // Without this step a mistake in the rounding would not show.
    clock_.advance(500ms);
    peer().clear_journal();
    // Drops the events of the first pass, so the one rate-limit event counted below can come only
    // from the blocked pass.
    sink_->clear();
    EXPECT_EQ(run_active(), "rate limited 124");
    // The stored block is enough to stop the pass; KSeF is not asked to confirm it.
    EXPECT_EQ(requests("POST", "/invoices/exports"), 0);
    const auto limited = sink_->payloads_of(CoreEvent::KsefRateLimited);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].at("retry_after_secs"), 124);
}

TEST_F(BackgroundPasses, ActiveCompanyChangedBeforeThePass) {
    // The tick took company 2 to be active; company 1 is. A 429 while building
    // company 1's context is charged to company 1.
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /auth/challenge", "90"));
    // Has to exist before the pass runs, since the message checked below is written during it.
    test_support::LogCapture log;
    // The lease and the argument say company 2, while the state still has company 1 as active. No
    // session is cached yet, so building the context logs in and meets the 429 at the challenge.
    EXPECT_EQ(run_active(2), "rate limited 90");
    EXPECT_TRUE(
        ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(*state_), 1).has_value());
    // Company 2 never caused the 429, so its own synchronisation must not be held back by it.
    EXPECT_FALSE(
        ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(*state_), 2).has_value());
    EXPECT_TRUE(log.any_message_contains("any 429 back-off is charged to 1"));

    // Without a 429 the pass ends before any subject type.
    sql("DELETE FROM ksef_rate_limits");
    // The block charged to company 1 is removed from memory as well as from the table; otherwise
    // the second run would end as rate limited again and not reach the check of the company.
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
    peer().clear_journal();
    EXPECT_EQ(run_active(2), "company switched");
    EXPECT_EQ(requests("POST", "/invoices/exports"), 0);
}

// Another process takes the lease over while the first subject type runs. The pass must notice
// before it starts the second type and stop there, so that two owners do not synchronise one
// company side by side.
TEST_F(BackgroundPasses, ActiveCompanyLeaseTakenOverBetweenSubjectTypes) {
    std::vector<ksef::SubjectType> ran;
    ksef::orchestration::SyncCompanyHooks hooks;
    hooks.run_subject = [&](ksef::SubjectType subject_type, ksef::orchestration::SyncDirection, const std::string&) {
        ran.push_back(subject_type);
        // Changing the stored token makes the row belong to someone else: the pass still holds the
        // old token, which no longer matches. The subject type itself reports success, so the
        // lease is the one thing that can end the pass.
        sql("UPDATE sync_lease SET token = 'taken over'");
        return ksef::SubjectSyncOutcome{};
    };
    EXPECT_EQ(run_active(1, hooks), "lease: lease przejęty albo zwolniony");
    // One recorded type proves that the lease is checked between the two, not just at the end.
    EXPECT_EQ(ran, (std::vector<ksef::SubjectType>{ksef::SubjectType::Subject1}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_last_sync_failures"), 0);
}

// Each pass that reached KSeF is recorded as the company's last
// synchronisation, or as its last failed one with the reason; a pass cut
// short by a switch or another process is not.
TEST_F(BackgroundPasses, PassesAreRecordedAsTheCompanysLastSynchronisation) {
    // Joins the last success, the last failure and its reason into one line, with '-' for a null,
    // so a single comparison shows which part changed and which stayed. The company must already
    // have a row.
    const auto attempts = [&](std::int64_t company_id) {
        return scalar<std::string>(fmt::format(
            "SELECT coalesce(succeeded_at, '-') || ' | ' || coalesce(failed_at, '-') || ' | ' || coalesce(failure, "
            "'-') FROM ksef_sync_attempts WHERE company_id = {}",
            company_id));
    };
    EXPECT_EQ(run_active(), "completed, 3 new");
    EXPECT_EQ(attempts(1), "2026-12-15T12:00:00Z | - | -");

    // The received invoices could not be fetched: the pass completes, but it did not succeed.
    clock_.advance(1min);
    auto faults = ksef_peer::Fault::server_error("POST /invoices/exports", 503, ksef_peer::ErrorBody::Html);
    // The first export, for issued invoices, goes through, and the one for received invoices gets
    // the 503.
    faults.skip = 1;
    peer().clear_faults();
    peer().add_fault(faults);
    EXPECT_EQ(run_active(), "completed, 0 new");
    // Success and failure are kept apart: the time of 12:00 stays, and the failure of 12:01 is put
    // beside it.
    EXPECT_EQ(attempts(1), "2026-12-15T12:00:00Z | 2026-12-15T12:01:00Z | nie pobrano faktur otrzymanych — KSeF był "
                           "chwilowo niedostępny albo nie odpowiedział na czas.");

    // Another company whose every subject type failed.
    peer().clear_faults();
    // Two faults cover both subject types. Nothing was fetched, so the pass ends with an error,
    // and the stored reason names the first type that failed.
    peer().add_fault(ksef_peer::Fault::server_error("POST /invoices/exports", 503, ksef_peer::ErrorBody::Html, 2));
    EXPECT_FALSE(run_other());
    EXPECT_EQ(attempts(2), "- | 2026-12-15T12:01:00Z | nie pobrano faktur wystawionych — KSeF był chwilowo "
                           "niedostępny albo nie odpowiedział na czas.");

    // A 429 is a failed attempt too.
    clock_.advance(1min);
    peer().clear_faults();
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /invoices/exports", "90"));
    EXPECT_EQ(run_active(), "rate limited 90");
    // The newer failure replaces the reason and time of the one at 12:01, and the success of 12:00
    // is still kept. The 90 seconds are worded as about 2 minutes.
    EXPECT_EQ(attempts(1), "2026-12-15T12:00:00Z | 2026-12-15T12:02:00Z | KSeF ograniczył liczbę zapytań. Kolejna "
                           "synchronizacja możliwa za ok. 2 min.");
    sql("DELETE FROM ksef_rate_limits");
    // A block still in force would end the next run of company 1 as rate limited, before the hook
    // that takes the lease over is called.
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });

    // Cut short by a switch or another process: nothing is recorded.
    clock_.advance(1min);
    ksef::orchestration::SyncCompanyHooks taken_over;
    // The subject type succeeds, so if the lost lease went unnoticed, the pass would be recorded
    // as a success at 12:03 and the comparison below would fail.
    taken_over.run_subject = [&](ksef::SubjectType, ksef::orchestration::SyncDirection, const std::string&) {
        sql("UPDATE sync_lease SET token = 'taken over'");
        return ksef::SubjectSyncOutcome{};
    };
    EXPECT_EQ(run_active(1, taken_over), "lease: lease przejęty albo zwolniony");
    ksef::orchestration::SyncCompanyHooks switching;
    switching.run_subject = [&](ksef::SubjectType, ksef::orchestration::SyncDirection, const std::string&) {
        // The counterpart for the other company: an environment switch during a subject type that
        // succeeds. The pass must still return an error.
        state_->environment_epoch.bump();
        return ksef::SubjectSyncOutcome{};
    };
    EXPECT_FALSE(run_other(switching));
    // Both lines are the same as before the two interrupted passes: neither the success nor the
    // failure time has moved to 12:03.
    EXPECT_EQ(attempts(1), "2026-12-15T12:00:00Z | 2026-12-15T12:02:00Z | KSeF ograniczył liczbę zapytań. Kolejna "
                           "synchronizacja możliwa za ok. 2 min.");
    EXPECT_EQ(attempts(2), "- | 2026-12-15T12:01:00Z | nie pobrano faktur wystawionych — KSeF był chwilowo "
                           "niedostępny albo nie odpowiedział na czas.");

    // Then it succeeds: the failure stays as the last failed one, behind the success.
    clock_.advance(1min);
    // The earlier switch does not hold this pass back: it starts in the environment now current
    // and completes. Four advances of one minute put the success at 12:04, while the failure keeps
    // its time of 12:01 and its reason.
    EXPECT_TRUE(run_other());
    EXPECT_EQ(attempts(2), "2026-12-15T12:04:00Z | 2026-12-15T12:01:00Z | nie pobrano faktur wystawionych — KSeF był "
                           "chwilowo niedostępny albo nie odpowiedział na czas.");
}
