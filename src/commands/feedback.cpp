#include "commands/feedback.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands::feedback {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t max_lines = 100;
constexpr std::uintmax_t min_window = 8192;
constexpr std::uintmax_t bytes_per_line = 200;

std::string io_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

Result<std::string> get_log_tail(const CommandContext&, std::uint32_t lines) {
    if (lines == 0) return std::string();
    const auto dir = platform::app_log_dir();
    if (!dir) return fail("Nie udało się znaleźć katalogu logów: brak katalogu domowego");
    // The lines logged up to this request are in the file too.
    log::flush_all();
    return log_tail_of(*dir, lines);
}

} // namespace

bool is_daemon_log_file(std::string_view name) { return name == "daemon.log" || name.starts_with("daemon_r"); }

namespace {

// The newest file of one program's logs, by its last modification as the listing reports it.
struct Newest {
    std::optional<fs::path> path;
    fs::file_time_type modified{};
    void offer(const fs::path& candidate, fs::file_time_type time) {
        if (!path || time > modified) {
            path = candidate;
            modified = time;
        }
    }
};

// The last `wanted` lines of the file, read from a window at its end; a
// window that does not start the file loses its first line, which may be the
// tail of an earlier one.
Result<std::vector<std::string>> file_tail(const fs::path& path, std::uint32_t wanted) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Nie udało się otworzyć pliku logów: {}", util::os_error_text(errno)));
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) return fail(fmt::format("Nie udało się odczytać metadanych pliku: {}", util::os_error_text(errno)));
    const auto length = static_cast<std::uintmax_t>(end);
    if (length == 0) return std::vector<std::string>{};
    const auto window = std::max<std::uintmax_t>(min_window, std::uintmax_t{wanted} * bytes_per_line);
    const auto to_read = std::min(length, window);
    in.seekg(static_cast<std::streamoff>(length - to_read));
    if (!in) return fail(fmt::format("Nie udało się przewinąć pliku: {}", util::os_error_text(errno)));
    std::string bytes(to_read, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(to_read));
    if (static_cast<std::uintmax_t>(in.gcount()) != to_read)
        return fail(fmt::format("Nie udało się odczytać pliku: {}", util::os_error_text(errno)));

    const auto text = util::lossy_utf8(bytes);
    std::vector<std::string> all;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        all.emplace_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (length > window && !all.empty()) all.erase(all.begin());
    if (all.size() > wanted) all.erase(all.begin(), all.end() - wanted);
    return all;
}

// "2026-12-18T07:00:00.123Z": the time every line of our logs begins with,
// which sorts as text. 'd' stands for a digit.
constexpr std::string_view stamp_pattern = "dddd-dd-ddTdd:dd:dd.dddZ";
bool starts_with_stamp(std::string_view line) {
    if (line.size() < stamp_pattern.size()) return false;
    for (std::size_t i = 0; i < stamp_pattern.size(); ++i) {
        const char c = line[i];
        if (stamp_pattern[i] == 'd' ? (c < '0' || c > '9') : c != stamp_pattern[i]) return false;
    }
    return true;
}

// Each line's time: its own, or for a line without one (the rest of a message
// of several lines) that of the line above it.
std::vector<std::string_view> line_times(const std::vector<std::string>& lines) {
    std::vector<std::string_view> times;
    std::string_view last;
    for (const auto& line : lines) {
        if (starts_with_stamp(line)) last = std::string_view(line).substr(0, stamp_pattern.size());
        times.push_back(last);
    }
    return times;
}

} // namespace

Result<std::string> log_tail_of(const fs::path& dir, std::uint32_t lines) {
    if (lines == 0) return std::string();
    const std::uint32_t wanted = std::min(lines, max_lines);
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return fail("Katalog logów nie istnieje");

    Newest window_log, service_log;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("Nie udało się odczytać katalogu logów: {}", io_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::warn(log_target, "Nie udało się odczytać wpisu w katalogu logów: {}", io_text(ec));
            break;
        }
        if (it->path().extension() != ".log") continue;
        std::error_code time_ec;
        const auto modified = it->last_write_time(time_ec);
        if (time_ec) {
            log::warn(log_target, "Nie udało się odczytać wpisu w katalogu logów: {}", io_text(time_ec));
            continue;
        }
        (is_daemon_log_file(it->path().filename().string()) ? service_log : window_log).offer(it->path(), modified);
    }
    if (!window_log.path && !service_log.path) return fail("Brak plików logów");

    const auto own = window_log.path ? TRY(file_tail(*window_log.path, wanted)) : std::vector<std::string>{};
    const auto service = service_log.path ? TRY(file_tail(*service_log.path, wanted)) : std::vector<std::string>{};
    // Both in the order they were written, merged by time; of two lines of the
    // same moment the window's comes first.
    const auto own_times = line_times(own);
    const auto service_times = line_times(service);
    std::vector<std::string> merged;
    merged.reserve(own.size() + service.size());
    std::size_t a = 0, b = 0;
    while (a < own.size() || b < service.size()) {
        if (b == service.size() || (a < own.size() && own_times[a] <= service_times[b]))
            merged.push_back(own[a++]);
        else
            merged.push_back(std::string(service_prefix) + service[b++]);
    }
    const auto first = merged.size() > wanted ? merged.size() - wanted : 0;
    std::string out;
    for (std::size_t i = first; i < merged.size(); ++i) {
        if (i > first) out += '\n';
        out += merged[i];
    }
    return out;
}

std::vector<CommandRow> feedback_command_rows() {
    return {command("get_log_tail", RunMode::Task, ErrorForm::Text, &get_log_tail, param<std::uint32_t>("lines"))};
}

} // namespace app_lib::commands::feedback
