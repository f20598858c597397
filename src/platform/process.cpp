#include "platform/process.hpp"

#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/machine_id.hpp"
#include "util/text.hpp"

namespace app_lib::platform {

namespace {

std::string first_line(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (file) std::getline(file, line);
    return std::string(util::trim(line));
}

} // namespace

std::optional<std::string> process_start_mark(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    // "pid (name) state ppid …": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state, field;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X") return std::nullopt;
    // The start time is the 22nd field; the state was the 3rd.
    for (int index = 4; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    static const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    return boot + ":" + field;
}

const std::string& this_machine_identifier() {
    static const std::string identifier = FileMachineIdentity().machine_identifier().value_or("");
    return identifier;
}

} // namespace app_lib::platform
