/*
 * Checks how download names for invoices are built from a pattern, the invoice's fields, a prefix
 * and an extension. The cases compare whole names, so filling placeholders, replacing characters
 * and trimming are tested together rather than step by step. The order in which placeholders are
 * filled is pinned down too, because a value may itself hold a placeholder. Dates of an unexpected
 * shape are checked both in the name and in the log, and the length limit is checked in bytes.
 */
#include <gtest/gtest.h>

#include "invoice_pdf/filename_pattern.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace app_lib::filename_pattern;
using app_lib::db::Direction;
using app_lib::log::Level;
using test_support::LogCapture;

constexpr const char* filename_pattern_target = "app_lib::filename_pattern";

// The number may be null or empty; the cases expect the same fallback word, "faktura", for both.
FilenameFields issued(std::optional<std::string> number, std::string date = "2025-03-15") {
    FilenameFields f;
    f.issue_date = std::move(date);
    f.invoice_number = std::move(number);
    f.direction = Direction::Issued;
    return f;
}

struct NameCase {
    const char* label;
    std::string pattern;
    FilenameFields fields;
    std::string expected; // with prefix "" and extension "pdf"
};

TEST(FilenamePattern, BuildsNamesFromPatterns) {
    FilenameFields contractor = issued("1");
    contractor.contractor_name = "A/B: Sp. z o.o.";
    FilenameFields received;
    received.issue_date = "2025-01-02";
    received.direction = Direction::Received;
    FilenameFields all = issued("FV/1");
    all.contractor_name = "Łódź Sp.";
    all.ksef_number = "5265877635-20250315-ABC";
    FilenameFields nested = issued("1");
    nested.contractor_name = "{NUMER}{YYYY}"; // a value holding a later placeholder is filled as well
    FilenameFields blank_around = issued("1");
    blank_around.contractor_name = "  Firma  ";

    // Runs of dashes become one, outer dashes go first and outer white space after them: "-  Firma
    // -" becomes "  Firma  " and then "Firma". {KONTRAHENT} is filled after {NUMER} but before
    // {YYYY}, so the value "{NUMER}{YYYY}" ends as "{NUMER}2025".
    const NameCase cases[] = {
        {"default pattern", default_download_filename_pattern(), issued("FV/2025/01/7"), "wystawiona-FV-2025-01-7.pdf"},
        {"contractor and date", "{KONTRAHENT}_{YYYY}-{MM}", contractor, "A-B- Sp. z o.o._2025-03.pdf"},
        {"received without number", "{KIERUNEK}-{NUMER}", received, "otrzymana-faktura.pdf"},
        {"empty number is missing", "{NUMER}", issued(""), "faktura.pdf"},
        {"missing KSeF number falls back to number", "{KSEF}", issued("X/1"), "X-1.pdf"},
        {"dashes trimmed and collapsed", "--{NUMER}--", issued("X"), "X.pdf"},
        {"every placeholder", "{DATA} {DD}.{MM}.{YYYY} {KSEF} {KONTRAHENT} {NUMER}", all,
         "2025-03-15 15.03.2025 5265877635-20250315-ABC Łódź Sp. FV-1.pdf"},
        {"placeholders repeat", "{NUMER}{NUMER}", issued("A"), "AA.pdf"},
        {"later placeholder in a value", "{KONTRAHENT}", nested, "{NUMER}2025.pdf"},
        {"forbidden characters", "a\"b*c<d>e?f\\g|h", issued("1"), "a-b-c-d-e-f-g-h.pdf"},
        {"white space trimmed after dashes", "-{KONTRAHENT}-", blank_around, "Firma.pdf"},
        {"unknown placeholder stays", "{FOO}", issued("1"), "{FOO}.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_download_filename(c.pattern, c.fields, "pdf", ""), c.expected) << c.label;
}

TEST(FilenamePattern, NamesNumberAfterAnEarlierPlaceholderValue) {
    // {NUMER} is replaced first, so a number holding "{KIERUNEK}" gets it filled.
    EXPECT_EQ(format_download_filename("{NUMER}", issued("{KIERUNEK}"), "xml", ""), "wystawiona.xml");
}

TEST(FilenamePattern, PrefixExtensionAndLanguage) {
    const auto fields = issued("FV/2025/01/7");
    const auto pattern = default_download_filename_pattern();
    // Polish is the language without a suffix; English and German put their code between the name
    // and the extension.
    EXPECT_EQ(pdf_file_name_with_language(pattern, fields, "", PdfLanguage::Pl), "wystawiona-FV-2025-01-7.pdf");
    EXPECT_EQ(pdf_file_name_with_language(pattern, fields, "demo-", PdfLanguage::Pl),
              "demo-wystawiona-FV-2025-01-7.pdf");
    EXPECT_EQ(pdf_file_name_with_language(pattern, fields, "", PdfLanguage::En), "wystawiona-FV-2025-01-7-en.pdf");
    EXPECT_EQ(pdf_file_name_with_language(pattern, fields, "test-", PdfLanguage::De),
              "test-wystawiona-FV-2025-01-7-de.pdf");
    EXPECT_EQ(format_download_filename(pattern, fields, "xml", "test-"), "test-wystawiona-FV-2025-01-7.xml");
}

TEST(FilenamePattern, MalformedIssueDateIsLoggedAndTakenByPosition) {
    struct DateCase {
        std::string date;
        std::string expected;
        bool warned;
    };
    // The year is taken from bytes 0 to 3, the month from 5 and 6, the day from 8 and 9.
    // "15.03.2025" thus gives "15.0", ".2" and "25", and "2025-3-1", only 8 bytes long, gets "00"
    // as its day. In "2025-0ż-15" the letter ż fills bytes 6 and 7, so the month would end in half
    // a letter and becomes "00", while the day reads "-1".
    const DateCase cases[] = {
        {"2025-03-15", "2025_03_15", false}, {"2025-03-15T10:00", "2025_03_15", false}, // anything may follow the date
        {"15.03.2025", "15.0_.2_25", true},  {"2025-3-1", "2025_3-_00", true},
        {"202", "0000_00_00", true},         {"", "0000_00_00", true},
        {"2025-0ż-15", "2025_00_-1", true}, // a cut inside a character takes the fallback
    };
    for (const auto& c : cases) {
        // A new capture for each date keeps the counts of the cases apart.
        LogCapture logs;
        EXPECT_EQ(format_download_filename("{YYYY}_{MM}_{DD}", issued("1", c.date), "pdf", ""), c.expected + ".pdf")
            << c.date;
        const std::string warning = "format_download_filename: unexpected issue_date format \"" + c.date + "\"";
        // The pattern uses the date three times, yet one warning per call is expected.
        EXPECT_EQ(logs.count(Level::Warn, filename_pattern_target, warning), c.warned ? 1u : 0u) << c.date;
    }
}

TEST(FilenamePattern, LongNamesAreCutAtCharacterBoundary) {
    FilenameFields f = issued("1");
    std::string letters;
    for (int i = 0; i < 300; ++i) letters += "ż";
    f.contractor_name = letters;
    // The letter takes two bytes in UTF-8, so the 200 bytes kept are 100 letters. The extension is
    // not counted in the limit.
    EXPECT_EQ(format_download_filename("{KONTRAHENT}", f, "pdf", ""), letters.substr(0, 200) + ".pdf");

    f.contractor_name = "a" + letters; // 200 bytes would end inside a character
    // One byte for "a" and 198 for 99 letters make 199; a further letter would need byte 201.
    EXPECT_EQ(format_download_filename("{KONTRAHENT}", f, "pdf", ""), "a" + letters.substr(0, 198) + ".pdf");

    // A name of exactly 200 bytes stays whole.
    f.contractor_name = std::string(200, 'x');
    EXPECT_EQ(format_download_filename("{KONTRAHENT}", f, "pdf", ""), std::string(200, 'x') + ".pdf");
}

} // namespace
