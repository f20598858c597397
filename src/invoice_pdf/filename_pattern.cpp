/*
 * Fills a company's pattern with one invoice's values by plain text replacement, then cleans the
 * filled text as a whole, so a character refused by file systems is caught whether it came from
 * the pattern or from a contractor's name. The steps depend on their order: fill, replace
 * forbidden characters, strip the edges, cut to the byte limit, and only then add prefix and
 * extension. Prefix, extension and language suffix therefore do not count towards the limit. The
 * PDF variant runs the same path and inserts its suffix into the finished name.
 */
#include "invoice_pdf/filename_pattern.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::filename_pattern {

namespace {

constexpr std::string_view filename_pattern_target = "app_lib::filename_pattern";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape of the first ten bytes only: "2026-99-99" passes, and so does a date followed
// by a time.
bool is_well_formed_date(std::string_view date) {
    if (date.size() < 10) return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(date[i])) return false;
    return date[4] == '-' && date[7] == '-';
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut is clean before any other byte; the
// end of the text counts as a boundary too.
bool is_char_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Bytes [from, to) of the date, or the fallback when the date is too short.
// A cut through a multi-byte character also takes the fallback, so the name
// stays valid UTF-8.
std::string_view date_part(std::string_view date, std::size_t from, std::size_t to, std::string_view fallback) {
    if (date.size() < to || !is_char_boundary(date, from) || !is_char_boundary(date, to)) return fallback;
    return date.substr(from, to - from);
}

bool is_forbidden(char c) { return std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos; }

} // namespace

std::string default_download_filename_pattern() { return default_pattern; }

std::string_view environment_name_prefix(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return "test-";
    case db::KsefEnvironment::Demo: return "demo-";
    case db::KsefEnvironment::Production: return "";
    }
    return "";
}

std::string format_download_filename(std::string_view pattern, const FilenameFields& fields, std::string_view extension,
                                     std::string_view prefix) {
    // An absent and an empty number both become "faktura", so the fallback for an empty name below
    // always has text. "FV/1/2026" becomes "FV-1-2026".
    std::string number = fields.invoice_number && !fields.invoice_number->empty() ? *fields.invoice_number : "faktura";
    std::ranges::replace(number, '/', '-');

    const std::string_view date = fields.issue_date;
    if (!is_well_formed_date(date))
        log::warn(filename_pattern_target, "format_download_filename: unexpected issue_date format \"{}\"", date);

    std::string name(pattern);
    util::replace_all(name, "{NUMER}", number);
    util::replace_all(name, "{KONTRAHENT}", fields.contractor_name.value_or(""));
    util::replace_all(name, "{DATA}", date);
    util::replace_all(name, "{YYYY}", date_part(date, 0, 4, "0000"));
    util::replace_all(name, "{MM}", date_part(date, 5, 7, "00"));
    util::replace_all(name, "{DD}", date_part(date, 8, 10, "00"));
    util::replace_all(name, "{KSEF}", fields.ksef_number.value_or(""));
    util::replace_all(name, "{KIERUNEK}", fields.direction == db::Direction::Issued ? "wystawiona" : "otrzymana");

    std::string cleaned;
    cleaned.reserve(name.size());
    for (char c : name) {
        if (is_forbidden(c)) c = '-';
        if (c == '-' && !cleaned.empty() && cleaned.back() == '-') continue;
        cleaned.push_back(c);
    }

    std::string_view part = cleaned;
    while (!part.empty() && part.front() == '-') part.remove_prefix(1);
    while (!part.empty() && part.back() == '-') part.remove_suffix(1);
    part = util::trim(part);

    if (part.size() > max_name_bytes) {
        // Steps back to the start of a character: if a two-byte character occupies bytes 199 and
        // 200, the cut moves from 200 to 199 and the character is dropped whole.
        std::size_t cut = max_name_bytes;
        while (cut > 0 && !is_char_boundary(part, cut)) --cut;
        part = part.substr(0, cut);
    }

    std::string result(prefix);
    result.append(part.empty() ? std::string_view(number) : part);
    result.append(".").append(extension);
    return result;
}

std::string pdf_file_name_with_language(std::string_view pattern, const FilenameFields& fields, std::string_view prefix,
                                        PdfLanguage language) {
    std::string name = format_download_filename(pattern, fields, "pdf", prefix);
    std::string_view suffix = language == PdfLanguage::En ? "-en" : language == PdfLanguage::De ? "-de" : "";
    // The insertion point is four bytes from the end, the length of ".pdf": "demo-x.pdf" becomes
    // "demo-x-en.pdf". Polish has an empty suffix and keeps its name.
    if (!suffix.empty() && name.ends_with(".pdf")) name.insert(name.size() - 4, suffix);
    return name;
}

} // namespace app_lib::filename_pattern
