// The front-end's commands over the companies of the active environment's
// database: creating, listing, removing and changing them, and the per-company
// KSeF context and invoice settings.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::company_commands {

// Emits "company:personalization-updated" with the id; a failure is only logged.
void emit_personalization_updated(const AppHandle& app, std::int64_t company_id);

std::vector<CommandRow> company_command_rows();

} // namespace app_lib::commands::company_commands
