/*
 * Tests values against rules of form and returns the first broken rule as an error with a Polish
 * message, tied to a field when the caller gives a key. The text checks share one core that tests
 * encoding, characters, direction marks, visibility and length in that order, and the e-mail check
 * adds the address form on top of it. Two functions derive data instead of refusing it: one sums
 * line deposits into a charge, the other brings a snapshot's two tax numbers into agreement. No
 * state is kept between calls.
 */
#include "db/validation.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "identifiers/nip.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view models_target = "app_lib::db::models";

} // namespace

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation needs 309 digits for the largest double and well over 300 places for the
    // smallest ones; 400 leaves room for both, with the sign.
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

namespace {

// Every refusal that may belong to a form field goes through here: an empty key gives a plain
// Invalid error, any other key an error attached to that field.
std::unexpected<Error> refused_field(std::string_view key, std::string text) {
    if (key.empty()) return fail(ErrorKind::Invalid, std::move(text));
    return fail_field(std::string(key), std::move(text));
}

} // namespace

// Names the row in the message, as in "Pozycja 3", and passes an empty key, so the error is tied
// to no field.
Result<void> check_deposit(std::size_t position, double deposit) {
    return check_deposit(fmt::format("Pozycja {}", position), {}, deposit);
}

Result<void> check_deposit(std::string_view prefix, std::string_view key, double deposit) {
    // NaN compares false with everything and would slip past `deposit <= 0` alone, hence the test
    // for a finite value first.
    if (!std::isfinite(deposit) || deposit <= 0)
        return refused_field(key, fmt::format("{}: kaucja za sztukę musi być większa od zera (jest {}).", prefix,
                                              plain_decimal(deposit)));
    if (!util::has_two_decimals(deposit))
        return refused_field(key,
                             fmt::format("{}: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest {}).",
                                         prefix, plain_decimal(deposit)));
    return {};
}

// Each row is turned into whole grosze before adding, so the sum is exact integer arithmetic: 3
// units at 0.50 and 2 at 1.00 give 150 + 200 = 350, a charge of 3.50.
std::optional<models::PaymentAdjustment> line_deposit_charge(const std::vector<DepositRow>& rows) {
    std::int64_t total = 0;
    for (const auto& row : rows) {
        // A row with NaN or an infinity has no amount that could be converted to an integer; it is
        // left out and the others still count.
        if (!std::isfinite(row.deposit_per_unit) || !std::isfinite(row.quantity)) continue;
        const std::int64_t grosze = util::to_grosze(row.deposit_per_unit * row.quantity);
        // On overflow the builtin stores the wrapped sum, which is replaced by the nearest limit.
        // Only two numbers of the same sign can overflow, so the sign of `grosze` tells which
        // limit.
        if (__builtin_add_overflow(total, grosze, &total))
            total = grosze > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    // A zero or negative sum yields no adjustment at all, not one with amount 0.
    if (total < 1) return std::nullopt;
    return models::PaymentAdjustment{PaymentAdjustmentKind::Charge, static_cast<double>(total) / 100.0,
                                     std::string(deposit_reason), PaymentAdjustmentOrigin::LineDeposits};
}

// Afterwards a snapshot of another type carries no `nip`, and one of type NIP has both fields
// equal whenever either was filled. `tax_id_value` wins a conflict; `nip` fills it only when it is
// absent or empty. Running it again changes nothing.
void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot) {
    if (snapshot.tax_id_type != "NIP") {
        snapshot.nip.reset();
        return;
    }
    const bool has_value = snapshot.tax_id_value && !snapshot.tax_id_value->empty();
    if (snapshot.nip && !snapshot.nip->empty()) {
        if (!has_value) {
            snapshot.tax_id_value = snapshot.nip;
        } else if (*snapshot.nip != *snapshot.tax_id_value) {
            log::warn(
                models_target,
                "ContractorSnapshot '{}': nip='{}' differs from tax_id_value='{}'; using tax_id_value as canonical",
                snapshot.name, *snapshot.nip, *snapshot.tax_id_value);
            snapshot.nip = snapshot.tax_id_value;
        }
    } else if (has_value) {
        snapshot.nip = snapshot.tax_id_value;
    }
}

namespace {

// Embeddings and overrides, which U+202C closes; the isolates below are closed by U+2069. The two
// families are kept apart because one's closer does not end the other.
bool is_embedding_opener(char32_t c) { return c == 0x202A || c == 0x202B || c == 0x202D || c == 0x202E; }
bool is_isolate_opener(char32_t c) { return c >= 0x2066 && c <= 0x2068; }
constexpr char32_t pop_directional_formatting = 0x202C, pop_directional_isolate = 0x2069;

// The first character the text rule refuses; the text is valid UTF-8.
std::optional<char32_t> first_forbidden_char(std::string_view text, Multiline multiline, Identifier identifier) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = util::decode_utf8(text, pos);
        // Tab, line feed and carriage return pass in multiline text only; in a single-line value
        // they count as control characters.
        const bool line_break = multiline == Multiline::Yes && (c == '\t' || c == '\n' || c == '\r');
        // Refused everywhere are the control ranges, the line and paragraph separators, the byte
        // order mark and two noncharacters. Identifiers also refuse format and invisible
        // characters, which ordinary text may hold.
        if ((c < 0x20 && !line_break) || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
            c == 0xFFFE || c == 0xFFFF || (identifier == Identifier::Yes && util::is_format_or_invisible(c)))
            return c;
    }
    return std::nullopt;
}

// The first embedding, override or isolate left open, or the first closer
// without its opener: what would turn the text after it around on screen.
std::optional<char32_t> first_unbalanced_bidi(std::string_view text) {
    // A stack of openers still waiting for their closer. A closer must match the innermost one:
    // U+202A, U+2066, U+202C is refused at U+202C, because the isolate is still open on top.
    std::u32string open;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = util::decode_utf8(text, pos);
        if (is_embedding_opener(c) || is_isolate_opener(c)) {
            open.push_back(c);
        } else if (c == pop_directional_formatting || c == pop_directional_isolate) {
            const bool closes = !open.empty() && (c == pop_directional_formatting ? is_embedding_opener(open.back())
                                                                                  : is_isolate_opener(open.back()));
            if (!closes) return c;
            open.pop_back();
        }
    }
    // With several left open, the innermost is the one reported.
    if (!open.empty()) return open.back();
    return std::nullopt;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The order matters: the later tests decode characters and rely on valid UTF-8, so the encoding is
// tested first.
Result<void> check_text_form(std::string_view label, std::string_view text, std::size_t max, Multiline multiline,
                             Identifier identifier, std::string_view key) {
    if (util::invalid_utf8_at(text))
        return refused_field(key, fmt::format("{}: tekst nie jest poprawnie zapisany w UTF-8.", label));
    if (auto c = first_forbidden_char(text, multiline, identifier))
        return refused_field(key, fmt::format("{}: tekst zawiera niedozwolony znak{} (U+{:04X}).", label,
                                              is_control(*c) ? " sterujący" : "", static_cast<unsigned>(*c)));
    if (auto c = first_unbalanced_bidi(text))
        return refused_field(key, fmt::format("{}: tekst zawiera znak kierunku pisma bez pary (U+{:04X}).", label,
                                              static_cast<unsigned>(*c)));
    // Empty text and plain white space pass here, since whether a value is required is decided
    // elsewhere; what is refused is text that looks empty but is not blank.
    if (!util::is_blank(text) && util::is_blank_to_the_eye(text))
        return refused_field(key, fmt::format("{}: tekst składa się wyłącznie z niewidocznych znaków.", label));
    return check_text_length(label, text, max, key);
}

} // namespace

Result<void> check_text_value(std::string_view label, std::string_view text, std::size_t max, Multiline multiline,
                              std::string_view key) {
    return check_text_form(label, text, max, multiline, Identifier::No, key);
}

Result<void> check_identifier_value(std::string_view label, std::string_view text, std::size_t max,
                                    std::string_view key) {
    return check_text_form(label, text, max, Multiline::No, Identifier::Yes, key);
}

Result<void> check_text_length(std::string_view label, std::string_view text, std::size_t max, std::string_view key) {
    if (text.size() <= max) return {}; // bytes bound characters from above
    // Only text longer than `max` in bytes needs counting. "zażółć" takes 10 bytes but 6
    // characters, so with a limit of 6 it fails the first test and passes this one.
    const std::size_t length = util::utf8_length(text);
    if (length <= max) return {};
    return refused_field(key, fmt::format("{}: tekst może mieć najwyżej {} znaków (ma {}).", label, max, length));
}

// Fields are tested in the order given and the first failure ends the run; an absent value is
// skipped.
Result<void> check_text_fields(std::initializer_list<TextField> fields) {
    for (const auto& field : fields)
        if (field.value)
            TRY(check_text_form(field.label, *field.value, field.max, field.multiline, field.identifier, field.key));
    return {};
}

Result<void> check_text(std::string_view label, std::string_view key, const std::optional<std::string>& value,
                        std::size_t max, Multiline multiline) {
    if (!value) return {};
    return check_text_value(label, *value, max, multiline, key);
}

// Text with broken encoding skips the blank test and is refused by `check_text` below with the
// encoding message, so the caller's `blank_text` is used only for readable text.
Result<void> check_required_text(std::string_view label, std::string_view key, const std::string& value,
                                 std::size_t max, std::string_view blank_text) {
    // Valid UTF-8 first, so that the blank test reads real characters.
    if (!util::invalid_utf8_at(value) && util::is_blank_to_the_eye(value))
        return refused_field(key, std::string(blank_text));
    return check_text(label, key, value, max);
}

Result<void> check_postal_code(std::string_view label, std::string_view key,
                               const std::optional<std::string>& country_code,
                               const std::optional<std::string>& postal_code) {
    if (!postal_code || util::is_blank(*postal_code)) return {};
    // A missing or blank country code does not count as foreign, so the Polish form is then
    // required.
    if (country_code && is_foreign_country_code(*country_code)) return {};
    const std::string_view code = util::trim(*postal_code);
    // The size test comes first and keeps `code[2]` and `substr(3)` in range. "00-950" splits into
    // "00", the hyphen and "950".
    const bool polish_form = code.size() == 6 && code[2] == '-' && util::is_ascii_digits(code.substr(0, 2)) &&
                             util::is_ascii_digits(code.substr(3));
    if (polish_form) return {};
    return refused_field(key, fmt::format("{}: kod pocztowy musi mieć postać NN-NNN (np. 00-950).", label));
}

namespace {

// Expects an address already trimmed. It must hold exactly one "@", a local part of 1 to 64 bytes
// and a domain of at least two labels; non-ASCII bytes are accepted on both sides.
bool is_plain_email(std::string_view address) {
    const auto at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view refused_in_local = " \"<>()[],;:\\";
    for (const char c : local) {
        // Where char is signed, a byte from 0x80 up is negative and would fall under the `<= 0x20`
        // test; the cast lets non-ASCII letters through.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || refused_in_local.find(c) != std::string_view::npos) return false;
    }
    std::size_t labels = 0;
    std::size_t start = 0;
    // Takes one label per pass, the last running to the end of the domain. "b.pl" gives "b" and
    // "pl" and passes, "localhost" gives one label and fails, and "b." ends in an empty label and
    // is refused.
    while (true) {
        const auto dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const auto b = static_cast<unsigned char>(c);
            const bool allowed =
                b >= 0x80 || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!allowed) return false;
        }
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

} // namespace

Result<void> check_email(std::string_view label, std::string_view key, const std::optional<std::string>& address) {
    if (!address) return {};
    // Read character by character, as an identifier: a hidden character
    // would make an address that looks like another one a different mailbox.
    TRY(check_identifier_value(label, *address, fa3_email_chars, key));
    // The form is judged without the surrounding spaces, while the length limit above counts them.
    // A blank address passes as not given.
    if (util::is_blank(*address) || is_plain_email(util::trim(*address))) return {};
    return refused_field(key, fmt::format("{}: adres e-mail ma nieprawidłową postać.", label));
}

bool smtp_port_in_range(std::int64_t port) { return port >= 1 && port <= 65535; }

Result<void> check_smtp_port(std::string_view key, std::int64_t port) {
    if (smtp_port_in_range(port)) return {};
    return refused_field(key, fmt::format("Port SMTP musi być w zakresie 1-65535, podano: {}", port));
}

// The messages state the limit, the length or the allowed characters, but do not repeat the token
// itself. An empty token passes.
Result<void> check_ksef_token(std::string_view key, std::string_view token) {
    if (const auto length = util::utf8_length(token); length > ksef_token_max_chars)
        return refused_field(
            key, fmt::format("Token KSeF może mieć najwyżej {} znaków (ma {}).", ksef_token_max_chars, length));
    for (const char c : token)
        if (c < 0x21 || c > 0x7E)
            return refused_field(key, "Token KSeF może zawierać tylko litery, cyfry i znaki drukowalne ASCII, bez "
                                      "spacji i znaków sterujących.");
    return {};
}

// On success the caller receives the normalized digits, not the text as typed; absent or blank
// input succeeds with no value. The digit test must precede the checksum, which reads the
// normalized number.
Result<std::optional<std::string>> check_polish_nip(std::string_view label, std::string_view key,
                                                    const std::optional<std::string>& text) {
    if (!text || util::is_blank(*text)) return std::nullopt;
    const auto digits = identifiers::normalize_nip(*text);
    if (!digits) return refused_field(key, fmt::format("{}: NIP musi składać się z 10 cyfr.", label));
    if (!identifiers::is_valid_nip(*digits))
        return refused_field(key, fmt::format("{}: NIP {} ma błędną cyfrę kontrolną.", label, *digits));
    // FA(3) also refuses a leading zero and two zeros after the first digit.
    if ((*digits)[0] == '0' || ((*digits)[1] == '0' && (*digits)[2] == '0'))
        return refused_field(key, fmt::format("{}: NIP {} jest nieprawidłowy.", label, *digits));
    return digits;
}

// Case and surrounding spaces are ignored, so " pl " is domestic. Anything not two bytes long
// counts as foreign, "POL" included, while an empty code does not.
bool is_foreign_country_code(std::string_view code) {
    auto trimmed = util::trim(code);
    if (trimmed.empty()) return false;
    if (trimmed.size() != 2) return true;
    return util::to_upper_ascii(trimmed) != "PL";
}

std::string default_bank_account_kind() { return "bank"; }

} // namespace app_lib::db
