// The window shell: one window "main" with its menu bar and web view, the
// bridge between the page and the commands, and the window's life from the
// hidden start to the exit checkpoint. Used by the program's entry and by
// the window tests, which drive the real view through it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "desktop/assets.hpp"
#include "util/result.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace app_lib::platform {
class Opener;
}
namespace app_lib::core_events {
class EventSink;
}

namespace app_lib::desktop {

// What the page asks a file chooser for.
struct FileChoice {
    bool save = false;
    bool directory = false;
    std::string default_name;
};
// The path the user picked, or none when they cancelled.
using FileChooser = std::function<std::optional<std::string>(const FileChoice&)>;

struct ShellOptions {
    GtkApplication* application = nullptr; // none in tests: a plain window
    std::optional<std::string> startup_note;
    std::vector<std::string> arguments; // for the restart
    // Opened instead of the environment "preferences.json" names, which stays
    // as it is: the one the tray shows, given with --env.
    std::optional<db::KsefEnvironment> environment;
    std::span<const lib::AssetEntry> assets;  // the page's files
    std::shared_ptr<platform::Opener> opener; // none: the system's
    FileChooser choose_file;                  // none: the system's file chooser
    // The bytes of the program's image; none: the image the program carries.
    std::optional<std::span<const unsigned char>> program_icon;
};

class Shell {
  public:
    // Opens the data folder and the database and creates the hidden window
    // with the page loading. One shell per process.
    static Result<std::unique_ptr<Shell>> open(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    GtkWidget* window() const;
    WebKitWebView* view() const;
    bool ready_received() const;

    // Sends an event to the page (any thread).
    void emit(std::string_view event, const nlohmann::json& payload);
    // The window's sink of core events, as the commands and background tasks hold it.
    std::shared_ptr<core_events::EventSink> event_sink() const;
    // Runs a menu item as if chosen.
    void activate_menu_item(std::string_view id);
    // The menu bar's item of that id (none for the standard items).
    GtkWidget* menu_item(std::string_view id) const;
    // The write-ahead-log checkpoint at exit (or its warning without a database).
    // A request to close the window (its button, "Zamknij okno", Ctrl+W) or
    // to quit ("Zakończ", Ctrl+Q) asks the page first, so a form with
    // unsaved changes asks the user; then the one-time notice about
    // background work when it is due, then the program ends.
    void exit_app();

    struct Impl;

  private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The running shell's restart: checkpoint, then the same program again.
[[noreturn]] void exit_and_restart();

} // namespace app_lib::desktop
