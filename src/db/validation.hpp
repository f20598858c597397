// The small rules that the stored records, the invoice save, its settlement
// items and the PDF share: the deposit of a line, the NIP of a party, the
// length of a free text, a foreign country code and the plain decimal that
// texts show.
//
// Every check is a pure function of what it is given: it passes (nothing) or
// yields exactly one Polish text. Only `normalize_nip_from_tax_id` logs.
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

namespace app_lib::db {

// An error text, or none when the rule passes.
using RuleOutcome = std::optional<std::string>;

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

// "{label}: tekst może mieć najwyżej {max} znaków (ma {n})." for a longer text.
RuleOutcome text_length_refusal(std::string_view label, std::string_view text, std::size_t max);

// One free text and the length of its FA(3) field, for `first_text_too_long`.
struct TextField {
    std::string_view label;
    std::optional<std::string_view> value;
    std::size_t max;
    TextField(std::string_view label, const std::string& value, std::size_t max)
        : label(label), value(value), max(max) {}
    TextField(std::string_view label, const std::optional<std::string>& value, std::size_t max)
        : label(label), value(value ? std::optional<std::string_view>(*value) : std::nullopt), max(max) {}
};
// The refusal of the first text longer than its field, in the order given.
RuleOutcome first_text_too_long(std::initializer_list<TextField> fields);

// A Polish NIP as typed, blanks and hyphens (and a leading "PL") dropped:
// the ten digits, or the text naming `label` when they are not ten digits
// or their check digit is wrong. A blank text is no NIP: none.
struct CheckedNip {
    std::optional<std::string> digits;
    RuleOutcome refusal;
};
CheckedNip check_polish_nip(std::string_view label, const std::optional<std::string>& text);

// The shortest decimal that reads back to the value, without an exponent
// ("0", "-1.5", "0.0000001"); "NaN", "inf" and "-inf" for the rest.
std::string plain_decimal(double value);

// The text of the automatic deposit charge.
inline constexpr std::string_view deposit_reason = "Kaucja za opakowania objęte systemem kaucyjnym";
// The deposit rule of one line ("Pozycja {n}: ..."), or none when it passes.
RuleOutcome deposit_refusal(std::size_t position, double deposit);
// The same rule for another holder of a deposit ("Produkt: ...").
RuleOutcome deposit_refusal(std::string_view label, double deposit);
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
