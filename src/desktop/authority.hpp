// The command authority of the desktop window: which shell and plug-in
// commands the page may call, and which paths and addresses the file-system
// and opener commands may touch.
//
// The tables are the grant of the main window resolved for the Linux build:
// every allowed key "plugin:{group}|{command}" admits calls from the window
// labelled "main" and from the local front-end only; nothing is denied by
// command. The application's own commands (no "plugin:" prefix) from the
// local front-end go to the dispatcher without a look-up; from any other
// origin they are refused like everything else.
//
// File-system scope: the five application folders and everything below
// them, except the web view's data and the background service's bearer
// token and lock ("$APPDATA/daemon.json", "$APPDATA/daemon.lock"), which
// sit in the data folder. Paths the user picks in a dialog are added for the
// rest of the run. Deny entries win over allow entries.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app_lib::lib {

enum class CallOrigin { Local, Remote };

struct CallSource {
    std::string_view window_label;
    CallOrigin origin = CallOrigin::Local;
};

// The allowed command keys, sorted by their bytes.
std::span<const std::string_view> allowed_command_keys();

// Ok when the call may run; otherwise "Command {command} not allowed by ACL".
Result<void> authorize_call(std::string_view command, const CallSource& source);

// The folders the scope variables stand for.
struct ScopeFolders {
    std::filesystem::path app_config;     // $APPCONFIG
    std::filesystem::path app_data;       // $APPDATA
    std::filesystem::path app_local_data; // $APPLOCALDATA
    std::filesystem::path app_cache;      // $APPCACHE
    std::filesystem::path app_log;        // $APPLOG
};
// From the XDG folders; none without a home.
std::optional<ScopeFolders> system_scope_folders();

enum class PickedKind { File, Folder, FolderRecursive };

class FsScope {
  public:
    explicit FsScope(ScopeFolders folders);
    // Absolute paths only; judged on the lexically normal form.
    bool allows(const std::filesystem::path& path) const;
    // A path the user picked in an open or save dialog.
    void add_picked(const std::filesystem::path& path, PickedKind kind);

  private:
    struct Pattern {
        std::filesystem::path base;
        enum class Reach { Exact, Children, Below, ExactOrBelow } reach;
    };
    static bool matches(const Pattern& pattern, const std::filesystem::path& path);

    std::vector<Pattern> allow_;
    std::vector<Pattern> deny_;
    mutable std::mutex picked_lock_;
    std::vector<Pattern> picked_;
};

// "mailto:", "tel:", "http://" and "https://" addresses only.
bool opener_allows(std::string_view url);

} // namespace app_lib::lib
