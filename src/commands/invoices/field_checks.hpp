// Field checks that the invoice save paths share with the FA(3) writer: the
// VAT rate codes, the payment methods and the country dictionary of FA(3).
//
// They only judge a value (and upper-case a country code); a refused value
// gives one Polish text naming it and the allowed set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice.hpp"
#include "util/result.hpp"

namespace app_lib::commands::invoices {

// "23", "22", "8", "7", "5", "4", "3", "0", "0 KR", "0 WDT", "0 EX", "zw", "np", "np I", "np II", "oo".
Result<void> validate_vat_rate_code(std::string_view code);

// The description to store with the method: "compensation" gives "Kompensata",
// "other" needs a non-empty description.
Result<std::optional<std::string>> validate_payment_method(std::string_view method,
                                                           const std::optional<std::string>& description);

struct PaymentMethodChoice {
    std::string method;
    std::optional<std::string> description;
};
// For "other" without a description, the first account of kind other names
// it ("{account_name}: {identifier}"); then the method is validated.
Result<PaymentMethodChoice>
normalize_invoice_payment_method(std::string method, std::optional<std::string> description,
                                 const std::vector<db::models::BankAccountSnapshot>& accounts);

bool is_fa3_country_code(std::string_view code);
// The upper-cased code when it is in the FA(3) dictionary.
Result<std::string> validate_country_code(std::string_view code);
// A code equal to the stored one ignoring case is kept even outside the dictionary.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored);

} // namespace app_lib::commands::invoices
