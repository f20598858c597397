/*
 * Runs the preference functions against an SQLite file that the fixture creates for each test,
 * with a table of its own making. Tests write rows either through the functions or directly with
 * SQL, then compare the returned values and the captured log records. The later tests read the
 * same table through the synchronisation settings, which have their own fallbacks and log target.
 * Dropping the table is how a database failure is produced, and it must come back as an error, not
 * as a default.
 */
#include <gtest/gtest.h>

#include "companies/config.hpp"
#include "db/app_preferences.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::db;
using app_lib::log::Level;
using test_support::LogCapture;

// The general text that callers get when the table is gone. SQLite's own message is expected in
// the log instead, so the two are checked separately.
constexpr const char* no_table = "wewnętrzny błąd bazy danych programu; szczegóły są w logu programu";

class PreferencesTable : public ::testing::Test {
  protected:
    PreferencesTable() {
        PoolOptions options;
        options.connect.path = temp_ / "prefs.db";
        pool_ = MUST(ConnectionPool::open(options));
        exec("CREATE TABLE app_preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    }
    // Runs before the members are destroyed, so the pool is closed while the directory holding its
    // file still exists.
    ~PreferencesTable() override { pool_->close(); }

    void exec(const std::string& sql) {
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch(sql));
    }
    void store(const std::string& key, const std::string& value) {
        auto connection = MUST(pool_->acquire());
        // The primary key on key makes this replace an existing row, so a test can store the same
        // key repeatedly.
        MUST(connection->execute("INSERT OR REPLACE INTO app_preferences (key, value) VALUES (?, ?)", key, value));
    }
    std::int64_t rows() {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences"));
    }

    // Declared before pool_ so that it is constructed first and destroyed last.
    test_support::TempDir temp_;
    Pool pool_;
};

TEST_F(PreferencesTable, WritesAreUpsertsAndReadsGoToTheDatabase) {
    EXPECT_EQ(MUST(get_preference(pool_, "tray_icon")), std::nullopt);
    MUST(set_preference(pool_, "tray_icon", "on"));
    MUST(set_preference(pool_, "tray_icon", "off"));
    EXPECT_EQ(MUST(get_preference(pool_, "tray_icon")), "off");
    // Two writes to one key leave one row: the second replaced the value.
    EXPECT_EQ(rows(), 1);

    store("tray_icon", "on"); // written behind the module's back: nothing is cached
    EXPECT_EQ(MUST(get_preference(pool_, "tray_icon")), "on");

    MUST(set_bool_preference(pool_, preference_keys::daemon_disabled, true));
    EXPECT_EQ(MUST(get_preference(pool_, "daemon_disabled")), "true");
    MUST(set_bool_preference(pool_, preference_keys::daemon_disabled, false));
    EXPECT_EQ(MUST(get_preference(pool_, "daemon_disabled")), "false");
}

TEST_F(PreferencesTable, BoolPreferenceAcceptsOnlyExactTexts) {
    struct Case {
        std::optional<std::string> stored;
        bool default_value;
        bool expected;
        bool warned;
    };
    // A missing row gives the default silently, while an unrecognised text gives the default with
    // a warning. The "true" and "false" rows use the opposite default, so a reader that ignored
    // the stored text would fail them. Case and spaces count: "TRUE" and " true" are both refused.
    const Case cases[] = {
        {std::nullopt, true, true, false}, {std::nullopt, false, false, false},
        {"true", false, true, false},      {"false", true, false, false},
        {" true", false, false, true},     {"TRUE", false, false, true},
        {"1", true, true, true},           {"", true, true, true},
    };
    for (const auto& c : cases) {
        // Clears the previous case's row; otherwise a case with nothing stored would read the old
        // text.
        exec("DELETE FROM app_preferences");
        if (c.stored) store("auto_exchange_rate", *c.stored);
        LogCapture logs;
        EXPECT_EQ(MUST(get_bool_preference(pool_, "auto_exchange_rate", c.default_value)), c.expected)
            << c.stored.value_or("(missing)");
        const std::string warning =
            fmt::format("Unexpected value for preference 'auto_exchange_rate': '{}', defaulting to {}",
                        c.stored.value_or(""), c.default_value);
        EXPECT_EQ(logs.count(Level::Warn, "app_lib::db", warning), c.warned ? 1u : 0u)
            << c.stored.value_or("(missing)");
        // The total is checked as well as the exact warning, so an extra record of another level
        // or wording also fails.
        EXPECT_EQ(logs.records().size(), c.warned ? 1u : 0u);
    }
}

TEST_F(PreferencesTable, DatabaseErrorsAreLoggedOnceAndReturned) {
    exec("DROP TABLE app_preferences");
    // Starts after the table is dropped, so the exact counts below cover just the three calls
    // under test.
    LogCapture logs;

    auto read = get_preference(pool_, "auto_sync");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), no_table);
    EXPECT_TRUE(
        logs.contains(Level::Error, "app_lib::db", fmt::format("Failed to read preference 'auto_sync': {}", no_table)));

    // The default of true must not hide the failure: it stands in for a missing or odd value, not
    // for a failed read.
    auto boolean = get_bool_preference(pool_, "auto_sync", true);
    ASSERT_FALSE(boolean);
    EXPECT_EQ(boolean.error().text(), no_table);

    auto written = set_bool_preference(pool_, "auto_sync", true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), no_table);
    EXPECT_TRUE(
        logs.contains(Level::Error, "app_lib::db", fmt::format("Failed to save preference 'auto_sync': {}", no_table)));
    // One line per failed operation, none added by the boolean reader; each
    // failed statement leaves SQLite's own words beside it.
    std::size_t errors = 0, library = 0;
    for (const auto& record : logs.records()) {
        errors += record.level == Level::Error;
        library += record.message.find("no such table: app_preferences") != std::string::npos;
    }
    EXPECT_EQ(errors, 3u);
    EXPECT_EQ(library, 3u);
}

// The automatic synchronisation's view of the two keys.
bool read_auto_sync_preference(const Pool& pool) {
    // Both helpers load the settings together and pick one field, so they suit cases where the
    // read succeeds. Failure cases call read_sync_preferences directly to look at the error.
    return MUST(app_lib::companies::config::read_sync_preferences(pool)).auto_sync;
}
std::uint32_t read_sync_interval_preference(const Pool& pool) {
    return MUST(app_lib::companies::config::read_sync_preferences(pool)).sync_interval_minutes;
}

TEST_F(PreferencesTable, AutoSyncReader) {
    // No row means on, but an unrecognised text such as "yes" means off, so the two fallbacks must
    // stay distinct.
    EXPECT_TRUE(read_auto_sync_preference(pool_));
    store("auto_sync", "false");
    EXPECT_FALSE(read_auto_sync_preference(pool_));
    store("auto_sync", "true");
    EXPECT_TRUE(read_auto_sync_preference(pool_));

    LogCapture logs;
    store("auto_sync", "yes");
    EXPECT_FALSE(read_auto_sync_preference(pool_));
    EXPECT_TRUE(logs.contains(Level::Warn, "app_lib::commands::config",
                              "Unexpected auto_sync value: 'yes', defaulting to false"));

    exec("DROP TABLE app_preferences");
    auto failed = app_lib::companies::config::read_sync_preferences(pool_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), no_table);
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::commands::config",
                              fmt::format("Failed to read auto_sync preference: {}", no_table)));
}

TEST_F(PreferencesTable, SyncIntervalReader) {
    EXPECT_EQ(read_sync_interval_preference(pool_), 15u);

    struct Case {
        std::string stored;
        std::uint32_t expected;
        const char* reason; // warning reason, or none
    };
    // Zero is kept, and 1 to 14 are raised to 15, so "007" parses as 7 and gives 15. A leading
    // plus is accepted, spaces are not. The largest 32-bit value, 4294967295, passes unchanged;
    // one more no longer fits and gives 0 with a warning. A missing row gives 15, unlike an
    // unreadable one.
    const Case cases[] = {
        {"0", 0, nullptr},
        {"1", 15, nullptr},
        {"15", 15, nullptr},
        {"16", 16, nullptr},
        {"+20", 20, nullptr},
        {"007", 15, nullptr},
        {"4294967295", 4294967295u, nullptr},
        {"20 ", 0, "invalid digit found in string"},
        {"-5", 0, "invalid digit found in string"},
        {"+", 0, "invalid digit found in string"},
        {"1.5", 0, "invalid digit found in string"},
        {"", 0, "cannot parse integer from empty string"},
        {"4294967296", 0, "number too large to fit in target type"},
        {"99999999999999999999999", 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        store("sync_interval_minutes", c.stored);
        LogCapture logs;
        EXPECT_EQ(read_sync_interval_preference(pool_), c.expected) << c.stored;
        if (c.reason) {
            EXPECT_TRUE(logs.contains(
                Level::Warn, "app_lib::commands::config",
                fmt::format("Unexpected sync_interval_minutes value: '{}' ({}), defaulting to 0", c.stored, c.reason)))
                << c.stored;
        } else {
            // Raising a small interval is silent, and so is the auto_sync row, which is absent
            // throughout this test.
            EXPECT_TRUE(logs.records().empty()) << c.stored;
        }
    }

    LogCapture logs;
    exec("DROP TABLE app_preferences");
    // A failed read gives neither 15 nor 0 but an error.
    auto failed = app_lib::companies::config::read_sync_preferences(pool_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), no_table);
}

} // namespace
