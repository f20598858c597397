// The end of the desktop program's newest log file, for feedback. The
// background service's files ("daemon.log", "daemon_r...") in the same folder
// are left out. At most 100 lines; at most 20000 bytes are read, by seeking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "util/result.hpp"

namespace app_lib::commands::feedback {

inline constexpr std::string_view log_target = "app_lib::commands::feedback";

// The background service's own log files.
bool is_daemon_log_file(std::string_view name);

// The last `lines` lines of the newest desktop log file in `dir`.
Result<std::string> log_tail_of(const std::filesystem::path& dir, std::uint32_t lines);

// `get_log_tail`
std::vector<CommandRow> feedback_command_rows();

} // namespace app_lib::commands::feedback
