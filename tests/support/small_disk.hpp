// A folder that is a small tmpfs of its own, so that a write into it meets
// the system's real "no space left"; unmounted when dropped. Mounting needs
// root: where it is not allowed, `mounted` is false and `why_not` says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& folder, const std::string& size) : folder_(folder) {
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_not_ = std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Everything the disk has left goes to the file `filler_name` in it.
    void fill() const {
        const int fd = ::open((folder_ / filler_name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(64 * 1024, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
        }
        if (fd >= 0) ::close(fd);
    }
    static constexpr const char* filler_name = ".filler";
    const std::string& why_not() const { return why_not_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_not_;
};

// Bytes that no compression makes smaller, the same on every run, to fill a
// small disk through an archive.
inline std::string incompressible_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u; // xorshift32
    for (auto& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return bytes;
}

} // namespace test_support
