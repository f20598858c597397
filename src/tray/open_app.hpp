// Opening the desktop program from the tray, without waiting for it.
//
// The desktop program lies beside the tray's own executable. Under a systemd
// user unit (INVOCATION_ID set) it is started in a scope of its own through
// `systemd-run --user --scope`, so that stopping the service's unit does not
// take the window with it; without systemd-run it is started directly. A
// running desktop program answers a second start by raising its window, so
// the same call also brings it forward. Calls within 3 s of a successful start
// are skipped; a waiter thread per started process logs a failed exit. Every
// outcome is a log line (target `app_lib::tray::open_app`).
//
// The window opens on the environment of the service the tray shows
// (`--env`), whatever "preferences.json" names: its supervisor then finds
// that service suited and keeps it. With no service shown the window's own
// choice stands.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/enums.hpp"

namespace tolvka_tray {

inline constexpr const char* desktop_program_name = "tolvka-app";

struct LaunchTarget {
    std::filesystem::path binary;
    friend bool operator==(const LaunchTarget&, const LaunchTarget&) = default;
};

enum class ThroughSystemd : bool { No, Yes };

struct LaunchCommand {
    std::string program;
    std::vector<std::string> arguments;
    friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// `name` in the folder of `executable`, when it is a regular file (links followed).
std::optional<LaunchTarget> resolve_launch_target(const std::filesystem::path& executable, std::string_view name);
LaunchCommand build_launch_command(const LaunchTarget& target, ThroughSystemd through_systemd,
                                   std::optional<app_lib::db::KsefEnvironment> environment = std::nullopt);
// Binary("…") as log lines show a target.
std::string target_text(const LaunchTarget& target);
// "exit code: 1", or "signal: 9" for a process ended by a signal.
std::string exit_status_text(int wait_status);

class Launcher {
  public:
    // `self` stands in for the tray's own executable (tests); none reads /proc/self/exe.
    explicit Launcher(std::optional<std::filesystem::path> self = std::nullopt) : self_(std::move(self)) {}
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Called on the icon's thread; never blocks on the started program.
    // `environment`: the one the tray shows, for the window to open on.
    void open_desktop_app(std::optional<app_lib::db::KsefEnvironment> environment = std::nullopt);

  private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> self_;
    std::optional<std::chrono::steady_clock::time_point> last_start_;
    std::vector<std::thread> waiters_; // one per started process, joined as they are replaced or at the end
};

} // namespace tolvka_tray
