/*
 * Lends SQLite connections to callers and takes them back when the borrowed handle is destroyed.
 * `acquire` puts a ticket in a queue, and only the front ticket may reuse an idle connection or
 * open a new one; `give_back` then either stores the connection as idle or closes it. The queue,
 * the idle list, the open count and the closed flag are guarded by one mutex, which is released
 * while a connection is tested or opened. One condition variable signals changes to both waiting
 * acquires and `wait_closed`.
 */
#include "db/connection_pool.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "util/log.hpp"

namespace app_lib::db {

namespace {
constexpr std::string_view connection_pool_target = "app_lib::db::pool";
using Clock = std::chrono::steady_clock;
} // namespace

// The change counter is read through the member `connection_`, because the parameter has been
// moved from by then. This relies on `connection_` being declared before `changes_when_borrowed_`.
PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_(created),
      changes_when_borrowed_(sqlite3_total_changes64(connection_->handle())) {}

// A moved-from handle has null pointers and gives nothing back, so a connection returns once
// however often its handle is moved.
PooledConnection::~PooledConnection() {
    if (connection_ && pool_) pool_->give_back(std::move(connection_), created_, changes_when_borrowed_);
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(PoolOptions options) {
    // The shared pointer must own the pool before `acquire` runs, since `acquire` calls
    // `shared_from_this`. The temporary handle dies at the end of its block, which leaves the
    // first connection idle.
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(options)));
    { auto first = TRY(pool->acquire()); }
    return pool;
}

// Each borrowed handle shares ownership of the pool, so only idle connections can be left to close
// here.
ConnectionPool::~ConnectionPool() = default;

bool ConnectionPool::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Counts idle and borrowed connections, and also a slot reserved for one still being opened.
std::size_t ConnectionPool::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ConnectionPool::idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// The caller must hold `mutex_`. Expired entries leave the open count as well: with 5 open and 1
// of 3 idle expired, 4 stay open and 2 idle.
void ConnectionPool::prune_idle_locked(Clock::time_point now) {
    auto expired = [&](const Idle& idle) {
        return now - idle.idle_since >= options_.idle_timeout || now - idle.created >= options_.max_lifetime;
    };
    auto it = std::remove_if(idle_.begin(), idle_.end(), expired);
    open_ -= static_cast<std::size_t>(std::distance(it, idle_.end()));
    idle_.erase(it, idle_.end());
}

Result<PooledConnection> ConnectionPool::acquire() {
    const auto started = Clock::now();
    const auto deadline = started + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    if (closed_) return fail(ErrorKind::Database, pool_closed_text);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);

    // Must run with the lock held, and before each return below: a ticket left at the front would
    // block all later ones. It wakes all waiters because the condition variable cannot pick out
    // the new front one.
    auto leave_queue = [&] {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        changed_.notify_all();
    };

    for (;;) {
        if (closed_) {
            leave_queue();
            return fail(ErrorKind::Database, pool_closed_text);
        }
        // The ticket stays at the front while the lock is released below, so no other acquire can
        // take a connection in the meantime.
        if (queue_.front() == ticket) {
            prune_idle_locked(Clock::now());
            std::optional<PooledConnection> got;
            if (!idle_.empty()) {
                // Takes the most recently returned connection, so the rarely needed ones at the
                // front reach their idle time-out.
                Idle idle = std::move(idle_.back());
                idle_.pop_back();
                lock.unlock();
                // Through the connection's own statements: the test runs on every
                // acquire, and preparing it each time cost more than the query.
                bool healthy = !options_.test_before_acquire ||
                               idle.connection->query_scalar<std::int64_t>("SELECT 1").has_value();
                lock.lock();
                if (healthy) {
                    got.emplace(PooledConnection(shared_from_this(), std::move(idle.connection), idle.created));
                } else {
                    // The failed connection gives up its slot and the loop starts again at once,
                    // with another idle connection or a new one.
                    --open_;
                    log::warn(connection_pool_target, "połączenie z bazą nie przeszło testu, zostaje zastąpione");
                    continue;
                }
            } else if (open_ < options_.max_connections) {
                // The slot is reserved before the lock is released, which keeps the count within
                // `max_connections`; a failed open returns it.
                ++open_;
                lock.unlock();
                auto connection = Connection::open(options_.connect);
                lock.lock();
                if (!connection) {
                    --open_;
                    leave_queue();
                    return fail(connection.error());
                }
                got.emplace(PooledConnection(shared_from_this(), std::make_unique<Connection>(std::move(*connection)),
                                             Clock::now()));
            }
            if (got) {
                leave_queue();
                lock.unlock();
                auto waited = Clock::now() - started;
                if (waited > options_.slow_acquire_warning)
                    log::warn(connection_pool_target, "pobranie połączenia z puli trwało {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
                return std::move(*got);
            }
        }
        // A wake-up before the deadline only leads to another look at the queue and the idle list.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            leave_queue();
            // Every connection is held by other work: the database is busy
            // as surely as when SQLite answers BUSY, and callers treat it so.
            Error busy(ErrorKind::Database, pool_timed_out_text);
            busy.sqlite_code = SQLITE_BUSY;
            return fail(std::move(busy));
        }
    }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection, Clock::time_point created,
                               std::int64_t changes_when_borrowed) {
    // A connection must come back clean: an unfinished transaction is rolled back.
    if (connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
    // Rows changed while borrowed (rolled back or not: the observer hears of a possible write).
    const bool wrote = sqlite3_total_changes64(connection->handle()) != changes_when_borrowed;
    // One that met a disk taking no writes (or without room) is not kept:
    // the next work opens its own and finds the disk as it is by then.
    const bool stale = connection->met_disk_refusal();
    if (stale)
        log::info(
            connection_pool_target,
            "połączenie z bazą zamknięte: spotkało dysk bez zapisu albo bez miejsca, następne otworzy się na nowo");
    // Declared outside the locked block so that a connection to be closed is destroyed after the
    // mutex is released.
    std::unique_ptr<Connection> to_close;
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        // Age runs from the opening of the connection, not from this borrowing, because `created`
        // travels with it through each loan.
        if (closed_ || stale || now - created >= options_.max_lifetime) {
            to_close = std::move(connection);
            --open_;
        } else {
            idle_.push_back(Idle{std::move(connection), created, now});
        }
        changed_.notify_all();
    }
    if (wrote && options_.after_write) options_.after_write();
}

void ConnectionPool::close() {
    std::deque<Idle> to_close;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Must come before the swap, which leaves `idle_` empty. Borrowed connections stay counted
        // until `give_back` closes them.
        open_ -= idle_.size();
        to_close.swap(idle_);
        changed_.notify_all();
    }
}

void ConnectionPool::wait_closed() {
    std::unique_lock lock(mutex_);
    // There is no time-out: without `close()`, or while the calling thread itself holds a
    // connection, this does not return.
    changed_.wait(lock, [&] { return closed_ && open_ == 0; });
}

} // namespace app_lib::db
