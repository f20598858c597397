/*
 * Checks the column tables that tie a struct's members to SQL column names. One table yields both
 * the statement fragments and the bound values, so its order decides which parameter a value
 * reaches. The first test compares the texts; the second runs an INSERT and an UPDATE on a
 * temporary database and reads the row back.
 */
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;

namespace {

struct Entry {
    std::string name;
    std::optional<double> amount;
    EmailLanguage language = EmailLanguage::Pl;
};

// The order here sets the order of names, placeholders and bindings alike.
constexpr std::array entry_columns{
    column<&Entry::name>("name"),
    column<&Entry::amount>("amount"),
    column<&Entry::language>("language"),
};
constexpr std::span<const Column<Entry>> entries{entry_columns};

} // namespace

TEST(ColumnTable, WritesTheStatementTexts) {
    EXPECT_EQ(column_names(entries), "name, amount, language");
    EXPECT_EQ(column_placeholders(entries), "?, ?, ?");
    EXPECT_EQ(column_assignments(entries), "name=?, amount=?, language=?");
    EXPECT_EQ(column_excluded_assignments(entries),
              "name=excluded.name, amount=excluded.amount, language=excluded.language");
}

// The row's values land in their own columns around the caller's parameters,
// in an INSERT after a leading one and in an UPDATE before the key.
TEST(ColumnTable, BindsEachValueToItsColumn) {
    test_support::TempDir dir;
    Connection c = MUST(Connection::open({dir / "t.db"}));
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, owner INTEGER, name TEXT, amount REAL, "
                                "language TEXT)"));

    auto insert = MUST(c.prepare(
        fmt::format("INSERT INTO t (owner, {}) VALUES (?, {})", column_names(entries), column_placeholders(entries))));
    ASSERT_TRUE(insert.bind(1, std::int64_t{7}));
    // Parameter 1 is the owner, so the three columns take 2, 3 and 4, and the result 5 is the next
    // free index. The empty amount is bound as well and uses up its index.
    EXPECT_EQ(bind_columns(insert, 2, entries, Entry{"first", std::nullopt, EmailLanguage::De}).value(), 5);
    EXPECT_EQ(run_statement(c, insert).value(), 1);
    const auto id = c.last_insert_rowid();

    auto update = MUST(c.prepare(fmt::format("UPDATE t SET {} WHERE id=?", column_assignments(entries))));
    // Columns take 1 to 3, so key is 4, the position of the id in the WHERE clause.
    const int key = MUST(bind_columns(update, 1, entries, Entry{"second", 12.5, EmailLanguage::En}));
    ASSERT_TRUE(update.bind(key, id));
    EXPECT_EQ(run_statement(c, update).value(), 1);

    const auto row = c.query_one(
        "SELECT owner, name, amount, language FROM t WHERE id = ?",
        [](const Row& r) -> app_lib::Result<std::string> {
            return fmt::format("{}|{}|{}|{}", TRY(r.get_at<std::int64_t>(0)), TRY(r.get_at<std::string>(1)),
                               TRY(r.get_at<double>(2)), TRY(r.get_at<std::string>(3)));
        },
        id);
    ASSERT_TRUE(row) << row.error().text();
    // The owner is still 7 because the UPDATE names just the table's columns; the language is
    // stored as its text code.
    EXPECT_EQ(*row, "7|second|12.5|en");
}
