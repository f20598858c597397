// The end of the log, for feedback: the last lines of the desktop program's
// newest log file and of the background service's ("daemon.log",
// "daemon_r..." in the same folder), where sending and synchronising are
// recorded, merged in the order they were written; the service's lines are
// marked as its own. At most 100 lines; at most 20000 bytes of each file are
// read, by seeking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "util/result.hpp"

namespace app_lib::commands::feedback {

inline constexpr std::string_view log_target = "app_lib::commands::feedback";
// Put before each line of the background service's log.
inline constexpr std::string_view service_prefix = "[praca w tle] ";

// The background service's own log files.
bool is_daemon_log_file(std::string_view name);

// The last `lines` lines of the newest desktop and service log files in `dir`, merged by time.
Result<std::string> log_tail_of(const std::filesystem::path& dir, std::uint32_t lines);

// `get_log_tail`
std::vector<CommandRow> feedback_command_rows();

} // namespace app_lib::commands::feedback
