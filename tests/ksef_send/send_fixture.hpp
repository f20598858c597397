// A migrated database with one company and a KSeF peer that knows its NIP,
// a client whose pauses are recorded, and ready invoices to send.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_state.hpp"
#include "crypto/primitives.hpp"
#include "ksef/send.hpp"
#include "ksef/session_records.hpp"
#include "ksef_client/login.hpp"
#include "ksef_peer/documents.hpp"
#include "support/data_paths.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace send_fixture {

using namespace app_lib;
using namespace app_lib::ksef::send;
using core_events::CoreEvent;

// The peer account, the company_config row and the logins share this NIP; a login under another
// one would not match the account added in SetUp.
constexpr const char* seller_nip = "5265877635";
constexpr const char* buyer_nip = "1234563218";

// SetUp ties three parts together: the peer's account, the database row of company 1 and a client
// reached only through access_. Tests put rows in with invoice(), run send(), then read the result
// from the database, the recorded events or the peer itself.
class SendFixture : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        // The base goes first because peer() is used right after it, to add the account and to get
        // the client's address.
        KsefPeerTest::SetUp();
        ksef_peer::Account account;
        account.nip = seller_nip;
        account.tokens = {"token"};
        peer().add_account(account);
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        state_ = app_state::new_app_state(pool_, db::KsefEnvironment::Test, temp_.path(), 1);
        // The client's pause returns at once instead of waiting, so polling takes no real time.
        // on_pause is looked up at each pause, so a test may set it after SetUp and change
        // something between two polls.
        client_ = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                         {.pause = [this](std::chrono::milliseconds) {
                                             if (on_pause) on_pause();
                                         }});
        // One login serves both the first session and the refresh, so authentications_ counts the
        // two together. The company id passed in is ignored, since there is a single account.
        auto log_in = [this](std::int64_t) -> Result<std::string> {
            ++authentications_;
            return ksef_client_test::log_in(*client_, seller_nip, "token");
        };
        access_.ensure_session = log_in;
        access_.refresh_or_reauthenticate = log_in;
        access_.client_for_environment = [this](db::KsefEnvironment) -> Result<std::shared_ptr<ksef::KsefClient>> {
            return client_;
        };
        // The id is fixed at 1 because invoice() writes that company_id and send() passes it on.
        sql(fmt::format("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                        "city) VALUES (1, 'Firma', '{}', 'Długa', '5', '00-001', 'Warszawa')",
                        seller_nip));
    }
    void TearDown() override {
        // The state and the client are let go before the base tears down what they were set up
        // against.
        state_.reset();
        client_.reset();
        KsefPeerTest::TearDown();
    }

    // Runs a batch, so the text may hold several statements; invoice() passes two inserts at once.
    void sql(const std::string& text) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(text));
    }
    // The column name is formatted into the query, as SQL cannot bind a name; only the id is
    // bound. A NULL column gives nullopt.
    std::optional<std::string> column(std::int64_t id, const std::string& name) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(
            fmt::format("SELECT {} FROM invoices WHERE id = ?", name),
            [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, id));
    }
    std::string scalar_text(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(query, [](const db::Row& row) { return row.get_first<std::string>(); }));
    }
    std::int64_t count(const std::string& query) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_one(query, [](const db::Row& row) { return row.get_first<std::int64_t>(); }));
    }

    // A ready invoice with a buyer, one line at 100 net and 23% VAT.
    std::int64_t invoice(const std::string& number, const std::string& status = "ready_to_send") {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code, gross_total, net_total) VALUES (?, "
            "'2026-03-01', 'issued', ?, 'invoice', 'VAT', 1, 'Odbiorca S.A.', ?, 'NIP', '7', '30-001', 'Kraków', "
            "'PL', 123, 100)",
            number, status, buyer_nip));
        // The row id belongs to the connection that made the insert, so it is read here, before
        // sql() takes another one.
        const auto id = connection->last_insert_rowid();
        // sql() acquires its own connection while this one is still held, so the pool must be able
        // to give two. The line and the summary agree with the header: 100 net + 23 VAT = 123
        // gross.
        sql(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                        "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', "
                        "23, 123);"
                        "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                        "VALUES ({0}, '23', 100, 23, 123);",
                        id));
        return id;
    }

    // The epoch is read at the call, so the send starts under the environment in force at that
    // moment.
    Result<SendInvoiceResult> send(std::int64_t id, AdoptDuplicate adopt = AdoptDuplicate::No,
                                   Taken taken = Taken::ByTheUser) {
        return send_invoice_core(*state_, sink_, access_, state_->environment_epoch.current(), 1, id, adopt, taken);
    }

    // A ready invoice sent until KSeF took it and its status polls ran out:
    // pending, its session noted. None when the send ended otherwise.
    std::optional<std::int64_t> pending_invoice(const std::string& number) {
        const auto id = invoice(number);
        const auto settings = peer().settings();
        auto slow = settings;
        // Far more processing answers than the send waits for, so it stops with the invoice still
        // pending.
        slow.invoice_pending_polls = 40;
        peer().set_settings(slow);
        const auto sent = send(id);
        // Restored before the result is looked at, so the early return cannot leave the peer slow
        // for later sends.
        peer().set_settings(settings);
        if (!sent || sent->ksef_status != "pending") return std::nullopt;
        return id;
    }

    // "old>new" of every status change.
    std::vector<std::string> status_changes() {
        std::vector<std::string> out;
        for (const auto& p : sink_.payloads_of(CoreEvent::InvoiceStatusChanged))
            out.push_back(p.at("old_status").get<std::string>() + ">" + p.at("new_status").get<std::string>());
        return out;
    }

    // Invoices KSeF accepted, over every session of the seller.
    std::uint32_t invoices_in_ksef() {
        // A client of its own: KSeF's keys as it lists them now, whatever the send's client keeps.
        const auto own = *ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(),
                                                {.pause = [](std::chrono::milliseconds) {}});
        const auto token = ksef_client_test::log_in(*own, seller_nip, "token");
        auto listed = MUST(ksef::to_result(ksef::ksef_get_json<ksef::SessionsQueryResponse>(
            *own, "/sessions?sessionType=Online&pageSize=100", token)));
        std::uint32_t n = 0;
        // Sums the one page asked for, so up to 100 online sessions are counted.
        for (const auto& s : listed.sessions) n += s.successful_invoice_count;
        return n;
    }

    test_support::TempDir temp_;
    db::Pool pool_;
    app_state::SharedAppState state_;
    std::shared_ptr<ksef::KsefClient> client_;
    SendAccess access_;
    core_events::RecordingSink sink_;
    // Empty unless a test sets it; the pause then does nothing.
    std::function<void()> on_pause;
    int authentications_ = 0;
};

} // namespace send_fixture
