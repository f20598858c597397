// The front-end's commands over the active company's register of bank accounts
// and other payment methods.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::bank_accounts {

// list_bank_accounts, create_bank_account, update_bank_account,
// delete_bank_account, set_default_bank_account, unset_default_bank_account.
std::vector<CommandRow> bank_account_command_rows();

} // namespace app_lib::commands::bank_accounts
