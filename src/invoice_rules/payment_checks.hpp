// The checks that keep stored invoices writable as FA(3): the closed set of
// payment forms (with the description that the form "other" needs), the
// closed set of VAT rate codes and of the types of an exemption's basis.
//
// All are pure functions over texts. Comparisons are exact: case-sensitive,
// nothing trimmed, except where a description is tested for blankness.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::xml_parser {

// A payment account as the normalisers read it; `kind` "other" marks a
// channel that is not a bank account (named by a name and an identifier).
struct PaymentAccountEntry {
    std::string kind;
    std::string account_name;
    std::optional<std::string> identifier;
};

// "name: identifier", either part alone, or nothing; both parts trimmed.
std::optional<std::string> join_account_label(std::string_view account_name,
                                              const std::optional<std::string>& identifier);

// The FA(3) payment-form check. On success: the description FA(3) writes
// ("Kompensata" for compensation, the trimmed description for other, none
// for the methods that have a code).
Result<std::optional<std::string>> validate_payment_method(std::string_view method,
                                                           const std::optional<std::string>& description);

// For "other" without a usable description the first account of kind
// "other" that yields a label supplies it; the result is the description to
// store, or the text of the failed payment-form check.
Result<std::optional<std::string>>
normalize_invoice_payment_method(std::string_view method, const std::optional<std::string>& description,
                                 const std::vector<db::models::BankAccountSnapshot>& snapshots);
Result<std::optional<std::string>>
normalize_recurring_payment_method(std::string_view method, const std::optional<std::string>& description,
                                   const std::optional<PaymentAccountEntry>& account);
Result<std::optional<std::string>> normalize_template_payment_method(std::string_view method,
                                                                     const std::optional<std::string>& description,
                                                                     const std::vector<PaymentAccountEntry>& accounts);

// One of the 16 FA(3) codes, compared as given.
Result<void> validate_vat_rate_code(std::string_view code);

// The types of the legal basis of a VAT exemption, as stored.
inline constexpr std::array<std::string_view, 3> vat_exemption_basis_types = {"statute", "directive", "other"};
// Absent, or one of vat_exemption_basis_types exactly.
Result<void> validate_vat_exemption_basis(std::optional<std::string_view> type);

} // namespace app_lib::ksef::xml_parser
