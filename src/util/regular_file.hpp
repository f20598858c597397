// Opening a file that a caller named (a backup to import, a `--from-json`
// document) for reading, without ever waiting on it: the open does not block,
// so a FIFO without a writer is refused at once instead of holding the
// program, and only a regular file (a link followed to its target) is handed
// back. The caller words the refusal for its own door.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace app_lib::util {

// An open descriptor of a regular file, blocking again for its reads; closed with the object.
class RegularFile {
  public:
    RegularFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();
    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return size_; }
    // Where the open file lies, as the system names it now (every link
    // resolved); empty when that cannot be read. A rule about where a file
    // may come from is held on this, the file that is read, not on a path
    // that may lead elsewhere by the time it is opened.
    std::filesystem::path real_path() const;

  private:
    int fd_;
    std::uint64_t size_;
};

// Why the path was not opened: the system's error number (EISDIR for a
// folder), or none when it is a FIFO, a socket or a device.
struct RegularFileRefusal {
    std::optional<int> os_error;
};

[[nodiscard]] std::expected<RegularFile, RegularFileRefusal> open_regular_file(const std::filesystem::path& path);

} // namespace app_lib::util
