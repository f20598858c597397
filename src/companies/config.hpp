// The active company's configuration and the application preferences of the
// active environment's database: loading the active company, the readers of
// the preferences with their per-key rules, and the rule that places invoices
// in months.
//
// Preferences hold for every company of one environment. A stored value that
// cannot be read never fails a reader: it is logged and its key's default
// applies. A refused value changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/company_config.hpp"
#include "db/models/company_row.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::companies::config {

inline constexpr std::string_view config_target = "app_lib::commands::config";

using db::models::read_company_config_row;

// The active company in use; the access layer's no-row text when its row is
// gone or removed.
Result<db::models::CompanyConfig> load_company_config(const db::Pool& pool, std::int64_t company_id);

// ---- preferences

struct SyncPreferences {
    bool auto_sync = true;
    std::uint32_t sync_interval_minutes = 15;
    friend bool operator==(const SyncPreferences&, const SyncPreferences&) = default;
};
const records::RecordDesc& describe(const SyncPreferences*);

// 0 stays 0 (start-up only), 1 to 15 give 15, more stays.
std::uint32_t effective_sync_interval(std::uint32_t minutes) noexcept;
// A stored interval: an unsigned 32-bit decimal with an optional leading "+"; else the reason.
std::expected<std::uint32_t, std::string_view> parse_sync_interval_minutes(std::string_view text);
// `auto_sync` and `sync_interval_minutes` as the automatic synchronisation uses them.
Result<SyncPreferences> read_sync_preferences(const db::Pool& pool);
// Split at ",", trimmed, upper-cased, empty pieces and repeats dropped.
std::vector<std::string> normalize_currency_list(std::string_view currencies);
// The longest payment term of a template: a positive number, 120 when unset or unusable.
Result<std::int32_t> read_max_template_payment_days(const db::Pool& pool);

// ---- the month of an invoice

// Issue date unless the preference says "sale"; an unreadable value reads as issue.
Result<db::InvoiceMonthDateMode> read_invoice_month_date_mode(const db::Pool& pool);
// The SQL date that places an invoice in a month; `prefix` goes before each column ("i." or "").
std::string invoice_month_date_expression(db::InvoiceMonthDateMode mode, std::string_view prefix);

} // namespace app_lib::companies::config
