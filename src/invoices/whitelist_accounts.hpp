// The white-list view of received invoices: each invoice's check input (the
// seller's valid NIP and its distinct valid NRBs) and the state of each
// account as the company's journal gives it, without asking the service;
// and one state per invoice for a list to say.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/connection_pool.hpp"
#include "util/result.hpp"
#include "whitelist/mod.hpp"

namespace app_lib::invoices {

// Received invoices of the company only; ascending ids within each chunk of 500.
Result<std::vector<whitelist::InvoiceAccounts>>
invoice_accounts_for_whitelist(const db::Pool& pool, std::int64_t company_id,
                               const std::vector<std::int64_t>& invoice_ids);

// Each invoice with check input and its accounts' states; asks the service nothing.
Result<std::map<std::int64_t, std::vector<whitelist::AccountWhitelistStatus>>>
invoice_whitelist_view(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& invoice_ids);

// Each invoice with check input by the state of its least settled account:
// one off the list first, then a failed check, then one never checked, then
// a seller outside the VAT register; "listed" only when every account is.
// An invoice without an account to check has no entry.
Result<std::unordered_map<std::int64_t, whitelist::WhitelistCheckState>>
invoice_whitelist_summaries(const db::Pool& pool, const std::vector<std::int64_t>& invoice_ids,
                            std::int64_t company_id);

// The invoices among the ids with at least one account in state "not_listed".
Result<std::unordered_set<std::int64_t>> whitelist_alert_invoice_ids(const db::Pool& pool,
                                                                     const std::vector<std::int64_t>& invoice_ids,
                                                                     std::int64_t company_id);

} // namespace app_lib::invoices
