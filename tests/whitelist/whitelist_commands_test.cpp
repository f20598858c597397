// The white-list commands end to end in the production environment against
// two fake white-list peers standing for the service's two addresses.
#include <fstream>

#include <gtest/gtest.h>

#include "registers/register_db.hpp"
#include "support/fake_whitelist.hpp"
#include "whitelist/quota.hpp"

using namespace app_lib;
using nlohmann::json;
using test_support::FakeAnswer;
using test_support::FakeWhitelistPeer;

namespace {

constexpr const char* seller_nip = "5260250274";
constexpr const char* seller_nrb = "27114020040000300201355387";
constexpr const char* other_nrb = "61109010140000071219812874";

// The peers are declared before the environment settings, so they are built first and their
// addresses exist when the variables are set. On teardown the settings go first. The base class is
// built before both, so its constructor runs without these addresses.
class WhitelistCommands : public registers_test::RegisterDb {
  protected:
    WhitelistCommands()
        : registers_test::RegisterDb(db::KsefEnvironment::Production),
          site_env_("TOLVKA_WHITELIST_SITE_URL", site.base_url()),
          api_env_("TOLVKA_WHITELIST_API_URL", api.base_url()) {}

    // Stores a received invoice of company 1 with its bank accounts in the given order and returns
    // its id. An empty nip is stored as NULL, which makes an invoice whose seller cannot be looked
    // up.
    std::int64_t received(std::optional<std::string> nip, std::vector<std::string> accounts, double vat = 23) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type, contractor_street, contractor_building_number, contractor_postal_code, "
            "contractor_city) VALUES ('FV/1', '2025-03-01', 'received', 'synced', 'invoice', 'VAT', 1, 'PLN', 100, ?, "
            "123, 'Dostawca', ?, 'NIP', 'Krzywa', '2', '30-001', 'Kraków')",
            vat, nip));
        // Must be read before the accounts are inserted, because each insert changes the last row
        // id.
        const auto id = connection->last_insert_rowid();
        for (std::size_t i = 0; i < accounts.size(); ++i)
            MUST(connection->execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, "
                                     "account_number) VALUES (?, ?, 'bank', ?)",
                                     id, static_cast<std::int64_t>(i), accounts[i]));
        return id;
    }
    std::string quota_file() const {
        std::ifstream in(data_dir() / whitelist::quota_file_name);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    FakeWhitelistPeer site, api;

  private:
    test_support::ScopedEnv site_env_, api_env_;
};

TEST_F(WhitelistCommands, CheckJournalsTheAnswerAndAsksOncePerDay) {
    EXPECT_EQ(call("get_whitelist_availability"), "available");
    site.add_subject(seller_nip, {"Czynny", {seller_nrb}, false});
    const auto first = received(seller_nip, {seller_nrb});
    const auto second = received(seller_nip, {seller_nrb});
    const auto unchecked = received(std::nullopt, {seller_nrb});
    // Two invoices share seller and account, so they give one listed result and one request. The
    // invoice without a NIP is passed twice but counted once as skipped.
    auto summary = call("check_invoices_whitelist", {{"invoiceIds", {first, second, unchecked, unchecked}}});
    EXPECT_EQ(summary, nlohmann::ordered_json::parse(R"({"listed":1,"not_listed":0,"failed":0,"not_applicable":0,
                                       "skipped_invoices":1,"rate_limited":false})"));
    EXPECT_EQ(site.requests(), std::vector<std::string>{"/api/search/nips/5260250274?date=2025-03-07"});
    EXPECT_EQ(scalar<std::string>("SELECT request_id || ' ' || check_date || ' ' || source FROM "
                                  "whitelist_subject_checks"),
              "req-1 2025-03-07 manual");

    // The view is served from the journal: after it and the repeated check below, the peer has
    // still seen a single request.
    auto view = call("get_invoice_whitelist", {{"invoiceId", first}});
    EXPECT_EQ(view.at("availability"), "available");
    EXPECT_EQ(view.at("accounts").at(0).at("nrb"), seller_nrb);
    EXPECT_EQ(view.at("accounts").at(0).at("state"), "listed");
    EXPECT_EQ(view.at("accounts").at(0).at("request_id"), "req-1");

    call("check_invoices_whitelist", {{"invoiceIds", {first}}});
    EXPECT_EQ(site.request_count(), 1u); // today's answer stands
}

TEST_F(WhitelistCommands, ServiceLimitMarksTheDayAndStopsRequests) {
    // The limit arrives as a 400 with code WL-191, not as a 429, and must still be recognised as
    // the limit.
    site.fail_next({400, FakeWhitelistPeer::error_body("WL-191", "Limit")});
    const auto id = received(seller_nip, {seller_nrb});
    auto summary = call("check_invoices_whitelist", {{"invoiceIds", {id}}});
    EXPECT_EQ(summary.at("failed"), 1);
    EXPECT_EQ(summary.at("rate_limited"), true);
    // Both counts jump to their daily maximum, so the whole day is closed for searches and for
    // account checks after one refusal.
    EXPECT_EQ(quota_file(), R"({"date":"2025-03-07","search":100,"check":5000})");
    EXPECT_EQ(scalar<std::string>("SELECT error_kind FROM whitelist_subject_checks"), "rate_limited");

    call("check_invoices_whitelist", {{"invoiceIds", {id}}});
    // The single check reports the closed day as an error in its answer, with a text from the
    // program's own budget and not from the service.
    auto one = call("check_invoice_account_whitelist", {{"invoiceId", id}, {"nrb", seller_nrb}});
    EXPECT_EQ(one.at("error_kind"), "rate_limited");
    EXPECT_EQ(one.at("error"), "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.");
    // Counted over both addresses: the refusal was not retried at the second one, and the two
    // later commands sent nothing.
    EXPECT_EQ(site.request_count() + api.request_count(), 1u);
}

TEST_F(WhitelistCommands, OneAccountOnDemandAndTheSecondAddress) {
    // Two refusals are needed because the command sends two requests, and each one tries the first
    // address before the second.
    site.fail_next({503, ""}, 2);
    // The subject publishes no account numbers, so the search alone cannot list the account and
    // its own check has to decide.
    api.add_subject(seller_nip, {"Czynny", {}, true});
    api.assign(seller_nip, other_nrb);
    const auto id = received(seller_nip, {seller_nrb, other_nrb});
    auto one = call("check_invoice_account_whitelist", {{"invoiceId", id}, {"nrb", other_nrb}});
    EXPECT_EQ(one.at("account").at("state"), "listed");
    EXPECT_EQ(one.at("error"), nullptr);
    EXPECT_EQ(api.requests().size(), 2u); // the search, then the account check
    // The number must match the invoice's account as stored. With "PL" in front it counts as a
    // different account and the command answers with an error.
    EXPECT_EQ(
        call("check_invoice_account_whitelist", {{"invoiceId", id}, {"nrb", "PL" + std::string(other_nrb)}}),
        nlohmann::ordered_json::parse(R"({"code":"UNKNOWN","message":"Ten rachunek nie występuje na fakturze"})"));
}

TEST_F(WhitelistCommands, PreflightFlagsWhatIsNotConfirmed) {
    // Only the other account is published, so of the two unpaid invoices with a NIP just the one
    // with the seller's first account should be flagged.
    site.add_subject(seller_nip, {"Czynny", {other_nrb}, false});
    const auto not_listed = received(seller_nip, {seller_nrb});
    const auto listed = received(seller_nip, {other_nrb});
    // Has neither a NIP nor any VAT, which covers the permanent error and the negative
    // mpp_possible below.
    const auto no_nip = received(std::nullopt, {seller_nrb}, 0);
    // Paid, by its document or by the user's mark: nothing is paid to it, nothing asked.
    const auto paid_by_document = received(seller_nip, {seller_nrb});
    const auto marked_paid = received(seller_nip, {seller_nrb});
    // In SQLite a comparison yields 1 or 0, so each invoice gets exactly one of the two paid flags
    // and the test covers both ways of being paid.
    MUST(MUST(pool->acquire())
             ->execute("UPDATE invoices SET is_paid = (id = ?), internal_is_paid = (id = ?) WHERE id IN (?, ?)",
                       paid_by_document, marked_paid, paid_by_document, marked_paid));
    // One id is passed twice, yet it is flagged once, and the flagged invoices come back in the
    // order of the request.
    auto answer = call("preflight_payment_whitelist",
                       {{"invoiceIds", {not_listed, listed, paid_by_document, marked_paid, no_nip, not_listed}}});
    ASSERT_EQ(answer.at("flagged").size(), 2u) << answer.dump();
    EXPECT_EQ(answer.at("flagged")[0].at("invoice_id"), not_listed);
    EXPECT_EQ(answer.at("flagged")[0].at("account").at("state"), "not_listed");
    // True for the invoice with 23 of VAT and a NIP, false for the one that has neither.
    EXPECT_EQ(answer.at("flagged")[0].at("mpp_possible"), true);
    EXPECT_EQ(answer.at("flagged")[1].at("account").at("error_kind"), "permanent");
    EXPECT_EQ(answer.at("flagged")[1].at("mpp_possible"), false);
    EXPECT_EQ(answer.at("rate_limited"), false);
    // One search answers for both invoices of the same seller; the unlisted account causes no
    // further request.
    EXPECT_EQ(site.request_count(), 1u);
}

// Uses the base class's default environment, which is not production.
class WhitelistOutsideProduction : public registers_test::RegisterDb {};

// No invoice is inserted here, so the answers depend on the environment alone. The explicit check
// is refused with an error, while the view and the preflight return an empty result marked
// unavailable, which lets their callers carry on.
TEST_F(WhitelistOutsideProduction, NothingIsAsked) {
    EXPECT_EQ(call("get_whitelist_availability"), "unavailable");
    EXPECT_EQ(call("check_invoices_whitelist", {{"invoiceIds", {1}}}),
              nlohmann::ordered_json::parse(R"({"code":"WHITELIST_UNAVAILABLE",
                  "message":"Sprawdzanie na białej liście VAT działa tylko w środowisku produkcyjnym."})"));
    EXPECT_EQ(call("get_invoice_whitelist", {{"invoiceId", 1}}),
              nlohmann::ordered_json::parse(R"({"availability":"unavailable","accounts":[]})"));
    EXPECT_EQ(call("preflight_payment_whitelist", {{"invoiceIds", {1}}}),
              nlohmann::ordered_json::parse(R"({"availability":"unavailable","flagged":[],"rate_limited":false})"));
}

} // namespace
