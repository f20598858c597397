// The desktop window's menu bar as data: six submenus of items, standard
// entries and separators, the accelerators, the background-work status
// label, and what each item id does when chosen. The window builds its
// native menu from this table and sends the events it names; nothing here
// touches the display.
//
// Standard entries that the Linux desktop does not offer (Services, Hide,
// Hide Others, Show All) are left out by the window, not by the table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/records.hpp"

namespace app_lib::app_menu {

enum class Standard {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    CloseWindow
};

enum class EntryKind { Item, Standard, Separator };

struct MenuEntry {
    EntryKind kind;
    std::string_view id;          // items only
    std::string_view label;       // items only
    std::string_view accelerator; // "CmdOrCtrl+Shift+D", or empty
    Standard standard = Standard::About;
};

struct Submenu {
    std::string_view title;
    std::span<const MenuEntry> entries;
};

std::span<const Submenu> menu_bar();

// Does the Linux desktop offer this standard entry?
bool standard_shown_on_linux(Standard standard);
// The label the window gives a standard entry.
std::string_view standard_label(Standard standard);
// The shortcut the window gives it ("CmdOrCtrl+Q" for Quit), or empty.
std::string_view standard_accelerator(Standard standard);

// "CmdOrCtrl+Shift+D" as GTK writes it: "<Control><Shift>d"; empty for an empty text.
std::string gtk_accelerator(std::string_view accelerator);

struct StatusLabel {
    std::string text;
    bool start_enabled = false;
    bool stop_enabled = false;
    friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};
StatusLabel background_status_label(const daemon::HostState& state);

// What a chosen item does.
enum class MenuActionKind { SendEvent, OpenTerms, OpenPrivacy, ResetWindowSize, Unhandled };
struct MenuAction {
    MenuActionKind kind = MenuActionKind::Unhandled;
    std::string event;                  // SendEvent: "view:zoom-in", "nav:settings", ...
    std::optional<std::string> payload; // a JSON string payload, or null
};
MenuAction menu_action(std::string_view id);

// The vendor's pages: "{site}/terms", "{site}/privacy".
std::string vendor_page(std::string_view site, MenuActionKind kind);
// The vendor's web site, a build setting.
std::string_view vendor_site();

} // namespace app_lib::app_menu
