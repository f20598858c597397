/*
 * Finds the per-user folders from environment variables and HOME: one helper picks a base folder
 * and a second appends the application identifier. An empty optional from the first passes through
 * the second unchanged, so callers test only the final result. The environment is read afresh on
 * each call and nothing is cached, so a changed variable shows in the next call.
 */
#include "platform/dirs.hpp"

#include <cstdlib>
#include <string_view>

namespace app_lib::platform {

namespace {

// The fallback must be a relative path: operator/ drops the left side when the right side is
// absolute, and HOME would be lost.
std::optional<std::filesystem::path> xdg(const char* variable, std::string_view fallback_under_home) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        std::filesystem::path p(value);
        // An absolute value is enough by itself and HOME is not read. A relative one falls
        // through: with XDG_CACHE_HOME=tmp and HOME=/home/u the result is /home/u/.cache.
        if (p.is_absolute()) return p;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / fallback_under_home;
}

// Must run on a base folder, before any subfolder is added: /home/u/.config becomes
// /home/u/.config/pl.tovo.tolvka.
std::optional<std::filesystem::path> under(std::optional<std::filesystem::path> base) {
    if (!base) return std::nullopt;
    return *base / app_identifier;
}

} // namespace

std::optional<std::filesystem::path> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> data_local_dir() { return data_dir(); }
std::optional<std::filesystem::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> app_data_dir() { return under(data_dir()); }
std::optional<std::filesystem::path> app_config_dir() { return under(config_dir()); }
std::optional<std::filesystem::path> app_cache_dir() { return under(cache_dir()); }
std::optional<std::filesystem::path> app_log_dir() {
    // Starts from the local data folder, not from app_data_dir(). The two give the same path as
    // long as data_local_dir() returns data_dir().
    auto base = under(data_local_dir());
    if (!base) return std::nullopt;
    return *base / "logs";
}

} // namespace app_lib::platform
