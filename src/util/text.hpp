// Text helpers over UTF-8.
//
// "White space" is the Unicode White_Space set (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), the set the program uses wherever it trims or drops blanks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::util {

bool is_unicode_whitespace(char32_t c) noexcept;
// Trims white space at both ends.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
// True when the text is empty or white space only.
bool is_blank(std::string_view text) noexcept;
// Characters that take no room on screen although they are no white space:
// the default-ignorable code points (U+00AD, U+200B-U+200F, U+2060-U+206F,
// U+FEFF, the variation selectors, ...).
bool is_invisible(char32_t c) noexcept;
// The format characters (general category Cf: U+00AD, U+0600-U+0605,
// U+061C, U+200B-U+200F, the bidirectional controls, U+2060-U+2064,
// U+FEFF, U+FFF9-U+FFFB, the tags U+E0001 and U+E0020-U+E007F, ...) and the
// invisible ones: none shows in an identifier what it holds.
bool is_format_or_invisible(char32_t c) noexcept;
// True when nothing is left to see: empty, or only white space and
// invisible characters (a name of U+200B alone). Decodes as decode_utf8 does.
bool is_blank_to_the_eye(std::string_view text) noexcept;
// The text with every white-space character removed.
std::string remove_whitespace(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);
// Equal but for the case of ASCII letters ("Authorization" and "authorization").
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;
bool is_ascii_digits(std::string_view text) noexcept; // non-empty, all '0'-'9'

// A number as a person writes it in decimal: an optional sign, ASCII digits
// with a point as the decimal separator, an optional exponent ("1e2" is
// 100). No blanks, no comma, no hexadecimal ("0x10"), no "nan" or "inf",
// and no value beyond what a double holds ("1e400", "1e-400"): none.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// Full Unicode lower-casing (Polish capitals included), as the C.UTF-8 locale maps them.
std::string to_lower(std::string_view text);
// to_lower's text appended to `out`, for a caller that reuses its buffer.
void append_lower(std::string& out, std::string_view text);
std::string to_upper(std::string_view text);
// Splits at every run of white space and joins the words with one blank.
std::string collapse_whitespace(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right; what a
// replacement writes is not searched again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The byte offset of the first control character (U+0000 to U+001F, U+007F), or none.
std::optional<std::size_t> control_character_at(std::string_view text) noexcept;

// The number of characters (code points), not bytes; an invalid byte counts as one.
std::size_t utf8_length(std::string_view text) noexcept;

// At most `count` characters from the start of the text.
std::string first_chars(std::string_view text, std::size_t count);

// How much of a refused value an error quotes: an error answers a value of
// any size in a few lines.
inline constexpr std::size_t quoted_value_chars = 80;
// The text whole when it has at most `limit` characters, else its first
// `limit` characters and "…".
std::string excerpt(std::string_view text, std::size_t limit = quoted_value_chars);

// A text from outside (a server's answer, an update feed, a library's
// message) as a message quotes it: trimmed, at most `limit` characters as
// shown (escapes counted whole, a longer text cut before a whole character
// and ended with "…"), bytes that are not UTF-8 as U+FFFD, and every
// control character shown as \xHH (below U+0080) or \uHHHH, as are the
// characters that turn the direction of the text (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), so a quote can neither move the words
// around it nor drive a terminal. A backslash is doubled.
std::string quoted_outside_text(std::string_view text, std::size_t limit = quoted_value_chars);

// At most n characters: a longer text is cut after its last whole word that
// fits (inside a word only when that word began in the first half), without
// the blank, comma, colon, semicolon or dash before the cut, and gets "…".
std::string cut_after_word(std::string_view text, std::size_t n);

// An error's text as a caller reads it: each part in quotes ('…', "…",
// `…`, „…”) longer than quoted_value_chars cut as `cut_after_word` cuts it,
// and the whole at most max_error_chars characters; so a refusal answers a
// value of any size in a few lines. An apostrophe inside a word ("don't")
// opens no quote.
inline constexpr std::size_t max_error_chars = 2000;
std::string bounded_error_text(std::string_view text);

// The longest search text a list takes: longer than any name or number the
// program keeps, far shorter than the longest pattern SQLite matches.
inline constexpr std::size_t max_search_chars = 500;
// "Tekst wyszukiwania w polu {field} jest za długi…" for a longer one, else none.
std::optional<std::string> search_text_refusal(const std::optional<std::string>& text, std::string_view field);

// Decodes one UTF-8 character at `pos` (advancing it); invalid bytes give U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t c);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (for paths,
// program output and log text shown to the user): overlong forms, surrogates,
// values past U+10FFFF, cut sequences and stray continuation bytes, one U+FFFD
// for each maximal part of a sequence that could have begun a character.
std::string lossy_utf8(std::string_view bytes);
// The byte offset of the first malformed UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included), if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) noexcept;

} // namespace app_lib::util
