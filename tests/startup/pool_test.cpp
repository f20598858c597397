/*
 * Checks how a data folder and an environment become an open database pool, using real SQLite
 * files in temporary folders. Opening goes through the migrations first, so a test sees either a
 * pool on a fully migrated file or an error with a text for the user. The last two tests prepare a
 * file while it can still be written, make the folder or the file read-only with a mount, and only
 * then open the pool. Those mounts need privileges, and without them the tests skip.
 */
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "db/migrations.hpp"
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
        // SQLite keeps foreign_keys per connection and not in the file, so this checks what the
        // pool sets on a connection it hands out; the WAL mode below is stored in the file itself.
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(c->query_scalar<std::string>("PRAGMA journal_mode").value(), "wal");
        ASSERT_TRUE(c->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", "k", "v"));
    }
    auto demo = open_database_pool(dir.path(), KsefEnvironment::Demo);
    ASSERT_TRUE(demo);
    auto c = MUST((*demo)->acquire());
    // The key 'k' was written through the production pool, so a count of 0 shows that the two
    // environments share no data.
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_preferences WHERE key = 'k'").value(), 0);
    EXPECT_EQ(database_file_name(KsefEnvironment::Test), "tolvka-test.db");

    // Each file tells the environment whose it is, and a file of another name none.
    EXPECT_EQ(database_environment(*production), KsefEnvironment::Production);
    EXPECT_EQ(database_environment(*demo), KsefEnvironment::Demo);
    // A company's column, which says "production" for a company created before it was kept right, stands for none.
    models::CompanyConfig company;
    // The column contradicts the open file on purpose: the file name has to win.
    company.ksef_environment = KsefEnvironment::Production;
    EXPECT_EQ(database_environment(*demo, company), KsefEnvironment::Demo);
    // Only the last path component counts, and it must match exactly, including case. So
    // "copy/tolvka-demo.db" is Demo, while a folder called tolvka-demo.db gives its contents no
    // environment. None of these paths is created, so the answer rests on the name alone.
    const std::pair<const char*, std::optional<KsefEnvironment>> names[] = {
        {"tolvka-test.db", KsefEnvironment::Test},
        {"tolvka-demo.db", KsefEnvironment::Demo},
        {"tolvka-production.db", KsefEnvironment::Production},
        {"tolvka-Demo.db", std::nullopt},
        {"tolvka-demo.db-wal", std::nullopt},
        {"tolvka-prod.db", std::nullopt},
        {"copy/tolvka-demo.db", KsefEnvironment::Demo},
        {"tolvka-demo.db/notes.db", std::nullopt},
    };
    for (const auto& [name, environment] : names) EXPECT_EQ(database_environment(dir / name), environment) << name;
}

TEST(DatabasePool, MigrationFailureIsTheResultAndNoPoolOpens) {
    test_support::TempDir dir;
    // A file that is not a database makes the migration runner fail first.
    test_support::write_file(dir / "tolvka-test.db", std::string(4096, 'x'));
    auto pool = open_database_pool(dir.path(), KsefEnvironment::Test);
    ASSERT_FALSE(pool);
    EXPECT_FALSE(pool.error().text().empty());
}

// On a read-only folder a file that needs nothing written opens as it stands
// and refuses its writes; one that still lacks a migration is told so.
TEST(DatabasePool, AReadOnlyFolderOpensOnlyAFileThatNeedsNoMigration) {
    const auto& list = migration_list();
    // Two rounds: a file with every migration, and one that lacks just the last. With 80
    // migrations in the list, that would be 80 and then 79 applied.
    for (const std::size_t applied : {list.size(), list.size() - 1}) {
        SCOPED_TRACE(applied);
        test_support::TempDir dir;
        // A separate tmpfs can be made read-only without touching the rest of the disk, and a
        // read-only mount refuses writes even to root, which permission bits would not.
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        // Declared after dir, so it is destroyed before it, also when an ASSERT leaves the test
        // early. MNT_DETACH lets the unmount succeed even while files in the folder are still
        // open.
        struct Unmount {
            const fs::path& folder;
            ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
        } unmount{dir.path()};
        const auto file = dir / "tolvka-test.db";
        // Must run before the remount below, since the migrations write to the file.
        ASSERT_TRUE(run_migrations(file, std::span(list).first(applied)));
        ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        auto pool = open_database_pool(dir.path(), KsefEnvironment::Test);
        // The refused write reports this text alone; the missing migration puts its own sentence
        // in front of it.
        const std::string read_only = fmt::format("folder danych programu ({}) jest tylko do odczytu: nadaj prawo "
                                                  "zapisu do niego i do jego plików albo przenieś dane w miejsce z "
                                                  "prawem zapisu, potem spróbuj ponownie",
                                                  dir.path().string());
        if (applied == list.size()) {
            ASSERT_TRUE(pool) << pool.error().text();
            auto c = MUST((*pool)->acquire());
            EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM company_config").value(), 0);
            auto written = c->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", "k", "v");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text(), read_only);
        } else {
            ASSERT_FALSE(pool);
            EXPECT_EQ(pool.error().text(),
                      "Baza danych wymaga aktualizacji do tej wersji programu, a nie można jej zapisać: " + read_only);
        }
        // The connection handle went out of scope with its block above, so none is held here when
        // the pool closes.
        if (pool) {
            (*pool)->close();
            (*pool)->wait_closed();
        }
    }
}

// A data file that takes no writes in a folder that does (mounted read-only
// by itself) is opened as it stands, as on a read-only folder, and never
// handed to the migrations.
TEST(DatabasePool, AReadOnlyFileInAWritableFolderOpensWithoutMigrating) {
    const auto& list = migration_list();
    for (const std::size_t applied : {list.size(), list.size() - 1}) {
        SCOPED_TRACE(applied);
        test_support::TempDir dir;
        const auto file = dir / "tolvka-test.db";
        ASSERT_TRUE(run_migrations(file, std::span(list).first(applied)));
        // Binding the file onto itself turns it into a mount of its own, whose flags can change
        // while the folder around it stays writable.
        if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "a file cannot be mounted here: " << std::strerror(errno);
        struct Unmount {
            const fs::path& file;
            ~Unmount() { ::umount2(file.c_str(), MNT_DETACH); }
        } unmount{file};
        // Linux ignores MS_RDONLY on the call that creates a bind mount, so it takes this second
        // one. MS_BIND limits the change to this mount; without it the remount would address the
        // whole file system below.
        ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        auto pool = open_database_pool(dir.path(), KsefEnvironment::Test);
        if (applied == list.size()) {
            ASSERT_TRUE(pool) << pool.error().text();
            {
                auto c = MUST((*pool)->acquire());
                EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM company_config").value(), 0);
                EXPECT_FALSE(c->execute("INSERT INTO app_preferences (key, value) VALUES (?, ?)", "k", "v"));
            }
            (*pool)->close();
            (*pool)->wait_closed();
        } else {
            ASSERT_FALSE(pool);
            // The text names the folder, as in the test above, even though only the file refuses
            // writes here.
            EXPECT_EQ(pool.error().text(),
                      fmt::format("Baza danych wymaga aktualizacji do tej wersji programu, a nie można jej zapisać: "
                                  "folder danych programu ({}) jest tylko do odczytu: nadaj prawo zapisu do niego i "
                                  "do jego plików albo przenieś dane w miejsce z prawem zapisu, potem spróbuj ponownie",
                                  dir.path().string()));
        }
    }
}
