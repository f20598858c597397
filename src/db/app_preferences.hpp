// Key/value settings of one environment database (table `app_preferences`).
//
// Every value is text; a missing row means "not set" and each reader has a
// default for it. Nothing is cached: every read goes to the database, every
// write is one atomic upsert, so concurrent processes on the same file see
// the last committed value. Database errors are logged once here, at ERROR,
// and handed to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// The keys of the table and the stored forms their writers use.
namespace preference_keys {
inline constexpr const char* active_company_id = "active_company_id";                   // company id in decimal
inline constexpr const char* init_sequence_periods_done = "init_sequence_periods_done"; // "1"
inline constexpr const char* auto_sync = "auto_sync";                                   // "true"/"false"
inline constexpr const char* sync_interval_minutes = "sync_interval_minutes";           // whole minutes
inline constexpr const char* attachments_dir = "attachments_dir";                       // absolute folder path
inline constexpr const char* background_mode = "background_mode"; // with_app, until_logout, always
inline constexpr const char* background_close_notice_shown = "background_close_notice_shown"; // "true"/"false"
inline constexpr const char* background_prompt_shown = "background_prompt_shown";             // "dismissed"/"true"
inline constexpr const char* daemon_disabled = "daemon_disabled";                             // "true"/"false"
inline constexpr const char* split_profiles_by_name = "split_profiles_by_name";               // "true"/"false"
inline constexpr const char* auto_exchange_rate = "auto_exchange_rate";                       // "true"/"false"
inline constexpr const char* due_date_reminder_dismissed = "due_date_reminder_dismissed";     // "true"/"false"
inline constexpr const char* allowed_currencies = "allowed_currencies";                       // "PLN,EUR"
inline constexpr const char* max_template_payment_days = "max_template_payment_days";         // positive days
inline constexpr const char* invoice_month_date = "invoice_month_date";                       // "issue"/"sale"
inline constexpr const char* mcp_production_writes_enabled = "mcp_production_writes_enabled"; // "true"/"false"
inline constexpr const char* webhook_new_invoice_url = "webhook_new_invoice_url";             // trimmed URL
inline constexpr const char* event_log_enabled = "event_log_enabled";                         // "1"/"0"
inline constexpr const char* event_log_path = "event_log_path";                               // trimmed file path
inline constexpr const char* tray_icon = "tray_icon";                                         // "on"/"off"
} // namespace preference_keys

// What a missing row means, where it is a value.
namespace preference_defaults {
inline constexpr bool auto_sync = true;
inline constexpr std::uint32_t sync_interval_minutes = 15;
inline constexpr const char* attachments_folder = "attachments"; // inside the data directory
inline constexpr const char* background_mode = "with_app";
inline constexpr bool background_close_notice_shown = false;
inline constexpr bool daemon_disabled = false;
inline constexpr bool split_profiles_by_name = false;
inline constexpr bool auto_exchange_rate = true;
inline constexpr bool due_date_reminder_dismissed = false;
inline constexpr const char* allowed_currencies = "PLN,EUR,USD,GBP";
inline constexpr std::int64_t max_template_payment_days = 120;
inline constexpr const char* invoice_month_date = "issue";
inline constexpr bool mcp_production_writes_enabled = false;
inline constexpr bool event_log_enabled = false;
inline constexpr bool tray_icon = true;
} // namespace preference_defaults

// The stored text of a key, or none when the row is missing.
Result<std::optional<std::string>> get_preference(const Pool& pool, std::string_view key);
// Inserts the row or replaces its value.
Result<void> set_preference(const Pool& pool, std::string_view key, std::string_view value);
// Exactly "true" or "false"; a missing row or any other text gives the default
// (the latter with a warning).
Result<bool> get_bool_preference(const Pool& pool, std::string_view key, bool default_value);
Result<void> set_bool_preference(const Pool& pool, std::string_view key, bool value);
// The same on the caller's connection, inside the caller's transaction.
Result<std::optional<std::string>> get_preference(Connection& connection, std::string_view key);
Result<void> set_preference(Connection& connection, std::string_view key, std::string_view value);
Result<void> set_bool_preference(Connection& connection, std::string_view key, bool value);

// A read that the caller reports itself, not logged here: the stored text, or
// none when the row is missing.
Result<std::optional<std::string>> read_preference(const Pool& pool, std::string_view key);
Result<std::optional<std::string>> read_preference(Connection& connection, std::string_view key);

// Writes that the caller reports itself, not logged here.
// Makes the company the active one of the database.
Result<void> store_active_company_id(Connection& connection, std::int64_t company_id);
// Inserts the row or replaces its value.
Result<void> write_preference(Connection& connection, std::string_view key, std::string_view value);
// Inserts the row with `first`; a row already there takes `present`.
Result<void> write_preference_once(Connection& connection, std::string_view key, std::string_view first,
                                   std::string_view present);
Result<void> delete_preference(Connection& connection, std::string_view key);

} // namespace app_lib::db
