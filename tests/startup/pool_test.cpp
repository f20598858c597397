#include <gtest/gtest.h>

#include "startup/database.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;
using namespace app_lib::startup;
namespace fs = std::filesystem;

TEST(DatabasePool, EachEnvironmentHasItsOwnMigratedFile) {
    test_support::TempDir dir;
    auto production = open_database_pool(dir.path(), KsefEnvironment::Production);
    ASSERT_TRUE(production) << production.error().text();
    EXPECT_TRUE(fs::exists(dir / "tolvka-production.db"));
    EXPECT_FALSE(fs::exists(dir / "tolvka-demo.db"));
    {
        auto c = MUST((*production)->acquire());
        EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = ?", "083_line_deposits")
                      .value(),
                  1);
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(c->query_scalar<std::string>("PRAGMA journal_mode").value(), "wal");
        ASSERT_TRUE(c->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", "k", "v"));
    }
    auto demo = open_database_pool(dir.path(), KsefEnvironment::Demo);
    ASSERT_TRUE(demo);
    auto c = MUST((*demo)->acquire());
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences WHERE key = 'k'").value(), 0);
    EXPECT_EQ(database_file_name(KsefEnvironment::Test), "tolvka-test.db");
}

TEST(DatabasePool, MigrationFailureIsTheResultAndNoPoolOpens) {
    test_support::TempDir dir;
    // A file that is not a database makes the migration runner fail first.
    test_support::write_file(dir / "tolvka-test.db", std::string(4096, 'x'));
    auto pool = open_database_pool(dir.path(), KsefEnvironment::Test);
    ASSERT_FALSE(pool);
    EXPECT_FALSE(pool.error().text().empty());
}
