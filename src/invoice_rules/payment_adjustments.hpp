// Settlement items of an invoice (charges and deductions outside VAT, the
// FA(3) Rozliczenie) and the amount due they produce.
//
// Items typed by hand are checked here before a save; the automatic deposit
// charge is derived from the lines and is never taken from a payload. The
// invoice store writes them (invoices/store_adjustments.hpp): every save
// rewrites all items of the invoice and recomputes the amount due from the
// rules here, so the automatic item always follows the current lines. Charges and deductions are numbered separately
// (`display_order` 0, 1, 2, ... within each kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice_parts.hpp"
#include "db/models/templates.hpp"
#include "db/sqlite.hpp"
#include "records/record.hpp"
#include "util/money.hpp"
#include "util/result.hpp"

namespace app_lib::payment_adjustments {

using db::models::PaymentAdjustment;

inline constexpr std::size_t max_items_per_kind = 100; // FA(3) limit, per kind
inline constexpr std::size_t max_reason_length = 256;  // code points

// Items typed by hand: the first refusal, numbered from 1 in list order.
Result<void> validate_adjustment_items(const std::vector<PaymentAdjustment>& items);
// Drops the non-manual items of a payload (logged), checks the rest and the
// charge limit that counts the automatic item too.
Result<std::vector<PaymentAdjustment>> keep_manual_adjustments(const std::vector<PaymentAdjustment>& items,
                                                               const std::optional<PaymentAdjustment>& automatic);
// Deposits of template and recurring-invoice lines.
Result<void> validate_line_deposits(const std::vector<db::models::TemplateLineItem>& lines);

using util::to_grosze;

// The items an invoice stores: the automatic item first, then the manual
// ones of `items` (any other is dropped).
std::vector<PaymentAdjustment> items_to_store(const std::optional<PaymentAdjustment>& automatic,
                                              const std::vector<PaymentAdjustment>& items);
// The gross total with the charges added and the deductions taken off, to
// the grosz; none without items.
std::optional<double> amount_due_after(double gross_total, const std::vector<PaymentAdjustment>& items);
// The items an invoice stores (`items_to_store`) and the amount due after
// them, also in złoty at each of `rates` that is a positive number, each
// below `db::money_limit`; the refusal names "payment_adjustments".
Result<void> settlement_out_of_range(double gross_total, const std::vector<PaymentAdjustment>& items,
                                     std::initializer_list<std::optional<double>> rates = {});
// A stored item from its texts; an unknown kind or origin is refused by name.
Result<PaymentAdjustment> stored_adjustment(std::string_view kind, double amount, std::string reason,
                                            std::string_view origin);

struct AmountToPay {
    double amount = 0;
    bool from_amount_due = false; // false: the gross total
};
// From a row holding the columns `amount_due` and `gross_total`.
Result<AmountToPay> amount_to_pay(const db::Row& row);

// Earlier manual items of the company, for the front-end's suggestions.
struct PaymentAdjustmentSuggestion {
    std::string reason;
    double amount = 0;
    friend bool operator==(const PaymentAdjustmentSuggestion&, const PaymentAdjustmentSuggestion&) = default;
};
const records::RecordDesc& describe(const PaymentAdjustmentSuggestion*);
inline constexpr std::size_t max_suggestions = 10;
// A stored reason with its amount, newest first.
struct StoredSuggestion {
    std::string reason;
    double amount = 0;
};
// The first `max_suggestions` distinct items (reason with its spaces
// collapsed, amount to the grosz) whose reason holds the query, any case.
std::vector<PaymentAdjustmentSuggestion> pick_suggestions(const std::vector<StoredSuggestion>& stored,
                                                          std::string_view query);

} // namespace app_lib::payment_adjustments
