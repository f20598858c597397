// Table definitions edited in place: the CHECK rewrite and the edit itself.
#include <gtest/gtest.h>

#include "db/schema_edit.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;

namespace {

TEST(SchemaEdit, LongListsInChecksBecomeComparisons) {
    struct Case {
        const char* sql;
        const char* rewritten;
    };
    const Case cases[] = {
        {"CREATE TABLE t (a TEXT CHECK (a IN ('x', 'y', 'z')))",
         "CREATE TABLE t (a TEXT CHECK ((a = 'x' OR a = 'y' OR a = 'z')))"},
        // Two values stay a list; a list of numbers is no list of texts.
        {"CREATE TABLE t (a TEXT CHECK (a IN ('x', 'y')), b INT CHECK (b IN (1, 2, 3)))",
         "CREATE TABLE t (a TEXT CHECK (a IN ('x', 'y')), b INT CHECK (b IN (1, 2, 3)))"},
        {"CREATE TABLE t (a TEXT CHECK (a IN ('x','y','z') OR a IS NULL))",
         "CREATE TABLE t (a TEXT CHECK ((a = 'x' OR a = 'y' OR a = 'z') OR a IS NULL))"},
        // Quoted texts are never read as SQL, their doubled quotes included.
        {"CREATE TABLE t (a TEXT DEFAULT 'CHECK (a IN (''x'', ''y'', ''z''))' CHECK (a in ('it''s', 'b', 'c')))",
         "CREATE TABLE t (a TEXT DEFAULT 'CHECK (a IN (''x'', ''y'', ''z''))' CHECK ((a = 'it''s' OR a = 'b' OR "
         "a = 'c')))"},
        // Outside a CHECK nothing changes.
        {"CREATE TABLE t (a TEXT, b TEXT GENERATED ALWAYS AS (a IN ('x', 'y', 'z')))",
         "CREATE TABLE t (a TEXT, b TEXT GENERATED ALWAYS AS (a IN ('x', 'y', 'z')))"},
    };
    for (const Case& k : cases) EXPECT_EQ(check_lists_as_comparisons(k.sql), k.rewritten) << k.sql;
}

class RedefineInPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        MUST(c_.execute_batch("PRAGMA journal_mode = WAL;"
                              "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'a' "
                              "CHECK (kind IN ('a', 'b', 'c')), note TEXT);"
                              "CREATE INDEX t_kind ON t (kind);"
                              "INSERT INTO t (kind, note) VALUES ('a', 'first'), ('c', 'second');"));
    }
    std::string stored_sql(Connection& c) {
        return MUST(c.query_scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 't'"));
    }
    static Connection open_in(const test_support::TempDir& dir) {
        return MUST(Connection::open({.path = dir / "t.db"}));
    }
    test_support::TempDir dir_;
    Connection c_ = open_in(dir_);
};

// The edit keeps every row, and every connection, the editing one included,
// works from the new definition at once: a column added right after it lands
// in the right place of the stored text.
TEST_F(RedefineInPlace, EveryConnectionWorksFromTheNewDefinition) {
    Connection other = MUST(Connection::open({.path = dir_ / "t.db"}));
    EXPECT_EQ(MUST(other.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t")), 2);
    {
        auto transaction = MUST(Transaction::begin(c_));
        ASSERT_TRUE(redefine_table_in_place(c_, "t", check_lists_as_comparisons(stored_sql(c_))));
        ASSERT_TRUE(c_.execute_batch("ALTER TABLE t ADD COLUMN later TEXT DEFAULT 'x'"));
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(stored_sql(other),
              "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'a' "
              "CHECK ((kind = 'a' OR kind = 'b' OR kind = 'c')), note TEXT, later TEXT DEFAULT 'x')");
    EXPECT_EQ(MUST(other.query_scalar<std::string>("SELECT group_concat(kind || note || later, ',') FROM t")),
              "afirstx,csecondx");
    EXPECT_FALSE(other.execute("INSERT INTO t (kind) VALUES ('d')"));
    EXPECT_TRUE(other.execute("INSERT INTO t (kind) VALUES ('b')"));
    EXPECT_EQ(MUST(other.query_scalar<std::string>("PRAGMA integrity_check")), "ok");
}

// A text SQLite cannot read, or one of other columns, never reaches the file.
TEST_F(RedefineInPlace, ADefinitionOfAnotherTableIsRefusedAndNothingChanges) {
    const std::string before = stored_sql(c_);
    const char* refused[] = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'a' CHECK (kind IN (",
        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, note TEXT)",
        "CREATE TABLE u (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'a', note TEXT)",
    };
    for (const char* sql : refused) {
        auto transaction = MUST(Transaction::begin(c_));
        EXPECT_FALSE(redefine_table_in_place(c_, "t", sql)) << sql;
        ASSERT_TRUE(transaction.commit());
        EXPECT_EQ(stored_sql(c_), before);
    }
}

} // namespace
