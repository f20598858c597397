/*
 * Checks small decisions by feeding in literals and comparing exact results: the invoice
 * verification link, the VAT exemption reason, the JSON form of result records, the white-list
 * status of an account, and the usage event with its install tag. The white-list tests build their
 * journal rows with subject, failed_subject and account, which mark request ids with "S-" or "A-"
 * so that a result shows which row it came from. Link tests set the base address through an
 * environment variable for the length of one test. The tests share no changing state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "commands/result_records.hpp"
#include "commands/shared_checks.hpp"
#include "crypto/primitives.hpp"
#include "fa3/verification_link.hpp"
#include "support/temp_dir.hpp"
#include "usage.hpp"
#include "whitelist/account_status.hpp"

using namespace app_lib;
using namespace app_lib::commands;
using namespace app_lib::ksef;
using namespace app_lib::whitelist;
using app_lib::db::KsefEnvironment;

namespace {

TEST(VerificationLink, AssemblesFromDateAndHash) {
    // The variable's suffix matches the environment, so this base serves the Test links below and
    // leaves Production alone.
    test_support::ScopedEnv base("TOLVKA_KSEF_VERIFY_URL_TEST", "http://127.0.0.1:9/client-app/invoice");
    auto link = ksef_verification_link(KsefEnvironment::Test, "5260250274", "2025-03-07", "a+b/c==");
    ASSERT_TRUE(link);
    // The date is turned round to day-month-year, and the hash goes from plain to URL-safe base64:
    // "+" becomes "-", "/" becomes "_" and the "=" padding is dropped, so "a+b/c==" ends as
    // "a-b_c".
    EXPECT_EQ(*link, "http://127.0.0.1:9/client-app/invoice/5260250274/07-03-2025/a-b_c");
    EXPECT_EQ(*ksef_verification_link(KsefEnvironment::Test, "5260250274", "2025-03-07", "abcd"),
              "http://127.0.0.1:9/client-app/invoice/5260250274/07-03-2025/abcd");
    // Only the lengths of the parts are checked.
    EXPECT_EQ(*ksef_verification_link(KsefEnvironment::Test, "1", "abcd-ef-gh", "x"),
              "http://127.0.0.1:9/client-app/invoice/1/gh-ef-abcd/x");
    // Production differs only in its base address.
    auto production = ksef_verification_link(KsefEnvironment::Production, "5260250274", "2025-03-07", "a+b/c==");
    ASSERT_TRUE(production);
    EXPECT_EQ(*production, "https://qr.ksef.mf.gov.pl/invoice/5260250274/07-03-2025/a-b_c");

    // Each date breaks the 4-2-2 shape: one-digit parts, a time glued to the day, an empty text, a
    // fourth part, and no dashes at all.
    for (const char* date : {"2025-3-7", "2025-03-07T10:00:00", "", "2025-03-07-01", "20250307"}) {
        auto refused = ksef_verification_link(KsefEnvironment::Test, "5260250274", date, "x");
        ASSERT_FALSE(refused) << date;
        EXPECT_EQ(refused.error().message,
                  fmt::format("Invalid issue_date format '{}', expected YYYY-MM-DD with zero-padded values", date));
        // The invoice variant gives no link instead of an error, even though the KSeF number
        // itself would do.
        EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Test, "5260250274-20250307-ABCDEF-12", date, "x"),
                  std::nullopt);
    }
}

TEST(VerificationLink, ForASentInvoice) {
    test_support::ScopedEnv base("TOLVKA_KSEF_VERIFY_URL_DEMO", "http://127.0.0.1:9/invoice");
    // Pins the hash of "abc" in plain base64, so the link below can be checked by eye: its "+" and
    // "/" are replaced and the last "=" is gone.
    EXPECT_EQ(crypto::sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Demo, "5260250274-20250307-0A1B2C3D4E5F-AB",
                                                 "2025-03-07", "abc"),
              "http://127.0.0.1:9/invoice/5260250274/07-03-2025/ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // The text before the first dash must be exactly ten digits and the dash must be there. The
    // cases are: no dash, nine digits, a letter among the digits, an empty number, and nothing
    // before the dash.
    for (const char* number : {"5260250274", "526025027-20250307-X", "52602502A4-20250307-X", "", "-5260250274"})
        EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Demo, number, "2025-03-07", "abc"), std::nullopt)
            << number;
}

TEST(SharedChecks, VatExemptionReasonType) {
    // No value at all is accepted, while an empty text is refused below, so a caller must not turn
    // a missing reason into "".
    for (std::optional<std::string_view> ok :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"statute"},
          std::optional<std::string_view>{"directive"}, std::optional<std::string_view>{"other"}})
        EXPECT_TRUE(check_vat_exemption_reason_type(ok));
    // The comparison is exact: a capital letter or a trailing space is enough for a refusal.
    for (std::string_view bad : {"Statute", "other ", ""}) {
        auto refused = check_vat_exemption_reason_type(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message,
            fmt::format("Nieznany typ podstawy zwolnienia z VAT: '{}'. Dozwolone wartości: statute, directive, other.",
                        bad));
    }
    EXPECT_EQ(records::to_compact(skipped_payment_entry(4, "FV/4", "Brak rachunku")),
              R"({"invoice_id":4,"invoice_number":"FV/4","reason":"Brak rachunku"})");
}

TEST(ResultRecords, EveryKeyIsWritten) {
    // Unset fields are written as null and not skipped, so a reader can count on finding each key.
    EXPECT_EQ(
        records::to_compact(KsefSyncStateSummary{}),
        R"({"issued_oldest_date":null,"issued_hwm_date":null,"received_oldest_date":null,"received_hwm_date":null})");
    EXPECT_EQ(records::to_compact(FetchMissingUpoResult{"2026-01-02T10:00:00Z", std::nullopt}),
              R"({"upo_timestamp":"2026-01-02T10:00:00Z","warning":null})");
    // The values are given by position, so reordering the record's fields would silently change
    // their meaning here. Distinct numbers make such a swap visible in the JSON.
    DuplicateBackfillReport report{3, 2, 1, 4, {{"5260250274", "Firma", 2}}};
    EXPECT_EQ(records::to_compact(report),
              R"({"duplicate_sets":3,"resolved_sets":2,"unresolved_sets":1,"removable_duplicates":4,)"
              R"("unmapped_names":[{"nip":"5260250274","party_name":"Firma","count":2}]})");
    // The nested check is flattened in the output: its state and dates stand beside nrb inside
    // "account", with no "check" key of their own.
    FlaggedPayment flagged{7, "FV/7", "Sprzedawca", 123.5, true, {"11222233334444555566667777", {}}};
    flagged.account.check.state = WhitelistCheckState::NotListed;
    flagged.account.check.check_date = "2026-01-02";
    EXPECT_EQ(
        records::to_compact(flagged),
        R"({"invoice_id":7,"invoice_number":"FV/7","seller_name":"Sprzedawca","amount":123.5,"mpp_possible":true,)"
        R"("account":{"nrb":"11222233334444555566667777","state":"not_listed","check_date":"2026-01-02",)"
        R"("request_id":null,"request_date_time":null,"status_vat":null,"error_kind":null,"error":null}})");
}

// ---- white-list status of an account

constexpr const char* nrb = "11222233334444555566667777";

// Builds a row for a subject that was found. A null status leaves status_vat unset, which is how
// the missing-status case is made. The request id is "S-" plus the time.
SubjectCheckRow subject(const char* day, const char* at, const char* status, std::vector<std::string> accounts = {},
                        bool virtual_accounts = false) {
    SubjectCheckRow row;
    row.check_date = day;
    row.checked_at = at;
    row.found = true;
    if (status) row.status_vat = status;
    row.account_numbers = std::move(accounts);
    row.has_virtual_accounts = virtual_accounts;
    row.request_id = std::string("S-") + at;
    row.request_date_time = at;
    return row;
}
// A row for a check that got no answer: it has an error but no VAT status, accounts or request id,
// so a result taken from it has no request id either.
SubjectCheckRow failed_subject(const char* day, const char* at) {
    SubjectCheckRow row;
    row.check_date = day;
    row.checked_at = at;
    row.error_kind = "temporary";
    row.error = "Serwis MF niedostępny";
    return row;
}
// An empty assigned value stands for a check that gave no answer, as opposed to false, a clear no.
// The request id is "A-" plus the time.
AccountCheckRow account(const char* day, const char* at, std::optional<bool> assigned) {
    AccountCheckRow row;
    row.nrb = nrb;
    row.check_date = day;
    row.checked_at = at;
    row.account_assigned = assigned;
    row.request_id = std::string("A-") + at;
    row.request_date_time = at;
    return row;
}

TEST(AccountWhitelist, DecidesFromTheJournal) {
    using State = WhitelistCheckState;
    const char* yesterday = "2026-01-01";
    const char* today = "2026-01-02";
    const char* t1 = "2026-01-01T10:00:00.000Z";
    const char* t2 = "2026-01-02T10:00:00.000Z";
    const char* t3 = "2026-01-02T11:00:00.000Z";

    EXPECT_EQ(account_whitelist_check({}, {}, nrb), AccountWhitelistCheck{});

    auto not_found = subject(today, t2, "Czynny");
    // A subject that was not found outweighs its "Czynny" status.
    not_found.found = false;
    EXPECT_EQ(account_whitelist_check(std::vector{not_found}, {}, nrb).state, State::NotApplicable);
    EXPECT_EQ(account_whitelist_check(std::vector{subject(today, t2, "Zwolniony")}, {}, nrb).state,
              State::NotApplicable);

    // Listed by the subject check; a later negative account check does not change it.
    auto listing = subject(today, t2, "Czynny", {nrb});
    auto listed = account_whitelist_check(std::vector{listing}, std::vector{account(today, t3, false)}, nrb);
    EXPECT_EQ(listed, whitelist_check_from_subject(State::Listed, listing));
    // The "S-" id shows that the answer came from the subject row and not from the later account
    // check.
    EXPECT_EQ(listed.request_id, std::string("S-") + t2);

    // Not among the published accounts: the account's own check decides from the subject's day on.
    auto unlisted = subject(today, t2, "Czynny");
    // The account's own yes is from 1 January and the subject check from 2 January, so the older
    // yes no longer counts.
    EXPECT_EQ(account_whitelist_check(std::vector{unlisted}, std::vector{account(yesterday, t1, true)}, nrb).state,
              State::NotListed);
    // Here the account check falls on the subject's day and does count. The result is a mix: date
    // and request id come from the account check, the VAT status from the subject row.
    auto own = account_whitelist_check(std::vector{unlisted}, std::vector{account(today, t3, true)}, nrb);
    EXPECT_EQ(own.state, State::Listed);
    EXPECT_EQ(own.check_date, today);
    EXPECT_EQ(own.request_id, std::string("A-") + t3);
    EXPECT_EQ(own.status_vat, "Czynny");

    // Unknown or missing VAT status.
    auto odd = account_whitelist_check(std::vector{subject(today, t2, "czynny")}, {}, nrb);
    // Status matching is case-sensitive: "czynny" is not "Czynny", and the result is a temporary
    // failure rather than a guess.
    EXPECT_EQ(odd.state, State::Failed);
    EXPECT_EQ(odd.error_kind, "temporary");
    EXPECT_EQ(odd.error, "Nieznany status VAT w odpowiedzi MF: czynny");
    EXPECT_EQ(account_whitelist_check(std::vector{subject(today, t2, nullptr)}, {}, nrb).error,
              "Nieznany status VAT w odpowiedzi MF: brak");

    // A later failure on a later day replaces a listing; on the same day it does not.
    auto old_listing = subject(yesterday, t1, "Czynny", {nrb});
    auto replaced = account_whitelist_check(std::vector{old_listing, failed_subject(today, t2)}, {}, nrb);
    EXPECT_EQ(replaced.state, State::Failed);
    EXPECT_EQ(replaced.check_date, today);
    EXPECT_EQ(replaced.error_kind, "temporary");
    EXPECT_EQ(replaced.error, "Serwis MF niedostępny");
    // The failed row has no request id, and the id of the replaced listing must not be carried
    // over to the failure.
    EXPECT_EQ(replaced.request_id, std::nullopt);
    // The listing is from 10:00 and the failure from 11:00 on the same day. Days are compared
    // here, not times, so the listing stands.
    EXPECT_EQ(account_whitelist_check(std::vector{listing, failed_subject(today, t3)}, {}, nrb).state, State::Listed);
    // A negative answer is never replaced by a failure.
    EXPECT_EQ(account_whitelist_check(std::vector{subject(yesterday, t1, "Czynny"), failed_subject(today, t2)}, {}, nrb)
                  .state,
              State::NotListed);
    // Only failures: failed from the latest.
    EXPECT_EQ(account_whitelist_check(std::vector{failed_subject(today, t2)}, {}, nrb).state, State::Failed);

    // Virtual accounts: an older listing alone is not enough, unless the account's own check confirms it.
    auto older = subject(yesterday, t1, "Czynny", {nrb});
    auto newer = subject(today, t2, "Czynny", {}, true);
    // With virtual accounts flagged, a missing number no longer proves that the account is
    // unlisted, and the listing of the day before is too old to prove the opposite.
    EXPECT_EQ(account_whitelist_check(std::vector{older, newer}, {}, nrb).state, State::Unchecked);
    auto confirming = account(yesterday, t1, true);
    // Confirmation goes through the request id: the account check has to carry the id of the older
    // listing, so the usual "A-" id is replaced.
    confirming.request_id = older.request_id;
    EXPECT_EQ(account_whitelist_check(std::vector{older, newer}, std::vector{confirming}, nrb),
              whitelist_check_from_subject(State::Listed, older));
    // Without an older listing there is nothing in doubt, and the same newer row gives NotListed
    // instead of Unchecked.
    EXPECT_EQ(account_whitelist_check(std::vector{subject(yesterday, t1, "Czynny", {}, false), newer}, {}, nrb).state,
              State::NotListed);
    // A listing without a request id is confirmed by no account check, not even by one without an id.
    auto anonymous_listing = older;
    anonymous_listing.request_id.reset();
    auto anonymous_check = account(yesterday, t1, true);
    // Two empty optionals compare equal, so a bare comparison of ids would wrongly take this pair
    // as a confirmation.
    anonymous_check.request_id.reset();
    EXPECT_EQ(account_whitelist_check(std::vector{anonymous_listing, newer}, std::vector{anonymous_check}, nrb).state,
              State::Unchecked);
}

TEST(AccountWhitelist, RecentAccountCheck) {
    // std::less<> allows lookups by text that is not a std::string without building a temporary
    // key.
    std::map<std::string, std::vector<AccountCheckRow>, std::less<>> checks;
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    auto limited = account("2026-01-03", "2026-01-03T10:00:00.000Z", std::nullopt);
    limited.error_kind = "rate_limited";
    checks["5260250274"] = {limited, account("2026-01-01", "2026-01-01T10:00:00.000Z", true)};
    // The row of 3 January is recent enough but rate-limited, which does not count as a check; the
    // row of 1 January is older than the limit.
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    auto other_error = account("2026-01-02", "2026-01-02T10:00:00.000Z", std::nullopt);
    other_error.error_kind = "temporary";
    checks["5260250274"].push_back(other_error);
    // Another kind of error does count, and the limit is inclusive: a row of 2 January satisfies a
    // limit of 2 January.
    EXPECT_TRUE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    // From 3 January on only the rate-limited row is left, so the answer is no again.
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-03"));
    // The date alone would let rows through here; it is the different account number that refuses
    // them.
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", "00000000000000000000000000", "2026-01-01"));
    EXPECT_FALSE(has_recent_account_check(checks, "1111111111", nrb, "2026-01-01"));
}

} // namespace

namespace {

TEST(Usage, RunEvent) {
    using usage::usage_event;
    EXPECT_EQ(usage_event(std::nullopt, "0.19.1"), "install");
    EXPECT_EQ(usage_event("", "0.19.1"), "install");
    EXPECT_EQ(usage_event("0.19.1", "0.19.1"), "launch");
    EXPECT_EQ(usage_event("0.18.4", "0.19.1"), "upgrade");
    // Going back to an older version is a plain launch, not an upgrade.
    EXPECT_EQ(usage_event("0.19.1", "0.19.0"), "launch");
    // Only the three numbers are compared, so moving from a beta to its release is no upgrade.
    EXPECT_EQ(usage_event("0.19.1-beta.2", "0.19.1"), "launch");
    // A stored version that cannot be read still proves an earlier run, so it is not an install.
    EXPECT_EQ(usage_event("abc", "0.19.1"), "upgrade");
    // The parts are compared as numbers: 9 is less than 10, while a text comparison would put
    // "0.9.9" after "0.10.0".
    EXPECT_EQ(usage_event("0.9.9", "0.10.0"), "upgrade");

    using Core = std::array<std::uint64_t, 3>;
    EXPECT_EQ(usage::parse_version_core("1.2.3.4+build"), (Core{1, 2, 3}));
    // The long number is 2^64, one more than std::uint64_t can hold, so overflow has to be refused
    // and not wrapped to 0. The other cases lack a part, have an empty or non-numeric one, or
    // start with a space.
    for (const char* bad : {"1.2", "1..3", "1.2.x", "1.2.18446744073709551616", " 1.2.3", ""})
        EXPECT_EQ(usage::parse_version_core(bad), std::nullopt) << bad;
}

TEST(Usage, InstallTag) {
    std::string tag = usage::new_install_tag();
    // The tag has the form of a random (version 4) UUID: 32 hex digits and 4 dashes.
    ASSERT_EQ(tag.size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(tag[dash], '-');
    EXPECT_EQ(tag[14], '4');
    // Position 19 holds the UUID variant, whose top two bits are 10, which leaves the digits 8, 9,
    // a and b.
    EXPECT_NE(std::string("89ab").find(tag[19]), std::string::npos);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(tag, usage::new_install_tag());

    usage::UsageRun run("install", tag);
    usage::replace_install_tag(run, "t2");
    EXPECT_EQ(usage::usage_install_tag(run), "t2");
    // Replacing the tag must not touch the event, which was settled when the run was created.
    EXPECT_EQ(run.event, "install");
}

} // namespace
