// Supervision of the tray program beside the running service.
//
// The service starts "tolvka-tray" from its own folder with
// `--follow-parent <pid> --data-dir <dir>`, copies the tray's standard error
// into its log, restarts a failing tray after 2, 4, 8, 16 and 32 s and leaves
// it stopped after five restarts within 10 minutes; exit 0 (and exit 3, no
// display, unless the session came from the probe) is not a failure and is
// never restarted. The preference `tray_icon` ("on"/"off", read again every
// 300 s) switches it. Without DISPLAY or WAYLAND_DISPLAY the user manager's
// environment is probed until a graphical session shows up. There is never
// more than one tray process, and it is stopped when `server_stop` is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state_fwd.hpp"

namespace app_lib::daemon {

class StopFlag;

using SessionEnv = std::vector<std::pair<std::string, std::string>>;

struct SessionProbe {
    std::vector<std::string> command;
    std::chrono::milliseconds interval{30000};
    std::chrono::milliseconds timeout{10000};
};

struct TrayConfig {
    SessionEnv session_env;
    std::optional<std::filesystem::path> tray_exe;
    std::optional<SessionProbe> session_probe;
    bool graphical_session = false;
    // One second of the back-off (2, 4, ... units); tests shorten it.
    std::chrono::milliseconds backoff_unit{1000};
};

inline constexpr const char* tray_program_name = "tolvka-tray";
inline constexpr std::chrono::seconds tray_recheck_period{300};

// From the program's own folder and the session variables.
TrayConfig prepare_tray_config();
std::optional<std::filesystem::path> find_tray_executable(const std::filesystem::path& folder);

// "on" true, "off" false (trimmed, exact); none true; anything else true with a WARN.
bool tray_icon_enabled(const std::optional<std::string>& stored);
std::vector<std::string> build_tray_args(const std::filesystem::path& data_dir, std::uint32_t pid);

std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);
SessionEnv parse_session_env(std::string_view output);
// The session variables to hand the tray, if a display is among them.
std::optional<SessionEnv> graphical_session_vars(const SessionEnv& environment);

enum class TrayHalt : std::uint8_t { None, NoDisplay, CleanExit, GaveUp };

using SteadyTime = std::chrono::steady_clock::time_point;

struct RestartHistory {
    std::deque<SteadyTime> restarts;
    TrayHalt halt = TrayHalt::None;
};

// When the tray that just ended (or failed to start) is started again, or
// none when it stays stopped; updates the history and the halt.
std::optional<SteadyTime> plan_tray_restart(RestartHistory& history, bool code_known, int code, bool session_imported,
                                            SteadyTime now,
                                            std::chrono::milliseconds backoff_unit = std::chrono::seconds(1));

class TraySupervision {
  public:
    // Starts the supervising thread; it ends when `server_stop` is set.
    static std::unique_ptr<TraySupervision> start(app_state::SharedAppState app, TrayConfig config,
                                                  std::chrono::milliseconds recheck_period,
                                                  std::shared_ptr<StopFlag> server_stop, std::uint32_t pid);
    ~TraySupervision();
    // Whether the supervision ended within the time.
    bool wait_for_end(std::chrono::nanoseconds timeout);

  private:
    TraySupervision() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace app_lib::daemon
