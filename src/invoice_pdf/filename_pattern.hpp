// Download file names of invoice documents, built from a company's pattern.
//
// A pattern holds placeholders ("{NUMER}", "{KONTRAHENT}", "{DATA}", "{YYYY}",
// "{MM}", "{DD}", "{KSEF}", "{KIERUNEK}") that are filled from one invoice.
// The result is always a usable file name: characters that file systems
// refuse become "-", the name part is at most 200 bytes of whole UTF-8
// characters, and it is never empty (the invoice number stands in).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "invoice_pdf/labels.hpp"

namespace app_lib::filename_pattern {

inline constexpr const char* default_pattern = "{KIERUNEK}-{NUMER}";
inline constexpr std::size_t max_name_bytes = 200;

struct FilenameFields {
    std::string issue_date; // normally YYYY-MM-DD
    std::optional<std::string> invoice_number;
    std::optional<std::string> contractor_name;
    std::optional<std::string> ksef_number;
    db::Direction direction = db::Direction::Issued;
};

using invoice_pdf::PdfLanguage;

std::string default_download_filename_pattern();

// What the names of an environment's documents start with, so that a test
// or demo document is never taken for a real one: "test-", "demo-" or ""
// (production).
std::string_view environment_name_prefix(db::KsefEnvironment environment);

// prefix + name + "." + extension; never fails. A malformed issue date is
// logged and its placeholders are filled by position all the same.
std::string format_download_filename(std::string_view pattern, const FilenameFields& fields, std::string_view extension,
                                     std::string_view prefix);

// The PDF name; English and German documents get "-en"/"-de" before ".pdf".
std::string pdf_file_name_with_language(std::string_view pattern, const FilenameFields& fields, std::string_view prefix,
                                        PdfLanguage language);

} // namespace app_lib::filename_pattern
