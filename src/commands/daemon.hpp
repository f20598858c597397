// The front-end's commands for the background service: its status, a start
// or stop handed to the supervision, the told stop of a service of another
// environment (taken once), the emergency switch that keeps all
// background work in the desktop program, the background mode with its
// start-at-login entry, and the lifting of a company's credential block.
//
// Start and stop only queue a command for the supervision and answer at
// once; the state changes that follow reach the front-end as
// "daemon:host-state". The mode switch holds the entry lock of the shared
// host record from its first entry or database step to its last.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/dispatcher.hpp"
#include "daemon/daemon_host.hpp"
#include "daemon/login_start.hpp"
#include "daemon/policy.hpp"

namespace app_lib::commands::daemon_commands {

inline constexpr const char* host_missing_text = "Nadzór nad demonem nie jest jeszcze gotowy; spróbuj za chwilę.";

struct DaemonStatusReport {
    daemon::HostState host;
    std::optional<daemon::DaemonStatus> daemon;
    std::optional<std::string> daemon_error;
    daemon::BackgroundPolicy background;
    std::optional<std::string> disabled_reason;
    bool daemon_disabled = false;
};
nlohmann::ordered_json write_daemon_status_report(const DaemonStatusReport& report);

DaemonStatusReport daemon_status_core(const std::shared_ptr<db::GuardedPool>& pool,
                                      const std::filesystem::path& data_dir, startup::HostHandle& host);
Result<void> daemon_start_core(const std::shared_ptr<db::GuardedPool>& pool, startup::HostHandle& host);
Result<void> daemon_stop_core(startup::HostHandle& host);
// `backend`: the start-at-login entry of this user.
Result<daemon::BackgroundPolicy> set_background_mode_core(const std::shared_ptr<db::GuardedPool>& pool,
                                                          const app_state::EnvironmentField& environment,
                                                          const std::filesystem::path& data_dir,
                                                          startup::HostHandle& host, daemon::LoginStartBackend& backend,
                                                          daemon::BackgroundMode mode);

std::vector<CommandRow> daemon_command_rows();

} // namespace app_lib::commands::daemon_commands
