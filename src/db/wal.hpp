// Explicit write-ahead-log checkpoints when a process lets go of a database.
//
// Every checkpoint runs in TRUNCATE mode on a side pool of its own single
// connection (`open_dedicated_connection`), so no read transaction of the
// process's pool stands in its way and that pool stays usable. A checkpoint
// never fails towards its caller: its outcome, good or bad, is one log line
// under the target app_lib::db::wal that begins with the caller's reason.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "db/connection_pool.hpp"
#include "util/background.hpp"
#include "util/result.hpp"

namespace app_lib::db {

inline constexpr std::chrono::seconds exit_checkpoint_limit{5};

// The process's current pool; an environment switch replaces it under the
// write side of the lock. Shared so that a checkpoint left running past the
// exit limit still finds both alive.
struct GuardedPool {
    std::shared_mutex lock;
    Pool pool;
};

// A new one-connection pool on the same file with the given pool's settings,
// except that the file is never created; connected before it is returned.
Result<Pool> open_dedicated_connection(const Pool& pool);

// Runs "PRAGMA wal_checkpoint(TRUNCATE)" and logs the outcome; `pool` is not
// closed and keeps serving. A stop requested through `stop` interrupts the
// statement, which then ends as a failed checkpoint.
void checkpoint_wal(const Pool& pool, std::string_view reason, std::stop_token stop = {});

// Checkpoints the current pool on a thread of `threads` and waits at most
// exit_checkpoint_limit (the wait for the read lock included); past that it
// logs a warning and returns while the checkpoint goes on, owned by `threads`,
// until it ends or their shutdown interrupts it.
void checkpoint_on_exit(const std::shared_ptr<GuardedPool>& current, std::string_view reason,
                        util::BackgroundThreads& threads);

} // namespace app_lib::db
