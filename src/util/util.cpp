#include "util/util.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace app_lib::util {

namespace {
constexpr std::string_view target_name = "app_lib::util";
std::atomic<unsigned long long> temporary_counter{0};
} // namespace

Error logged_error(Error error) {
    log::error(target_name, "{}", error.text());
    return error;
}
Error logged_warning(Error error) {
    log::warn(target_name, "{}", error.text());
    return error;
}

namespace {
long system_write(int fd, const char* bytes, std::size_t count) { return ::write(fd, bytes, count); }
int system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// What may not be replaced by a file, in the words a user reads; none for what may.
std::optional<std::string_view> not_a_file_word(::mode_t mode) {
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "urządzenie";
    if (S_ISFIFO(mode)) return "potok";
    if (S_ISSOCK(mode)) return "gniazdo";
    if (S_ISDIR(mode)) return "folder";
    return std::nullopt;
}
} // namespace

Result<void> check_replaceable_target(const std::filesystem::path& target) {
    // lstat: a link is the thing at the name, and it is replaced, never followed.
    struct ::stat status {};
    if (::lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    if (const auto word = not_a_file_word(status.st_mode))
        return fail(fmt::format("w miejscu {} jest {}, a nie zwykły plik", lossy_utf8(target.native()), *word));
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::filesystem::perms mode) {
    return detail::write_file_atomic_with(target, bytes, system_rename, mode);
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, std::filesystem::perms mode) {
    return create_with(target, mode, system_write, system_rename);
}

Result<AtomicFile> AtomicFile::create_with(const std::filesystem::path& target, std::filesystem::perms mode,
                                           detail::WriteFn write, detail::RenameFn rename) {
    if (!target.has_filename()) return fail("ścieżka pliku nie ma nazwy");
    // Checked before anything is written, and again before the rename.
    TRY(check_replaceable_target(target));
    AtomicFile file;
    file.target_ = target;
    file.temporary_ = detail::temporary_path_for(target);
    file.write_ = std::move(write);
    file.rename_ = std::move(rename);
    // Created new, never reused: an existing file (left by a crashed process
    // with the same id) would keep its own, possibly wider, permissions, and
    // an existing link would lead the bytes elsewhere.
    const auto mode_bits = static_cast<::mode_t>(mode & std::filesystem::perms::mask);
    const auto open_new = [&] {
        return ::open(file.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits);
    };
    file.fd_ = open_new();
    if (file.fd_ < 0 && errno == EEXIST) {
        ::unlink(file.temporary_.c_str());
        file.fd_ = open_new();
    }
    if (file.fd_ < 0) return fail(os_error_text(errno));
    return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)), write_(std::move(other.write_)), rename_(std::move(other.rename_)) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temporary_.c_str());
}

Result<void> AtomicFile::failed(int error) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
    done_ = true;
    return fail(os_error_text(error));
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    while (!bytes.empty()) {
        const long n = write_(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        // A write that takes nothing would loop forever; the disk is full.
        if (n == 0) return failed(ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> AtomicFile::finish() {
    if (done_) return fail(os_error_text(EBADF));
    if (fd_ < 0) return {};
    if (::fsync(fd_) != 0) return failed(errno);
    if (::close(std::exchange(fd_, -1)) != 0) return failed(errno);
    return {};
}

Result<void> AtomicFile::commit() {
    TRY(finish());
    if (auto replaceable = check_replaceable_target(target_); !replaceable) {
        ::unlink(temporary_.c_str());
        done_ = true;
        return replaceable;
    }
    // A rename refused with access denied (another process holds the target)
    // is retried five times, 50 ms apart.
    int error = rename_(temporary_, target_);
    for (int retry = 0; retry < 5 && (error == EACCES || error == EPERM); ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        error = rename_(temporary_, target_);
    }
    if (error != 0) return failed(error);
    done_ = true;
    return {};
}

Result<std::string> read_up_to(int fd, std::size_t count) {
    // Grown as read: the bound is what may come, not what usually does.
    std::string bytes;
    std::array<char, 65536> buffer{};
    while (bytes.size() < count) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), count - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    auto opened = open_regular_file(path);
    if (!opened) {
        const auto error = opened.error().os_error;
        if (error == ENOENT) return std::optional<std::string>();
        if (!error || *error == EISDIR)
            return fail(ErrorKind::Damaged, fmt::format("{} nie jest zwykłym plikiem", path.string()));
        return fail(fmt::format("Nie udało się otworzyć {}: {}", path.string(), os_error_text(*error)));
    }
    const int fd = opened->fd();
    const auto too_large = [&] {
        return fail(ErrorKind::Damaged, fmt::format("{} jest za duży (ponad {} bajtów)", path.string(), limit));
    };
    if (opened->size() > limit) return too_large();
    // Read to one byte past the limit: the file may have grown since fstat.
    auto bytes = read_up_to(fd, limit + 1);
    if (!bytes) return fail(fmt::format("Nie udało się odczytać {}: {}", path.string(), bytes.error().text()));
    if (bytes->size() > limit) return too_large();
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> create_owner_only_directories(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return {};
    if (const auto parent = path.parent_path(); !parent.empty() && parent != path)
        TRY(create_owner_only_directories(parent));
    // mkdir can only narrow 0700 by the umask (one without the owner's bits would); chmod sets it as meant.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int cause = errno;
        if (cause == EEXIST && std::filesystem::is_directory(path, error)) return {};
        return fail(os_error_text(cause));
    }
    if (::chmod(path.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return {};
}

namespace detail {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
    unsigned long long sequence = temporary_counter.fetch_add(1);
    std::string name = fmt::format("{}.{}.{}.tmp", target.filename().string(), static_cast<long>(::getpid()), sequence);
    return target.parent_path() / name;
}

Result<void> write_file_atomic_with(const std::filesystem::path& target, std::string_view bytes, const RenameFn& rename,
                                    std::filesystem::perms mode) {
    auto file = TRY(AtomicFile::create_with(
        target, mode, [](int fd, const char* data, std::size_t count) { return ::write(fd, data, count); }, rename));
    TRY(file.write(bytes));
    return file.commit();
}

} // namespace detail

} // namespace app_lib::util
