// What a writer may find at the name it was given besides a file: a device,
// a FIFO or a socket, made by a test at that name. A device needs the right
// to make one (root, outside a container that drops it); where it is not
// granted the case is left out and the test says so.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace test_support {

enum class SpecialFile { Device, Fifo, Socket };

struct SpecialFileCase {
    SpecialFile kind;
    const char* name;
    const char* word; // as the refusal names it
};

inline constexpr SpecialFileCase special_files[] = {
    {SpecialFile::Device, "device", "urządzenie"},
    {SpecialFile::Fifo, "FIFO", "potok"},
    {SpecialFile::Socket, "socket", "gniazdo"},
};

// False when it cannot be made here.
inline bool make_special_file(const std::filesystem::path& path, SpecialFile kind) {
    switch (kind) {
    case SpecialFile::Device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; // as /dev/null
    case SpecialFile::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::Socket: {
        // Bound under a short name in the folder (a socket's path has room
        // for about a hundred bytes), then moved to the name meant.
        const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/.socket", folder);
        const bool bound =
            folder >= 0 && fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (folder >= 0) ::close(folder);
        return bound && ::rename((path.parent_path() / ".socket").c_str(), path.c_str()) == 0;
    }
    }
    return false;
}

// Whether that kind still stands at the name.
inline bool is_special_file(const std::filesystem::path& path, SpecialFile kind) {
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    switch (kind) {
    case SpecialFile::Device: return S_ISCHR(status.st_mode);
    case SpecialFile::Fifo: return S_ISFIFO(status.st_mode);
    case SpecialFile::Socket: return S_ISSOCK(status.st_mode);
    }
    return false;
}

} // namespace test_support
