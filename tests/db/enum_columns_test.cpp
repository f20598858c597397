/*
 * Stores good, unknown, NULL and wrongly typed values in a scratch SQLite table and reads them
 * back as enums. The strict readers return a result that fails on a bad value, while the lenient
 * ones hand back a value that carries the unreadable text; both log what they could not read. Each
 * test inserts its rows first, then starts a LogCapture, then reads row by row through the
 * fixture, so the captured records belong to the reads alone.
 */
#include <gtest/gtest.h>

#include "db/enum_columns.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;
using app_lib::log::Level;

namespace {

class EnumColumns : public ::testing::Test {
  protected:
    EnumColumns() : c(MUST(Connection::open({dir / "e.db"}))) {
        // The enum columns have no declared type, so SQLite stores each value as given. In a TEXT
        // column the integer 3 would become the text '3', and the mismatched type could not be
        // tested.
        MUST(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, direction, ksef_status, proforma_status)"));
    }

    // Runs `fn` on the row with this id.
    template <class Fn> auto with_row(std::int64_t id, Fn fn) {
        // `fn` runs while the statement is alive, since the row belongs to it; whatever `fn`
        // returns outlives both and must not refer to the row.
        auto stmt = MUST(c.prepare("SELECT id, direction, ksef_status, proforma_status FROM t WHERE id = ?"));
        MUST(stmt.bind(1, id));
        EXPECT_TRUE(MUST(stmt.step()));
        return fn(stmt.row());
    }

    // Declared before the connection, so the folder exists when the file is opened and is
    // destroyed only after the connection.
    test_support::TempDir dir;
    Connection c;
};

// The technical part of the message, shared by the returned error and the log entry.
const std::string decode_x =
    "error occurred while decoding column \"direction\": invalid value \"x\" for enum Direction";

TEST_F(EnumColumns, StrictReadNamesColumnAndStoredText) {
    MUST(c.execute(
        "INSERT INTO t VALUES (1, 'issued', 'draft', NULL), (2, 'x', 'draft', NULL), (3, NULL, 'draft', NULL)"));
    test_support::LogCapture logs;
    EXPECT_EQ(with_row(1, [](const Row& r) { return get_enum_column<Direction>(r, "direction"); }).value(),
              Direction::Issued);
    EXPECT_TRUE(logs.records().empty());

    auto bad = with_row(2, [](const Row& r) { return get_enum_column<Direction>(r, "direction"); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Nieprawidłowa wartość direction: 'x' (" + decode_x + ")");
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::db", "Nieprawidłowa wartość direction: 'x' (" + decode_x + ")"));

    auto null = with_row(3, [](const Row& r) { return get_enum_column<Direction>(r, "direction"); });
    ASSERT_FALSE(null);
    const std::string decode_empty =
        "error occurred while decoding column \"direction\": invalid value \"\" for enum Direction";
    // NULL is decoded as empty text, hence the `""` in the detail, while the error shows a
    // placeholder. Only the log entry says that the column held NULL.
    EXPECT_EQ(null.error().text(), "Nieprawidłowa wartość direction: '<nieczytelna>' (" + decode_empty + ")");
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::db",
                              "Nieprawidłowa wartość direction: SQL NULL w kolumnie NOT NULL (uszkodzony zapis, "
                              "import lub odtworzenie kopii) (" +
                                  decode_empty + ")"));
}

TEST_F(EnumColumns, LenientReadKeepsTheListGoing) {
    // One row with three kinds of damage: text with a quote, an integer, and empty text.
    MUST(c.execute("INSERT INTO t VALUES (7, 'x\"y', 3, '')"));
    test_support::LogCapture logs;
    with_row(7, [](const Row& r) {
        auto direction = read_lenient_enum<Direction>(r, "direction", 7);
        EXPECT_EQ(direction.unreadable(), "x\"y");
        // The quote inside the stored text has to be escaped, or the JSON would break.
        EXPECT_EQ(serialize_lenient_enum(direction), R"({"unreadable":"x\"y"})");
        auto status = read_lenient_enum<KsefStatus>(r, "ksef_status", 7);
        EXPECT_EQ(status.unreadable(), "<nieczytelna>"); // an INTEGER is not text, even if printable
        auto proforma = read_lenient_optional_enum<ProformaStatus>(r, "proforma_status", 7);
        EXPECT_EQ(proforma.unreadable(), "<nieczytelna>"); // empty text is bad, unlike NULL
        return 0;
    });
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::db",
                              "Nieczytelna wartość ksef_status: wartość nie do odczytania jako tekst (BLOB lub "
                              "błędne UTF-8) w wierszu id=7: error occurred while decoding column \"ksef_status\": "
                              "mismatched types; expected SQL type `TEXT`, found `INTEGER`"));
    EXPECT_TRUE(logs.any_message_contains("Nieczytelna wartość proforma_status: pusty łańcuch zamiast wartości "
                                          "słownikowej w wierszu id=7"));
}

TEST_F(EnumColumns, OptionalColumnNullIsNoValueWithoutLog) {
    MUST(c.execute("INSERT INTO t VALUES (1, 'received', 'accepted', NULL), (2, 'issued', 'draft', 'realized')"));
    test_support::LogCapture logs;
    with_row(1, [](const Row& r) {
        EXPECT_EQ(get_optional_enum_column<ProformaStatus>(r, "proforma_status").value(), std::nullopt);
        auto lenient = read_lenient_optional_enum<ProformaStatus>(r, "proforma_status", 1);
        EXPECT_EQ(serialize_lenient_enum(lenient), "null");
        EXPECT_EQ(serialize_lenient_enum(read_lenient_enum<KsefStatus>(r, "ksef_status", 1)), "\"accepted\"");
        return 0;
    });
    with_row(2, [](const Row& r) {
        EXPECT_EQ(serialize_lenient_enum(read_lenient_optional_enum<ProformaStatus>(r, "proforma_status", 2)),
                  "\"realized\"");
        return 0;
    });
    // Covers both rows: neither NULL in an optional column nor a readable value leaves a log
    // entry.
    EXPECT_TRUE(logs.records().empty());
}

} // namespace
