/*
 * Sets up the rotating log file in the log folder, creating the folder first, and falls back to a
 * console warning when either step fails.
 */
#include "desktop/log_file.hpp"

#include <filesystem>

#include "platform/dirs.hpp"
#include "util/util.hpp"

namespace app_lib::desktop {

namespace {

constexpr std::uint64_t log_file_limit = 40000;

} // namespace

std::optional<log::SinkHandle> install_log_file() {
    const auto directory = platform::app_log_dir();
    // The default Result only fills the branch without a folder; the warning below reads
    // created.error() only when a folder was found.
    auto created = directory ? util::create_owner_only_directories(*directory) : Result<void>();
    if (!directory || !created) {
        log::warn(startup_target, "Dziennik programu tylko na konsoli: brak katalogu logów {}",
                  directory ? directory->string() + " (" + created.error().text() + ")" : std::string());
        return std::nullopt;
    }
    auto sink = log::install_rotating_file({*directory, "tolvka", log_file_limit, 1}, log::Filter::from_env("info"));
    if (!sink) {
        log::warn(startup_target, "Dziennik programu tylko na konsoli: {}", sink.error().text());
        return std::nullopt;
    }
    return std::move(*sink);
}

} // namespace app_lib::desktop
