/*
 * Runs the loading and saving of preferences.json against real files in a temporary folder and
 * compares the returned value, the log records and the names left in the folder. A load ends in a
 * value, in defaults or in an error; load_environment turns that error into Production, while
 * save_environment turns it into a refusal and leaves the file alone. Content that cannot be
 * parsed also gets a copy beside the original, and the path of that copy waits in a notice list
 * until take_corrupt_preferences_notices hands it out. That list outlives a single load, so the
 * fixture empties it before each test body runs.
 */
#include <gtest/gtest.h>

#include "settings/preferences.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::preferences;
using app_lib::db::KsefEnvironment;
using app_lib::log::Level;
using test_support::LogCapture;
using test_support::read_file;
using test_support::write_file;

constexpr const char* preferences_file_target = "app_lib::preferences";
// Shared tail of the log messages for an unusable file. It is pasted into whole expected messages,
// so a change of wording in the program has to be repeated here exactly.
constexpr const char* unusable = "Unusable: read-only callers use defaults, writers stop.";
constexpr const char* refusal_start = "Nie udało się odczytać pliku ustawień preferences.json, dlatego środowisko nie "
                                      "zostało zmienione, aby nie nadpisać tego pliku. ";

class PreferencesFile : public ::testing::Test {
  protected:
    // Taking the notices also clears them. Without this, a notice left by an earlier test in the
    // same process would fail the checks for an empty or one-element list.
    PreferencesFile() { (void)take_corrupt_preferences_notices(); }

    fs::path file() const { return temp_ / "preferences.json"; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_.path()))
            names.push_back(entry.path().filename().string());
        // The order of directory_iterator is unspecified, so the names are sorted before they are
        // compared with a literal list.
        std::ranges::sort(names);
        return names;
    }

    test_support::TempDir temp_;
};

TEST_F(PreferencesFile, MissingFileIsProductionAndCreatesNothing) {
    LogCapture logs;
    EXPECT_EQ(load_environment(temp_.path()), KsefEnvironment::Production);
    EXPECT_TRUE(entries().empty());
    // A missing file is the normal state of a first start, so not even a debug record is expected.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(PreferencesFile, ReadsTheEnvironment) {
    struct Case {
        std::string content;
        KsefEnvironment expected;
    };
    // A missing key and an explicit null both give Production, just like the written word, and an
    // unknown key such as theme is ignored. None of these counts as a problem worth logging.
    const Case cases[] = {
        {R"({"environment": "test"})", KsefEnvironment::Test},
        {R"({"environment": "demo", "theme": {"dark": true}})", KsefEnvironment::Demo},
        {R"({"environment": "production"})", KsefEnvironment::Production},
        {"{}", KsefEnvironment::Production},
        {R"({"environment": null})", KsefEnvironment::Production},
    };
    for (const auto& c : cases) {
        write_file(file(), c.content);
        LogCapture logs;
        EXPECT_EQ(load_environment(temp_.path()), c.expected) << c.content;
        EXPECT_TRUE(logs.records().empty()) << c.content;
    }
}

TEST_F(PreferencesFile, InvalidEnvironmentTextFallsBackWithWarning) {
    // Matching is exact: a capital letter, an empty text and a leading space are each refused. The
    // JSON itself is sound, so the load falls back with a warning instead of returning an error.
    for (const std::string text : {"Test", "", " demo"}) {
        write_file(file(), R"({"environment": ")" + text + "\"}");
        LogCapture logs;
        EXPECT_EQ(load_environment(temp_.path()), KsefEnvironment::Production);
        EXPECT_TRUE(
            logs.contains(Level::Warn, preferences_file_target,
                          fmt::format("Invalid environment '{0}' in preferences: Nieprawidłowe środowisko KSeF: "
                                      "'{0}'. Dozwolone: test, demo, production. Falling back to 'production'",
                                      text)))
            << text;
        EXPECT_EQ(entries(), std::vector<std::string>{"preferences.json"}); // not damaged: no copy
    }
}

TEST_F(PreferencesFile, DamagedFileIsKeptOnceBesideTheOriginal) {
    struct Case {
        std::string content;
        std::string copy_name;
        std::string parse_error;
    };
    // The first body is valid JSON with a value of the wrong type, the second is no JSON at all,
    // and both count as damage. Column 17 is the digit itself: the brace is 1, the quoted key 2 to
    // 14, the colon 15 and the space 16. The name of the copy follows the content: "not json"
    // gives the same suffix here and in the refusal test, although the folders differ.
    const Case cases[] = {
        {R"({"environment": 5})", "preferences.json.corrupt-8ccae913",
         "invalid type: integer `5`, expected a string at line 1 column 17"},
        {"not json", "preferences.json.corrupt-7ccfa1fb", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, otherwise the copy made by the previous case
        // would show up in the final entries() check.
        fs::remove_all(temp_.path());
        fs::create_directories(temp_.path());
        write_file(file(), c.content);
        const fs::path copy = temp_ / c.copy_name;

        LogCapture logs;
        auto loaded = load_preferences(temp_.path());
        ASSERT_FALSE(loaded) << c.content;
        EXPECT_EQ(loaded.error().message, "plik nie jest poprawnym JSON: " + c.parse_error);
        EXPECT_EQ(loaded.error().kept_copy, copy);
        EXPECT_TRUE(loaded.error().damaged);
        EXPECT_EQ(read_file(file()), c.content);
        EXPECT_EQ(read_file(copy), c.content);
        EXPECT_TRUE(
            logs.contains(Level::Error, preferences_file_target,
                          fmt::format("Failed to parse preferences from '{}': {}. {} Original file kept as '{}'.",
                                      file().string(), c.parse_error, unusable, copy.string())));
        // This takes the single notice out of the list, so the empty result after the second load
        // proves that the second load added none.
        EXPECT_EQ(take_corrupt_preferences_notices(), std::vector<std::string>{copy.string()});

        // Loading again finds the copy: no second copy, no second notice.
        logs.clear();
        EXPECT_EQ(load_environment(temp_.path()), KsefEnvironment::Production);
        EXPECT_TRUE(logs.contains(
            Level::Debug, preferences_file_target,
            fmt::format("Failed to parse preferences from '{}': {}. {} Original file already kept as '{}'.",
                        file().string(), c.parse_error, unusable, copy.string())));
        // The repeated load drops from Error to Debug and writes nothing else, so a damaged file
        // does not fill the log on each read.
        EXPECT_EQ(logs.records().size(), 1u);
        EXPECT_TRUE(take_corrupt_preferences_notices().empty());
        EXPECT_EQ(entries(), (std::vector<std::string>{"preferences.json", c.copy_name}));
    }
}

TEST_F(PreferencesFile, SaveRefusesWhileTheFileIsDamaged) {
    write_file(file(), "not json");
    const fs::path copy = temp_ / "preferences.json.corrupt-7ccfa1fb";
    LogCapture logs;
    // No load came before this call, so the save itself reads the file, finds the damage and makes
    // the copy before it refuses.
    auto saved = save_environment(temp_.path(), KsefEnvironment::Demo);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), std::string(refusal_start) +
                                        "Plik jest uszkodzony; jego kopia leży obok: " + copy.string() +
                                        ". Aby zacząć od nowa, zamknij aplikację i usuń plik preferences.json.");
    // The parser's position goes to the log, while the text for the user names the copy and the
    // way to start over.
    EXPECT_TRUE(logs.contains(Level::Error, preferences_file_target,
                              "Not switching the environment, preferences unusable: plik nie jest poprawnym JSON: "
                              "expected ident at line 1 column 2"));
    EXPECT_EQ(read_file(file()), "not json");
    EXPECT_EQ(read_file(copy), "not json");

    // A second refusal leaves both files as they are.
    EXPECT_FALSE(save_environment(temp_.path(), KsefEnvironment::Test));
    EXPECT_EQ(read_file(file()), "not json");
    EXPECT_EQ(entries(), (std::vector<std::string>{"preferences.json", "preferences.json.corrupt-7ccfa1fb"}));
}

TEST_F(PreferencesFile, UnreadableFileIsNotDamaged) {
    fs::create_directories(file()); // reading a folder fails
    LogCapture logs;
    auto loaded = load_preferences(temp_.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "nie udało się odczytać pliku: to jest folder, nie plik");
    // Nothing could be read, so there is no content to copy and no reason to call the file
    // damaged.
    EXPECT_FALSE(loaded.error().kept_copy);
    EXPECT_FALSE(loaded.error().damaged);
    EXPECT_TRUE(logs.contains(
        Level::Warn, preferences_file_target,
        fmt::format("Failed to read preferences from '{}': to jest folder, nie plik. {}", file().string(), unusable)));

    EXPECT_EQ(load_environment(temp_.path()), KsefEnvironment::Production);
    auto saved = save_environment(temp_.path(), KsefEnvironment::Demo);
    ASSERT_FALSE(saved);
    // The advice differs from the damaged case: it speaks of locks and access and does not tell
    // the user to delete the file.
    EXPECT_EQ(saved.error().text(), std::string(refusal_start) +
                                        "Sprawdź, czy żaden inny program nie blokuje tego pliku i czy masz do niego "
                                        "dostęp.");
    EXPECT_TRUE(take_corrupt_preferences_notices().empty());
}

TEST_F(PreferencesFile, SaveRewritesTheWholeFile) {
    write_file(file(), R"({"environment": "test", "extra": [1, 2]})");
    MUST(save_environment(temp_.path(), KsefEnvironment::Demo));
    // The file is written from the Preferences value alone, so the unknown key "extra" is lost.
    // The text has two-space indents and no final newline.
    EXPECT_EQ(read_file(file()), "{\n  \"environment\": \"demo\"\n}");
    EXPECT_EQ(load_environment(temp_.path()), KsefEnvironment::Demo);

    // An unset environment is written as null, not left out, and null loads as Production.
    MUST(save_preferences(temp_.path(), Preferences{}));
    EXPECT_EQ(read_file(file()), "{\n  \"environment\": null\n}");
    EXPECT_EQ(entries(), std::vector<std::string>{"preferences.json"}); // no temporary file left
}

TEST_F(PreferencesFile, BlankFileLoadsEmptyAndIsReplaced) {
    write_file(file(), "   \n");
    LogCapture logs;
    auto loaded = load_preferences(temp_.path());
    ASSERT_TRUE(loaded);
    // The loaded value stays unset; Production is chosen later, by load_environment.
    EXPECT_FALSE(loaded->environment);
    EXPECT_TRUE(logs.contains(Level::Debug, preferences_file_target,
                              fmt::format("Preferences file '{}' is empty. Using defaults.", file().string())));

    // Whitespace alone is not damage, so unlike "not json" it does not block a save.
    MUST(save_environment(temp_.path(), KsefEnvironment::Production));
    EXPECT_EQ(read_file(file()), "{\n  \"environment\": \"production\"\n}");
}

TEST_F(PreferencesFile, SaveIntoMissingFolderFails) {
    const fs::path missing = temp_ / "missing";
    LogCapture logs;
    // A missing file does not stop a save, so the error comes from the write: the folder is not
    // created on the way.
    auto saved = save_environment(missing, KsefEnvironment::Test);
    ASSERT_FALSE(saved);
    const std::string expected =
        fmt::format("Nie udało się zapisać preferencji do '{}': nie ma takiego pliku ani folderu",
                    (missing / "preferences.json").string());
    EXPECT_EQ(saved.error().text(), expected);
    EXPECT_TRUE(logs.contains(Level::Error, preferences_file_target, expected));
}

} // namespace
