/*
 * Follows a parent process through a pidfd and, once it has ended, lets the stored background mode
 * decide whether the service ends too. watch_background_policy first polls the parent, then reads
 * the mode in cycles; every pause is a wait on the cancel flag, so a cancel cuts it short.
 */
#include "daemon/parent.hpp"

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app_state.hpp"
#include "daemon/control.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view policy_log_target = "app_lib::daemon::serve";
// Retries after the first read, so one cycle makes at most four attempts.
constexpr int mode_read_retries = 3;

} // namespace

Result<ParentProcess> ParentProcess::open(std::uint32_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0)
        return fail(fmt::format("nie udało się otworzyć procesu rodzica {}: {}", pid, util::os_error_text(errno)));
    return ParentProcess(static_cast<int>(fd), pid);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ParentProcess::ParentProcess(ParentProcess&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ParentProcess::~ParentProcess() {
    if (fd_ >= 0) ::close(fd_);
}

bool ParentProcess::is_alive() const {
    // A pidfd turns readable when its process has ended.
    pollfd entry{fd_, POLLIN, 0};
    int ready = 0;
    do {
        // A zero timeout makes this a check without waiting; a signal that interrupts it is no
        // answer, so the call is repeated.
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Zero means nothing to report yet: the process still runs. A readable pidfd gives 1 and
    // counts as ended, as does a failed poll.
    return ready == 0;
}

bool watch_background_policy(const ParentProcess* parent, const app_state::SharedAppState& app, const StopFlag& cancel,
                             PolicyTiming timing) {
    if (!parent) {
        cancel.wait();
        return false;
    }
    while (parent->is_alive())
        if (cancel.wait_for(timing.parent_check)) return false;
    log::info(policy_log_target, "Rodzic (PID {}) zakończył pracę", parent->pid());
    while (true) {
        BackgroundMode mode = BackgroundMode::WithApp;
        for (int attempt = 0;; ++attempt) {
            // The pool handle lives only inside this lambda, so it is not held during the pauses,
            // and each attempt asks the application state for the pool anew.
            auto read = [&] {
                auto pool = app_state::read_db_pool(*app);
                return read_background_mode(*pool);
            }();
            if (read) {
                mode = *read;
                break;
            }
            if (attempt < mode_read_retries) {
                log::warn(policy_log_target, "Nie udało się odczytać trybu pracy w tle ({}/{}): {}; ponawiam",
                          attempt + 1, mode_read_retries, read.error().text());
                if (cancel.wait_for(timing.retry_pause)) return false;
                continue;
            }
            log::warn(policy_log_target, "Nie udało się odczytać trybu pracy w tle: {}; przyjmuję with_app",
                      read.error().text());
            // Leaves the mode at its initial WithApp, so a cycle whose attempts all failed ends
            // the service.
            break;
        }
        if (mode == BackgroundMode::WithApp) return true;
        if (cancel.wait_for(timing.cycle_pause)) return false;
    }
}

} // namespace app_lib::daemon
