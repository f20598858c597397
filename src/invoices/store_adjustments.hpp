// The settlement items of an invoice (`invoice_payment_adjustments`) and the
// amount due they produce (`invoices.amount_due`): the only writer of both.
// Every save rewrites all items of the invoice and recomputes the amount due
// by the rules of invoice_rules/payment_adjustments.hpp. Failures are logged
// here with the invoice they concern.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

using db::models::PaymentAdjustment;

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

// Earlier manual items of the company, for the front-end's suggestions.
Result<std::vector<payment_adjustments::PaymentAdjustmentSuggestion>>
list_payment_adjustment_suggestions(db::Connection& connection, std::int64_t company_id, db::PaymentAdjustmentKind kind,
                                    std::string_view query);

} // namespace app_lib::invoices::store
