// Loading one invoice of one company with every child record.
//
// The steps are separate statements on one connection and the loader opens
// no transaction: a caller inside its own transaction sees its uncommitted
// rows, and a caller that needs a consistent picture while others write runs
// the load on its transaction's connection. Missing child rows give empty
// lists; the loader adds no derived data and writes nothing.
#pragma once

#include <cstdint>

#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view read_log_target = "app_lib::commands::invoices::read";

Result<db::models::InvoiceWithDetails> load_invoice_full(db::Connection& connection, std::int64_t company_id,
                                                         std::int64_t invoice_id);
// Takes a connection from the pool for the load.
Result<db::models::InvoiceWithDetails> load_invoice_by_id(const db::Pool& pool, std::int64_t company_id,
                                                          std::int64_t invoice_id);

} // namespace app_lib::invoices
