// Per-user folders of the application, after the XDG base directories.
//
// The data folder (databases, preferences, state files) is
// $XDG_DATA_HOME/pl.tovo.tolvka, the configuration folder
// $XDG_CONFIG_HOME/pl.tovo.tolvka and the log folder
// $XDG_DATA_HOME/pl.tovo.tolvka/logs (the local application-data folder,
// which on Linux is the data folder). A relative or empty XDG variable is
// ignored, as the XDG rules say; without HOME there is no folder at all.
// Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace app_lib::platform {

inline constexpr const char* app_identifier = "pl.tovo.tolvka";

// The base folders ($XDG_DATA_HOME or ~/.local/share, ...).
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> data_local_dir();
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> cache_dir();

// The application's own folders.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_cache_dir();
std::optional<std::filesystem::path> app_log_dir();

} // namespace app_lib::platform
