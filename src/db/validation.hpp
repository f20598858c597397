// The small rules that the stored records, the invoice save, its settlement
// items and the PDF share: the deposit of a line, the NIP of a party, the
// length of a free text, a foreign country code and the plain decimal that
// texts show.
//
// Every check is a pure function of what it is given: it passes or refuses
// with exactly one Polish text, kind Invalid, naming the input's key as the
// field at fault where the caller gives one (an empty key: no field). Only
// `normalize_nip_from_tax_id` logs.
// Numbers shown in texts are plain decimals, never with an exponent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/invoice_payload.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// The lengths, in characters, of the FA(3) types a stored text is written
// into: names and address lines (TZnakowy512), one-line texts (TZnakowy),
// codes and identifiers (TZnakowy50), long texts (TTekstowy), e-mail
// addresses (TAdresEmail) and telephone numbers (TNumerTelefonu). A text
// the document does not carry takes the length of its kind.
inline constexpr std::size_t fa3_name_chars = 512;
inline constexpr std::size_t fa3_text_chars = 256;
inline constexpr std::size_t fa3_code_chars = 50;
inline constexpr std::size_t fa3_long_text_chars = 3500;
inline constexpr std::size_t fa3_email_chars = 255;
inline constexpr std::size_t fa3_phone_chars = 16;
// The most lines (FaWiersz) one FA(3) document carries.
inline constexpr std::size_t fa3_max_lines = 10000;
// For a text whose length another rule judges with a text of its own.
inline constexpr std::size_t unbounded_chars = static_cast<std::size_t>(-1);

// Whether a text may span lines: tab, LF and CR are then allowed.
enum class Multiline { No, Yes };
// Whether a text is a number, a code or an identifier (an invoice number, a
// NIP or tax id, a currency or country code, a bank account, a KSeF number),
// which is read character by character: a bidirectional formatting
// character would show it in another order than it is stored, and an
// invisible one would make two numbers that look alike differ.
enum class Identifier { No, Yes };

// The one rule for every free text the program stores, whichever door it
// comes through (the invoice save, the registers, templates and schedules,
// companies, the configuration import, the backup restore), so that nothing
// is stored that FA(3) or XML cannot carry:
// - valid UTF-8 ("{label}: tekst nie jest poprawnie zapisany w UTF-8.");
// - no control character (C0, DEL, C1; tab, LF and CR only in a text that
//   may span lines): "{label}: tekst zawiera niedozwolony znak sterujący (U+XXXX).";
// - no U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF: "{label}: tekst zawiera niedozwolony znak (U+XXXX).";
// - bidirectional embeddings and overrides (U+202A, U+202B, U+202D, U+202E)
//   and isolates (U+2066 to U+2068) only each closed, in order, by its PDF
//   (U+202C) or PDI (U+2069), so that none turns the text after it around:
//   "{label}: tekst zawiera znak kierunku pisma bez pary (U+XXXX)." names
//   the opener left open or the closer without one;
// - not invisible only: a text that is not blank but holds nothing to see
//   (U+200B alone) gives "{label}: tekst składa się wyłącznie z niewidocznych znaków.";
// - at most `max` characters: "{label}: tekst może mieć najwyżej {max} znaków (ma {n}).".
// The refusal never repeats the text, so it can always be written as JSON.
Result<void> check_text_value(std::string_view label, std::string_view text, std::size_t max,
                              Multiline multiline = Multiline::No, std::string_view key = {});

// `check_text_value` of a one-line identifier, where every format or
// invisible character (`util::is_format_or_invisible`: U+00AD, U+200B to
// U+200F, the bidirectional controls, U+2060 to U+206F, the variation
// selectors, the tags, ...) is refused as U+FEFF is:
// "{label}: tekst zawiera niedozwolony znak (U+XXXX).". Two identifiers
// that look the same are then the same text, so a duplicate is found.
Result<void> check_identifier_value(std::string_view label, std::string_view text, std::size_t max,
                                    std::string_view key = {});

// Only the length part of `check_text_value`.
Result<void> check_text_length(std::string_view label, std::string_view text, std::size_t max,
                               std::string_view key = {});

// One free text, the length of its FA(3) field, and the key of the input it
// came in (for the refusal's field; empty: none). Without a key a long text
// (fa3_long_text_chars) may span lines and every other may not. An
// identifier is checked as `check_identifier_value` checks it.
struct TextField {
    std::string_view label;
    std::optional<std::string_view> value;
    std::size_t max;
    std::string_view key;
    Multiline multiline = Multiline::No;
    Identifier identifier = Identifier::No;
    TextField(std::string_view label, const std::string& value, std::size_t max)
        : label(label), value(value), max(max), multiline(default_multiline(max)) {}
    TextField(std::string_view label, const std::optional<std::string>& value, std::size_t max)
        : label(label), value(value ? std::optional<std::string_view>(*value) : std::nullopt), max(max),
          multiline(default_multiline(max)) {}
    TextField(std::string_view label, std::string_view key, const std::string& value, std::size_t max,
              Multiline multiline = Multiline::No)
        : label(label), value(value), max(max), key(key), multiline(multiline) {}
    TextField(std::string_view label, std::string_view key, const std::optional<std::string>& value, std::size_t max,
              Multiline multiline = Multiline::No)
        : label(label), value(value ? std::optional<std::string_view>(*value) : std::nullopt), max(max), key(key),
          multiline(multiline) {}
    TextField(std::string_view label, std::string_view key, const std::string& value, std::size_t max,
              Identifier identifier)
        : label(label), value(value), max(max), key(key), identifier(identifier) {}
    TextField(std::string_view label, std::string_view key, const std::optional<std::string>& value, std::size_t max,
              Identifier identifier)
        : label(label), value(value ? std::optional<std::string_view>(*value) : std::nullopt), max(max), key(key),
          identifier(identifier) {}

  private:
    static Multiline default_multiline(std::size_t max) {
        return max == fa3_long_text_chars ? Multiline::Yes : Multiline::No;
    }
};
// The `check_text_value` refusal of the first text that fails it, in the order given, as
// a refusal of kind Invalid that names the field's key.
Result<void> check_text_fields(std::initializer_list<TextField> fields);
// One text by `check_text_value`, refused as an Invalid error naming `key`.
Result<void> check_text(std::string_view label, std::string_view key, const std::optional<std::string>& value,
                        std::size_t max, Multiline multiline = Multiline::No);

// A required text: blank to the eye (white space and invisible characters
// only) gives `blank_text`, anything else the `check_text_value` refusal; both name `key`.
Result<void> check_required_text(std::string_view label, std::string_view key, const std::string& value,
                                 std::size_t max, std::string_view blank_text);

// A postal code of a Polish address (country code blank or "PL" in any case)
// is NN-NNN: "{label}: kod pocztowy musi mieć postać NN-NNN (np. 00-950)."
// A blank code passes; a foreign address's code is left to `check_text_value`.
Result<void> check_postal_code(std::string_view label, std::string_view key,
                               const std::optional<std::string>& country_code,
                               const std::optional<std::string>& postal_code);
// An e-mail address in its plain form local@domain: one "@", a local part of
// printable ASCII or UTF-8 without blanks, quotes, "<", ">", "(", ")", ",",
// ";", ":", "\\", "[" or "]" and without a leading, trailing or doubled dot,
// a domain of dot-separated labels of letters, digits and hyphens (no
// hyphen at either end) with at least two labels; at most 255 characters.
// Its characters are judged as an identifier's (`check_identifier_value`),
// so every door that takes an address refuses a format or invisible one.
// A blank address passes. "{label}: adres e-mail ma nieprawidłową postać."
Result<void> check_email(std::string_view label, std::string_view key, const std::optional<std::string>& address);

// The one rule of an SMTP port, 1 to 65535, for every door that stores one
// (the settings' save, the configuration import, the backup restore) and
// for the transport that connects to it.
bool smtp_port_in_range(std::int64_t port);
// The refusal of a port to store: "Port SMTP musi być w zakresie 1-65535,
// podano: {port}" (field `key`).
Result<void> check_smtp_port(std::string_view key, std::int64_t port);

// A KSeF token as KSeF issues it: at most `ksef_token_max_chars` characters
// (tokens are about a hundred), counted as characters, then printable ASCII
// without blanks. The token is never repeated in the refusal.
inline constexpr std::size_t ksef_token_max_chars = 256;
Result<void> check_ksef_token(std::string_view key, std::string_view token);

// A Polish NIP as typed, blanks and hyphens (and a leading "PL") dropped:
// the ten digits, or the refusal naming `label` when they are not ten digits
// or their check digit is wrong. A blank text is no NIP: none.
Result<std::optional<std::string>> check_polish_nip(std::string_view label, std::string_view key,
                                                    const std::optional<std::string>& text);

// The shortest decimal that reads back to the value, without an exponent
// ("0", "-1.5", "0.0000001"); "NaN", "inf" and "-inf" for the rest.
std::string plain_decimal(double value);

// The text of the automatic deposit charge.
inline constexpr std::string_view deposit_reason = "Kaucja za opakowania objęte systemem kaucyjnym";
// The deposit rule of one line ("Pozycja {n}: ..."), refused without a field.
Result<void> check_deposit(std::size_t position, double deposit);
// The same rule for another holder of a deposit ("Produkt: ...").
Result<void> check_deposit(std::string_view label, std::string_view key, double deposit);
struct DepositRow {
    double deposit_per_unit = 0;
    double quantity = 0;
};
// The automatic deposit charge of the lines after the correction (or none).
std::optional<models::PaymentAdjustment> line_deposit_charge(const std::vector<DepositRow>& rows);
void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot);

// Whether a country code names a country other than Poland (blank is not foreign).
bool is_foreign_country_code(std::string_view code);

// The kind of a bank account whose JSON names none.
std::string default_bank_account_kind();

} // namespace app_lib::db
