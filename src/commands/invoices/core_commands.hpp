// The front-end commands of invoice numbering and duplicates: one row each.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

std::vector<CommandRow> invoice_core_command_rows();

} // namespace app_lib::commands
