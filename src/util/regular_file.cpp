/*
 * Opens a path read-only and wraps the descriptor only after `fstat` on that same descriptor has
 * shown a regular file, so the check and the later reads concern one file.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace app_lib::util {

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RegularFile::real_path() const {
    std::error_code error;
    // Linux shows each open descriptor as a link to its file.
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), error);
    if (error) return {};
    return path;
}

std::expected<RegularFile, RegularFileRefusal> open_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(RegularFileRefusal{errno});
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // `close` may overwrite errno, so it is saved first.
        const int error = errno;
        ::close(fd);
        return std::unexpected(RegularFileRefusal{error});
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        if (S_ISDIR(status.st_mode)) return std::unexpected(RegularFileRefusal{EISDIR});
        return std::unexpected(RegularFileRefusal{});
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size is the one at opening; a file that grows later is not measured again.
    return RegularFile(fd, static_cast<std::uint64_t>(status.st_size));
}

} // namespace app_lib::util
