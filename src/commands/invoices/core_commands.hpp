// The front-end commands of invoice numbering, duplicates, the list, reading,
// the read and paid flags and deletion: one row each.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

std::vector<CommandRow> invoice_core_command_rows();

} // namespace app_lib::commands
