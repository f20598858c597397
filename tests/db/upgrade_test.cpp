// Updates on data as users bring it: a database of an older schema, filled
// with thousands of rows in every table, is opened by the program's own start
// and must come out with every row, id and sequence value it had (but what a
// migration changes on purpose), whole, and at most a quarter larger.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "startup/database.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/user_data.hpp"

using namespace app_lib::db;
using app_lib::log::Level;
using test_support::TableRows;

namespace {

using Tables = std::map<std::string, TableRows>;

// What a migration changes in rows that were there before it, on purpose;
// the comparison leaves these columns out once the migration has run.
struct DeclaredChange {
    const char* migration;
    const char* table;
    const char* column;
};
constexpr DeclaredChange declared_changes[] = {
    // Before preferences existed no version could record that the numbering
    // was set up from the stored invoices: the first start does it.
    {"002_multi_company", "company_config", "next_invoice_sequence"},
    // Received drafts become local invoices.
    {"022_add_local_ksef_status", "invoices", "ksef_status"},
    // The bank snapshot columns of the invoices and the templates' account
    // move to their own tables.
    {"055_drop_legacy_bank_columns", "invoices", "bank_account_id"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_account_name"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_account_number"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_iban"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_swift"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_name"},
    {"055_drop_legacy_bank_columns", "invoices", "bank_opis_rachunku"},
    {"055_drop_legacy_bank_columns", "invoice_templates", "bank_account_id"},
    // The start reads the payment method of invoices stored as 'other' from
    // their documents once more.
    {"071_xml_backfill_parse_failures", "invoices", "payment_method"},
};

// The schema the last release left: what users bring to this update.
const std::size_t last_release_schema = test_support::migrations_through(test_support::last_release_migration);
std::size_t previous_schema() { return migration_list().size() - 1; }

class UpgradeTest : public ::testing::Test {
  protected:
    std::filesystem::path db_path() const { return dir_ / "tolvka-test.db"; }
    Connection open(bool foreign_keys = true) const {
        return MUST(Connection::open({.path = db_path(), .foreign_keys = foreign_keys}));
    }

    // A database as the version with the first `count` migrations left it,
    // after years of use.
    void user_database_at(std::size_t count, int rows = 2000) {
        std::filesystem::remove(db_path());
        ASSERT_TRUE(run_migrations(db_path(), migration_list().first(count)));
        Connection c = open();
        test_support::UserDataOptions options;
        options.rows = rows;
        options.invoice_xml =
            test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_1.xml");
        options.upo_xml =
            test_support::read_file(test_support::upo_samples_dir() / "kontekst-nip_upo-faktura-kontekst-id-nip.xml");
        const auto written = MUST(test_support::fill_user_data(c, options));
        for (const auto& [table, n] : written)
            EXPECT_GT(n, 0) << "the filler wrote nothing into " << table << " at " << count << " migrations";
        checkpoint();
    }

    void checkpoint() const {
        Connection c = open();
        MUST(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }

    Tables rows_now() const {
        Connection c = open();
        return MUST(test_support::read_all_rows(c));
    }

    // The program's own start: migrations, then the one-off steps.
    void start_program() const {
        auto pool = app_lib::startup::open_database_pool(dir_.path(), KsefEnvironment::Test);
        ASSERT_TRUE(pool) << pool.error().text();
    }

    static std::set<std::string> migrations_after(std::size_t count) {
        std::set<std::string> names;
        for (const Migration& m : migration_list().subspan(count)) names.insert(std::string(m.name));
        return names;
    }

    // Every row of every table of `before` is in the database as it is now,
    // the file is whole and no reference is left dangling.
    void expect_rows_kept(const Tables& before, const std::set<std::string>& applied) const {
        const Tables after = rows_now();
        for (const auto& [name, rows] : before) {
            if (name == "_migrations") continue;
            SCOPED_TRACE("table " + name);
            auto found = after.find(name);
            ASSERT_NE(found, after.end());
            if (name == "sqlite_sequence") {
                // New tables may be numbered too; the old ones keep their values.
                for (const auto& row : rows.rows)
                    EXPECT_TRUE(std::binary_search(found->second.rows.begin(), found->second.rows.end(), row))
                        << "sequence " << row[0] << " = " << row[1];
                continue;
            }
            std::vector<std::string> kept;
            for (const std::string& column : rows.columns) {
                const bool changed =
                    std::any_of(std::begin(declared_changes), std::end(declared_changes), [&](const DeclaredChange& d) {
                        return d.table == name && d.column == column && applied.count(d.migration) != 0;
                    });
                if (!changed) kept.push_back(column);
            }
            const TableRows want = test_support::project(rows, kept);
            const TableRows got = test_support::project(found->second, kept);
            ASSERT_EQ(got.columns, want.columns) << "a column of the table is gone";
            ASSERT_EQ(got.rows.size(), want.rows.size());
            int shown = 0;
            for (std::size_t i = 0; i < want.rows.size() && shown < 3; ++i) {
                if (got.rows[i] == want.rows[i]) continue;
                ++shown;
                for (std::size_t k = 0; k < kept.size(); ++k)
                    if (got.rows[i][k] != want.rows[i][k])
                        ADD_FAILURE() << "row " << i << " column " << kept[k] << ": " << want.rows[i][k].substr(0, 80)
                                      << " became " << got.rows[i][k].substr(0, 80);
            }
        }
        Connection c = open();
        EXPECT_EQ(MUST(c.query_scalar<std::string>("PRAGMA integrity_check")), "ok");
    }

    test_support::TempDir dir_;
};

// From the schema the last release left, from the one before the newest
// migration, from the first schema the program ever wrote, and from the
// point where the tables that later migrations rebuild all exist: every
// migration that rebuilds or rewrites a table runs on thousands of rows.
TEST_F(UpgradeTest, TheFirstStartAfterAnUpdateKeepsEveryRowAndTheFileSmall) {
    std::vector<std::size_t> points{last_release_schema, std::size_t{1}, std::size_t{43}};
    if (previous_schema() != last_release_schema) points.push_back(previous_schema());
    for (std::size_t count : points) {
        SCOPED_TRACE(fmt::format("from {} migrations", count));
        user_database_at(count);
        if (count == last_release_schema) {
            // A line whose invoice an older version deleted with the checks off.
            Connection c = open(false);
            MUST(c.execute("INSERT INTO invoice_line_items (invoice_id, line_number, name) VALUES (987654, 1, 'x')"));
        }
        checkpoint();
        const Tables before = rows_now();
        const auto size_before = std::filesystem::file_size(db_path());

        test_support::LogCapture log;
        start_program();
        expect_rows_kept(before, migrations_after(count));
        {
            // Nothing refers to a missing row but the orphan line put there.
            Connection c = open();
            const auto dangling =
                MUST(c.query_all("PRAGMA foreign_key_check", [](const Row& r) { return r.get_first<std::string>(); }));
            EXPECT_EQ(dangling, count == last_release_schema ? std::vector<std::string>{"invoice_line_items"}
                                                             : std::vector<std::string>{});
        }
        if (count == last_release_schema) {
            EXPECT_TRUE(log.any_message_contains("Migracje: wiersz tabeli invoice_line_items"))
                << "the orphan line is named in the log";
        }
        checkpoint();
        const auto size_after = std::filesystem::file_size(db_path());
        EXPECT_LE(static_cast<double>(size_after), 1.25 * static_cast<double>(size_before))
            << size_before << " bytes became " << size_after;
    }
}

// The update killed at moments spread over its run: the next start finishes
// it, and the rows come out as from a run that was never interrupted.
TEST_F(UpgradeTest, AKillAtAnyMomentOfTheUpdateIsFinishedByTheNextStart) {
    user_database_at(1, 1000);
    const auto pristine = dir_ / "pristine.db";
    std::filesystem::copy_file(db_path(), pristine);

    const auto started = std::chrono::steady_clock::now();
    start_program();
    const auto run = std::chrono::steady_clock::now() - started;
    Tables reference = rows_now();
    reference.erase("_migrations");

    int killed = 0;
    constexpr int moments = 6;
    for (int k = 1; k <= moments; ++k) {
        SCOPED_TRACE(fmt::format("killed at {}/{} of the run", k, moments + 1));
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
        std::filesystem::copy_file(pristine, db_path());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto pool = app_lib::startup::open_database_pool(dir_.path(), KsefEnvironment::Test);
            _exit(pool ? 0 : 1);
        }
        std::this_thread::sleep_for(run * k / (moments + 1));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status))
            ++killed;
        else
            EXPECT_EQ(WEXITSTATUS(status), 0);

        start_program();
        Tables now = rows_now();
        now.erase("_migrations");
        for (const auto& [name, rows] : reference) {
            auto found = now.find(name);
            ASSERT_NE(found, now.end()) << name;
            EXPECT_TRUE(found->second.columns == rows.columns && found->second.rows == rows.rows) << "table " << name;
        }
        Connection c = open();
        EXPECT_EQ(MUST(c.query_scalar<std::string>("PRAGMA integrity_check")), "ok");
    }
    EXPECT_GT(killed, 0) << "every run ended before its kill";
}

// A run that rebuilds tables and cannot have the room for it changes
// nothing and says how much it needs and where; with the room it goes on.
TEST_F(UpgradeTest, AnUpdateShortOfDiskSpaceChangesNothingAndSaysWhatItNeeds) {
    user_database_at(43, 300);
    const Tables before = rows_now();
    const auto folder = db_path().parent_path();
    auto scarce = [&](const std::filesystem::path& where) {
        return FolderDisk{.device = std::nullopt,
                          .free = where == folder ? std::uintmax_t{2'000'000} : std::uintmax_t{1ull << 40}};
    };
    auto result = run_migrations(db_path(), migration_list(), scarce);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, app_lib::ErrorKind::DatabaseNotUpdated);
    EXPECT_TRUE(result.error().text().starts_with(
        "Za mało miejsca na dysku, by zaktualizować bazę danych: aktualizacja potrzebuje około "))
        << result.error().text();
    EXPECT_NE(result.error().text().find(folder.string()), std::string::npos) << result.error().text();
    EXPECT_NE(result.error().text().find("a wolne jest 2 MB"), std::string::npos) << result.error().text();
    EXPECT_TRUE(result.error().text().ends_with("dane nie zostały zmienione.")) << result.error().text();
    const Tables unchanged = rows_now();
    EXPECT_TRUE(unchanged == before);

    auto plenty = [](const std::filesystem::path&) { return FolderDisk{.device = 1, .free = 1ull << 40}; };
    ASSERT_TRUE(run_migrations(db_path(), migration_list(), plenty));
    Connection c = open();
    EXPECT_EQ(MUST(c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = ?",
                                                std::string(migration_list().back().name))),
              1);
}

// The room asked for before a run that rebuilds is three copies of the
// file where SQLite's temporary folder shares the data folder's disk, else
// two there and one in the temporary folder, each with the same margin: a
// byte less than that is refused and changes nothing, exactly that much
// goes on. From 43 migrations the rebuilds are SQL; from the last release's
// schema the only one pending is a C++ step that falls back to rebuilding.
TEST_F(UpgradeTest, TheRoomAskedForIsThreeCopiesOnOneDiskAndTwoBesideAnotherTemporaryDisk) {
    enum class Disks { Shared, Separate };
    enum class Refused { No, DataFolder, TemporaryFolder };
    struct Case {
        Disks disks;
        std::intmax_t data_folder; // bytes beside what it is asked for
        std::intmax_t temporary;
        Refused refused;
    };
    const Case cases[] = {
        {Disks::Shared, -1, 0, Refused::DataFolder},        {Disks::Shared, 0, 0, Refused::No},
        {Disks::Separate, -1, 0, Refused::DataFolder},      {Disks::Separate, 0, 0, Refused::No},
        {Disks::Separate, 0, -1, Refused::TemporaryFolder},
    };
    const auto folder = db_path().parent_path();
    const auto pristine = dir_ / "pristine.db";
    constexpr std::uintmax_t margin = 16'000'000;
    const auto mb = [](std::uintmax_t bytes) { return fmt::format("{} MB", (bytes + 999'999) / 1'000'000); };
    const auto beside = [](std::uintmax_t need, std::intmax_t bytes) {
        return static_cast<std::uintmax_t>(static_cast<std::intmax_t>(need) + bytes);
    };
    for (const std::size_t count : {std::size_t{43}, last_release_schema}) {
        user_database_at(count, 300);
        std::filesystem::remove(pristine);
        std::filesystem::copy_file(db_path(), pristine);
        const auto recorded = [&] {
            Connection connection = open();
            return MUST(applied_migration_names(connection));
        };
        const auto before = recorded();
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("from {} migrations, {} disks, {:+} / {:+} bytes", count,
                                     c.disks == Disks::Shared ? "shared" : "separate", c.data_folder, c.temporary));
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
            std::filesystem::copy_file(pristine, db_path());
            const std::uintmax_t size = std::filesystem::file_size(db_path());
            const std::uintmax_t need_here = (c.disks == Disks::Shared ? 3 : 2) * size + margin;
            const std::uintmax_t need_there = size + margin;
            std::filesystem::path temporary;
            auto disk_of = [&](const std::filesystem::path& where) {
                if (where == folder) return FolderDisk{.device = 1, .free = beside(need_here, c.data_folder)};
                temporary = where;
                return FolderDisk{.device = c.disks == Disks::Shared ? 1 : 2, .free = beside(need_there, c.temporary)};
            };
            const auto result = run_migrations(db_path(), migration_list(), disk_of);
            if (c.refused == Refused::No) {
                EXPECT_TRUE(result) << result.error().text();
                EXPECT_EQ(recorded().back(), migration_list().back().name);
                continue;
            }
            if (result) {
                ADD_FAILURE() << "the run went on";
                continue;
            }
            EXPECT_EQ(result.error().kind, app_lib::ErrorKind::DatabaseNotUpdated);
            const std::string expected =
                c.refused == Refused::DataFolder
                    ? fmt::format("Za mało miejsca na dysku, by zaktualizować bazę danych: aktualizacja potrzebuje "
                                  "około {} wolnego miejsca na dysku folderu danych {}, a wolne jest {}. Zwolnij "
                                  "miejsce na tym dysku i uruchom program ponownie; dane nie zostały zmienione.",
                                  mb(need_here), folder.string(), mb(need_here - 1))
                    : fmt::format("Za mało miejsca na dysku, by zaktualizować bazę danych: aktualizacja potrzebuje "
                                  "około {} wolnego miejsca w folderze plików tymczasowych {}, a wolne jest {}. "
                                  "Zwolnij tam miejsce (albo wskaż inny folder zmienną TMPDIR) i uruchom program "
                                  "ponownie; dane nie zostały zmienione.",
                                  mb(need_there), temporary.string(), mb(need_there - 1));
            EXPECT_EQ(result.error().text(), expected);
            EXPECT_EQ(recorded(), before);
        }
    }
}

} // namespace
