#include "util/util.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "util/log.hpp"

namespace app_lib::util {

namespace {
constexpr std::string_view target_name = "app_lib::util";
std::atomic<unsigned long long> temporary_counter{0};
} // namespace

Error logged_error(Error error) {
    log::error(target_name, "{}", error.message);
    return error;
}
Error logged_warning(Error error) {
    log::warn(target_name, "{}", error.message);
    return error;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::filesystem::perms mode) {
    return detail::write_file_atomic_with(
        target, bytes,
        [](const auto& from, const auto& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }, mode);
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
