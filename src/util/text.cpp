/*
 * Trims, folds, cuts, escapes and checks UTF-8 text. Functions that work by character step through
 * it with `decode_utf8`, which takes a malformed byte as U+FFFD and moves on, so their loops end
 * on any input. `lossy_utf8` and `invalid_utf8_at` read the bytes by stricter rules of their own.
 * The shortening functions build on each other: `first_chars` serves `excerpt` and
 * `cut_after_word`, and `bounded_error_text` uses the latter for quoted values and then for the
 * whole message.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace app_lib::util {

bool is_unicode_whitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads the character at `pos`, which must be less than `s.size()`, and moves `pos` past it.
// Malformed input moves it by one byte only, so the remaining bytes of a broken sequence are read
// afresh. Overlong forms and surrogates are decoded as they stand; `invalid_utf8_at` is the
// stricter check.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The last byte needed is at `pos + extra`; a text cut short in the middle of a character
    // stops here, before a read past its end.
    if (pos + static_cast<std::size_t>(extra) >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC (€).
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return cp;
}

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
    // Walk forward, remembering where the last non-blank character ended.
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
        char32_t c = decode_utf8(text, pos);
        if (!is_unicode_whitespace(c)) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

bool is_invisible(char32_t c) noexcept {
    return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_format_or_invisible(char32_t c) noexcept {
    // The format characters that are not default-ignorable (Unicode 15).
    const bool format = (c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F || c == 0x890 || c == 0x891 ||
                        c == 0x8E2 || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
                        (c >= 0x13430 && c <= 0x1343F);
    return format || is_invisible(c);
}

// Unlike with `is_blank`, a text of zero-width characters alone, such as U+200B, also counts as
// blank; so does an empty one.
bool is_blank_to_the_eye(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        if (!is_unicode_whitespace(c) && !is_invisible(c)) return false;
    }
    return true;
}

std::string remove_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = decode_utf8(text, pos);
        if (!is_unicode_whitespace(c)) out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first because this form of `std::equal` reads as many bytes of `b` as `a`
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_ascii_digits(std::string_view text) noexcept {
    // An empty text is no number, though the loop below would accept it.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The lead byte carries the high bits and each further byte six: U+0105 (ą) becomes 0xC0 | 4 and
// 0x80 | 5, that is C4 85.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<std::size_t> control_character_at(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        // Bytes are tested without decoding: in UTF-8 every byte of a multi-byte character is 0x80
        // or more, so none is taken for a control character. U+0080 to U+009F are not reported.
        if (c < 0x20 || c == 0x7F) return at;
    }
    return std::nullopt;
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) decode_utf8(text, pos);
    return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::string excerpt(std::string_view text, std::size_t limit) {
    std::string head = first_chars(text, limit);
    if (head.size() == text.size()) return head;
    // The mark comes on top of the limit, so a cut text has `limit` + 1 characters.
    return head + "…";
}

namespace {
bool turns_direction(char32_t c) noexcept {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
} // namespace

std::string quoted_outside_text(std::string_view text, std::size_t limit) {
    // Repaired first, so that the decoding below meets only well-formed text; `shown` is a view
    // into `whole`, which has to outlive the loop.
    const std::string whole = lossy_utf8(text);
    const std::string_view shown = trim(whole);
    // Each character as it is shown, with how many characters that takes.
    std::string out;
    std::size_t out_chars = 0;
    std::size_t kept_bytes = 0; // of `out`, the part that leaves room for "…"
    for (std::size_t pos = 0; pos < shown.size();) {
        const char32_t c = decode_utf8(shown, pos);
        // Either the character itself or an escape; a backslash is doubled, so that a literal \x0A
        // in the input reads differently from an escaped line feed.
        std::string piece;
        if (c < 0x20 || c == 0x7F)
            piece = fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || turns_direction(c))
            piece = fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else if (c == '\\')
            piece = "\\\\";
        else
            append_utf8(piece, c);
        const std::size_t piece_chars = c < 0x80 || piece.size() > 4 ? piece.size() : 1;
        if (out_chars + piece_chars > limit) return out.substr(0, kept_bytes) + "…";
        out += piece;
        out_chars += piece_chars;
        // With limit 3, "abcd" records 1 and then 2 bytes but not the third, so the overflow at
        // "d" returns "ab…", three characters.
        if (out_chars < limit) kept_bytes = out.size();
    }
    return out;
}

// Cuts to at most `n` characters with the mark included, between words where it can. For n = 10,
// "Hello brave world" first keeps "Hello bra", falls back to the blank after "Hello" because 5
// characters are at least 10 / 2, and gives "Hello…".
std::string cut_after_word(std::string_view text, std::size_t n) {
    if (utf8_length(text) <= n) return std::string(text);
    if (n == 0) return {};
    std::string kept = first_chars(text, n - 1);
    // Unless the cut falls between two words already, it moves back to the
    // last blank, when that leaves at least half of the line.
    if (text[kept.size()] != ' ')
        if (const auto blank = kept.rfind(' ');
            blank != std::string::npos && utf8_length(kept.substr(0, blank)) >= n / 2)
            kept.resize(blank);
    // No blank, dash or colon of the cut-off sentence stays before the mark.
    for (;;) {
        if (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ':' || kept.back() == ';'))
            kept.pop_back();
        else if (kept.ends_with("—") || kept.ends_with("–"))
            kept.resize(kept.size() - std::string_view("—").size());
        else
            break;
    }
    return kept + "…";
}

namespace {

// A letter or a digit of any script (a byte of a multi-byte character counts).
bool word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte);
}

} // namespace

// Shortens each quoted value, then the whole message, so that one long value does not use up the
// room of the words around it. An opening quote without its closing one ends the search, and the
// rest is taken over as it is.
std::string bounded_error_text(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> quotes[] = {
        {"'", "'"}, {"\"", "\""}, {"`", "`"}, {"„", "”"}};
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto opening = std::find_if(std::begin(quotes), std::end(quotes),
                                          [&](const auto& q) { return text.substr(at).starts_with(q.first); });
        // "Couldn't": an apostrophe after a letter belongs to its word.
        if (opening == std::end(quotes) || (opening->first == "'" && at > 0 && word_byte(text[at - 1]))) {
            // Going byte by byte is enough: the quotes begin with an ASCII or a lead byte, which a
            // continuation byte never equals, so no match starts inside a character.
            out += text[at++];
            continue;
        }
        const std::size_t start = at + opening->first.size();
        const std::size_t end = text.find(opening->second, start);
        if (end == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        // The extra 1 makes room for the mark: a value that is cut keeps up to
        // `quoted_value_chars` characters of its own.
        out.append(opening->first)
            .append(cut_after_word(text.substr(start, end - start), quoted_value_chars + 1))
            .append(opening->second);
        at = end + opening->second.size();
    }
    return cut_after_word(out, max_error_chars + 1);
}

std::optional<std::string> search_text_refusal(const std::optional<std::string>& text, std::string_view field) {
    if (!text) return std::nullopt;
    const std::size_t length = utf8_length(*text);
    if (length <= max_search_chars) return std::nullopt;
    return fmt::format("Tekst wyszukiwania w polu {} jest za długi: {} znaków, najwyżej {}", field, length,
                       max_search_chars);
}

namespace {

// Lower-cases the ASCII text at the start of `from` into `to`, eight bytes at
// a time; stops before the first byte that is not ASCII. Gives how many
// bytes it wrote. A search folds every row's texts, most of them ASCII.
std::size_t lower_ascii_prefix(const char* from, std::size_t size, char* to) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, from + at, 8);
        // With every byte below 0x80, no addition below can carry into the neighbouring byte: the
        // largest sum is 0x7F + 0x3F = 0xBE. After this break the byte loop still takes the ASCII
        // bytes in front of the one that is not.
        if (word & high) break;
        // Per byte: its high bit set when the byte is 'A' or more, and when it is more than 'Z'.
        const std::uint64_t from_a = word + (0x80 - 'A') * ones, past_z = word + (0x7F - 'Z') * ones;
        // For 'A' (0x41) the sums are 0x80 and 0x66, so the high bit survives and 0x80 >> 2 = 0x20
        // makes it 0x61; for '[' (0x5B) both sums have the high bit and nothing changes.
        word |= ((from_a & ~past_z) & high) >> 2; // 0x20 on each capital
        std::memcpy(to + at, &word, 8);
    }
    for (; at < size; ++at) {
        const auto b = static_cast<unsigned char>(from[at]);
        if (b >= 0x80) break;
        to[at] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
    }
    return at;
}

} // namespace

void append_lower(std::string& out, std::string_view text) {
    // One locale object for the process; C.UTF-8 is built into the C library.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of ASCII, then one character that is not.
        const std::size_t start = out.size(), left = text.size() - pos;
        // Grows the string without filling the new bytes first; the returned length cuts it back
        // to what was written, and the bytes before `start` are kept.
        out.resize_and_overwrite(start + left, [&](char* buffer, std::size_t) {
            const std::size_t written = lower_ascii_prefix(text.data() + pos, left, buffer + start);
            pos += written;
            return start + written;
        });
        if (pos == text.size()) break;
        char32_t c = decode_utf8(text, pos);
        // If the locale could not be made, `utf8` is null and non-ASCII characters keep their
        // case. A malformed byte has become U+FFFD and is written as three bytes, so the result
        // can be longer than the text.
        append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position and the loop would never end.
    if (from.empty()) return;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string lossy_utf8(std::string_view bytes) {
    // Unicode's practice of maximal subparts: an ill-formed sequence is cut
    // at the first byte that cannot continue it, and each piece cut off this
    // way, or each byte that can begin no character, becomes one U+FFFD. The
    // ranges of the second byte keep out overlong forms (E0, F0), surrogates
    // (ED) and values past U+10FFFF (F4); C0, C1 and F5-FF begin nothing.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = b[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        // Counts the bytes that fit, the lead included. E2 82 followed by 'A' stops at 2, so both
        // bytes become one U+FFFD and 'A' is read next.
        std::size_t taken = 1;
        for (; taken < length && i + taken < size; ++taken) {
            const unsigned char next = b[i + taken];
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out.append(replacement);
        i += taken;
    }
    return out;
}

std::string to_upper(std::string_view text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = decode_utf8(text, pos);
        if (c < 0x80)
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
        else
            append_utf8(out, utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c);
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    bool gap = false;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (is_unicode_whitespace(decode_utf8(text, pos))) {
            // A blank is only remembered here and written in front of the next character, so
            // leading blanks (nothing in `out` yet) and trailing ones (no next character) leave
            // nothing.
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::optional<std::size_t> invalid_utf8_at(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = bytes[i];
        // The lead byte's top bits give the length; 0 marks a byte that can start no character,
        // such as a stray continuation byte.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return i;
        char32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
        const char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past U+10FFFF, and reports where the
        // sequence starts: C0 AF decodes to 0x2F, below the two-byte minimum of 0x80.
        if (cp < min_for_length[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += length;
    }
    return std::nullopt;
}

// Checks the whole text against a plain decimal grammar before converting it: sign, digits with an
// optional point, optional exponent. "+1.5e3" gives 1500 and ".5" gives 0.5, while ".", "1e", " 1"
// and "inf" give no value.
std::optional<double> parse_decimal(std::string_view text) noexcept {
    const auto digits_from = [&](std::size_t i) {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i;
    };
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t integer_end = digits_from(i);
    std::size_t digits = integer_end - i;
    i = integer_end;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_end = digits_from(i + 1);
        digits += fraction_end - i - 1;
        i = fraction_end;
    }
    // An empty text leaves here too, which `text.front()` below relies on.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t exponent = i + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        i = digits_from(exponent);
        if (i == exponent) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // from_chars reads no leading "+"; what is left is its own grammar.
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for a double, such as "1e999", is an error of `from_chars` and gives no
    // value.
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

} // namespace app_lib::util
