/*
 * Exercises Result and Error through a few small helpers and GoogleTest cases. The helpers form a
 * chain in which parse_positive makes the one failure and the others hand it on with TRY, so a
 * test sees at the outermost call what began at the innermost. Further cases cover context added
 * to an error, the mapping between ErrorKind and its strings, and a value that can be moved but
 * not copied.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "util/result.hpp"

using app_lib::Error;
using app_lib::fail;
using app_lib::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("liczba musi być dodatnia");
    return v;
}

// On a failure TRY returns from here at once, so doubled(-1) carries parse_positive's error and
// never multiplies; doubled(4) goes on to 8.
Result<int> doubled(int v) {
    int x = TRY(parse_positive(v));
    return x * 2;
}

// Drops the parsed value and keeps only success or failure, which takes TRY from a Result<int>
// into a Result<void>.
Result<void> check(int v) {
    TRY(parse_positive(v));
    return {};
}

// With 1 both checks run, on 1 and 2; with -5 the first one already returns.
Result<void> checked_twice(int v) {
    TRY(check(v));
    TRY(check(v + 1));
    return {};
}

} // namespace

TEST(Result, TryPropagatesValueAndError) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "liczba musi być dodatnia");
    EXPECT_TRUE(checked_twice(1));
    EXPECT_FALSE(checked_twice(-5));
}

TEST(Result, ContextIsPrependedAndKindAndSlotsKept) {
    Error cause(app_lib::ErrorKind::Http, "Błąd API (HTTP 429)");
    cause.http_status = 429;
    cause.retry_after = std::chrono::seconds(30);
    Result<int> r = fail(cause);
    auto with = std::move(r).context("Nie udało się pobrać faktur").context("Synchronizacja");
    ASSERT_FALSE(with);
    Error expected = cause;
    // Operations are listed in the order they were added, innermost first, while text() puts the
    // last one added in front. All other fields are expected just as in cause.
    expected.operations = {"Nie udało się pobrać faktur", "Synchronizacja"};
    EXPECT_EQ(with.error(), expected);
    EXPECT_EQ(with.error().text(), "Synchronizacja: Nie udało się pobrać faktur: Błąd API (HTTP 429)");
    EXPECT_EQ(with.error().operation(), "Synchronizacja");
    EXPECT_EQ(cause.context("x").text(), "x: Błąd API (HTTP 429)"); // the original is left as it was
    EXPECT_EQ(cause.text(), "Błąd API (HTTP 429)");
    EXPECT_EQ(parse_positive(3).context("x").value(), 3);
}

TEST(ErrorKind, TableIsExactBothWaysAndShowsInternalKindsAsUnknown) {
    using app_lib::ErrorKind;
    // The text must lead back to its kind; the code need not, as many kinds share "UNKNOWN".
    struct Case {
        ErrorKind kind;
        std::string_view text;
        std::string_view code;
    };
    // The loop checks only the kinds listed here, so a new ErrorKind needs its own row.
    const Case cases[] = {
        {ErrorKind::Unknown, "UNKNOWN", "UNKNOWN"},
        {ErrorKind::NoActiveCompany, "NO_ACTIVE_COMPANY", "NO_ACTIVE_COMPANY"},
        {ErrorKind::NoBankAccount, "NO_BANK_ACCOUNT", "NO_BANK_ACCOUNT"},
        {ErrorKind::NotEligible, "NOT_ELIGIBLE", "NOT_ELIGIBLE"},
        {ErrorKind::WhitelistUnavailable, "WHITELIST_UNAVAILABLE", "WHITELIST_UNAVAILABLE"},
        {ErrorKind::UpdateNotInstallable, "UPDATE_NOT_INSTALLABLE", "UPDATE_NOT_INSTALLABLE"},
        {ErrorKind::UpdateNotAvailable, "UPDATE_NOT_AVAILABLE", "UPDATE_NOT_AVAILABLE"},
        {ErrorKind::DaemonNotRunning, "DAEMON_NOT_RUNNING", "DAEMON_NOT_RUNNING"},
        {ErrorKind::ProductionWritesDisabled, "PRODUCTION_WRITES_DISABLED", "PRODUCTION_WRITES_DISABLED"},
        {ErrorKind::ConfirmationInvalid, "CONFIRMATION_INVALID", "CONFIRMATION_INVALID"},
        {ErrorKind::Database, "DATABASE", "UNKNOWN"},
        {ErrorKind::Http, "HTTP", "UNKNOWN"},
        {ErrorKind::Ksef, "KSEF", "UNKNOWN"},
        {ErrorKind::NotFound, "NOT_FOUND", "UNKNOWN"},
        {ErrorKind::Mail, "MAIL", "UNKNOWN"},
        {ErrorKind::Duplicate, "DUPLICATE", "UNKNOWN"},
        {ErrorKind::Invalid, "INVALID", "UNKNOWN"},
        {ErrorKind::Network, "NETWORK", "UNKNOWN"},
        {ErrorKind::CliNotInstalled, "CLI_NOT_INSTALLED", "UNKNOWN"},
        {ErrorKind::Damaged, "DAMAGED", "UNKNOWN"},
        {ErrorKind::TimedOut, "TIMED_OUT", "UNKNOWN"},
        {ErrorKind::RateLimited, "RATE_LIMITED", "UNKNOWN"},
        {ErrorKind::CredentialsUnusable, "CREDENTIALS_UNUSABLE", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_lib::error_kind_text(c.kind), c.text);
        EXPECT_EQ(app_lib::error_kind_from_text(c.text), c.kind) << c.text;
        EXPECT_EQ(app_lib::error_code_text(c.kind), c.code) << c.text;
    }
    // Near misses in case or spacing must give no kind at all, which differs from
    // ErrorKind::Unknown.
    for (std::string_view text : {"", "unknown", "NO_ACTIVE_COMPANY ", " DATABASE", "Database", "OTHER"})
        EXPECT_EQ(app_lib::error_kind_from_text(text), std::nullopt) << '"' << text << '"';
    EXPECT_EQ(Error("x").kind, ErrorKind::Unknown);
}

TEST(Result, MoveOnlyValuesPassThroughTry) {
    auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
    auto use = [&]() -> Result<int> {
        // The unique_ptr has to be moved out of the result, as a copy would not compile.
        auto p = TRY(make());
        return *p;
    };
    EXPECT_EQ(use().value(), 7);
}
