/*
 * Checks country codes against a fixed sorted table and brings them to trimmed upper case.
 * validate_country_code is the strict form; validate_country_code_if_changed relaxes it for a
 * value that is already stored and passes anything else on to it. Errors are tied to the field
 * "country_code".
 */
#include "invoice_rules/country_codes.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::invoice_xml {

namespace {

// The FA(3) country dictionary (TKodKraju), sorted for the binary search.
constexpr std::string_view country_codes[] = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB",
    "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV", "BW", "BY", "BZ",
    "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ",
    "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR",
    "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY",
    "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO",
    "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS",
    "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR",
    "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU",
    "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO",
    "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV",
    "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "XC", "XI",
    "XK", "XL", "YE", "YT", "ZA", "ZM", "ZW"};
// Catches an entry lost or added by accident, but not one out of order. Whoever changes the table
// must adjust the number and keep the sorting, or the binary search will miss codes.
static_assert(std::size(country_codes) == 254);

} // namespace

// Compares exactly: "PL" is found, "pl" or " PL" is not, so callers normalise first.
bool is_fa3_country_code(std::string_view code) { return std::ranges::binary_search(country_codes, code); }

// Returns the normalised code, not the input: " pl " comes back as "PL". Blank input gets its own
// message before the table is consulted.
Result<std::string> validate_country_code(std::string_view code) {
    std::string upper = util::to_upper_ascii(util::trim(code));
    if (upper.empty()) return fail_field("country_code", "Kod kraju jest wymagany.");
    if (!is_fa3_country_code(upper))
        return fail_field(
            "country_code",
            fmt::format("Kod kraju \"{}\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.", upper));
    return upper;
}

// Lets a record with an old code outside the table be saved again as long as that code is not
// edited. Stored "zz" with input " ZZ " counts as unchanged and returns "zz"; input "PL" would go
// through the full check.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored) {
    auto trimmed_stored = util::trim(stored);
    if (util::to_upper_ascii(util::trim(code)) == util::to_upper_ascii(trimmed_stored)) {
        std::string upper = util::to_upper_ascii(trimmed_stored);
        // An unchanged code that is in the table is still normalised, so stored "pl" becomes "PL".
        // Otherwise the stored text goes back exactly as it was, spaces and case included.
        if (is_fa3_country_code(upper)) return upper;
        return std::string(stored);
    }
    return validate_country_code(code);
}

} // namespace app_lib::invoice_xml
