// The update check (the signed manifest first, the release list when the
// manifest has no entry for this platform), the one-line release summary for
// the update banner, the installation of the offered update and the reset of
// the installation tag that the check sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/dispatcher.hpp"
#include "util/result.hpp"

namespace app_lib::commands::updater {

inline constexpr std::string_view log_target = "app_lib::commands::updater";

struct AvailableUpdate {
    std::string version;
    std::optional<std::string> body;
    std::optional<std::string> download_url;
};

struct ReleaseEntry {
    std::string tag_name;
    std::optional<std::string> body;
    std::vector<std::string> assets; // the assets' names
};

// The first usable line of the notes, cleaned and cut to 140 characters; none
// when it says no more than the banner's heading.
std::optional<std::string> release_summary(const std::optional<std::string>& notes, std::string_view version);

std::vector<ReleaseEntry> parse_release_entries(const nlohmann::json& array);
// The newest release when it is newer than `installed` and has an installer.
std::optional<AvailableUpdate> select_release_from_list(const std::vector<ReleaseEntry>& entries,
                                                        std::string_view installed,
                                                        const std::vector<std::string>& installer_suffixes,
                                                        std::string_view download_url);

// `check_for_updates`, `reset_usage_tag`, `install_update`.
std::vector<CommandRow> updater_command_rows();

} // namespace app_lib::commands::updater
