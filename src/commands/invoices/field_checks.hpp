// The country dictionary of FA(3) as the invoice save paths check it (the
// VAT rate codes and payment methods are checked by ksef/xml_parser/payment_checks).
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

// The payment method stored with an invoice and its description.
struct PaymentMethodChoice {
    std::string method;
    std::optional<std::string> description;
};

bool is_fa3_country_code(std::string_view code);
// The upper-cased code when it is in the FA(3) dictionary.
Result<std::string> validate_country_code(std::string_view code);
// A code equal to the stored one ignoring case is kept even outside the dictionary.
Result<std::string> validate_country_code_if_changed(std::string_view code, std::string_view stored);

} // namespace app_lib::commands::invoices
