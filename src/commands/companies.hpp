// The front-end's commands over the companies of the active environment's
// database: creating, listing, removing and changing them, and the per-company
// KSeF context and invoice settings.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::db::models {
struct CompanyConfigReading;
}

namespace app_lib::commands::company_commands {

// A company as the window gets it: its record, where a column that does not
// read stands as {"unreadable": its text} in place of its value, so the
// window shows the company and tells that text where the value is asked for.
nlohmann::ordered_json company_value(const db::models::CompanyConfigReading& reading);

// Emits "company:personalization-updated" with the id; a failure is only logged.
void emit_personalization_updated(const AppHandle& app, std::int64_t company_id);

std::vector<CommandRow> company_command_rows();

} // namespace app_lib::commands::company_commands
