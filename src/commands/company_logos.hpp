// The front-end's commands over a company's two logos: uploading, removing and
// showing the invoice logo and the sidebar logo.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

std::vector<CommandRow> logo_command_rows();

} // namespace app_lib::commands
