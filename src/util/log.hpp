// Logging for the whole back-end.
//
// Every record carries a level and a target, the module path of the code that
// wrote it ("app_lib::db::maintenance"). Records go to the installed sinks:
// the console, a size-rotated file, or a capture in tests. Each sink has its
// own filter, written like "warn" or "info,app_lib::db=debug" (a default level
// and per-target levels; the longest matching target prefix wins).
//
// The formatting library behind the sinks is confined to log.cpp so that this
// header stays cheap to include.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "util/result.hpp"

namespace app_lib::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;                // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text) noexcept; // "warn", "INFO", "off", ...

// A level filter: a default level and per-target levels.
class Filter {
  public:
    Filter() = default;
    explicit Filter(Level default_level) : default_level_(default_level) {}
    // Parses "info,app_lib::db=debug,hyper=off". Unreadable directives are skipped.
    static Filter parse(std::string_view directives);
    // The filter named by the environment variable TOLVKA_LOG, else `fallback`.
    static Filter from_env(std::string_view fallback);

    [[nodiscard]] bool allows(Level level, std::string_view target) const noexcept;
    [[nodiscard]] Level max_level() const noexcept;

  private:
    Level default_level_ = Level::Error;
    std::vector<std::pair<std::string, Level>> directives_; // longest target first
};

inline constexpr const char* filter_env_var = "TOLVKA_LOG";
inline constexpr const char* style_env_var = "TOLVKA_LOG_STYLE"; // auto, always, never

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Whether any sink would take a record of this level and target.
bool enabled(Level level, std::string_view target) noexcept;
// Hands a record to every sink whose filter takes it. Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args> void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args> void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args> void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args> void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args> void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

// A sink stays installed while its handle lives.
class SinkHandle {
  public:
    SinkHandle() = default;
    explicit SinkHandle(std::uint64_t id) : id_(id) {}
    SinkHandle(SinkHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    SinkHandle& operator=(SinkHandle&& other) noexcept;
    SinkHandle(const SinkHandle&) = delete;
    SinkHandle& operator=(const SinkHandle&) = delete;
    ~SinkHandle();

  private:
    std::uint64_t id_ = 0;
};

enum class ConsoleStyle { Full, Bare }; // Full: time, level, target; Bare: level and message
// Console sink on standard error; colour follows TOLVKA_LOG_STYLE, else only on a terminal.
SinkHandle install_console(Filter filter, ConsoleStyle style = ConsoleStyle::Full);

struct RotatingFileOptions {
    std::filesystem::path directory;
    std::string base_name; // "daemon" -> "daemon.log"
    std::uint64_t max_bytes = 5 * 1024 * 1024;
    std::size_t keep_rotated = 3; // rotated files kept; older ones are deleted
};
// The active file is "<base>.log"; on reaching max_bytes it is renamed to
// "<base>_r%Y-%m-%d_%H-%M-%S.log" (local time) and a new one is started.
Result<SinkHandle> install_rotating_file(const RotatingFileOptions& options, Filter filter);

// Writes out what every sink still holds (a file sink keeps records below WARN
// until then), so a reader of the files sees everything logged so far.
void flush_all() noexcept;

// A sink that calls `fn` for every record its filter takes (tests capture logs with it).
SinkHandle install_callback(Filter filter, std::function<void(const Record&)> fn);

} // namespace app_lib::log
