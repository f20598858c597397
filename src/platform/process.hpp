// Which process of this machine runs under a process id, told apart from a
// later one that got the same id: the kernel's boot and the moment the
// process started, read from /proc.
//
// A mark is "boot-id:start-ticks"; two processes have the same mark only
// when they are the same process of the same boot. A process that has ended
// (also one left as a zombie) has no mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::platform {

// The mark of the running process with that id, or none when none runs.
std::optional<std::string> process_start_mark(std::uint32_t pid);

// The identifier of this machine (its machine-id), read once; empty when it has none.
const std::string& this_machine_identifier();

} // namespace app_lib::platform
