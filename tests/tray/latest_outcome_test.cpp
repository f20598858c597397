// A company's failure or refusal in the tray stands only while it is the
// company's latest outcome with KSeF: a later successful login, send or
// synchronisation, by whichever program, ends it. The lines are built from
// the status the service would answer, over a database worked against the
// KSeF peer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_state.hpp"
#include "background/company_sync.hpp"
#include "commands/ksef.hpp"
#include "coordination/lease.hpp"
#include "crypto/token_crypto.hpp"
#include "daemon/status.hpp"
#include "db/sqlite.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/send.hpp"
#include "status_lines.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/ready_invoice.hpp"
#include "support/temp_dir.hpp"
#include "tray/view.hpp"
#include "util/time.hpp"

namespace latest_outcome_test {

using namespace app_lib;
using namespace std::chrono_literals;
using ksef_peer::ErrorBody;
using ksef_peer::Fault;

constexpr const char* nip_active = "5265877635";
constexpr const char* nip_beta = "3935777054";

util::SysTime at(std::string_view text) { return *util::parse_rfc3339(text); }

// Alfa (active) and Beta, each with its token at the peer; Beta's lines are
// looked at. Both sides' clocks at 2026-12-15 12:00 UTC.
class TrayLatestOutcome : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        peer().set_clock(at("2026-12-15T12:00:00Z"));
        account(nip_active, "token-a");
        account(nip_beta, "token-1");
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, "
            "ksef_token_encrypted) VALUES (1, 'Alfa', ?, 'Długa', '5', '00-001', 'Warszawa', ?), (2, 'Beta', ?, "
            "'Krótka', '7', '30-001', 'Kraków', ?)",
            nip_active, MUST(crypto::encrypt_stored_secret("token-a")), nip_beta,
            MUST(crypto::encrypt_stored_secret("token-1"))));
        auto client = MUST(ksef::to_result(
            ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(), {.pause = [](auto) {}})));
        state_->ksef_session.client.write([&](auto& slot) { slot = client; });
        snapshots_.start(state_);
    }
    void TearDown() override {
        snapshots_.stop();
        state_->background.shutdown();
        state_.reset();
        KsefPeerTest::TearDown();
    }

    void account(const char* nip, std::string token, int refusal_code = 0) {
        ksef_peer::Account account;
        account.nip = nip;
        account.tokens = {std::move(token)};
        account.refusal_code = refusal_code;
        peer().add_account(account);
    }
    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }

    // Beta's lines in the tray, from the status the service would answer now.
    std::vector<std::string> beta_lines() { return tray_test::company_lines(snapshots_, "Beta"); }

    // Beta's background synchronisation, under its lease.
    Result<ksef::SyncResult> synchronise() {
        auto acquired = MUST(coordination::acquire_sync_lease(*state_, 2));
        auto held = std::move(std::get<coordination::LeaseAcquired>(acquired).lease);
        auto result = ksef::orchestration::background_sync_inactive(state_, sink_, 2, held, {});
        coordination::release_sync_lease(std::move(held));
        return result;
    }
    void cache_session() { (void)MUST(ksef::orchestration::ensure_session(auth_parts(), 2)); }
    void log_in() { (void)MUST(ksef::orchestration::authenticate_and_store_session(auth_parts(), 2)); }
    // One invoice of Beta sent and accepted, on the session Beta has.
    void send() {
        auto connection = MUST(pool_->acquire());
        const auto id = test_support::insert_ready_invoice(*connection, 2, fmt::format("FV/{}/12/2026", ++sent_));
        const auto sent = ksef::send::send_invoice_core(*state_, *sink_, {}, state_->environment_epoch.current(), 2, id,
                                                        ksef::send::AdoptDuplicate::No, ksef::send::Taken::ByTheUser);
        ASSERT_TRUE(sent) << sent.error().text();
        EXPECT_EQ(sent->ksef_status, "accepted");
    }
    ksef::orchestration::AuthParts auth_parts() { return ksef::orchestration::auth_parts(*state_); }

    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    daemon::StatusSnapshots snapshots_;
    std::shared_ptr<core_events::RecordingSink> sink_ = std::make_shared<core_events::RecordingSink>();
    util::FixedClock clock_{at("2026-12-15T12:00:00Z")};
    util::ScopedClock scoped_clock_{clock_};
    int sent_ = 0;
};

const std::vector<std::string> nothing_new{"Beta: nic nowego"};

// A wrong token, the right one saved, then a successful login and a send:
// the refusal never comes back, neither as the refusal nor as the failed
// synchronisation it ended.
TEST_F(TrayLatestOutcome, ARefusedTokenIsGoneOnceTheRightOneLogsIn) {
    cache_session();
    account(nip_beta, "token-1", 450);
    peer().add_fault(Fault::server_error("POST /invoices/exports", 401, ErrorBody::Empty, 2));
    EXPECT_FALSE(synchronise());
    EXPECT_EQ(beta_lines(),
              (std::vector<std::string>{"Beta: nic nowego", "Beta: token KSeF odrzucony — zapisz nowy w aplikacji"}));

    clock_.advance(1min);
    account(nip_beta, "token-2");
    MUST(commands::store_ksef_token(pool_, 2, db::KsefEnvironment::Test, "token-2"));
    EXPECT_EQ(beta_lines(), nothing_new);
    clock_.advance(1min);
    log_in();
    EXPECT_EQ(beta_lines(), nothing_new);
    clock_.advance(1min);
    send();
    EXPECT_EQ(beta_lines(), nothing_new);
}

// A synchronisation that failed while KSeF was down stands until the next
// success of any kind: a login, a sent invoice or a synchronisation.
TEST_F(TrayLatestOutcome, AFailedSynchronisationEndsWithALaterSuccessOfAnyKind) {
    struct Case {
        const char* what;
        std::function<void()> succeed;
    };
    const Case cases[] = {
        {"a login", [&] { log_in(); }},
        {"a sent invoice", [&] { send(); }},
        {"a synchronisation", [&] { EXPECT_TRUE(synchronise()); }},
    };
    cache_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock_.advance(1min);
        peer().clear_faults();
        peer().add_fault(Fault::server_error("POST /invoices/exports", 503, ErrorBody::Html, 2));
        EXPECT_FALSE(synchronise());
        const auto failed = beta_lines();
        ASSERT_EQ(failed.size(), 2u) << testing::PrintToString(failed);
        EXPECT_TRUE(failed[1].ends_with(": KSeF był chwilowo niedostępny albo nie odpowiedział na czas.")) << failed[1];
        peer().clear_faults();
        clock_.advance(1min);
        c.succeed();
        EXPECT_EQ(beta_lines(), nothing_new);
    }
}

} // namespace latest_outcome_test
