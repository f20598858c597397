/*
 * Makes, normalises and writes address lines; the functions are independent of each other and keep
 * no state.
 */
#include "xml/address_lines.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::xml {

// " Polna ", "5" and "2" give "Polna 5/2"; with a blank street and the fallback "Zalesie" the line
// is "Zalesie 5/2". A blank apartment number adds no slash.
std::string format_street_line(std::string_view street, std::string_view building_number,
                               const std::optional<std::string>& apartment_number, std::string_view fallback) {
    auto first = util::trim(street);
    if (first.empty()) first = util::trim(fallback);
    std::string line = fmt::format("{} {}", first, util::trim(building_number));
    if (apartment_number && !util::is_blank(*apartment_number)) line.append("/").append(util::trim(*apartment_number));
    return line;
}

std::string format_postal_line(std::string_view postal_code, std::string_view city) {
    auto code = util::trim(postal_code);
    auto town = util::trim(city);
    // The separating blank is added only between two non-empty parts.
    if (!code.empty() && !town.empty()) return fmt::format("{} {}", code, town);
    return std::string(code.empty() ? town : code);
}

std::optional<std::string> normalize_address_line(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    std::string collapsed = util::collapse_whitespace(*line);
    if (collapsed.empty()) return std::nullopt;
    return collapsed;
}

// An absent second line writes no element, while a present but empty one still does, so pass it
// through normalize_address_line first.
void write_address_lines(XmlWriter& writer, std::string_view line1, std::optional<std::string_view> line2) {
    writer.text_element("AdresL1", line1);
    if (line2) writer.text_element("AdresL2", *line2);
}

} // namespace app_lib::xml
