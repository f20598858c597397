/*
 * Answers questions about processes from /proc: a start mark that tells a process from a later one
 * with the same id, and the holders of locks on given files. Text that cannot be read or parsed
 * leads to an empty answer or a skipped line, not to an error. The boot id and the machine
 * identifier are read once and kept for the life of the process.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The program's file name; its short name from the kernel where the link to
// the program is not readable (another user's process).
std::string program_of(std::uint32_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    const auto program = std::filesystem::read_symlink(folder + "/exe", ignored).filename().string();
    return program.empty() ? first_line((folder + "/comm").c_str()) : program;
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
    // Parsing starts after the last parenthesis: in "4711 (a) b) S 1 …" the state is S. The loop
    // below overwrites `field` nineteen times, for fields 4 to 22, and so leaves the start time in
    // it.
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

std::vector<LockHolder> lock_holders(const std::vector<std::filesystem::path>& files) {
    // Files are matched by device and inode, not by path, because that is how the kernel lists
    // locks; a symbolic or hard link therefore leads to the same holders.
    struct Identity {
        unsigned major, minor;
        unsigned long long inode;
    };
    std::vector<Identity> wanted;
    for (const auto& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0)
            wanted.push_back(
                {::major(info.st_dev), ::minor(info.st_dev), static_cast<unsigned long long>(info.st_ino)});
    }
    std::vector<LockHolder> holders;
    if (wanted.empty()) return holders;
    const auto self = static_cast<long long>(::getpid());
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: POSIX  ADVISORY  WRITE 4711 08:01:1234567 0 EOF"; a waiting
        // request is listed under its holder as "1: -> POSIX …".
        if (line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string number, type, mode, access, where;
        long long pid = 0;
        if (!(fields >> number >> type >> mode >> access >> pid >> where)) continue;
        if (type != "POSIX" || pid <= 0 || pid == self || pid > INT_MAX) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The device numbers are hexadecimal and the inode is decimal: "08:01:1234567" gives 8, 1
        // and 1234567.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        const bool ours = std::any_of(wanted.begin(), wanted.end(), [&](const Identity& id) {
            return id.major == major && id.minor == minor && id.inode == inode;
        });
        if (!ours) continue;
        const auto id = static_cast<std::uint32_t>(pid);
        // A process that locks several files or byte ranges has a line for each lock.
        if (std::any_of(holders.begin(), holders.end(), [&](const LockHolder& h) { return h.pid == id; })) continue;
        holders.push_back({id, program_of(id)});
    }
    return holders;
}

// A failed read is kept as an empty string too, so an identifier written later is not seen until
// the program restarts.
const std::string& this_machine_identifier() {
    static const std::string identifier = FileMachineIdentity().machine_identifier().value_or("");
    return identifier;
}

} // namespace app_lib::platform
