// A pool of SQLite connections on one database file, shared by the tasks of
// one process.
//
// At most `max_connections` connections are open at once; a task that asks
// for one while all are in use waits in line (first come, first served) up to
// `acquire_timeout`. Idle connections are closed after `idle_timeout`, any
// connection older than `max_lifetime` is closed instead of being handed out,
// and an idle connection is tested before it is handed out again. A pooled
// connection goes back to the pool when its handle is dropped; one that met
// a state of the disk (opened read-only by SQLite for a folder that took no
// writes, or a call refused as read-only or for want of room) is closed
// instead, so that the next acquire finds the disk as it is now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

inline constexpr const char* pool_timed_out_text =
    "baza danych jest zajęta: wszystkie połączenia z nią służą innym operacjom programu; poczekaj, aż skończą, i "
    "spróbuj ponownie";
inline constexpr const char* pool_closed_text =
    "połączenie z bazą danych jest już zamknięte, bo program kończy pracę albo zmienia środowisko; spróbuj ponownie";

struct PoolOptions {
    ConnectOptions connect;
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
    bool test_before_acquire = true;
    std::chrono::milliseconds slow_acquire_warning = std::chrono::seconds(2);
    // Called (outside the pool's lock) when a connection comes back having
    // changed rows since it was borrowed; it must not take the pool.
    std::function<void()> after_write;
};

class ConnectionPool;

// A connection borrowed from a pool; returned when dropped.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }
    Connection& get() { return *connection_; }

  private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection,
                     std::chrono::steady_clock::time_point created);
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
    std::chrono::steady_clock::time_point created_;
    std::int64_t changes_when_borrowed_ = 0;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Creates the pool and opens its first connection at once (then puts it
    // back), so a file that cannot be opened fails here.
    static Result<std::shared_ptr<ConnectionPool>> open(PoolOptions options);

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

    // Waits in line for a connection; fails with pool_timed_out_text (kind
    // Database, SQLite's BUSY code) after the acquire time-out and with
    // pool_closed_text once the pool is closed.
    Result<PooledConnection> acquire();

    // Closes the idle connections at once and every borrowed one when it comes
    // back; later acquires fail. Waiters are woken and fail.
    void close();
    // Waits until every connection of the pool is closed (after close()).
    void wait_closed();
    bool is_closed() const;

    const PoolOptions& options() const { return options_; }
    std::size_t open_connections() const;
    std::size_t idle_connections() const;

  private:
    friend class PooledConnection;
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point idle_since;
    };
    explicit ConnectionPool(PoolOptions options) : options_(std::move(options)) {}
    void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point created,
                   std::int64_t changes_when_borrowed);
    void prune_idle_locked(std::chrono::steady_clock::time_point now);

    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Idle> idle_;
    std::deque<std::uint64_t> queue_; // tickets of waiting acquires, in order of arrival
    std::uint64_t next_ticket_ = 0;
    std::size_t open_ = 0;
    bool closed_ = false;
};

using Pool = std::shared_ptr<ConnectionPool>;

} // namespace app_lib::db
