// The exchange-rate commands of the front-end: asking NBP for a rate,
// storing the NBP rate of a stored invoice, and changing the issue date of an
// invoice that has not gone to KSeF yet.
//
// Invariant: an invoice outside the statuses draft, local and rejected never
// gets a new issue date; the update itself carries that condition, so a send
// that starts between the check and the write cannot be overtaken.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands {

std::vector<CommandRow> exchange_rate_command_rows();

} // namespace app_lib::commands
