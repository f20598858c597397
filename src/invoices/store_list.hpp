// The invoice list's query: one SELECT whose WHERE clause is built from the
// filter, every value bound, newest first by the month-assignment date.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {
struct InvoiceListFilter;
}

namespace app_lib::invoices::store {

// The rows the filter selects; `month_date_expression` is the SQL date that
// places an invoice in its month, over the alias `i.`.
Result<std::vector<db::models::InvoiceListItem>> select_invoice_list(const db::Pool& pool, std::int64_t company_id,
                                                                     const InvoiceListFilter& filter,
                                                                     std::string_view month_date_expression);

} // namespace app_lib::invoices::store
