// The invoice list: one SELECT with a dynamic WHERE clause built from the
// filter (values always bound), newest first by the month-assignment date,
// then marks per row from set look-ups: the number clash of an issued
// invoice and the white-list state (and alert) of a received one.
//
// The rows come from one query whatever their number; the number clashes
// are looked up for the listed numbers alone, a batch of them per query, and
// the white-list alerts by one query for the whole list: never one per row,
// nor a pass over the company's whole history for a page of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "invoices/whitelist_accounts.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view list_log_target = "app_lib::commands::invoices::list";

struct InvoiceListFilter {
    std::optional<std::int64_t> contractor_id;
    std::optional<double> value_from;
    std::optional<double> value_to;
    std::optional<std::vector<db::KsefStatus>> ksef_statuses;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::string> invoice_number_search;
    std::optional<std::string> contractor_search;
    std::optional<std::string> subject_search;
    std::optional<std::string> free_text;
    std::optional<std::string> podmiot3_filter;
    bool whitelist_available = false;
    bool only_whitelist_alerts = false;
    std::optional<db::Direction> direction;
    std::optional<bool> only_unpaid;
    std::optional<bool> only_outside_ksef;
    std::optional<db::DocumentKind> document_kind;
    std::optional<db::InvoiceType> invoice_type;
    // Only these invoices (an empty list matches none): how a list that holds
    // its rows reads again just the ones that changed.
    std::optional<std::vector<std::int64_t>> invoice_ids;
    // A window of the sorted rows (LIMIT/OFFSET); none lists every row.
    std::optional<std::int64_t> limit;
    std::int64_t offset = 0;
};

// The most ids one list may name.
inline constexpr std::size_t max_listed_ids = 1000;

// The rows a caller asks for, checked before anything is read: a page of at
// least one row, an offset only with a page and never below zero, at most
// max_listed_ids ids. Every face of the list (the window, the console, the
// MCP tool) refuses by this one rule, kind Invalid on the argument at fault
// ("limit", "offset", "invoiceIds").
Result<void> check_list_window(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                               const std::optional<std::vector<std::int64_t>>& invoice_ids);

// A bound of the gross-amount filter is a finite number: NaN or an infinity
// would match nothing and the empty list would say nothing. The refusal,
// kind Invalid on `field`, names the bound as its caller gave it (`named`:
// "--value-from" on the command line, "value_from" over MCP).
Result<void> check_amount_bound(std::string_view field, std::string_view named, std::optional<double> bound);

// The white-list state of each of `invoice_ids` that has an account to check,
// as the company's journal gives it.
using WhitelistStateLookup = std::function<Result<std::unordered_map<std::int64_t, whitelist::WhitelistCheckState>>(
    const db::Pool&, const std::vector<std::int64_t>& invoice_ids, std::int64_t company_id)>;

Result<std::vector<db::models::InvoiceListItem>>
list_invoices_core(const db::Pool& pool, std::int64_t company_id, const InvoiceListFilter& filter,
                   const WhitelistStateLookup& whitelist_states = invoice_whitelist_summaries);

// The company's Podmiot3 unit filter; none when missing, blank or unreadable.
std::optional<std::string> read_podmiot3_filter(const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::invoices
