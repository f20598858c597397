#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <sys/mount.h>

#include "db/pragmas.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::db;

namespace {
Connection open_in(const test_support::TempDir& dir, std::string name = "t.db") {
    return MUST(Connection::open({dir / name}));
}
} // namespace

TEST(Sqlite, BindsAndReadsTypedColumns) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, note TEXT)"));
    // A value with quotes and a semicolon stays a value.
    const std::string tricky = "x'); DROP TABLE t; --";
    EXPECT_EQ(c.execute("INSERT INTO t (name, amount, note) VALUES (?, ?, ?)", tricky, 12.5, null).value(), 1);
    EXPECT_EQ(c.execute("INSERT INTO t (name, amount, note) VALUES (?, ?, ?)", "b", std::int64_t{3},
                        std::optional<std::string>("n"))
                  .value(),
              1);

    struct R {
        std::int64_t id;
        std::string name;
        double amount;
        std::optional<std::string> note;
    };
    auto rows = c.query_all("SELECT id, name, amount, note FROM t ORDER BY id", [](const Row& r) -> app_lib::Result<R> {
        return R{TRY(r.get<std::int64_t>("id")), TRY(r.get<std::string>("name")), TRY(r.get<double>("amount")),
                 TRY(r.get<std::optional<std::string>>("note"))};
    });
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, tricky);
    EXPECT_EQ((*rows)[0].note, std::nullopt);
    EXPECT_DOUBLE_EQ((*rows)[1].amount, 3.0); // INTEGER read as a double
    EXPECT_EQ((*rows)[1].note, "n");
    EXPECT_EQ(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 2);
}

TEST(Sqlite, ReadErrorsNameTheColumn) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    auto get = [&](std::string_view sql, auto probe) { return c.query_one(sql, probe).error().text(); };
    EXPECT_EQ(get("SELECT NULL AS n", [](const Row& r) { return r.get<std::string>("n"); }),
              "error occurred while decoding column \"n\": unexpected null; try decoding as an `Option`");
    EXPECT_EQ(
        get("SELECT 'x' AS n", [](const Row& r) { return r.get<std::int64_t>("n"); }),
        "error occurred while decoding column \"n\": mismatched types; expected SQL type `INTEGER`, found `TEXT`");
    EXPECT_EQ(get("SELECT 1 AS n", [](const Row& r) { return r.get<std::int64_t>("m"); }),
              "no column found for name: m");
    EXPECT_EQ(get("SELECT 1 WHERE 0", [](const Row& r) { return r.get_first<std::int64_t>(); }), row_not_found_text);
    // Callers tell a missing row from every other fault by the kind alone.
    EXPECT_EQ(c.query_scalar<std::int64_t>("SELECT 1 WHERE 0").error().kind, app_lib::ErrorKind::NotFound);
    EXPECT_NE(c.query_scalar<std::int64_t>("SELECT 'x'").error().kind, app_lib::ErrorKind::NotFound);
    auto bad = c.execute("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "wewnętrzny błąd bazy danych programu; szczegóły są w logu programu");
}

std::string yes_no_refusal(std::string_view where, std::string_view found) {
    return fmt::format("Nieprawidłowa wartość tak/nie w bazie danych: {} ma {}, a może mieć tylko 0 (nie) albo 1 "
                       "(tak).",
                       where, found);
}

// A yes/no column takes 0 and 1 (and NULL where it may be empty) and
// nothing else: every other value is refused in words naming the table and
// the column, whatever name the query gives the column.
TEST(Sqlite, YesNoReadersTakeZeroOneAndNullOnly) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE flags (id INTEGER PRIMARY KEY, flag INTEGER)"));
    const auto read = [&](std::string_view stored, bool optional) -> std::string {
        MUST(c.execute_batch(fmt::format("DELETE FROM flags; INSERT INTO flags (id, flag) VALUES (1, {})", stored)));
        const auto probe = [&](const Row& r) -> app_lib::Result<std::string> {
            if (optional) {
                const auto v = TRY(r.get<std::optional<bool>>("shown"));
                return v ? fmt::format("{}", *v) : std::string("absent");
            }
            return fmt::format("{}", TRY(r.get<bool>("shown")));
        };
        auto got = c.query_one("SELECT flag AS shown FROM flags", probe);
        return got ? *got : got.error().text();
    };
    const std::string where = "kolumna flag tabeli flags";
    const std::string empty = "Nieprawidłowa wartość tak/nie w bazie danych: kolumna flag tabeli flags jest pusta, a "
                              "musi mieć 0 (nie) albo 1 (tak).";
    struct Case {
        std::string stored, optional, plain;
    };
    const Case cases[] = {
        {"0", "false", "false"},
        {"1", "true", "true"},
        {"NULL", "absent", empty},
        {"'tak'", yes_no_refusal(where, "'tak'"), yes_no_refusal(where, "'tak'")},
        {"2", yes_no_refusal(where, "2"), yes_no_refusal(where, "2")},
        {"-1", yes_no_refusal(where, "-1"), yes_no_refusal(where, "-1")},
        {"0.5", yes_no_refusal(where, "0.5"), yes_no_refusal(where, "0.5")},
        {"x'01'", yes_no_refusal(where, "dane binarne"), yes_no_refusal(where, "dane binarne")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored);
        EXPECT_EQ(read(k.stored, true), k.optional);
        EXPECT_EQ(read(k.stored, false), k.plain);
    }
}

// Every optional reader gives back the stored value itself: a stored 0 is
// "no", NULL is absent, and a value of another type is an error, never a
// value made up from whether the read succeeded.
TEST(Sqlite, OptionalReadersGiveBackWhatIsStored) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    auto read = [&]<class T>(std::string_view value, std::type_identity<T>) -> std::string {
        auto got = c.query_one(fmt::format("SELECT {} AS v", value),
                               [](const Row& r) { return r.get<std::optional<T>>("v"); });
        if (!got) return "error: " + got.error().text();
        if (!*got) return "absent";
        if constexpr (std::is_same_v<T, std::string>)
            return **got;
        else
            return fmt::format("{}", **got);
    };
    const auto mismatch = [](std::string_view expected, std::string_view found) {
        return fmt::format("error: error occurred while decoding column \"v\": mismatched types; expected SQL type "
                           "`{}`, found `{}`",
                           expected, found);
    };
    const std::type_identity<bool> yes_no;
    const std::type_identity<std::int64_t> integer;
    const std::type_identity<double> real;
    const std::type_identity<std::string> text;
    EXPECT_EQ(read("0", yes_no), "false");
    EXPECT_EQ(read("1", yes_no), "true");
    EXPECT_EQ(read("NULL", yes_no), "absent");
    EXPECT_EQ(read("'1'", yes_no), "error: " + yes_no_refusal("kolumna v", "'1'"));
    EXPECT_EQ(read("0.5", yes_no), "error: " + yes_no_refusal("kolumna v", "0.5"));
    EXPECT_EQ(read("0", integer), "0");
    EXPECT_EQ(read("1", integer), "1");
    EXPECT_EQ(read("NULL", integer), "absent");
    EXPECT_EQ(read("'7'", integer), mismatch("INTEGER", "TEXT"));
    EXPECT_EQ(read("0", real), "0");
    EXPECT_EQ(read("1", real), "1");
    EXPECT_EQ(read("2.5", real), "2.5");
    EXPECT_EQ(read("NULL", real), "absent");
    EXPECT_EQ(read("'x'", real), mismatch("REAL", "TEXT"));
    EXPECT_EQ(read("'0'", text), "0");
    EXPECT_EQ(read("''", text), "");
    EXPECT_EQ(read("NULL", text), "absent");
    EXPECT_EQ(read("0", text), mismatch("TEXT", "INTEGER"));
    EXPECT_EQ(read("x'00'", text), mismatch("TEXT", "BLOB"));
}

TEST(Sqlite, TransactionRollsBackWhenDropped) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER)"));
    {
        auto tx = MUST(Transaction::begin(c));
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (?)", 1));
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
    {
        auto tx = MUST(Transaction::begin(c));
        ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (?)", 2));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(c.query_scalar<std::int64_t>("SELECT v FROM t").value(), 2);
}

TEST(Sqlite, SavepointUndoesOnlyItsPartOfTheTransaction) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER)"));
    {
        auto tx = MUST(Transaction::begin(c));
        {
            auto kept = MUST(Savepoint::begin(c));
            ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
            ASSERT_TRUE(kept.release());
            EXPECT_FALSE(kept.release()); // once only
        }
        {
            auto dropped = MUST(Savepoint::begin(c));
            ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
        }
        EXPECT_TRUE(c.in_transaction());
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(c.query_scalar<std::string>("SELECT group_concat(v) FROM t").value(), "1");
}

namespace {
// SQLite's default file system, counting the files it opens for the undo
// journals of savepoints and statements (in memory they open no file).
class CountingSubJournals {
  public:
    CountingSubJournals() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "counting-sub-journals";
        vfs_.pAppData = this;
        vfs_.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
            auto* self = static_cast<CountingSubJournals*>(vfs->pAppData);
            if (flags & SQLITE_OPEN_SUBJOURNAL) ++self->opened_;
            return self->real_->xOpen(self->real_, name, file, flags, out);
        };
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~CountingSubJournals() { sqlite3_vfs_unregister(&vfs_); }
    int opened() const { return opened_; }

  private:
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    int opened_ = 0;
};
} // namespace

// A savepoint per stored document within a larger transaction: its undo
// journal (the first change of each page since the savepoint began) stays in
// memory while the connection asks for it, even past SQLite's 64 KiB, instead
// of a temporary file written for every document; without, SQLite keeps its
// default.
TEST(Sqlite, SavepointJournalsStayInMemoryWhereAsked) {
    for (bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "in memory" : "the default");
        test_support::TempDir dir;
        CountingSubJournals files;
        Connection c = open_in(dir);
        // As the program's databases are: without a rollback journal, a savepoint undoes from its own journal alone.
        ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t (v)"));
        ASSERT_TRUE(c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                              "INSERT INTO t (v) SELECT printf('%0500d', i) FROM n"));
        {
            std::optional<app_lib::db::JournalsInMemory> journals;
            if (in_memory) journals.emplace(c, "test");
            auto tx = MUST(Transaction::begin(c, Begin::Immediate));
            auto part = MUST(Savepoint::begin(c));
            // Some 100 pages of the table and as many of its index: 800 KiB to undo.
            ASSERT_TRUE(c.execute("UPDATE t SET v = 'x' || v"));
            ASSERT_TRUE(part.release());
            ASSERT_TRUE(tx.commit());
        }
        EXPECT_EQ(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t WHERE v LIKE 'x%'").value(), 400);
        EXPECT_EQ(files.opened() == 0, in_memory);
        EXPECT_EQ(c.query_scalar<std::int64_t>("PRAGMA temp_store").value(), 0) << "the setting comes back";
    }
}

// The library keeps no memory statistics: nothing reads them, and keeping
// them takes one global lock for every allocation of every connection.
TEST(Sqlite, TheLibraryKeepsNoMemoryStatistics) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES (printf('%01000d', 1))"));
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(Sqlite, ForeignKeysFollowOptionsAndPathIsNotAUri) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "a?mode=ro%20x");
    // "?" and "%" in the folder name must not turn into connection options.
    auto c = Connection::open({dir / "a?mode=ro%20x" / "t.db"});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir / "a?mode=ro%20x" / "t.db"));
    ASSERT_TRUE(c->execute_batch("CREATE TABLE p (id INTEGER PRIMARY KEY); "
                                 "CREATE TABLE k (p INTEGER REFERENCES p(id))"));
    EXPECT_FALSE(c->execute("INSERT INTO k VALUES (?)", 5));

    auto off = MUST(Connection::open({dir / "a?mode=ro%20x" / "t.db", OpenMode::ReadWrite, false}));
    EXPECT_TRUE(off.execute("INSERT INTO k VALUES (?)", 5));
    EXPECT_FALSE(Connection::open({dir / "missing.db", OpenMode::ReadWrite}));
}

// Callers decide by the kind and the extended result code, which context added
// on the way up keeps; the text stays the one the user sees.
TEST(Sqlite, FailuresCarryTheExtendedResultCode) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE); "
                                "CREATE TABLE k (p INTEGER REFERENCES p(id)); INSERT INTO p VALUES (1, 'a'); "
                                "CREATE TABLE r (p INTEGER REFERENCES p(id) ON DELETE RESTRICT); "
                                "INSERT INTO p VALUES (9, 'z'); INSERT INTO r VALUES (9)"));
    struct Case {
        const char* name;
        app_lib::Result<std::int64_t> result;
        int code;
        bool foreign_key;
        bool lock;
    };
    Case cases[] = {
        {"foreign key", c.execute("INSERT INTO k VALUES (?)", 5), 787, true, false},
        {"restricted deletion", c.execute("DELETE FROM p WHERE id = ?", 9), 1811, true, false},
        {"unique",
         [&]() -> app_lib::Result<std::int64_t> {
             auto batch = c.execute_batch("INSERT INTO p VALUES (2, 'a')");
             if (!batch) return app_lib::fail(batch.error());
             return 0;
         }(),
         2067, false, false},
        {"syntax", c.execute("SELEC 1"), 1, false, false},
        {"locked by another connection",
         [&] {
             Connection writer = MUST(Connection::open({dir / "t.db", OpenMode::ReadWrite, true, 0}));
             MUST(writer.execute_batch("BEGIN IMMEDIATE"));
             Connection late = MUST(Connection::open({dir / "t.db", OpenMode::ReadWrite, true, 0}));
             return late.execute("INSERT INTO p VALUES (?, ?)", 3, "c");
         }(),
         5, false, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_FALSE(test.result);
        const auto error = test.result.error().context("Nie udało się zapisać");
        EXPECT_EQ(error.kind, app_lib::ErrorKind::Database);
        EXPECT_EQ(error.sqlite_code, test.code);
        EXPECT_TRUE(error.text().starts_with("Nie udało się zapisać: ")) << error.text();
        EXPECT_EQ(is_foreign_key_violation(error), test.foreign_key);
        EXPECT_EQ(is_lock_conflict(error), test.lock);
    }

    auto missing = Connection::open({dir / "missing.db", OpenMode::ReadWrite});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sqlite_code, 14);
    EXPECT_EQ(missing.error().text(), "nie można otworzyć pliku bazy danych " + (dir / "missing.db").string() +
                                          ": sprawdź, czy folder danych istnieje i jest dostępny");
    // A failure of our own text is no database failure, whatever it says.
    EXPECT_FALSE(is_lock_conflict(app_lib::Error("database is locked")));
    EXPECT_FALSE(is_foreign_key_violation(app_lib::Error("FOREIGN KEY constraint failed")));
}

TEST(Sqlite, ReusedStatementsStartFreshAndOutliveTheirConnection) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    const std::string_view sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    {
        // Dropped half-way through its rows and with a value bound.
        Statement s = MUST(c.prepare(sql));
        ASSERT_TRUE(s.bind(1, std::int64_t{2}));
        ASSERT_TRUE(MUST(s.step()));
    }
    // The same text again: from the first row, and no value left bound (NULL matches nothing).
    EXPECT_EQ(c.query_all(sql, [](const Row& r) { return r.get_first<std::int64_t>(); }).value().size(), 0u);
    auto all = c.query_all(
        sql, [](const Row& r) { return r.get_first<std::int64_t>(); }, std::int64_t{1});
    EXPECT_EQ(all.value(), (std::vector<std::int64_t>{1, 2, 3}));
    // Two users of one text at once get two statements.
    Statement a = MUST(c.prepare(sql));
    Statement b = MUST(c.prepare(sql));
    ASSERT_TRUE(a.bind(1, std::int64_t{3}));
    ASSERT_TRUE(b.bind(1, std::int64_t{1}));
    ASSERT_TRUE(MUST(a.step()));
    ASSERT_TRUE(MUST(b.step()));
    // A statement still held when its connection goes is finalized on its own.
    Statement held = MUST(c.prepare("SELECT COUNT(*) FROM t"));
    { Connection gone = std::move(c); }
}

TEST(Sqlite, ColumnsByNameFindTheFirstOfEqualNames) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    auto read = c.query_one("SELECT 1 AS b, 2 AS a, 3 AS b, 4 AS c", [](const Row& r) -> app_lib::Result<std::string> {
        return fmt::format("{}{}{}", TRY(r.get<std::int64_t>("c")), TRY(r.get<std::int64_t>("b")),
                           TRY(r.get<std::int64_t>("a")));
    });
    EXPECT_EQ(read.value(), "412");
    // In column order too: the column after `a` bears the name `b` as well.
    auto in_order =
        c.query_one("SELECT 1 AS b, 2 AS a, 3 AS b, 4 AS c", [](const Row& r) -> app_lib::Result<std::string> {
            return fmt::format("{}{}{}", TRY(r.get<std::int64_t>("a")), TRY(r.get<std::int64_t>("b")),
                               TRY(r.get<std::int64_t>("c")));
        });
    EXPECT_EQ(in_order.value(), "214");
    EXPECT_EQ(c.query_one("SELECT 1 AS b", [](const Row& r) { return r.get<std::int64_t>("a"); }).error().text(),
              "no column found for name: a");
}

// A failure is told by its cause with what to do, whatever SQLite said; the
// system's error number counts only for a failure of a file, as SQLite keeps
// the last one it met.
TEST(Sqlite, StorageFailuresAreToldByTheirCause) {
    const std::filesystem::path file = "/dane/tolvka-test.db";
    const std::string read_only = "folder danych programu (/dane) jest tylko do odczytu: nadaj prawo zapisu do niego i "
                                  "do jego plików albo przenieś dane w miejsce z prawem zapisu, potem spróbuj ponownie";
    const std::string full = "brak miejsca na dysku z danymi programu (/dane): zwolnij miejsce na tym dysku i spróbuj "
                             "ponownie";
    const std::string held = "baza danych jest zajęta: inny program albo inna operacja zbyt długo ją zapisuje; "
                             "poczekaj, aż skończy, i spróbuj ponownie";
    const std::string damaged =
        "plik bazy danych /dane/tolvka-test.db jest uszkodzony: przywróć dane z kopii zapasowej";
    const std::string unopened = "nie można otworzyć pliku bazy danych /dane/tolvka-test.db: sprawdź, czy folder "
                                 "danych istnieje i jest dostępny";
    const std::string disk = "błąd odczytu lub zapisu dysku z danymi programu (/dane): sprawdź dysk i spróbuj ponownie";
    const std::string internal = "wewnętrzny błąd bazy danych programu; szczegóły są w logu programu";
    struct Case {
        int code, system_error;
        const std::string& text;
    };
    const Case cases[] = {
        {SQLITE_READONLY, 0, read_only},
        {SQLITE_READONLY_DBMOVED, 0, read_only},
        {SQLITE_CANTOPEN, EROFS, read_only},
        {SQLITE_CANTOPEN, EACCES, read_only},
        {SQLITE_IOERR_WRITE, EROFS, read_only},
        {SQLITE_FULL, 0, full},
        {SQLITE_IOERR_SHMSIZE, ENOSPC, full},
        {SQLITE_IOERR_WRITE, EDQUOT, full},
        {SQLITE_BUSY, 0, held},
        {SQLITE_BUSY_SNAPSHOT, 0, held},
        {SQLITE_LOCKED, 0, held},
        // An error number left from an earlier failure of a file says nothing of a lock.
        {SQLITE_BUSY, ENOSPC, held},
        {SQLITE_CORRUPT, 0, damaged},
        {SQLITE_NOTADB, 0, damaged},
        {SQLITE_CANTOPEN, ENOENT, unopened},
        {SQLITE_IOERR_READ, EIO, disk},
        {SQLITE_ERROR, EROFS, internal},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.code << " errno " << test.system_error);
        EXPECT_EQ(storage_cause(test.code, test.system_error, file), test.text);
    }
    EXPECT_EQ(storage_cause(SQLITE_FULL, 0, {}),
              "brak miejsca na dysku z danymi programu: zwolnij miejsce na tym dysku i spróbuj ponownie");
}

// The short form of each cause, for a line cut to its room: what failed,
// without the folder, the file, the holders or the advice.
TEST(Sqlite, EachStorageCauseHasAShortFormWithoutItsDetail) {
    const std::pair<int, const char*> cases[] = {
        {SQLITE_READONLY, "folder danych programu jest tylko do odczytu"},
        {SQLITE_READONLY_DBMOVED, "folder danych programu jest tylko do odczytu"},
        {SQLITE_PERM, "folder danych programu jest tylko do odczytu"},
        {SQLITE_FULL, "brak miejsca na dysku z danymi programu"},
        {SQLITE_BUSY, "baza danych jest zajęta"},
        {SQLITE_LOCKED_SHAREDCACHE, "baza danych jest zajęta"},
        {SQLITE_CORRUPT, "plik bazy danych jest uszkodzony"},
        {SQLITE_NOTADB, "plik bazy danych jest uszkodzony"},
        {SQLITE_CANTOPEN, "nie można otworzyć pliku bazy danych"},
        {SQLITE_IOERR_READ, "błąd odczytu lub zapisu dysku z danymi programu"},
        {SQLITE_NOMEM, "zabrakło pamięci"},
        {SQLITE_CONSTRAINT_UNIQUE, "baza danych odrzuciła zapis"},
        {SQLITE_ERROR, "wewnętrzny błąd bazy danych programu"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(short_storage_cause(code), text);
        // The cause in full begins with what failed.
        const std::string whole = storage_cause(code, 0, {});
        const std::string_view what = std::string_view(text).substr(0, std::string_view(text).find(" jest"));
        EXPECT_TRUE(whole.starts_with(what)) << whole;
    }
}

// A folder that turned read-only: a connection opened there now fails on
// its first write as a failure of a file, the system's error number saying
// why, and its code is that of the cause its text tells, so that the short
// form read from the code alone tells it too.
TEST(Sqlite, AFailureToldByTheSystemsErrorCarriesTheCodeOfItsCause) {
    test_support::TempDir dir;
    const auto folder = dir.path() / "dane";
    std::filesystem::create_directory(folder);
    {
        Connection c = MUST(Connection::open({.path = folder / "t.db"}));
        MUST(c.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER)"));
    }
    struct Unmount {
        const std::filesystem::path& folder;
        ~Unmount() {
            while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
            }
        }
    } unmount{folder};
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "the folder cannot be mounted here: " << std::strerror(errno);
    auto refused = [&]() -> app_lib::Result<void> {
        Connection c = TRY(Connection::open({.path = folder / "t.db"}));
        return c.execute_batch("INSERT INTO t VALUES (1)");
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), storage_cause(SQLITE_READONLY, 0, folder / "t.db"));
    ASSERT_TRUE(refused.error().sqlite_code);
    EXPECT_EQ(short_storage_cause(*refused.error().sqlite_code), "folder danych programu jest tylko do odczytu");
}

// A write through a connection opened for reading, on a folder that takes
// writes, is the program's fault: the folder is not blamed.
TEST(Sqlite, AReadingConnectionsRefusedWriteDoesNotBlameTheFolder) {
    test_support::TempDir dir;
    {
        Connection c = open_in(dir);
        ASSERT_TRUE(c.execute_batch("CREATE TABLE t (a INTEGER)"));
    }
    Connection reading = MUST(Connection::open({dir / "t.db", OpenMode::ReadOnly}));
    auto refused = reading.execute("INSERT INTO t (a) VALUES (1)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ta operacja próbowała zapisać bazę danych otwartą tylko do odczytu; to błąd "
                                      "programu, szczegóły są w logu programu");
    EXPECT_EQ(refused.error().sqlite_code, SQLITE_READONLY);
}

// SQLite's own words are kept for the log, never for the text.
TEST(Sqlite, TheLibrarysWordsGoToTheLog) {
    test_support::TempDir dir;
    Connection c = open_in(dir);
    test_support::LogCapture log;
    auto bad = c.execute("SELECT * FROM no_such_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().find("no_such_table"), std::string::npos) << bad.error().text();
    EXPECT_TRUE(log.any_message_contains("no such table: no_such_table"));
}
