// Polish bank account numbers (NRB) and IBANs: cleaning and checking.
//
// Every place that accepts or refuses an account number (payment files, the
// payment QR code, the registers, the white-list checks) goes through these,
// so all of them agree on what a valid number is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::identifiers {

// The 26 NRB digits from a text with blanks and an optional "PL" prefix; none otherwise.
std::optional<std::string> normalize_nrb(std::string_view text);
// 26 ASCII digits whose IBAN check (as "PL" + NRB) holds.
bool is_valid_nrb(std::string_view text);
// Digits 3 to 10 of a 26-digit text (the bank's settlement number).
std::optional<std::string> nrb_bank_code(std::string_view text);
// A well-formed upper-case IBAN (5 to 34 characters) with a correct mod-97 checksum.
bool is_valid_iban(std::string_view text);
// The IBAN of a text: blanks dropped, upper-cased, a bare 26-digit NRB prefixed with "PL".
std::optional<std::string> to_iban(std::string_view text);
// The first present candidate that normalises to a valid NRB.
std::optional<std::string> pick_valid_nrb(const std::optional<std::string>& first,
                                          const std::optional<std::string>& second);

} // namespace app_lib::identifiers
