// Starting child programs: the background service, detached in a session of
// its own, and short runs of a program whose output is captured (a console
// program, the drawing check of a logo).
//
// Every child gets only the descriptors it is given: standard input from the
// null device or the bytes it is handed, the other inherited descriptors
// closed, so a child never holds
// a socket, a database or a pipe of the parent. A captured run ends within
// its limit: a child still running then is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app_lib::platform {

struct CapturedRun {
    std::optional<int> exit_code; // none when a signal ended it
    int signal = 0;               // the signal that ended it, else 0
    std::string out;
    std::string err;
    bool timed_out = false; // killed at the limit
    // The processor time it spent, with that of the children it waited for;
    // killed at the limit, what it had spent by then.
    std::chrono::microseconds cpu_time{0};
};

// Runs the program with the arguments and waits at most `limit`; `input` is
// what it reads on standard input (the null device when empty). Fails only
// when it cannot be started ("{error}").
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit, std::string_view input = {});

// Starts the program in a new session with all three standard streams on the
// null device; the caller reaps it.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Starts the program in a new session with all three standard streams on the
// null device, through a short-lived intermediate child that exits at once:
// the program is orphaned and reaped by the system, so a long-running caller
// never leaves a zombie and has nothing to wait for. A failed start gives its
// errno text ("{error}").
Result<void> spawn_orphaned(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Waits for the child's end: its exit code, or none when a signal ended it.
std::optional<int> wait_for_child(pid_t pid);

struct ChildEnded {
    std::optional<int> exit_code; // none when a signal ended it or waiting failed
    int wait_error = 0;           // errno of a failed wait
};
// The same wait, given up when `stop` is requested (none then): the child
// goes on running, unreaped, and the waiting thread can be joined at once.
std::optional<ChildEnded> wait_for_child(pid_t pid, const std::stop_token& stop);

} // namespace app_lib::platform
