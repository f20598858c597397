// Which process of this machine runs under a process id, told apart from a
// later one that got the same id: the kernel's boot and the moment the
// process started, read from /proc.
//
// A mark is "boot-id:start-ticks"; two processes have the same mark only
// when they are the same process of the same boot. A process that has ended
// (also one left as a zombie) has no mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::platform {

// The mark of the running process with that id, or none when none runs.
std::optional<std::string> process_start_mark(std::uint32_t pid);

// A process that holds a lock on a file, as the kernel lists it.
struct LockHolder {
    std::uint32_t pid = 0;
    // The program's file name ("tolvka-cli"); empty when it cannot be read.
    std::string program;
    friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// The other processes (this one left out) that hold a POSIX lock on any of
// these files, from /proc/locks, each once, in the kernel's order. Files that
// do not exist are skipped; nothing readable is an empty list.
std::vector<LockHolder> lock_holders(const std::vector<std::filesystem::path>& files);

// The identifier of this machine (its machine-id), read once; empty when it has none.
const std::string& this_machine_identifier();

} // namespace app_lib::platform
