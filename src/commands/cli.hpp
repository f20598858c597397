// The front-end's commands over the console command `tolvka`: its status,
// installing and removing it.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::cli {

std::vector<CommandRow> cli_command_rows();

} // namespace app_lib::commands::cli
