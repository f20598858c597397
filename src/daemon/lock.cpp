/*
 * Takes an exclusive flock on a data directory for the one service allowed to run there, and keeps
 * a JSON descriptor beside it through which clients reach that service. lock_data_dir opens and
 * locks the file, writes a first descriptor without port or token, and hands both over in a
 * DaemonLock. publish_daemon_endpoint later rewrites the descriptor through that same lock.
 * Destroying the DaemonLock removes the descriptor and closes the file, which ends the lock.
 */
#include "daemon/lock.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/primitives.hpp"
#include "daemon/client.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {
constexpr std::string_view lock_log_target = "app_lib::daemon::lock";
constexpr std::size_t token_bytes = 32;
} // namespace

std::string LockError::text() const {
    if (kind == Kind::Io) return fmt::format("Nie udało się założyć blokady demona: {}", cause);
    // A service that holds the lock but has not written its descriptor yet has no PID to show,
    // hence the shorter sentence below.
    if (running) return fmt::format("Demon już działa (PID {})", running->pid);
    return "Demon już działa";
}

DaemonLock::DaemonLock(int fd, std::filesystem::path descriptor_path, DaemonInfo info)
    : fd_(fd), descriptor_path_(std::move(descriptor_path)), info_(std::move(info)) {}

// Leaves -1 in the source, so that its destructor returns early and neither deletes the descriptor
// nor closes the lock the new object now holds.
DaemonLock::DaemonLock(DaemonLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), descriptor_path_(std::move(other.descriptor_path_)),
      info_(std::move(other.info_)) {}

DaemonLock::~DaemonLock() {
    if (fd_ < 0) return;
    // The descriptor goes first: once the lock is released another service
    // may already be writing its own.
    if (::unlink(descriptor_path_.c_str()) != 0 && errno != ENOENT)
        log::warn(lock_log_target, "Nie udało się usunąć {}: {}; o działaniu demona i tak decyduje blokada",
                  descriptor_path_.string(), util::os_error_text(errno));
    ::close(fd_);
}

std::expected<DaemonLock, LockError> lock_data_dir(const std::filesystem::path& data_dir, std::string_view version) {
    const auto lock_path = data_dir / daemon_lock_file_name;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(LockError{LockError::Kind::Io, std::nullopt, util::os_error_text(errno)});
    // LOCK_NB makes a second service fail at once with EWOULDBLOCK instead of waiting for the
    // first to exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::unexpected(LockError{LockError::Kind::AlreadyRunning, read_daemon_info(data_dir), {}});
        return std::unexpected(LockError{LockError::Kind::Io, std::nullopt, util::os_error_text(error)});
    }
    // The way in is not known yet; publish_daemon_endpoint fills in port, token and database
    // later.
    DaemonInfo info{static_cast<std::uint32_t>(::getpid()),
                    std::string(version),
                    util::rfc3339(util::now(), util::SecondsFormat::AutoSi, util::UtcSuffix::Z),
                    std::nullopt,
                    std::nullopt,
                    std::nullopt};
    const auto descriptor_path = data_dir / daemon_info_file_name;
    // No DaemonLock exists yet, so on failure the lock has to be given up here by closing fd.
    if (auto written = write_daemon_info(descriptor_path, info); !written) {
        ::close(fd);
        return std::unexpected(LockError{LockError::Kind::Io, std::nullopt, written.error().text()});
    }
    return DaemonLock(fd, descriptor_path, std::move(info));
}

std::string encode_hex(std::string_view bytes) { return crypto::hex_lower(bytes); }

Result<Secret> generate_daemon_token() {
    auto bytes = TRY(crypto::random_bytes(token_bytes));
    return Secret(encode_hex(bytes));
}

Result<void> publish_daemon_endpoint(DaemonLock& lock, std::uint16_t port, const Secret& token,
                                     std::optional<std::string> database) {
    // Works on a copy: when the write fails, TRY returns early and info() still shows what was
    // last written.
    DaemonInfo published = lock.info_;
    published.port = port;
    published.token = token;
    published.database = std::move(database);
    TRY(write_daemon_info(lock.descriptor_path_, published));
    lock.info_ = std::move(published);
    return {};
}

std::optional<std::string> database_identity(const std::filesystem::path& file) {
    struct stat status {};
    // stat follows symbolic links, so a link and its target give the same text, for example
    // "2049:131" for device 2049 and inode 131.
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return fmt::format("{}:{}", static_cast<std::uintmax_t>(status.st_dev), static_cast<std::uintmax_t>(status.st_ino));
}

Result<void> write_daemon_info(const std::filesystem::path& path, const DaemonInfo& info) {
    return util::write_file_atomic(path, write_daemon_info(info), util::owner_only_file_mode);
}

} // namespace app_lib::daemon
