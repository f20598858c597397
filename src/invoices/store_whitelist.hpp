// The invoice rows the white-list checks start from: the bank accounts of
// received invoices (kind "bank" only, in display order), as the journal
// view and the background pass read them.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// Columns id, contractor_nip, account_number, iban of each bank account of
// the company's received invoices among `invoice_ids`, by invoice, 500 ids a
// statement.
Result<void> visit_received_bank_accounts(db::Connection& connection, std::int64_t company_id,
                                          const std::vector<std::int64_t>& invoice_ids,
                                          const std::function<Result<void>(const db::Row&)>& visit);

// Columns id, contractor_nip, account_number, iban, created_date (local) of
// each bank account of the company's received invoices issued on or after
// `since` that are still to be paid by a plain transfer (not marked paid, no
// split payment) and name their seller's NIP; by invoice.
Result<db::Statement> open_unpaid_received_accounts(db::Connection& connection, std::int64_t company_id,
                                                    std::string_view since);

} // namespace app_lib::invoices::store
