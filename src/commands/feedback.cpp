#include "commands/feedback.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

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

Result<std::string> log_tail_of(const fs::path& dir, std::uint32_t lines) {
    if (lines == 0) return std::string();
    const std::uint32_t wanted = std::min(lines, max_lines);
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return fail("Katalog logów nie istnieje");

    struct Candidate {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Candidate> candidates;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("Nie udało się odczytać katalogu logów: {}", io_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::warn(log_target, "Nie udało się odczytać wpisu w katalogu logów: {}", io_text(ec));
            break;
        }
        const auto name = it->path().filename().string();
        if (it->path().extension() != ".log" || is_daemon_log_file(name)) continue;
        std::error_code time_ec;
        const auto modified = it->last_write_time(time_ec);
        if (time_ec) {
            log::warn(log_target, "Nie udało się odczytać wpisu w katalogu logów: {}", io_text(time_ec));
            continue;
        }
        candidates.push_back({it->path(), modified});
    }
    if (candidates.empty()) return fail("Brak plików logów");
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });

    std::ifstream in(candidates.front().path, std::ios::binary);
    if (!in) return fail(fmt::format("Nie udało się otworzyć pliku logów: {}", util::os_error_text(errno)));
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) return fail(fmt::format("Nie udało się odczytać metadanych pliku: {}", util::os_error_text(errno)));
    const auto length = static_cast<std::uintmax_t>(end);
    if (length == 0) return std::string();
    const auto window = std::max<std::uintmax_t>(min_window, std::uintmax_t{wanted} * bytes_per_line);
    const auto to_read = std::min(length, window);
    in.seekg(static_cast<std::streamoff>(length - to_read));
    if (!in) return fail(fmt::format("Nie udało się przewinąć pliku: {}", util::os_error_text(errno)));
    std::string bytes(to_read, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(to_read));
    if (static_cast<std::uintmax_t>(in.gcount()) != to_read)
        return fail(fmt::format("Nie udało się odczytać pliku: {}", util::os_error_text(errno)));

    const auto text = util::lossy_utf8(bytes);
    std::vector<std::string_view> all;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        all.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // A window that does not start the file may start inside a line.
    if (length > window && !all.empty()) all.erase(all.begin());
    const auto first = all.size() > wanted ? all.size() - wanted : 0;
    std::string out;
    for (std::size_t i = first; i < all.size(); ++i) {
        if (i > first) out += '\n';
        out += all[i];
    }
    return out;
}

std::vector<CommandRow> feedback_command_rows() {
    return {command("get_log_tail", RunMode::Task, ErrorForm::Text, &get_log_tail, param<std::uint32_t>("lines"))};
}

} // namespace app_lib::commands::feedback
