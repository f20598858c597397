// What the invoice save paths check a field against: the FA(3) country
// dictionary (invoice_rules/country_codes, so that a saved code is one the
// writer accepts), and the payment method stored with an invoice (the payment
// forms and VAT rate codes are checked by invoice_rules/payment_checks).
//
// They only judge a value (and upper-case a country code); a refused value
// gives one Polish text naming it.
#pragma once

#include <optional>
#include <string>

#include "invoice_rules/country_codes.hpp"

namespace app_lib::invoices {

// The payment method stored with an invoice and its description.
struct PaymentMethodChoice {
    std::string method;
    std::optional<std::string> description;
};

using invoice_xml::is_fa3_country_code;
using invoice_xml::validate_country_code;
using invoice_xml::validate_country_code_if_changed;

} // namespace app_lib::invoices
