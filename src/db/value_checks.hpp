// Values an invoice save refuses whatever else the payload says: texts that
// are not valid UTF-8 or carry control characters, dates that are not real
// calendar days inside the FA(3) date range, and numbers that are not finite
// or lie outside the FA(3) number types.
//
// A draft may be incomplete (no lines, no buyer); these checks only refuse
// values that no document can carry, so every save path (create, copy,
// update, the XML import's create step) runs them before anything else is
// decided. Each refusal names its field in Polish and never repeats a text
// that is itself unprintable, so the reply can always be written as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/models/invoice_payload.hpp"

namespace app_lib::db {

// The first impossible value of the payload, or none.
std::optional<std::string> validate_payload_values(const models::CreateInvoicePayload& payload);

// The payload's Polish NIPs in their ten-digit form: the buyer's (its NIP
// and identifier value) when its identifier type is NIP or left out, and
// each third party's of type NIP. The first that is no NIP gives its text,
// naming the field; the payload is then left as it was. Run after
// `validate_payload_values`, whose text checks come first.
std::optional<std::string> normalize_payload_nips(models::CreateInvoicePayload& payload);

// FA(3) amounts (TKwotowy) stay below this in absolute value.
inline constexpr double fa3_amount_limit = 1e16;

// Whether a computed amount fits an FA(3) amount; the refusal names `label`.
std::optional<std::string> check_computed_amount(std::string_view label, double value);

} // namespace app_lib::db
