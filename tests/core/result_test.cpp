/*
 * Checks how an error or a value travels through TRY and what context does to the message. Small
 * helpers return Result, the next helper up unwraps them with TRY, and the tests look at what
 * reaches the top. A failing TRY returns from the enclosing function with the error, so each
 * function that uses it must itself return a Result.
 */
#include <gtest/gtest.h>

#include "util/result.hpp"

using app_lib::Error;
using app_lib::fail;
using app_lib::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("liczba musi być dodatnia");
    return v;
}

Result<int> doubled(int v) {
    int x = TRY(parse_positive(v));
    return x * 2;
}

Result<void> check(int v) {
    TRY(parse_positive(v));
    return {};
}

Result<void> checked_twice(int v) {
    TRY(check(v));
    // With v = 1 the checks see 1 and 2 and pass; -5 already fails in the check above, so this one
    // is not reached.
    TRY(check(v + 1));
    return {};
}

} // namespace

TEST(Result, TryPropagatesValueAndError) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "liczba musi być dodatnia");
    EXPECT_TRUE(checked_twice(1));
    EXPECT_FALSE(checked_twice(-5));
}

TEST(Result, ContextIsPrependedAndCodeKept) {
    Result<int> r = app_lib::fail_with_code("NO_ACTIVE_COMPANY", "Brak aktywnej firmy");
    auto with = std::move(r).context("Nie udało się wczytać faktur");
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().message, "Nie udało się wczytać faktur: Brak aktywnej firmy");
    EXPECT_EQ(with.error().code, "NO_ACTIVE_COMPANY");
    EXPECT_EQ(parse_positive(3).context("x").value(), 3);
}

TEST(Result, MoveOnlyValuesPassThroughTry) {
    auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
    auto use = [&]() -> Result<int> {
        // Compiles only if TRY hands the value out by move, as a unique_ptr can't be copied.
        auto p = TRY(make());
        return *p;
    };
    EXPECT_EQ(use().value(), 7);
}
