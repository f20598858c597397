// What the tray icon shows, and the state the tray's worker keeps to build it.
//
// `TrayView` is one value: tooltip, status lines, red dot and the state of the
// two action entries. `build_tray_view` derives it, without side effects, from
// the service's last status, the facts learnt from its event stream and the
// result of the last menu action (`TrayNotes`). `TrayShared` holds those
// inputs behind the view-state lock and hands each fresh view to the icon's
// event loop through the posting function behind a second lock; no operation
// holds both locks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/client.hpp"
#include "daemon/records.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace tolvka_tray {

inline constexpr const char* log_target = "tolvka_tray";

struct TrayView {
    std::string tooltip;
    std::vector<std::string> lines; // an empty entry is a separator
    bool badge = false;
    bool sync_enabled = false;
    bool stop_visible = false;
    friend bool operator==(const TrayView&, const TrayView&) = default;
};

enum class TrayAction : std::uint8_t { SyncNow, Stop };

struct AuthNotExpired {
    friend bool operator==(const AuthNotExpired&, const AuthNotExpired&) = default;
};
struct AuthExpiredUnknownCompany {
    friend bool operator==(const AuthExpiredUnknownCompany&, const AuthExpiredUnknownCompany&) = default;
};
using AuthExpiredCompany = std::int64_t;
using AuthExpiry = std::variant<AuthNotExpired, AuthExpiredUnknownCompany, AuthExpiredCompany>;

struct TrayNotes {
    std::optional<std::int64_t> syncing_company;
    AuthExpiry auth_expired = AuthNotExpired{};
    // When `auth_expired` was learnt (UTC): a later success of its company
    // with KSeF ends it.
    std::optional<app_lib::util::SysTime> auth_expired_at;
    std::optional<std::string> last_action_message;
    // Where the synchronisation of `syncing_company` is, from its progress events.
    std::optional<std::string> sync_step;
    bool ksef_unavailable = false;
    // Why the service is not shown, when its last failure to answer says
    // more than that it is not there ("praca w tle nie odpowiedziała na czas").
    std::optional<std::string> unavailable_cause;
    friend bool operator==(const TrayNotes&, const TrayNotes&) = default;
};

struct ReceivedStatus {
    app_lib::daemon::DaemonStatus status;
    app_lib::util::SysTime received_at; // UTC
};

inline constexpr std::string_view unavailable_text = "Praca w tle niedostępna";

// "nowe 2, do wysłania 1, wysyłane 1", each part only when its count is not 0;
// "nic nowego" when none is.
std::string format_counts(std::int64_t unread, std::int64_t ready, std::int64_t sending = 0);
// At most n Unicode characters: a longer text is cut after its last whole
// word that fits (mid-word only when that word began in the first half) and
// gets "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);
// Menu labels treat "_" as the mnemonic mark; "__" shows one "_".
std::string escape_menu_text(std::string_view text);

// `now` is the current instant; local dates and times follow the machine's zone.
TrayView build_tray_view(const std::optional<ReceivedStatus>& status, const TrayNotes& notes,
                         app_lib::util::SysTime now);

// How soon the view of `status` changes by the clock alone (a rate-limit
// line's minutes or its end); none when nothing in it depends on the time.
std::optional<std::chrono::milliseconds> next_view_change(const std::optional<ReceivedStatus>& status,
                                                          app_lib::util::SysTime now);

// The last action's outcome, and what a line says of a company after its
// name, are cut to this many characters in the menu; the whole text is in the log.
inline constexpr std::size_t action_line_length = 80;

// What a failed request to the service tells of it in the menu, in the
// words of the menu's other lines; none when it only says that no service
// is there (no descriptor, nothing listening).
std::optional<std::string> unavailable_cause(const app_lib::Error& error);

void reset_notes(TrayNotes& notes);
// A failed renewal of access ("ksef:auth-expired") that the status now tells
// as the refusal of a company's credentials is left to the company's line,
// so that storing new credentials lifts it with the refusal.
void forget_told_renewal_failure(TrayNotes& notes, const app_lib::daemon::DaemonStatus& status);
void note_sync_result(TrayNotes& notes, const app_lib::Result<void>& outcome);
void note_stop_result(TrayNotes& notes, const app_lib::Result<void>& outcome);

// Whether an event asks for the service's status afresh.
enum class StatusRefresh : std::uint8_t {
    None,
    AtOnce,
    // An invoice of a send moved on, so the counts did: fetched after a short
    // pause that gathers the events of one step into one fetch.
    Soon,
};
StatusRefresh note_daemon_event(TrayNotes& notes, std::string_view name, const nlohmann::json& payload);
// The step of a synchronisation that a "ksef:sync-progress" payload tells,
// as the menu says it ("czekam na paczkę z KSeF (12 s)"); none for a payload
// it does not read.
std::optional<std::string> sync_progress_text(const nlohmann::json& payload);

struct LogLine {
    app_lib::log::Level level;
    std::string message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Sends a view to the icon's event loop; false when the loop is gone.
using ViewPoster = std::function<bool(TrayView)>;

class TrayShared {
  public:
    TrayShared(std::filesystem::path data_dir, ViewPoster poster)
        : data_dir_(std::move(data_dir)), poster_(std::move(poster)) {}

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // A fetched status, or the display text of a failed fetch with what the
    // menu tells of it (`unavailable_cause`); the line to log, if any.
    std::optional<LogLine> record_status_result(const std::expected<app_lib::daemon::DaemonStatus, std::string>& result,
                                                std::optional<std::string> told = std::nullopt);
    void record_action_result(TrayAction action, const app_lib::Result<void>& outcome);
    StatusRefresh record_daemon_event(std::string_view name, const nlohmann::json& payload);
    // Forgets the status and the notes, after the event stream failed for `told`.
    void reset_tray_state(std::optional<std::string> told = std::nullopt);
    void post_tray_view();
    std::optional<std::chrono::milliseconds> next_view_change();

    TrayView current_view();
    // The environment of the status the menu shows ("Środowisko: Test"); none
    // while it shows no service.
    std::optional<app_lib::db::KsefEnvironment> shown_environment();

  private:
    const std::filesystem::path data_dir_;
    std::mutex view_mutex_;
    std::optional<ReceivedStatus> status_;
    std::optional<std::string> last_status_error_;
    TrayNotes notes_;
    std::mutex poster_mutex_;
    ViewPoster poster_;
};

} // namespace tolvka_tray

namespace tolvka_tray {

// The views posted to the icon's event loop, one at a time: the worker's
// posts replace a view not taken yet, so a storm of them holds one view, and
// the loop takes at most one a `gap` (rebuilding a long menu costs it much).
class ViewPacer {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ViewPacer(std::chrono::milliseconds gap = std::chrono::seconds(1)) : gap_(gap) {}

    // From any thread. True when the caller is to have the loop look (none is due yet).
    bool post(TrayView view);
    // On the loop: the view to take now; else, when one waits for its turn,
    // how long until it may be taken (the loop looks again then).
    std::variant<std::monostate, TrayView, std::chrono::milliseconds> take(Clock::time_point now);

  private:
    const std::chrono::milliseconds gap_;
    std::mutex mutex_;
    std::optional<TrayView> waiting_;
    bool looking_ = false;
    std::optional<Clock::time_point> last_taken_;
};

// What the icon's event loop does with the views it receives: before the icon
// exists the latest view waits; afterwards a view equal to the shown one is
// dropped, and a differing one is applied, with its image only when the dot
// changed. An image that failed to change keeps the old dot in the shown
// view, so that the next differing view tries again.
class TrayUiState {
  public:
    struct Change {
        bool badge_changed = false;
    };
    // The view the icon is created with: the waiting one, else the one for no status.
    TrayView start_view(app_lib::util::SysTime now);
    void icon_created(const TrayView& view);
    // None when nothing is to be done.
    std::optional<Change> offer(const TrayView& view);
    void applied(TrayView view, const Change& change, bool image_changed);

  private:
    bool icon_ = false;
    std::optional<TrayView> pending_;
    std::optional<TrayView> current_;
};

} // namespace tolvka_tray
