// The desktop program's side of background work: the HostHandle that the
// start-up creates once and shares with the supervision, the commands and the
// exit hook; the start-up tasks (the state forwarder and the supervision that
// falls back to the program's own background work); the background-mode
// report; the probe that tells whether a manual operation may go to the
// service; and the decision at exit.
//
// Two mutexes live in the handle (the start-up notice's and the shared
// record's); they are never held together. The host state is read under its
// watch's lock only for a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "daemon/host.hpp"
#include "daemon/policy.hpp"
#include "db/connection_pool.hpp"
#include "util/background.hpp"
#include "util/result.hpp"

namespace app_lib::startup {

// The events the supervision passes on to the window (the service's,
// relayed, and its own): the outage the service announces also becomes this
// program's, so every view that asks this process (the dashboard, the banner
// when it opens) shows what the service knows, and its end as well.
class ServiceOutageAdopted final : public core_events::EventSink {
  public:
    ServiceOutageAdopted(app_state::SharedAppState state, core_events::EventSinkPtr next)
        : state_(std::move(state)), next_(std::move(next)) {}
    void emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept override;

  private:
    app_state::SharedAppState state_;
    core_events::EventSinkPtr next_;
};

struct HostHandle {
    std::shared_ptr<daemon::HostStateWatch> watch = std::make_shared<daemon::HostStateWatch>();
    std::shared_ptr<daemon::HostInbox> inbox;
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<daemon::HostShared> shared = std::make_shared<daemon::HostShared>();
    std::shared_ptr<daemon::LoginStartBackend> backend;
    // True: the next close of the window shows the one-time notice.
    std::atomic<bool> close_notice_pending{false};

    void set_startup_notice(std::string text);
    // Keeps an earlier notice.
    void offer_startup_notice(std::string text);
    std::optional<std::string> startup_notice() const;
    void clear_startup_notice();

    // The supervision's threads; joined when the handle goes.
    std::jthread forwarder;
    std::jthread supervisor;
    // The stop of the service at exit, when it outlasts the exit's wait; the
    // handle's end asks it to stop, which ends its requests, and joins it.
    util::BackgroundThreads exit_work;

    ~HostHandle();

  private:
    mutable std::mutex notice_mutex_;
    std::optional<std::string> startup_notice_;
};
using SharedHostHandle = std::shared_ptr<HostHandle>;

// The supervision of this process, as the desktop program's start-up
// registered it; none before that and in the other programs.
void register_host(SharedHostHandle host);
SharedHostHandle registered_host();

daemon::HostState host_state_snapshot(const HostHandle& host);
// Fails with "Nadzór nad demonem nie działa; uruchom aplikację ponownie." once the supervision ended.
Result<void> send_host_command(HostHandle& host, daemon::HostCommand command);
// The supervisor's notice, else the start-up notice.
std::optional<std::string> current_background_notice(const HostHandle& host);
void reset_background_notices(HostHandle& host);

struct DisabledCheck {
    std::optional<std::string> reason;
    bool daemon_disabled = false;
};
DisabledCheck daemon_disabled_check(const db::Pool& pool);

// Recomputes the flag of the one-time close notice; never fails.
void background_close_notice_state(const db::Pool& pool, std::atomic<bool>& close_notice_pending);
daemon::BackgroundPolicy background_mode_status(const std::shared_ptr<db::GuardedPool>& pool, HostHandle& host);
// Mode always with an installed entry; a notice when it cannot tell.
bool should_wait_for_login_start(const std::shared_ptr<db::GuardedPool>& pool, HostHandle& host);

// ---- the probe

// The supervised service's client and status, or why it does not confirm them.
std::expected<daemon::DaemonStatusRead, std::string> confirm_supervised_daemon(const std::filesystem::path& data_dir,
                                                                               std::uint32_t pid);
// The client of the supervised service when a manual operation may go to it:
// it confirms the supervised process and works on the active environment,
// and no environment switch came between.
std::optional<daemon::DaemonClient> probe_daemon(const HostHandle* host, const app_state::EnvironmentField& environment,
                                                 const util::EnvironmentEpoch& epoch,
                                                 const std::filesystem::path& data_dir);
// The same, with the status the service confirmed itself by: the service
// that does the KSeF work of this program now, and what it reports.
std::optional<daemon::DaemonStatusRead> probe_daemon_status(const HostHandle* host,
                                                            const app_state::EnvironmentField& environment,
                                                            const util::EnvironmentEpoch& epoch,
                                                            const std::filesystem::path& data_dir);

// ---- start-up and exit

struct HostStartOptions {
    std::string app_version;
    std::optional<std::filesystem::path> cli_path;
    std::function<std::shared_ptr<daemon::LoginStartBackend>()> make_backend;
    std::function<daemon::InAppWork()> start_in_app_work;
    // The start-up check in mode always; none: the console command's update and the entry's repair.
    std::function<std::optional<std::string>(daemon::BackgroundMode)> startup_check;
    daemon::HostTiming timing;
};

// Creates the handle and starts the state forwarder and the supervision.
SharedHostHandle start_daemon_host(const app_state::SharedAppState& state, core_events::EventSinkPtr events,
                                   HostStartOptions options);

// The exit hook: in mode with_app stops the connected service that is a
// hosted one or the entry's (HostRunning::login_entry), waiting for the stop
// at most `limit`; a stop still running then is left to the handle, whose end
// joins it.
void decide_daemon_on_exit(const app_state::SharedAppState& state, const SharedHostHandle& host,
                           std::chrono::milliseconds limit = std::chrono::seconds(8));
// Whether the service ends with this program by itself (--follow-parent).
enum class Follows : std::uint8_t { Window, Nobody };
void stop_daemon_at_exit(const std::shared_ptr<db::GuardedPool>& pool, const std::filesystem::path& data_dir,
                         std::uint32_t pid, Follows follows = Follows::Window);

} // namespace app_lib::startup
