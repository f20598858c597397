// The front-end's commands over a company's SMTP settings, the connection test
// and sending an invoice by e-mail.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::smtp {

// `smtp_get_config`, `smtp_save_config`, `smtp_test_connection`, `send_invoice_email`.
std::vector<CommandRow> smtp_command_rows();

} // namespace app_lib::commands::smtp
