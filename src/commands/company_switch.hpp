// Making another company of the current environment the active one: its row
// is checked, the choice is stored in the preferences, the cached KSeF
// sessions move so the new company's session becomes the active one, and the
// front-end is told through "company:switched".
//
// The database steps run under the pool's read guard, which is released
// before the sessions move; nothing in memory changes when a database step
// fails.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

std::vector<CommandRow> company_switch_command_rows();

} // namespace app_lib::commands
