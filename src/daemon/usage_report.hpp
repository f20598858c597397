// The usage report of a service start: one GET of the update manifest with
// the installation tag and the event "daemon_start", retried on network
// failures with growing pauses, never awaited by anyone and never shown to
// the user. An answer counts once its head has come: the body is not waited
// for. The desktop program owns "usage.json": the service only reads it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace app_lib::daemon {

inline constexpr std::string_view usage_log_target = "app_lib::usage";
inline constexpr int usage_attempts = 6;

// The non-empty tag of "usage.json" in the data folder, or none.
std::optional<std::string> read_install_tag(const std::filesystem::path& data_dir);

struct UsageReportSetup {
    std::string manifest_url;
    // Sleeps the pause before the next attempt; true when the wait was cut
    // short by a stop (the report then ends).
    std::function<bool(std::chrono::seconds)> pause;
    // Ends a request in flight, and with it the report.
    std::stop_token stop;
};

// The manifest address with the version, system and architecture as its
// query: its placeholders filled in, or else added.
std::string usage_report_url(std::string_view manifest_url, std::string_view version);

void send_usage_event(const std::filesystem::path& data_dir, std::string_view version, const UsageReportSetup& setup);

} // namespace app_lib::daemon
