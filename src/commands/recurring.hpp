// The front-end's commands over recurring invoice schedules: creating, reading,
// listing, changing, pausing, resuming and removing them, and generating their
// invoices on request.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::recurring_commands {

std::vector<CommandRow> recurring_command_rows();

} // namespace app_lib::commands::recurring_commands
