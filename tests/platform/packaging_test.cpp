/*
 * Checks how a status code is turned into a packaged or not packaged answer, and how
 * `PackagedCell` keeps that answer after one query. Each test starts its log capture before the
 * calls, so that warnings, or their absence, can be checked.
 */
#include <gtest/gtest.h>

#include "platform/packaging.hpp"
#include "support/log_capture.hpp"

using app_lib::log::Level;

TEST(Packaging, StatusCodes) {
    test_support::LogCapture capture;
    EXPECT_TRUE(app_lib::packaging::packaged_from_status(122));
    EXPECT_TRUE(app_lib::packaging::packaged_from_status(0));
    EXPECT_FALSE(app_lib::packaging::packaged_from_status(15700));
    EXPECT_TRUE(capture.records().empty());
}

TEST(Packaging, UnexpectedCodeWarnsOnceAndIsRemembered) {
    test_support::LogCapture capture;
    app_lib::packaging::PackagedCell cell;
    int queries = 0;
    auto query = [&] {
        ++queries;
        return 87u;
    };
    // 87 is not one of the known codes, so the answer is false with a warning. The second `get`
    // must use the remembered answer: one query, one record.
    EXPECT_FALSE(cell.get(query));
    EXPECT_FALSE(cell.get(query));
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(
        capture.count(Level::Warn, "app_lib::packaging", "GetCurrentPackageFullName zwróciło nieoczekiwany kod 87"),
        1u);
}

TEST(Packaging, ThisProcessIsNotPackaged) {
    test_support::LogCapture capture;
    EXPECT_FALSE(app_lib::packaging::is_packaged());
    EXPECT_TRUE(capture.records().empty());
}
