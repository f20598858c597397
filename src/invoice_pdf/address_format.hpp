// Country names and the two address lines of a party as the invoice PDF
// prints them, in the document's language.
//
// Both never fail: a country the table does not know is shown by its code,
// and a code outside the FA(3) dictionary gets the default (Polish) order of
// the address parts; each of those leaves one WARN line naming the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "invoice_pdf/labels.hpp"

namespace app_lib::invoice_pdf {

inline constexpr std::string_view address_format_log_target = "app_lib::invoice_pdf::address_format";

// The name in capitals; an unknown code comes back trimmed and upper-cased.
std::string country_name(std::string_view code, PdfLanguage language);

// (street line, city line); the country line is the caller's.
std::pair<std::string, std::string> format_foreign_address(std::string_view country_code, std::string_view street,
                                                           std::string_view building_number,
                                                           std::optional<std::string_view> apartment_number,
                                                           std::string_view postal_code, std::string_view city);

} // namespace app_lib::invoice_pdf
