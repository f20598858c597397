/*
 * Checks how journal rows become a white-list verdict for one account. The helpers build subject
 * rows and account rows in memory, the tests pass them in as vectors, and the returned state,
 * dates, ids and error texts show which row decided. The two kinds of row carry different request
 * id prefixes, so a verdict can be traced to its source. Days and times are plain text in
 * year-first order, fixed by the tests.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whitelist/account_status.hpp"

using namespace app_lib::whitelist;

namespace {

// ---- white-list status of an account

constexpr const char* nrb = "11222233334444555566667777";

// A null status leaves the VAT status unset, as in an answer that lacks it. The id is built from
// the time, so a row checked at t2 gets "S-2026-01-02T10:00:00.000Z".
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
// Carries no request id, which is why a verdict taken from such a row is expected to have none
// either.
SubjectCheckRow failed_subject(const char* day, const char* at) {
    SubjectCheckRow row;
    row.check_date = day;
    row.checked_at = at;
    row.error_kind = "temporary";
    row.error = "Serwis MF niedostępny";
    return row;
}
// An empty assigned value stands for a check that brought no answer; the caller then sets the
// error kind itself.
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
    // t1 falls on the first day, t2 and t3 an hour apart on the second, so both day order and
    // order within a day can be tested.
    const char* yesterday = "2026-01-01";
    const char* today = "2026-01-02";
    const char* t1 = "2026-01-01T10:00:00.000Z";
    const char* t2 = "2026-01-02T10:00:00.000Z";
    const char* t3 = "2026-01-02T11:00:00.000Z";

    EXPECT_EQ(account_whitelist_check({}, {}, nrb), AccountWhitelistCheck{});

    // The found flag outranks the status: "Czynny" on a subject that was not found still gives no
    // verdict about the account.
    auto not_found = subject(today, t2, "Czynny");
    not_found.found = false;
    EXPECT_EQ(account_whitelist_check(std::vector{not_found}, {}, nrb).state, State::NotApplicable);
    EXPECT_EQ(account_whitelist_check(std::vector{subject(today, t2, "Zwolniony")}, {}, nrb).state,
              State::NotApplicable);

    // Listed by the subject check; a later negative account check does not change it.
    auto listing = subject(today, t2, "Czynny", {nrb});
    auto listed = account_whitelist_check(std::vector{listing}, std::vector{account(today, t3, false)}, nrb);
    EXPECT_EQ(listed, whitelist_check_from_subject(State::Listed, listing));
    EXPECT_EQ(listed.request_id, std::string("S-") + t2);

    // Not among the published accounts: the account's own check decides from the subject's day on.
    auto unlisted = subject(today, t2, "Czynny");
    // The positive account check is dated 2026-01-01, one day before the subject's answer, so it
    // is too old to count.
    EXPECT_EQ(account_whitelist_check(std::vector{unlisted}, std::vector{account(yesterday, t1, true)}, nrb).state,
              State::NotListed);
    // On the subject's own day the account check counts. Date and request id then come from the
    // account row, while the VAT status still comes from the subject row.
    auto own = account_whitelist_check(std::vector{unlisted}, std::vector{account(today, t3, true)}, nrb);
    EXPECT_EQ(own.state, State::Listed);
    EXPECT_EQ(own.check_date, today);
    EXPECT_EQ(own.request_id, std::string("A-") + t3);
    EXPECT_EQ(own.status_vat, "Czynny");

    // Unknown or missing VAT status.
    auto odd = account_whitelist_check(std::vector{subject(today, t2, "czynny")}, {}, nrb);
    // Status matching is case-sensitive: "czynny" is not "Czynny". It ends as a failure that
    // quotes the value, not as a negative answer.
    EXPECT_EQ(odd.state, State::Failed);
    EXPECT_EQ(odd.error_kind, "temporary");
    EXPECT_EQ(odd.error, "Nieznany status VAT w odpowiedzi MF: czynny");
    EXPECT_EQ(account_whitelist_check(std::vector{subject(today, t2, nullptr)}, {}, nrb).error,
              "Nieznany status VAT w odpowiedzi MF: brak");

    // A later failure on a later day replaces a listing; on the same day it does not.
    auto old_listing = subject(yesterday, t1, "Czynny", {nrb});
    // The failure is dated 2026-01-02 and the listing 2026-01-01, so the verdict takes its day,
    // kind and text from the failure.
    auto replaced = account_whitelist_check(std::vector{old_listing, failed_subject(today, t2)}, {}, nrb);
    EXPECT_EQ(replaced.state, State::Failed);
    EXPECT_EQ(replaced.check_date, today);
    EXPECT_EQ(replaced.error_kind, "temporary");
    EXPECT_EQ(replaced.error, "Serwis MF niedostępny");
    EXPECT_EQ(replaced.request_id, std::nullopt);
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
    // The newer answer lists no account but reports virtual ones, so a missing number proves
    // nothing and the older listing is left open.
    EXPECT_EQ(account_whitelist_check(std::vector{older, newer}, {}, nrb).state, State::Unchecked);
    auto confirming = account(yesterday, t1, true);
    // Confirmation works through a shared request id: the account row takes over "S-" plus t1 from
    // the listing, and the verdict is then built from that listing.
    confirming.request_id = older.request_id;
    EXPECT_EQ(account_whitelist_check(std::vector{older, newer}, std::vector{confirming}, nrb),
              whitelist_check_from_subject(State::Listed, older));
    EXPECT_EQ(account_whitelist_check(std::vector{subject(yesterday, t1, "Czynny", {}, false), newer}, {}, nrb).state,
              State::NotListed);
    // A listing without a request id is confirmed by no account check, not even by one without an id.
    auto anonymous_listing = older;
    // Two empty optionals compare equal in C++, so a bare comparison of the ids would wrongly pair
    // these rows.
    anonymous_listing.request_id.reset();
    auto anonymous_check = account(yesterday, t1, true);
    anonymous_check.request_id.reset();
    EXPECT_EQ(account_whitelist_check(std::vector{anonymous_listing, newer}, std::vector{anonymous_check}, nrb).state,
              State::Unchecked);
}

TEST(AccountWhitelist, RecentAccountCheck) {
    std::map<std::string, std::vector<AccountCheckRow>, std::less<>> checks;
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    // Neither row counts: the one from 2026-01-03 is recent but rate limited, the one from
    // 2026-01-01 is older than the given day.
    auto limited = account("2026-01-03", "2026-01-03T10:00:00.000Z", std::nullopt);
    limited.error_kind = "rate_limited";
    checks["5260250274"] = {limited, account("2026-01-01", "2026-01-01T10:00:00.000Z", true)};
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    // Another kind of error does count as a check, and the given day itself is included.
    auto other_error = account("2026-01-02", "2026-01-02T10:00:00.000Z", std::nullopt);
    other_error.error_kind = "temporary";
    checks["5260250274"].push_back(other_error);
    EXPECT_TRUE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-02"));
    // From 2026-01-03 on only the rate-limited row remains, so the answer is no again.
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", nrb, "2026-01-03"));
    EXPECT_FALSE(has_recent_account_check(checks, "5260250274", "00000000000000000000000000", "2026-01-01"));
    EXPECT_FALSE(has_recent_account_check(checks, "1111111111", nrb, "2026-01-01"));
}

} // namespace
