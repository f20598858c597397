// The command table of the desktop program: every area contributes its rows
// through one function declared here, and registry.cpp collects them.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

// Environment switching.
std::vector<CommandRow> environment_command_rows();
// NBP rates and the issue date.
std::vector<CommandRow> exchange_rate_command_rows();

// Settlement-item suggestions.
std::vector<CommandRow> payment_adjustment_command_rows();

// Every registered command, built once.
const CommandTable& command_table();

} // namespace app_lib::commands
