// The front-end's white-list commands: refresh and summarise the checks of
// chosen invoices, show each account of one invoice, the availability,
// check one account on demand, and the pre-flight of a payment file.
//
// Only the production environment asks the service. A failed query never
// fails a command: it is journalled and shows as a "failed" account; only
// an unreadable invoice or journal, or a journal that cannot be written,
// ends a command with an error.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/dispatcher.hpp"
#include "whitelist/account_status.hpp"

namespace app_lib::commands::whitelist_commands {

// A failed check with a fixed reason: error_kind "permanent".
whitelist::AccountWhitelistCheck permanent_whitelist_failure(std::string message);

// check_invoices_whitelist, get_invoice_whitelist, get_whitelist_availability,
// check_invoice_account_whitelist, preflight_payment_whitelist.
std::vector<CommandRow> whitelist_command_rows();

} // namespace app_lib::commands::whitelist_commands
