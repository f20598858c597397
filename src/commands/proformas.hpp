// The front-end's commands over pro-formas: numbering, creating, changing,
// cancelling, listing and converting them into invoices.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::proformas {

std::vector<CommandRow> proforma_command_rows();

} // namespace app_lib::commands::proformas
