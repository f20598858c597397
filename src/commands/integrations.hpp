// The settings commands of the two integrations: the webhook address (read,
// set, test) and the event log (read, set, size, empty).
//
// Invariants: a stored webhook address is https://, or http:// to a loopback
// host. The event-log path is absolute and outside the data folder, and
// emptying it truncates only a regular file (never a link) that is empty or
// whose first line reads as an event-log line, so the setting can never be
// turned into a way to wipe another file.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace app_lib::commands::integrations {

// `get_webhook_url`, `set_webhook_url`, `test_webhook`, `get_event_log_config`,
// `set_event_log_config`, `get_event_log_size`, `clear_event_log`.
std::vector<CommandRow> integration_command_rows();

} // namespace app_lib::commands::integrations
