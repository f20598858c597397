// The front-end's view of the last synchronisation's failures of the active company.
#pragma once

#include <optional>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core_events/ksef_records.hpp"

namespace app_lib::commands::sync_failures {

// Null when the company never finished a synchronisation.
Result<std::optional<ksef::LastSyncFailures>> ksef_get_last_sync_failures(const CommandContext& context);

std::vector<CommandRow> sync_failure_command_rows();

} // namespace app_lib::commands::sync_failures
