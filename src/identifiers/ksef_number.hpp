// KSeF numbers: the number KSeF gives a document it accepts.
//
// A KSeF number is taken from outside (an export package's member names, a
// peer's answers) only in the form the KSeF API describes: the seller's ten
// digits, the date KSeF took the document (a day that exists, from 2020 on),
// six and six upper-case hexadecimal digits (the older 36-character form
// with a hyphen between them too) and two of the check.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace app_lib::identifiers {

// What a KSeF number says of its document; the NIP views the number's text.
struct KsefNumberParts {
    std::string_view nip;
    std::chrono::year_month_day taken_on;
};

std::optional<KsefNumberParts> ksef_number_parts(std::string_view text) noexcept;
bool is_ksef_number(std::string_view text) noexcept;

} // namespace app_lib::identifiers
