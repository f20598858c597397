// The front-end's two pickers of linked invoices: the advance invoices a
// settlement invoice may settle and the invoices a correction may correct.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::invoice_commands {

// get_advance_invoices_for_settlement, get_correctable_invoices
std::vector<CommandRow> settlement_link_command_rows();

} // namespace app_lib::commands::invoice_commands
