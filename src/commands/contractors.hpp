// The front-end's commands over the contractor register of the active company.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::contractors {

// list_contractors, get_contractor, create_contractor, update_contractor,
// delete_contractor, check_contractor_duplicate.
std::vector<CommandRow> contractor_command_rows();

} // namespace app_lib::commands::contractors
