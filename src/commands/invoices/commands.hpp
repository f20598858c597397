// The front-end commands that create and change invoices: create, update,
// copy, finalise and return to draft. Each takes the active company first,
// then the read guard of the database pool for the whole of its work, and
// emits its events through the application's event sink after that guard is
// released.
#pragma once

#include <memory>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/invoices/exchange_rate_check.hpp"

namespace app_lib::commands::invoices {

std::vector<CommandRow> invoice_create_command_rows();

// The NBP rate source the commands use; until the NBP client is installed
// every fetch fails with a text saying so.
void install_exchange_rate_source(std::shared_ptr<ExchangeRateSource> source);
std::shared_ptr<ExchangeRateSource> exchange_rate_source();

} // namespace app_lib::commands::invoices
