// The two waits of every background loop.
//
// A task set is told to stop through one `std::stop_source` (the shutdown
// flag); each task watches a `std::stop_token` of it, which is what the
// owned background threads (`util::BackgroundThreads`) hand their tasks.
// A stop is never withdrawn, so a set told to stop stays stopped, and a
// token whose source is gone counts as stopped. The stop is always looked
// at before the timer or the operation: when both are ready the stop wins.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace app_lib::coordination {

// Whether the token says stop: requested, or its source no longer exists.
bool shutdown_requested(const std::stop_token& shutdown) noexcept;

// Sleeps for the interval unless a stop is requested: true for a stop
// (also one requested before the call), false when the interval elapsed.
// Nothing polls while it sleeps; a stop request wakes it at once.
bool wait_tick_or_shutdown(std::chrono::milliseconds interval, const std::stop_token& shutdown);

// The pause between two steps of a piece of work that does not hold the
// stop itself (a KSeF poll, the gap between two sends, an NBP retry): the
// stop of the thread's `net::StopScope`, which whoever runs the work sets.
// True when a stop cut it short; outside any scope it sleeps the interval.
bool pause_unless_stopped(std::chrono::milliseconds interval);

// Runs the operation unless a stop comes first: true when it completed,
// false when a stop was requested before or while it ran (the operation is
// handed the token and must give up at its next wait when it says stop).
bool run_until_shutdown(const std::function<void(const std::stop_token&)>& operation, const std::stop_token& shutdown);

} // namespace app_lib::coordination
