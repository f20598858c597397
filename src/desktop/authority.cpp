/*
 * Decides whether a command call, a file path or an address from the page is let through.
 * authorize_call judges a call by its origin, its key and its window label. FsScope turns folders
 * into patterns of a base path and a reach, and allows() tests a path against the deny patterns,
 * the allow patterns and then the user's picks. Bases and tested paths go through the same
 * normal(), which is what makes comparing them part by part meaningful. Picks can be added while
 * other threads ask, so they alone sit behind a mutex.
 */
#include "desktop/authority.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "desktop/app_config.hpp"
#include "platform/dirs.hpp"

namespace app_lib::lib {

namespace {

// Sorted by bytes ("window-state" before "window|": '-' < '|').
constexpr std::array<std::string_view, 117> allowed_keys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|exists",
    "plugin:fs|mkdir",
    "plugin:fs|open",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|write",
    "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window-state|filename",
    "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Compares whole path components, not characters, so "/data/app2" is not below "/data/app". A path
// equal to the base is not below it either; a pattern that includes its base tests equality
// separately.
bool is_below(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p)
        if (p == path.end() || *b != *p) return false;
    return p != path.end();
}

// Holds only for a path already known to be below the base: a shorter path would give a negative
// difference that wraps to a huge unsigned value. "/a/b/c" has four components with the root and
// "/a" has two, so the depth is 2.
std::size_t depth_below(const std::filesystem::path& base, const std::filesystem::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()) - std::distance(base.begin(), base.end()));
}

// Works on the text of the path alone, so a file that does not exist yet can be judged too.
// "/data/x/../daemon.json" becomes "/data/daemon.json" and so meets the pattern for that name.
std::filesystem::path normal(const std::filesystem::path& path) {
    auto n = path.lexically_normal();
    // "dir/" and "dir" are one folder.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

} // namespace

std::span<const std::string_view> allowed_command_keys() { return allowed_keys; }

Result<void> authorize_call(std::string_view command, const CallSource& source) {
    auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
    if (source.origin != CallOrigin::Local) return refused();
    if (!command.starts_with("plugin:")) return {};
    // The binary search relies on the table's byte order; a key added out of place may not be
    // found and its command would be refused. The declared array size must match the number of
    // keys, as spare slots would be empty strings at the end and break the order.
    if (!std::binary_search(allowed_keys.begin(), allowed_keys.end(), command)) return refused();
    if (source.window_label != main_window_label) return refused();
    return {};
}

std::optional<ScopeFolders> system_scope_folders() {
    auto config = platform::app_config_dir();
    auto data = platform::app_data_dir();
    auto cache = platform::app_cache_dir();
    auto log = platform::app_log_dir();
    // The data folder fills two fields, so the constructor of FsScope adds two equal allow
    // patterns for it, which does not change any answer.
    if (!config || !data || !cache || !log) return std::nullopt;
    // The local application-data folder is the data folder on Linux.
    return ScopeFolders{*config, *data, *data, *cache, *log};
}

FsScope::FsScope(ScopeFolders folders) {
    using Reach = Pattern::Reach;
    for (const auto& folder :
         {folders.app_config, folders.app_data, folders.app_local_data, folders.app_cache, folders.app_log})
        allow_.push_back({normal(folder), Reach::ExactOrBelow});
    const auto& local = folders.app_local_data;
    // Below covers what lies inside these folders and not the folders themselves: "storage/x" is
    // refused, while "storage" falls through to the allow patterns.
    for (const char* below :
         {"CacheStorage", "serviceworkers", "WebKitCache", "databases", "localstorage", "mediakeys", "storage"})
        deny_.push_back({normal(local / below), Reach::Below});
    for (const char* exact : {"cookies", "hsts-storage.sqlite"}) deny_.push_back({normal(local / exact), Reach::Exact});
    // The background service's bearer token and its lock.
    for (const char* exact : {"daemon.json", "daemon.lock"})
        deny_.push_back({normal(folders.app_data / exact), Reach::Exact});
}

bool FsScope::matches(const Pattern& pattern, const std::filesystem::path& path) {
    switch (pattern.reach) {
    case Pattern::Reach::Exact: return path == pattern.base;
    case Pattern::Reach::Children:
        // is_below comes first because depth_below needs its result. With the base "/home/u/pics",
        // both the folder and "/home/u/pics/a.png" match, but "/home/u/pics/old/a.png" has depth 2
        // and does not.
        return path == pattern.base || (is_below(pattern.base, path) && depth_below(pattern.base, path) == 1);
    case Pattern::Reach::Below: return is_below(pattern.base, path);
    case Pattern::Reach::ExactOrBelow: return path == pattern.base || is_below(pattern.base, path);
    }
    return false;
}

bool FsScope::allows(const std::filesystem::path& path) const {
    if (!path.is_absolute()) return false;
    auto n = normal(path);
    // Runs before both the allow patterns and the picks, so picking a denied file in a dialog does
    // not open it up.
    for (const auto& pattern : deny_)
        if (matches(pattern, n)) return false;
    for (const auto& pattern : allow_)
        if (matches(pattern, n)) return true;
    // Guards picked_ against a concurrent add_picked. The other two lists are filled in the
    // constructor and only read afterwards, so they need no lock.
    std::lock_guard lock(picked_lock_);
    return std::ranges::any_of(picked_, [&](const Pattern& pattern) { return matches(pattern, n); });
}

// A relative path is dropped without a word, as allows() refuses relative paths anyway. Picks are
// only ever appended; picking the same path again adds an equal pattern, and a wider pick takes
// effect beside the narrower one.
void FsScope::add_picked(const std::filesystem::path& path, PickedKind kind) {
    if (!path.is_absolute()) return;
    using Reach = Pattern::Reach;
    Reach reach = kind == PickedKind::File     ? Reach::Exact
                  : kind == PickedKind::Folder ? Reach::Children
                                               : Reach::ExactOrBelow;
    std::lock_guard lock(picked_lock_);
    picked_.push_back({normal(path), reach});
}

bool opener_allows(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(prefix)) return true;
    return false;
}

} // namespace app_lib::lib
