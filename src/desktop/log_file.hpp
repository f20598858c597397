// The desktop program's log file: "tolvka.log" in the log folder, beside the
// background service's "daemon.log", one file of at most 40000 bytes and the
// one before it. The program's problem report reads it back.
#pragma once

#include <optional>
#include <string_view>

#include "util/log.hpp"

namespace app_lib::desktop {

// The log target of the program's start and end.
inline constexpr std::string_view startup_target = "app_lib::startup";

// The sink writing the file while it is held; none (warned on the console)
// when the folder cannot be had.
std::optional<log::SinkHandle> install_log_file();

} // namespace app_lib::desktop
