#include "desktop/log_file.hpp"

#include <filesystem>

#include "platform/dirs.hpp"

namespace app_lib::desktop {

namespace {

constexpr std::string_view startup_target = "app_lib::startup";
constexpr std::uint64_t log_file_limit = 40000;

} // namespace

std::optional<log::SinkHandle> install_log_file() {
    const auto directory = platform::app_log_dir();
    std::error_code ec;
    if (directory) std::filesystem::create_directories(*directory, ec);
    if (!directory || ec) {
        log::warn(startup_target, "Dziennik programu tylko na konsoli: brak katalogu logów {}",
                  directory ? directory->string() + " (" + ec.message() + ")" : std::string());
        return std::nullopt;
    }
    auto sink = log::install_rotating_file({*directory, "tolvka", log_file_limit, 1}, log::Filter::from_env("info"));
    if (!sink) {
        log::warn(startup_target, "Dziennik programu tylko na konsoli: {}", sink.error().message);
        return std::nullopt;
    }
    return std::move(*sink);
}

} // namespace app_lib::desktop
