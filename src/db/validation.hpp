// The small rules that the stored records, the invoice save, its settlement
// items and the PDF share: the deposit of a line, the NIP of a party, a
// foreign country code and the plain decimal that texts show.
//
// Every check is a pure function of what it is given: it passes (nothing) or
// yields exactly one Polish text. Only `normalize_nip_from_tax_id` logs.
// Numbers shown in texts are plain decimals, never with an exponent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/invoice_payload.hpp"

namespace app_lib::db {

// An error text, or none when the rule passes.
using RuleOutcome = std::optional<std::string>;

// The shortest decimal that reads back to the value, without an exponent
// ("0", "-1.5", "0.0000001"); "NaN", "inf" and "-inf" for the rest.
std::string plain_decimal(double value);

// The text of the automatic deposit charge.
inline constexpr std::string_view deposit_reason = "Kaucja za opakowania objęte systemem kaucyjnym";
// The deposit rule of one line ("Pozycja {n}: ..."), or none when it passes.
RuleOutcome deposit_refusal(std::size_t position, double deposit);
// The same rule for another holder of a deposit ("Produkt: ...").
RuleOutcome deposit_refusal(std::string_view label, double deposit);
struct DepositRow {
    double deposit_per_unit = 0;
    double quantity = 0;
};
// The automatic deposit charge of the lines after the correction (or none).
std::optional<models::PaymentAdjustment> line_deposit_charge(const std::vector<DepositRow>& rows);
void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot);

// Whether a country code names a country other than Poland (blank is not foreign).
bool is_foreign_country_code(std::string_view code);

// The kind of a bank account whose JSON names none.
std::string default_bank_account_kind();

} // namespace app_lib::db
