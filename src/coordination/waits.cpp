/*
 * Lets background work sleep or run an operation while a stop token can cut it short. The waits
 * share one test for a stop, made before waiting and again afterwards for the result.
 */
#include "coordination/waits.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http.hpp"

namespace app_lib::coordination {

bool shutdown_requested(const std::stop_token& shutdown) noexcept {
    return shutdown.stop_requested() || !shutdown.stop_possible();
}

bool wait_tick_or_shutdown(std::chrono::milliseconds interval, const std::stop_token& shutdown) {
    if (shutdown_requested(shutdown)) return true;
    std::mutex mutex;
    std::condition_variable_any woken;
    // Nobody else knows this mutex or condition; the token is what wakes the wait early.
    std::unique_lock lock(mutex);
    // Waits until the stop or the deadline; the predicate stays false so
    // only those two end it.
    woken.wait_for(lock, shutdown, interval, [] { return false; });
    return shutdown_requested(shutdown);
}

bool pause_unless_stopped(std::chrono::milliseconds interval) {
    const std::stop_token stop = net::current_stop();
    // Tested first because wait_tick_or_shutdown takes a token without a source as a stop and
    // would return true at once.
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(interval);
        return false;
    }
    return wait_tick_or_shutdown(interval, stop);
}

bool run_until_shutdown(const std::function<void(const std::stop_token&)>& operation, const std::stop_token& shutdown) {
    if (shutdown_requested(shutdown)) return false;
    operation(shutdown);
    return !shutdown_requested(shutdown);
}

} // namespace app_lib::coordination
