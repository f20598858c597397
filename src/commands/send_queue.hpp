// The send queue as the front-end sees it: the active company's blocker, and
// the notices collected while the window could not listen (invoices taken
// back to draft at start-up, the report of the recovery of interrupted
// sends), each handed over exactly once.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::send_queue {

// `get_send_queue_blocker`, `take_queue_returned_notices`, `take_sending_recovery_notice`.
std::vector<CommandRow> send_queue_command_rows();

} // namespace app_lib::commands::send_queue
