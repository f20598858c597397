// The front-end's command that fetches the missing UPO of an accepted invoice
// of the active company.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::ksef_upo {

// `ksef_fetch_missing_upo`.
std::vector<CommandRow> ksef_upo_command_rows();

} // namespace app_lib::commands::ksef_upo
