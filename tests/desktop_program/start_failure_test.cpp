// What the window says when the program cannot start.
#include <gtest/gtest.h>

#include "desktop/start_failure.hpp"

using app_lib::Error;
using app_lib::ErrorKind;
using app_lib::desktop::start_failure_text;

namespace {

// A failed update says that the data are intact, what to do and where the
// log is; any other failure says what happened and where the log is.
TEST(StartFailure, TheWindowSaysWhatHappenedWhatToDoAndWhereTheLogIs) {
    const std::filesystem::path logs = "/home/anna/.local/share/pl.tovo.tolvka/logs";
    const Error update(ErrorKind::DatabaseNotUpdated,
                       "Nie udało się uruchomić migracji 088_check_lists_as_comparisons: powód");
    const auto updated = start_failure_text(update, logs);
    EXPECT_EQ(updated.title, "Nie udało się zaktualizować bazy danych");
    for (const char* part :
         {"Nie udało się uruchomić migracji 088_check_lists_as_comparisons: powód", "Twoje dane są nienaruszone",
          "uruchom program ponownie", "/home/anna/.local/share/pl.tovo.tolvka/logs/tolvka.log"})
        EXPECT_NE(updated.body.find(part), std::string::npos) << part;
    EXPECT_EQ(updated.body.find("Błąd krytyczny"), std::string::npos);

    const auto other = start_failure_text(Error("Nie udało się uzyskać katalogu danych aplikacji: brak katalogu "
                                                "domowego"),
                                          std::nullopt);
    EXPECT_EQ(other.title, "Nie udało się uruchomić programu");
    EXPECT_NE(other.body.find("brak katalogu domowego"), std::string::npos);
    EXPECT_EQ(other.body.find("nienaruszone"), std::string::npos) << "nothing is said of data it never reached";
}

} // namespace
