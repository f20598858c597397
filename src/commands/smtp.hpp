// The front-end's commands over a company's SMTP settings, the connection test
// and sending an invoice by e-mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::smtp {

// The fields of the SMTP settings that the save checks.
struct SmtpConfigFields {
    std::int64_t port = 0;
    bool enabled = false;
    std::string host;
    std::string sender_email;
};
// The save's rule: passes when the settings may be written, else the refusal of the field at fault.
Result<void> validate_smtp_config(const SmtpConfigFields& config);

// `smtp_get_config`, `smtp_save_config`, `smtp_test_connection`, `send_invoice_email`.
std::vector<CommandRow> smtp_command_rows();

} // namespace app_lib::commands::smtp
