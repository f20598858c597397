// The front-end commands that create and change invoices: create, update,
// copy, finalise and return to draft. Each takes the active company first,
// fetches the NBP rates it needs before it takes the read guard of the
// database pool (an environment switch never waits for the network), holds
// the guard for its database work, and emits its events through the
// application's event sink after the guard is released. One that fetched
// stops, storing nothing, when the environment it read the company in is no
// longer the active one once it holds the guard.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::invoice_commands {

std::vector<CommandRow> invoice_create_command_rows();

} // namespace app_lib::commands::invoice_commands
