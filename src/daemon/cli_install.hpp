// The console command `tolvka`: where it lives, installing and removing it,
// reading a copy's version, replacing an older installed one at start-up,
// and the front-end's status of it.
//
// On Linux the command is a symbolic link ~/.local/bin/tolvka to the canonical
// path of the console program `tolvka-cli` beside the desktop program. It is
// replaced atomically (a new link under a temporary name renamed over the
// old), so the command never goes missing while it is updated. There are no
// packaged installations here: the packaged flag is always false. Reading a
// version runs the program with "--version" and gives up after 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace app_lib::startup::cli_install {

inline constexpr const char* command_file_name = "tolvka";
inline constexpr const char* companion_file_name = "tolvka-cli";
inline constexpr std::chrono::seconds cli_version_limit{10};

// Where this program runs from and for whom: the running executable, the home
// folder and the search path. current_cli_site() reads them from the process.
struct CliSite {
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> home;
    std::optional<std::string> search_path;
};
CliSite current_cli_site();

// ~/.local/bin/tolvka
Result<std::filesystem::path> cli_install_path(const CliSite& site);
// The canonical `tolvka-cli` beside the executable, when it exists.
std::optional<std::filesystem::path> companion_cli_path(const CliSite& site);
// Something usable is there (links followed).
bool cli_present(const std::filesystem::path& path);
// The install path as text when the command is present there.
Result<std::optional<std::string>> installed_cli_path(const CliSite& site);
// Links the install path to the source's canonical path.
Result<void> install_cli(const CliSite& site, const std::filesystem::path& source);
// A missing file is success.
Result<void> uninstall_cli(const std::filesystem::path& path);
// The version printed for "--version" less the "tolvka " prefix; none when it
// cannot run, fails or does not end within the limit.
std::optional<std::string> cli_version(const std::filesystem::path& path,
                                       std::chrono::milliseconds limit = cli_version_limit);
std::uint64_t parse_version_segment(std::string_view segment, std::string_view whole);
// Compares the release numbers (the text before the first blank) segment by segment.
bool is_newer_version(std::string_view candidate, std::string_view current);
// Relinks an installed command that reports an older version than the companion.
void auto_update_cli(const CliSite& site);
std::optional<std::string> find_external_cli(const CliSite& site,
                                             const std::optional<std::filesystem::path>& companion);
std::filesystem::path resolve_dir_keep_name(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

struct CliInstallStatus {
    std::optional<std::string> bundled_path;
    std::optional<std::string> installed_path;
    std::optional<std::string> external_path;
    std::optional<std::string> version;
    std::optional<std::string> bundled_version;
    bool update_available = false;
    bool packaged = false;
    friend bool operator==(const CliInstallStatus&, const CliInstallStatus&) = default;
};
nlohmann::ordered_json write_cli_install_status(const CliInstallStatus& status);

Result<CliInstallStatus> cli_status(const CliSite& site);
Result<CliInstallStatus> cli_install(const CliSite& site);
Result<CliInstallStatus> cli_uninstall(const CliSite& site);

} // namespace app_lib::startup::cli_install
