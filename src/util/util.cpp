#include "util/util.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.hpp"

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

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::filesystem::perms mode) {
    return detail::write_file_atomic_with(
        target, bytes,
        [](const auto& from, const auto& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }, mode);
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // Not blocking: opening a FIFO would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(fmt::format("Nie udało się otworzyć {}: {}", path.string(), os_error_text(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat about {};
    if (::fstat(fd, &about) != 0)
        return fail(fmt::format("Nie udało się odczytać {}: {}", path.string(), os_error_text(errno)));
    if (!S_ISREG(about.st_mode))
        return fail(ErrorKind::Damaged, fmt::format("{} nie jest zwykłym plikiem", path.string()));
    const auto too_large = [&] {
        return fail(ErrorKind::Damaged, fmt::format("{} jest za duży (ponad {} bajtów)", path.string(), limit));
    };
    if (static_cast<std::uintmax_t>(about.st_size) > limit) return too_large();
    // Read to one byte past the limit: the file may have grown since fstat.
    std::string bytes(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("Nie udało się odczytać {}: {}", path.string(), os_error_text(errno)));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) return too_large();
    bytes.resize(filled);
    return std::optional<std::string>(std::move(bytes));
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
    if (!target.has_filename()) return fail("ścieżka pliku nie ma nazwy");
    const std::filesystem::path temporary = temporary_path_for(target);

    auto failed = [&](int error) -> Result<void> {
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    };

    // Created new, never reused: an existing file (left by a crashed process
    // with the same id) would keep its own, possibly wider, permissions.
    const auto mode_bits = static_cast<::mode_t>(mode & std::filesystem::perms::mask);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_bits);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(temporary.c_str());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_bits);
    }
    if (fd < 0) return failed(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return failed(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (::close(fd) != 0) return failed(errno);

    // A rename refused with access denied (another process holds the target)
    // is retried five times, 50 ms apart.
    int error = rename(temporary, target);
    for (int retry = 0; retry < 5 && (error == EACCES || error == EPERM); ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        error = rename(temporary, target);
    }
    if (error != 0) return failed(error);
    return {};
}

} // namespace detail

} // namespace app_lib::util
