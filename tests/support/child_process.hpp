// A program started for a test, with its standard output and error in one
// file; what still runs when it is dropped is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A program installed beside the test executables ("tolvka-cli", "tolvka-tray").
std::filesystem::path sibling_program(std::string_view name);

// A process id that no process has now: a child that ended and was waited for.
std::uint32_t ended_pid();

// This process's environment without the variables in `names`.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

class ChildProcess {
  public:
    // `environment` as "NAME=value" entries; none means this process's.
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                 const std::filesystem::path& output,
                 std::optional<std::vector<std::string>> environment = std::nullopt, mode_t output_mode = 0644);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code (128 + the signal when a signal ended it), or none while
    // it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends `signal` and waits up to `timeout` for the exit.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

} // namespace test_support
