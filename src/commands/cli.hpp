// The front-end's commands over the console command `tolvka`: its status,
// installing and removing it.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"
#include "startup/cli_install.hpp"

namespace app_lib::commands::cli {

// The window names the console command's site through this module.
using startup::cli_install::companion_cli_path;
using startup::cli_install::current_cli_site;

std::vector<CommandRow> cli_command_rows();

} // namespace app_lib::commands::cli
