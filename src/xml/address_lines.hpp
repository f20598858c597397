// The two address lines of a party ("AdresL1", "AdresL2"), as FA(3) invoices
// and the stored party addresses share them: how a line is made from the
// parts of a Polish address, how a typed line is normalised, and how both
// lines are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xml/writer.hpp"

namespace app_lib::xml {

// "street building[/apartment]", the fallback standing in for a blank street.
std::string format_street_line(std::string_view street, std::string_view building_number,
                               const std::optional<std::string>& apartment_number, std::string_view fallback);
// "postal_code city", either alone, or empty.
std::string format_postal_line(std::string_view postal_code, std::string_view city);
// White-space runs become one blank; a blank line is absent.
std::optional<std::string> normalize_address_line(const std::optional<std::string>& line);
void write_address_lines(XmlWriter& writer, std::string_view line1, std::optional<std::string_view> line2);

} // namespace app_lib::xml
