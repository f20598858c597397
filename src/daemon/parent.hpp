// The process the service follows (`--follow-parent`) and the background-mode
// policy that decides whether its end ends the service.
//
// The parent is held through a pidfd, opened once at start: a process id
// reused after the parent ended can never pass for it. The policy watcher
// reads `background_mode` only after the parent ended; `with_app` (also a
// missing or unknown value, and four failed reads in a row) ends the
// service, `until_logout` and `always` keep it, and the mode is read again
// every 300 s, so a later switch to `with_app` still ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app_state_fwd.hpp"
#include "daemon/policy.hpp"
#include "util/result.hpp"

namespace app_lib::daemon {

class StopFlag;

class ParentProcess {
  public:
    // Fails with "nie udało się otworzyć procesu rodzica {pid}: {system error}".
    static Result<ParentProcess> open(std::uint32_t pid);
    ParentProcess(ParentProcess&& other) noexcept;
    ParentProcess& operator=(ParentProcess&&) = delete;
    ParentProcess(const ParentProcess&) = delete;
    ParentProcess& operator=(const ParentProcess&) = delete;
    ~ParentProcess();

    std::uint32_t pid() const { return pid_; }
    bool is_alive() const;

  private:
    ParentProcess(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
    int fd_ = -1;
    std::uint32_t pid_ = 0;
};

struct PolicyTiming {
    std::chrono::milliseconds parent_check{5000};
    std::chrono::milliseconds retry_pause{10000};
    std::chrono::milliseconds cycle_pause{300000};
};

// Blocks until the parent ended and the mode asks the service to end (true),
// or `cancel` was set (false). Without a parent it only waits for `cancel`.
bool watch_background_policy(const ParentProcess* parent, const app_state::SharedAppState& app, const StopFlag& cancel,
                             PolicyTiming timing = {});

} // namespace app_lib::daemon
