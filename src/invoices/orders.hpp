// The order an advance invoice is paid on, kept beside the invoice as the
// JSON text of `InvoiceOrder` (one row of `invoice_orders` per invoice).
#pragma once

#include <cstdint>
#include <optional>

#include "db/models/invoice_parts.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// Replaces the invoice's order by the one given; none leaves it as stored.
Result<void> save_invoice_order(db::Connection& connection, std::int64_t invoice_id,
                                const std::optional<db::models::InvoiceOrder>& order);
Result<std::optional<db::models::InvoiceOrder>> select_invoice_order(db::Connection& connection,
                                                                     std::int64_t invoice_id);

} // namespace app_lib::invoices
