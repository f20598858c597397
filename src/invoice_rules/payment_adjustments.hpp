// Settlement items of an invoice (charges and deductions outside VAT, the
// FA(3) Rozliczenie) and the amount due they produce.
//
// Items typed by hand are checked here before a save; the automatic deposit
// charge is derived from the lines and is never taken from a payload. The
// table `invoice_payment_adjustments` and the column `invoices.amount_due`
// are written only through this module: every save rewrites all items of the
// invoice and recomputes the amount due, so the automatic item always follows
// the current lines. Charges and deductions are numbered separately
// (`display_order` 0, 1, 2, ... within each kind).
#pragma once

#include <cstddef>
#include <cstdint>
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

// The save step of an issued or edited invoice, on the caller's connection
// (a savepoint inside its transaction): the automatic item first, then the
// given manual items; returns the new amount due (none without items).
Result<std::optional<double>> store_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                                        const std::vector<PaymentAdjustment>& items);
// Replaces the items, then sets `amount_due` (NULL when none).
Result<void> update_amount_due(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<PaymentAdjustment>& items, std::optional<double> amount_due);
Result<void> replace_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                         const std::vector<PaymentAdjustment>& items);
// Charges first, then deductions, each in entry order.
Result<std::vector<PaymentAdjustment>> load_payment_adjustments(db::Connection& connection, std::int64_t invoice_id);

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
Result<std::vector<PaymentAdjustmentSuggestion>> list_payment_adjustment_suggestions(db::Connection& connection,
                                                                                     std::int64_t company_id,
                                                                                     db::PaymentAdjustmentKind kind,
                                                                                     std::string_view query);

} // namespace app_lib::payment_adjustments
