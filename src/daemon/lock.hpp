// The single-instance lock of a data directory and the descriptor file
// through which clients find the service.
//
// "daemon.lock" decides whether a service runs: the one that holds an
// exclusive flock on it owns the data directory. The file carries no content,
// is never truncated and never removed, and its descriptor is close-on-exec
// so that a child (the tray) cannot keep the lock alive after the service.
// "daemon.json" only tells the way in (pid, version, start, then port and
// token); it holds the bearer token and is therefore created 0600 from its
// first byte. A loser of the lock race never writes the descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/records.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace app_lib::daemon {

inline constexpr const char* daemon_lock_file_name = "daemon.lock";

struct LockError {
    enum class Kind : std::uint8_t { AlreadyRunning, Io };
    Kind kind = Kind::Io;
    std::optional<DaemonInfo> running; // AlreadyRunning: the other service's descriptor, when readable
    std::string cause;                 // Io: the system error

    // "Demon już działa (PID 42)", "Demon już działa" or "Nie udało się założyć blokady demona: …"
    std::string text() const;
};

// The held lock: the open "daemon.lock" and the descriptor last written.
// Dropping it deletes "daemon.json" and then releases the lock.
class DaemonLock {
  public:
    DaemonLock(DaemonLock&& other) noexcept;
    DaemonLock& operator=(DaemonLock&&) = delete;
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;
    ~DaemonLock();

    const DaemonInfo& info() const { return info_; }
    const std::filesystem::path& descriptor_path() const { return descriptor_path_; }

  private:
    friend std::expected<DaemonLock, LockError> lock_data_dir(const std::filesystem::path&, std::string_view);
    friend Result<void> publish_daemon_endpoint(DaemonLock&, std::uint16_t, const Secret&, std::optional<std::string>);
    DaemonLock(int fd, std::filesystem::path descriptor_path, DaemonInfo info);

    int fd_ = -1;
    std::filesystem::path descriptor_path_;
    DaemonInfo info_;
};

[[nodiscard]] std::expected<DaemonLock, LockError> lock_data_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view version);

// 64 lower-case hexadecimal digits from 32 bytes of the secure random source.
Result<Secret> generate_daemon_token();
// Lower-case hexadecimal, two digits per byte.
std::string encode_hex(std::string_view bytes);

// Rewrites "daemon.json" with the port, the token and the identity of the
// service's database file; the lock's copy changes only when the write succeeded.
Result<void> publish_daemon_endpoint(DaemonLock& lock, std::uint16_t port, const Secret& token,
                                     std::optional<std::string> database = std::nullopt);

// The identity of a database file as the system knows it (its device and
// file number), the same for every process and every name of the file while
// one of them holds it open, and another for a copy: none when it cannot be
// read.
std::optional<std::string> database_identity(const std::filesystem::path& file);

// The pretty descriptor, written atomically with mode 0600.
Result<void> write_daemon_info(const std::filesystem::path& path, const DaemonInfo& info);

} // namespace app_lib::daemon
