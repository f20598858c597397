/*
 * Checks the one-time copy of an older data folder into the current one, by building both folders
 * in a temporary directory, running the migration and comparing file trees and captured log lines.
 * The tests pin down one protocol: a preferences.json in the new folder means the copy is
 * finished, so it is written last and held back after an error, which makes the next run try
 * again. Existing files in the new folder win over older ones, and the source stays as it was. Log
 * texts are compared literally, so rewording a message means changing the tests with it.
 */
#include <gtest/gtest.h>

#include "settings/legacy_data_dir.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::log::Level;
using app_lib::startup::migrate_legacy_data_dir;
using test_support::LogCapture;
using test_support::read_file;
using test_support::write_file;

// Log target the expected messages must carry. It is compared as text and differs from the
// namespace of the function under test, so renaming either one does not update the other.
constexpr const char* legacy_copy_target = "app_lib::db::maintenance";

class LegacyCopy : public ::testing::Test {
  protected:
    // The two folders are siblings. The migration is given this path alone and has to find the
    // older folder through their common parent. Neither helper creates anything on disk.
    fs::path data() const { return temp_ / "pl.tovo.tolvka"; }
    fs::path legacy() const { return temp_ / "pl.merix.tolvka"; }

    // Every file below a folder with its content, for comparing whole trees.
    std::map<std::string, std::string> tree(const fs::path& root) const {
        std::map<std::string, std::string> files;
        // Iterating over a missing folder would throw. A missing and an empty folder therefore
        // both give an empty map; use fs::exists where the difference matters.
        if (!fs::exists(root)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // fs::relative resolves symbolic links, so a link is entered under its target's name:
            // link.db in the copy test lands on the key tolvka-production.db.
            const std::string name = fs::relative(entry.path(), root).string();
            // Anything that is not a regular file is shown as "<dir>", so folders, including empty
            // ones, take part in the comparison.
            files[name] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
        }
        return files;
    }
    // Keeps the migration's own lines in the order they were logged, each with its level in front,
    // such as "INFO Skopiowano: preferences.json".
    std::vector<std::string> messages(const LogCapture& logs) const {
        std::vector<std::string> lines;
        for (const auto& r : logs.records())
            if (r.target == legacy_copy_target)
                lines.push_back(std::string(app_lib::log::level_name(r.level)) + " " + r.message);
        return lines;
    }

    test_support::TempDir temp_;
};

TEST_F(LegacyCopy, NothingToDo) {
    // One capture spans both cases, so the empty check at the end proves that neither call logged
    // anything.
    LogCapture logs;
    migrate_legacy_data_dir(data()); // no older folder
    EXPECT_FALSE(fs::exists(data()));

    write_file(legacy() / "a.txt", "old");
    // This file alone is enough to stop the copy: a.txt from the older folder must not appear
    // afterwards.
    write_file(data() / "preferences.json", "{}"); // already migrated
    migrate_legacy_data_dir(data());
    EXPECT_EQ(tree(data()), (std::map<std::string, std::string>{{"preferences.json", "{}"}}));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(LegacyCopy, CopiesFilesAndAttachmentsOnce) {
    write_file(legacy() / "tolvka-production.db", "db");
    write_file(legacy() / "attachments" / "x.pdf", "x");
    write_file(legacy() / "attachments" / "2025" / "03" / "y.pdf", "y");
    // Needs a case-sensitive file system; elsewhere this would land in the attachments folder and
    // change the expected tree.
    write_file(legacy() / "Attachments" / "z.pdf", "z"); // another folder: case matters
    write_file(legacy() / "logs" / "app.log", "log");
    write_file(legacy() / "preferences.json", R"({"environment": "demo"})");
    fs::create_symlink("tolvka-production.db", legacy() / "link.db"); // neither file nor folder: ignored
    // A link's target is read relative to the folder holding the link, so this one points to
    // attachments/x.pdf, an existing file. It must be skipped for being a link, not for being
    // broken.
    fs::create_symlink("../x.pdf", legacy() / "attachments" / "2025" / "link.pdf");
    // Taken before the run to show below that the data is copied, not moved.
    const auto before = tree(legacy());

    LogCapture logs;
    migrate_legacy_data_dir(data());
    EXPECT_EQ(tree(data()), (std::map<std::string, std::string>{
                                {"tolvka-production.db", "db"},
                                {"attachments", "<dir>"},
                                {"attachments/x.pdf", "x"},
                                {"attachments/2025", "<dir>"},
                                {"attachments/2025/03", "<dir>"},
                                {"attachments/2025/03/y.pdf", "y"},
                                {"preferences.json", R"({"environment": "demo"})"},
                            }));
    EXPECT_EQ(tree(legacy()), before);

    const auto lines = messages(logs);
    // Stops the test here if lines are missing, since front() and size() - 2 below would otherwise
    // reach outside the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), fmt::format("INFO Kopiowanie danych z {} do {}", legacy().string(), data().string()));
    // The position is the point: preferences.json has to be the last file copied, just before the
    // summary.
    EXPECT_EQ(lines[lines.size() - 2], "INFO Skopiowano: preferences.json");
    // The four are tolvka-production.db, x.pdf, y.pdf and preferences.json; created folders do not
    // count.
    EXPECT_EQ(lines.back(), "INFO Migracja danych zakończona pomyślnie: skopiowano 4 plików");
    // These are searched for without regard to position, because the order in which a directory
    // lists its entries is unspecified.
    EXPECT_TRUE(logs.contains(Level::Info, legacy_copy_target, "Skopiowano: tolvka-production.db"));
    EXPECT_TRUE(logs.contains(Level::Info, legacy_copy_target, "Pominięto katalog: Attachments"));
    EXPECT_TRUE(logs.contains(Level::Info, legacy_copy_target, "Pominięto katalog: logs"));
    EXPECT_TRUE(
        logs.contains(Level::Info, legacy_copy_target,
                      "Pominięto specjalny plik: " + (legacy() / "attachments" / "2025" / "link.pdf").string()));
    // Start line, two copied top-level files, two skipped folders, one skipped link and the
    // summary make seven. The files inside attachments and the top-level link.db thus add no line
    // of their own.
    EXPECT_EQ(lines.size(), 7u);

    // The second run finds preferences.json in place and must be silent as well as change nothing.
    logs.clear();
    const auto after = tree(data());
    migrate_legacy_data_dir(data());
    EXPECT_EQ(tree(data()), after);
    EXPECT_TRUE(logs.records().empty());
}

// The name attachments gets its special treatment when it is a folder; a plain file of that name
// is copied like the others at the top level.
TEST_F(LegacyCopy, FileNamedAttachmentsIsAnOrdinaryFile) {
    write_file(legacy() / "attachments", "plain file");
    LogCapture logs;
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(Level::Info, legacy_copy_target, "Skopiowano: attachments"));
    EXPECT_EQ(read_file(data() / "attachments"), "plain file");
}

TEST_F(LegacyCopy, FailedRunIsRetriedWithoutOverwritingNewerFiles) {
    write_file(legacy() / "a.txt", "old a");
    write_file(legacy() / "attachments" / "x.pdf", "x");
    write_file(legacy() / "preferences.json", R"({"environment": "test"})");
    // A plain file where a folder is needed forces an error without relying on permissions, which
    // would not stop a test run as root.
    write_file(data() / "attachments", "in the way"); // the attachments folder cannot be created

    LogCapture logs;
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(
        Level::Error, legacy_copy_target,
        fmt::format("Nie udało się utworzyć katalogu {}: to nie jest folder", (data() / "attachments").string())));
    EXPECT_TRUE(
        logs.contains(Level::Warn, legacy_copy_target,
                      "Nie skopiowano preferences.json z powodu wcześniejszych błędów — migracja zostanie ponowiona"));
    // a.txt is the one copied and attachments the one failure. The held-back preferences.json is
    // in neither number.
    EXPECT_TRUE(logs.contains(Level::Error, legacy_copy_target,
                              "Migracja zakończona z błędami: skopiowano 1, nie udało się 1 plików"));
    // Its absence is what lets the next run start again.
    EXPECT_FALSE(fs::exists(data() / "preferences.json"));

    // The user works on in the meantime; the repeat fills in only what is missing.
    write_file(data() / "a.txt", "newer a");
    // Clears the obstacle so that the repeat can create the folder.
    fs::remove(data() / "attachments");
    logs.clear();
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(Level::Debug, legacy_copy_target, "Pominięto, plik już istnieje: a.txt"));
    // Two this time: x.pdf and preferences.json. a.txt is skipped because it exists, and keeps its
    // newer text.
    EXPECT_TRUE(
        logs.contains(Level::Info, legacy_copy_target, "Migracja danych zakończona pomyślnie: skopiowano 2 plików"));
    EXPECT_EQ(tree(data()), (std::map<std::string, std::string>{
                                {"a.txt", "newer a"},
                                {"attachments", "<dir>"},
                                {"attachments/x.pdf", "x"},
                                {"preferences.json", R"({"environment": "test"})"},
                            }));
}

// When the older folder has no preferences.json to copy, the migration writes one itself with a
// null environment, so that the finished state is still recorded.
TEST_F(LegacyCopy, WithoutOlderPreferencesTheCopyStillHappensOnce) {
    write_file(legacy() / "tolvka-production.db", "old db");
    write_file(legacy() / "tolvka-test.db", "old test db");
    write_file(legacy() / "attachments" / "x.pdf", "x");
    write_file(data() / "tolvka-production.db", "newer db"); // already used by this release

    LogCapture logs;
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(Level::Debug, legacy_copy_target, "Pominięto, plik już istnieje: tolvka-production.db"));
    // Counts tolvka-test.db and x.pdf; the generated preferences.json is not a copied file and is
    // left out.
    EXPECT_TRUE(
        logs.contains(Level::Info, legacy_copy_target, "Migracja danych zakończona pomyślnie: skopiowano 2 plików"));
    EXPECT_EQ(tree(data()), (std::map<std::string, std::string>{
                                {"tolvka-production.db", "newer db"},
                                {"tolvka-test.db", "old test db"},
                                {"attachments", "<dir>"},
                                {"attachments/x.pdf", "x"},
                                {"preferences.json", "{\n  \"environment\": null\n}"},
                            }));

    // A later start neither restores what the user removed nor overwrites what changed.
    fs::remove(data() / "attachments" / "x.pdf");
    // Together with the removal above this covers both ways a second copy would show: a file
    // coming back and a file being overwritten.
    write_file(data() / "tolvka-test.db", "newer test db");
    const auto after = tree(data());
    logs.clear();
    migrate_legacy_data_dir(data());
    EXPECT_EQ(tree(data()), after);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(LegacyCopy, FoldersThatCannotBeUsed) {
    LogCapture logs;
    // The root folder is its own parent, so no sibling folder can be derived from it and the run
    // ends with a warning.
    migrate_legacy_data_dir("/");
    EXPECT_TRUE(logs.contains(Level::Warn, legacy_copy_target,
                              "Nie udało się określić katalogu nadrzędnego — pominięto migrację"));

    // The older path exists but is a file, so it must be reported as an error rather than treated
    // as nothing to do.
    write_file(legacy(), "not a folder");
    logs.clear();
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(Level::Error, legacy_copy_target,
                              "Nie udało się odczytać starego katalogu danych: to nie jest folder"));
    EXPECT_EQ(logs.records().size(), 2u); // the start line and the error
    fs::remove(legacy());

    fs::create_directories(legacy());
    // The next case needs a file at this path, so whatever is there goes first; remove_all accepts
    // a missing path.
    fs::remove_all(data());
    write_file(data(), "not a folder");
    logs.clear();
    migrate_legacy_data_dir(data());
    EXPECT_TRUE(logs.contains(
        Level::Error, legacy_copy_target,
        fmt::format("Nie udało się utworzyć nowego katalogu danych: {}: to nie jest folder", data().string())));
    // The obstructing file must survive: the migration reports it and does not replace it.
    EXPECT_EQ(read_file(data()), "not a folder");
}

} // namespace
