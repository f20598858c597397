// The main flows of the product's KSeF client against the peer, written to a
// file for the check against the API description (api_exchanges.test.mjs,
// run by run-api-check.sh): authentication, a session with its send, status,
// close and UPO, a duplicate, the listings, an export, the public keys and
// the errors the flows meet. Skipped unless TOLVKA_API_EXCHANGES names the
// file.
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/token_crypto.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/sessions.hpp"
#include "ksef/sync/export_chunk.hpp"
#include "ksef_send/send_fixture.hpp"

using namespace app_lib;
using namespace std::chrono_literals;

namespace api_exchanges_test {

class ApiExchanges : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        file_ = std::getenv("TOLVKA_API_EXCHANGES");
        if (!file_) GTEST_SKIP() << "TOLVKA_API_EXCHANGES not set";
        SendFixture::SetUp();
        // The state's own access: the stored token, its renewal, the state's client.
        access_ = {};
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = 1",
                                 MUST(crypto::encrypt_stored_secret("token"))));
        // Every status poll answers "in progress" once first.
        peer().set_settings({.auth_pending_polls = 1, .invoice_pending_polls = 1, .export_pending_polls = 1});
    }

    std::string token() {
        return MUST(ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(*state_), 1));
    }

    const char* file_ = nullptr;
};

} // namespace api_exchanges_test

using api_exchanges_test::ApiExchanges;

TEST_F(ApiExchanges, MainFlowsAreWrittenForTheValidator) {
    // Authentication by KSeF token, then a renewal with the refresh token.
    const auto first = token();
    EXPECT_NE(MUST(ksef::orchestration::refresh_or_reauthenticate(ksef::orchestration::auth_parts(*state_), 1)), first);

    // A session: open, send, close, status, UPO.
    const auto accepted = invoice("FV/API/1");
    const auto sent = MUST(send(accepted));
    ASSERT_EQ(sent.ksef_status, "accepted") << sent.error.value_or("");

    // A document whose number KSeF already holds: 440, and the holder's document by its KSeF number.
    peer().seed_invoice({ksef_peer::generate_fa3(
                             {send_fixture::seller_nip, send_fixture::buyer_nip, "FV/API/2", "2026-03-01", 1, 500.0}),
                         peer().now(),
                         {}});
    EXPECT_EQ(MUST(send(invoice("FV/API/2"))).ksef_status, "rejected");

    // The listings: the sessions since yesterday and the invoices of each.
    const auto xml = column(accepted, "xml_content");
    ASSERT_TRUE(xml);
    ksef::orchestration::AccessHolder access(token(), {});
    const auto held = MUST(ksef::to_result(
        ksef::send::find_held_upload(*client_, access, util::now() - 24h, crypto::sha256_base64(*xml))));
    ASSERT_TRUE(held);

    // An export of the issued invoices, its status polled, its parts fetched;
    // its window ends a minute from now, past the invoices just stored.
    const util::FixedClock later(util::now() + 1min);
    const util::ScopedClock scoped(later);
    ksef::sync::ExportChunkInput in;
    in.client = client_;
    in.access_token = token();
    in.sink = std::make_shared<core_events::RecordingSink>();
    in.company_id = 1;
    in.direction_rule = ksef::sync::FixedDirection{db::Direction::Issued};
    in.pool = pool_;
    in.state = state_;
    in.subject_type = core_events::SubjectType::Subject1;
    in.from = util::rfc3339(util::now() - 24h, util::SecondsFormat::Secs);
    auto exported = ksef::sync::run_export_chunk(in);
    ASSERT_TRUE(exported) << exported.error().text();
    EXPECT_EQ(exported->new_invoices + exported->updated_invoices, 2u);

    // The errors: 400 of the API's faults and of a handler, 401, 429.
    const std::string session = held->session_reference;
    const std::string reference = held->status.reference_number;
    const auto ksef_number = *column(accepted, "ksef_number");
    peer().add_fault(ksef_peer::Fault::upo_not_ready());
    EXPECT_FALSE(ksef::fetch_session_upo(*client_, token(), session, ksef_number));
    peer().add_fault(ksef_peer::Fault::session_not_found("GET /sessions/"));
    EXPECT_FALSE(ksef::get_session_invoice_status(*client_, token(), session, reference));
    EXPECT_FALSE(ksef::ksef_get_json<ksef::ExportStatusResponse>(
        *client_, "/invoices/exports/20261201-EX-0000000000-0000000000-00", token()));
    EXPECT_FALSE(ksef::ksef_get_json<ksef::SessionsQueryResponse>(*client_, "/sessions?sessionType=Online",
                                                                  std::string("no-such-token")));
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions", "30"));
    EXPECT_FALSE(ksef::ksef_get_json<ksef::SessionsQueryResponse>(*client_, "/sessions?sessionType=Online", token()));

    nlohmann::json exchanges = nlohmann::json::array();
    for (const auto& entry : peer().journal()) {
        if (!entry.path.starts_with("/api/v2/")) continue; // the storage host is not the API
        exchanges.push_back({{"method", entry.method},
                             {"path", entry.path.substr(7)},
                             {"status", entry.status},
                             {"requestType", entry.header("Content-Type").value_or("")},
                             {"request", entry.body},
                             {"answerType", entry.answer_type},
                             {"answer", entry.answer}});
    }
    std::ofstream out(file_);
    out << exchanges.dump(1);
    ASSERT_TRUE(out.good()) << file_;
}
