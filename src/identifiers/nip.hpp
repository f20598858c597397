// Polish tax numbers (NIP): cleaning and checking.
//
// Every place that takes a NIP out of a typed or stored text (payment files,
// the payment QR code, the white-list checks) goes through these, so all of
// them agree on what a valid number is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::identifiers {

// Blanks and hyphens dropped, upper-cased, a leading "PL" removed: the
// digits left, however many, or none when anything else (or nothing) is left.
// What a search for a NIP typed as "774-000-14-54" compares.
std::optional<std::string> nip_digits(std::string_view text);
// What a search compares with stored NIPs: nip_digits of a text that is a
// NIP written with blanks, hyphens or "PL", else the text as typed. Every
// other searched column takes the text as typed; letters are compared
// without regard to case by the database's contains_folded, also in Polish.
std::string nip_search_text(std::string_view text);
// nip_digits when they are 10; else none.
std::optional<std::string> normalize_nip(std::string_view text);
// Exactly 10 ASCII digits with a correct check digit (weights 6 5 7 2 3 4 5 6 7, mod 11).
bool is_valid_nip(std::string_view text);
// normalize_nip then is_valid_nip; none unless both pass.
std::optional<std::string> normalize_valid_nip(const std::optional<std::string>& text);

} // namespace app_lib::identifiers
