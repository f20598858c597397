// Save-time rules of an invoice payload, and the small contractor and SMTP
// settings rules that other paths share.
//
// Every check is a pure function of what it is given: it passes (nothing) or
// yields exactly one Polish text, the first broken rule in a fixed order, and
// the save writes nothing after a text. Only `build_deposit_lines` changes its
// input (a correction's lines lose their deposits) and only it and
// `normalize_nip_from_tax_id` log. Numbers shown in texts are plain decimals,
// never with an exponent.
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

RuleOutcome validate_invoice_flags(const models::CreateInvoicePayload& payload);
RuleOutcome validate_corrected_invoice_refs(const models::CreateInvoicePayload& payload);
// Deposits per line, then GTU codes per line.
RuleOutcome validate_gtu_codes(const models::CreateInvoicePayload& payload);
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
// The automatic deposit settlement item; a correction's lines lose their deposits.
std::optional<models::PaymentAdjustment> build_deposit_lines(std::optional<InvoiceType> invoice_type,
                                                             std::vector<models::CreateInvoiceLinePayload>& lines);
RuleOutcome validate_contractor_fields(const models::CreateInvoicePayload& payload);
std::optional<models::ContractorSnapshot> contractor_snapshot_from_payload(const models::CreateInvoicePayload& payload);
void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot);
RuleOutcome validate_exchange_rate(const models::CreateInvoicePayload& payload);

// Whether a country code names a country other than Poland (blank is not foreign).
bool is_foreign_country_code(std::string_view code);

// The fields of the SMTP settings that the save checks.
struct SmtpConfigFields {
    std::int64_t port = 0;
    bool enabled = false;
    std::string host;
    std::string sender_email;
};
RuleOutcome validate_smtp_config(const SmtpConfigFields& config);

// The kind of a bank account whose JSON names none.
std::string default_bank_account_kind();

} // namespace app_lib::db
