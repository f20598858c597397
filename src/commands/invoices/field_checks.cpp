/*
 * Checks single invoice fields against fixed lists: VAT rate codes, payment methods and country
 * codes. A value outside its list gives an error text for the user, and some checks return a
 * normalised value that the caller must use in place of its input. The functions touch no database
 * and keep no state; the payment and country checks build on each other, the wider one calling the
 * narrower.
 */
#include "commands/invoices/field_checks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::commands::invoices {

namespace {

// Codes are compared as whole strings, case and spaces included: "0 KR" passes, while "0 kr" and
// "23%" are refused. The error message prints the list in this order.
constexpr std::array<std::string_view, 16> vat_rate_codes = {
    "23", "22", "8", "7", "5", "4", "3", "0", "0 KR", "0 WDT", "0 EX", "zw", "np", "np I", "np II", "oo"};

constexpr std::array<std::string_view, 9> payment_methods = {"transfer", "cash",   "card",         "voucher", "cheque",
                                                             "credit",   "mobile", "compensation", "other"};

// The FA(3) country dictionary (TKodKraju), sorted.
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

} // namespace

Result<void> validate_vat_rate_code(std::string_view code) {
    if (std::ranges::find(vat_rate_codes, code) != vat_rate_codes.end()) return {};
    return fail(fmt::format("Nieprawidłowa stawka VAT: '{}'. Dozwolone: {}", code, fmt::join(vat_rate_codes, ", ")));
}

// Returns the description to store, which is not always the one given, so callers should keep the
// result.
Result<std::optional<std::string>> validate_payment_method(std::string_view method,
                                                           const std::optional<std::string>& description) {
    if (std::ranges::find(payment_methods, method) == payment_methods.end())
        return fail(
            fmt::format("Nieznana forma płatności '{}'. Dozwolone: {}", method, fmt::join(payment_methods, ", ")));
    // Compensation has one fixed description, and whatever the caller passed is dropped.
    if (method == "compensation") return std::optional<std::string>("Kompensata");
    if (method == "other" && (!description || description->empty()))
        return fail("Forma płatności 'other' wymaga opisu (payment_description)");
    return description;
}

// Fills in a missing description from the bank accounts before validating, so "other" can pass
// without typed text if a suitable account is attached.
Result<PaymentMethodChoice>
normalize_invoice_payment_method(std::string method, std::optional<std::string> description,
                                 const std::vector<db::models::BankAccountSnapshot>& accounts) {
    if (method == "other" && (!description || util::is_blank(*description))) {
        // The first account of kind "other" wins. With the name "PayBox" and the identifier "123"
        // the description becomes "PayBox: 123"; without an identifier it ends after the colon and
        // space.
        for (const auto& account : accounts) {
            if (account.kind != "other") continue;
            description = fmt::format("{}: {}", account.account_name, account.identifier.value_or(""));
            break;
        }
    }
    // Must run before `method` is moved from in the next line.
    auto stored = TRY(validate_payment_method(method, description));
    return PaymentMethodChoice{std::move(method), std::move(stored)};
}

// The binary search needs the table in ascending order, so a new code must go in at its sorted
// place or lookups may miss entries. Only upper case matches; callers convert first.
bool is_fa3_country_code(std::string_view code) { return std::ranges::binary_search(country_codes, code); }

// Returns the trimmed upper-case code, so " pl " gives "PL". The error quotes the input as typed.
Result<std::string> validate_country_code(std::string_view code) {
    if (util::is_blank(code)) return fail("Kod kraju jest wymagany.");
    std::string upper = util::to_upper_ascii(util::trim(code));
    if (!is_fa3_country_code(upper))
        return fail(fmt::format("Kod kraju \"{}\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.", code));
    return upper;
}

// Lets a record with an old code outside the dictionary be saved again, as long as that code is
// not being changed. A changed code gets the full check.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored) {
    if (util::to_upper_ascii(code) == util::to_upper_ascii(stored)) {
        std::string upper = util::to_upper_ascii(code);
        if (is_fa3_country_code(upper)) return upper;
        // The same unknown code comes back exactly as stored: with "zz" stored and "ZZ" given, the
        // result is "zz". Two empty values also end here, without the error for a required code.
        return std::string(stored);
    }
    return validate_country_code(code);
}

} // namespace app_lib::commands::invoices
