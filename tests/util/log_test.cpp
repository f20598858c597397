/*
 * Checks how log filters choose what passes, how the capture helper records messages, and how the
 * log file rotates. The filter tests parse directives and ask about a level and target without
 * logging anything. The rotation test writes real files into a sandbox folder and reads them back
 * once the log handle is gone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using app_lib::log::Filter;
using app_lib::log::Level;

TEST(LogFilter, DirectivesPickLongestTargetPrefix) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool allowed;
    };
    // The longest matching prefix wins even when it is stricter: app_lib::db::pool matches
    // app_lib::db=error, so Warn is refused although the default is debug, while app_lib::db::wal
    // has its own entry and lets Trace through.
    const Case cases[] = {
        {"warn", Level::Warn, "app_lib::db", true},
        {"warn", Level::Info, "app_lib::db", false},
        {"info", Level::Info, "tolvka_cli::cli", true},
        {"info,app_lib::db=debug", Level::Debug, "app_lib::db::pool", true},
        {"info,app_lib::db=debug", Level::Debug, "app_lib::ksef", false},
        {"debug,app_lib::db=error,app_lib::db::wal=trace", Level::Trace, "app_lib::db::wal", true},
        {"debug,app_lib::db=error,app_lib::db::wal=trace", Level::Warn, "app_lib::db::pool", false},
        {"off", Level::Error, "app_lib::db", false},
        {"WARN, app_lib::util = info", Level::Info, "app_lib::util", true},
        {"nonsense", Level::Error, "x", true}, // default stays at error
        {"", Level::Warn, "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Filter::parse(c.directives).allows(c.level, c.target), c.allowed) << c.directives << " " << c.target;
}

TEST(LogFilter, EnvironmentVariableOverridesDefault) {
    {
        // Unset for this block, so that a value from the surrounding environment cannot override
        // the "warn" default under test.
        test_support::ScopedEnv env(app_lib::log::filter_env_var, std::nullopt);
        EXPECT_FALSE(Filter::from_env("warn").allows(Level::Info, "a"));
    }
    test_support::ScopedEnv env(app_lib::log::filter_env_var, "debug");
    EXPECT_TRUE(Filter::from_env("warn").allows(Level::Debug, "a"));
}

TEST(LogCapture, SeesRecordsWithLevelAndTarget) {
    test_support::LogCapture capture("info");
    app_lib::log::info("app_lib::db::wal", "checkpoint {} ok", 3);
    app_lib::log::debug("app_lib::db::wal", "hidden");
    EXPECT_TRUE(capture.contains(Level::Info, "app_lib::db::wal", "checkpoint 3 ok"));
    EXPECT_FALSE(capture.any_message_contains("hidden"));
}

class RotatingLog : public test_support::SandboxTest {};

TEST_F(RotatingLog, RotatesIntoStampedFilesAndKeepsNewest) {
    auto dir = temp_ / "logs";
    // Two rotated files exist already; one rotation must drop only the oldest.
    for (const char* name :
         {"daemon_r2020-01-01_00-00-00.log", "daemon_r2020-01-02_00-00-00.log", "daemon_r2020-01-03_00-00-00.log"})
        test_support::write_file(dir / name, "old\n");
    {
        // The limits are 200 bytes for the active file and three rotated files. The handle lives
        // only in this block, so logging to the file is over before the folder is read.
        auto handle = app_lib::log::install_rotating_file({dir, "daemon", 200, 3}, Filter::parse("info"));
        ASSERT_TRUE(handle) << handle.error().text();
        // Level, target and message take 97 characters a line, so two lines nearly fill 200 bytes
        // before anything written ahead of the level; the second line causes the one rotation.
        for (int i = 0; i < 2; ++i) app_lib::log::info("app_lib::daemon::serve", "line {} {}", i, std::string(60, 'x'));
    }
    std::vector<std::string> rotated;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name != "daemon.log") rotated.push_back(name);
    }
    // Directory iteration has no fixed order; the stamps in the names sort by time, so the oldest
    // comes first.
    std::sort(rotated.begin(), rotated.end());
    ASSERT_EQ(rotated.size(), 3u);
    // The three files made above and the newly rotated one make four, one over the limit, so the
    // file of 2020-01-01 goes.
    EXPECT_EQ(rotated.front(), "daemon_r2020-01-02_00-00-00.log");
    std::string active = test_support::read_file(dir / "daemon.log");
    EXPECT_NE(active.find("INFO  app_lib::daemon::serve: line 1"), std::string::npos) << active;
    EXPECT_LE(active.size(), 200u);
}
