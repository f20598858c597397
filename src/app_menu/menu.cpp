/*
 * Describes the application's menu bar as constant data and translates it for whoever draws it and
 * handles its clicks. The tables at the top give menu_bar() its submenus; standard entries carry
 * only a Standard value, whose label, shortcut and visibility on Linux come from the standard_*
 * functions. A chosen item's id goes through menu_action, which answers with an event to send or a
 * special action. The ids therefore appear both in the tables and in menu_action and must be
 * changed in both places. Apart from the constant tables no state is kept, so the functions can be
 * called in any order.
 */
#include "app_menu/menu.hpp"

#include <array>
#include <variant>

#include <fmt/core.h>

namespace app_lib::app_menu {

namespace {

// Without an accelerator the view is empty, which gtk_accelerator turns into an empty string.
constexpr MenuEntry item(std::string_view id, std::string_view label, std::string_view accelerator = {}) {
    return {EntryKind::Item, id, label, accelerator};
}
// Id, label and accelerator stay empty; the text and the shortcut have to be looked up with
// standard_label and standard_accelerator.
constexpr MenuEntry standard(Standard which) { return {EntryKind::Standard, {}, {}, {}, which}; }
constexpr MenuEntry separator{EntryKind::Separator, {}, {}, {}};

constexpr std::array app_entries = {
    standard(Standard::About),
    separator,
    item("open_terms", "Regulamin"),
    item("open_privacy", "Polityka prywatności"),
    separator,
    standard(Standard::Services),
    separator,
    standard(Standard::Hide),
    standard(Standard::HideOthers),
    standard(Standard::ShowAll),
    separator,
    standard(Standard::Quit),
};
constexpr std::array edit_entries = {
    standard(Standard::Undo),      standard(Standard::Redo), separator,
    standard(Standard::Cut),       standard(Standard::Copy), standard(Standard::Paste),
    standard(Standard::SelectAll),
};
constexpr std::array view_entries = {
    item("zoom_in", "Powiększ czcionki", "CmdOrCtrl+="),
    item("zoom_out", "Pomniejsz czcionki", "CmdOrCtrl+-"),
    separator,
    item("zoom_reset", "Resetuj rozmiar", "CmdOrCtrl+0"),
    separator,
    item("toggle_theme", "Przełącz motyw", "CmdOrCtrl+Shift+D"),
};
constexpr std::array navigation_entries = {
    item("nav_dashboard", "Pulpit", "CmdOrCtrl+1"),        item("nav_invoices", "Faktury", "CmdOrCtrl+2"),
    item("nav_contractors", "Kontrahenci", "CmdOrCtrl+3"), item("nav_bank_accounts", "Konta bankowe", "CmdOrCtrl+4"),
    item("nav_settings", "Ustawienia", "CmdOrCtrl+5"),     separator,
    item("new_invoice", "Nowa faktura", "CmdOrCtrl+N"),    item("sync_ksef", "Synchronizuj KSeF", "CmdOrCtrl+Shift+S"),
};
// daemon_status starts with an empty label, as its state is not known when this table is compiled,
// and menu_action has no action for its id. The wording for the states is made by
// background_status_label.
constexpr std::array background_entries = {
    item("daemon_status", ""),        separator, item("daemon_start", "Uruchom"),
    item("daemon_stop", "Zatrzymaj"), separator, item("daemon_settings", "Ustawienia pracy w tle…"),
};
constexpr std::array window_entries = {
    standard(Standard::Minimize),
    standard(Standard::Maximize),
    separator,
    item("reset_window_size", "Resetuj rozmiar okna"),
    separator,
    standard(Standard::CloseWindow),
};

// The order here is the order of the menu bar. The size is written out, so a seventh submenu needs
// the 6 raised as well, or the code does not compile.
const std::array<Submenu, 6> bar = {{
    {"Tolvka", app_entries},
    {"Edycja", edit_entries},
    {"Widok", view_entries},
    {"Nawigacja", navigation_entries},
    {"Praca w tle", background_entries},
    {"Okno", window_entries},
}};

} // namespace

// The span points to a constant with static lifetime, so callers may keep it for as long as the
// program runs.
std::span<const Submenu> menu_bar() { return bar; }

// The four hidden entries belong to the application menu of macOS. A Standard value added later is
// shown unless it is listed here.
bool standard_shown_on_linux(Standard standard) {
    switch (standard) {
    case Standard::Services:
    case Standard::Hide:
    case Standard::HideOthers:
    case Standard::ShowAll: return false;
    default: return true;
    }
}

// There is no default branch, so a compiler with switch warnings can point out a Standard value
// that has no label; the empty text after the switch covers values outside the enumeration.
std::string_view standard_label(Standard standard) {
    switch (standard) {
    case Standard::About: return "O programie Tolvka";
    case Standard::Services: return "Usługi";
    case Standard::Hide: return "Ukryj Tolvka";
    case Standard::HideOthers: return "Ukryj pozostałe";
    case Standard::ShowAll: return "Pokaż wszystko";
    case Standard::Quit: return "Zakończ";
    case Standard::Undo: return "Cofnij";
    case Standard::Redo: return "Ponów";
    case Standard::Cut: return "Wytnij";
    case Standard::Copy: return "Kopiuj";
    case Standard::Paste: return "Wklej";
    case Standard::SelectAll: return "Zaznacz wszystko";
    case Standard::Minimize: return "Minimalizuj";
    case Standard::Maximize: return "Maksymalizuj";
    case Standard::CloseWindow: return "Zamknij okno";
    }
    return "";
}

std::string_view standard_accelerator(Standard standard) {
    switch (standard) {
    case Standard::Quit: return "CmdOrCtrl+Q";
    case Standard::CloseWindow: return "CmdOrCtrl+W";
    // The editing keys stay with the page, whose fields know them.
    default: return "";
    }
}

// Takes the text apart at each "+": every part with something after it is a modifier, the last is
// the key. "CmdOrCtrl+Shift+D" becomes "<Control><Shift>d" and "CmdOrCtrl+=" becomes
// "<Control>equal". An empty accelerator skips the loop and stays empty.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string out;
    while (!accelerator.empty()) {
        // Searching from position 1 lets "CmdOrCtrl++" work: the first round leaves "+", where no
        // further separator is found, so the key becomes "plus".
        auto plus = accelerator.find('+', 1); // a key "+" itself stays whole
        std::string_view part = accelerator.substr(0, plus);
        accelerator = plus == std::string_view::npos ? std::string_view{} : accelerator.substr(plus + 1);
        if (!accelerator.empty()) {
            if (part == "CmdOrCtrl" || part == "Ctrl" || part == "CommandOrControl")
                out += "<Control>";
            else if (part == "Shift")
                out += "<Shift>";
            else if (part == "Alt")
                out += "<Alt>";
            else
                out.append("<").append(part).append(">");
            continue;
        }
        // GTK parses the key by its keysym name, so these signs need their names. Capitals become
        // lower case, as Shift is written as a modifier of its own; other keys, such as digits,
        // pass unchanged.
        if (part == "=")
            out += "equal";
        else if (part == "-")
            out += "minus";
        else if (part == "+")
            out += "plus";
        else if (part.size() == 1 && part[0] >= 'A' && part[0] <= 'Z')
            out += static_cast<char>(part[0] - 'A' + 'a');
        else
            out += part;
    }
    return out;
}

// The first flag is true only for the stopped and unavailable states, the second only while
// starting, running or disconnected, and never both. While stopping and in the final fallback both
// are false.
StatusLabel background_status_label(const daemon::HostState& state) {
    using namespace daemon;
    return std::visit(
        [](const auto& s) -> StatusLabel {
            using S = std::decay_t<decltype(s)>;
            // decay_t has removed the const reference from the type; with it no comparison would
            // match and every state would take the last branch. That branch takes any alternative
            // not named above it, so a state added to the variant compiles without a word and
            // shows the emergency-mode text until it gets its own branch.
            if constexpr (std::is_same_v<S, HostStarting>)
                return {s.reason ? "Stan: czeka, aż proces pracy w tle skończy rozpoczętą pracę"
                                 : "Stan: łączenie z procesem pracy w tle",
                        false, true};
            else if constexpr (std::is_same_v<S, HostRunning>)
                return {fmt::format("Stan: działa (PID {}, wersja {}{})", s.pid, s.version,
                                    s.hosted ? "" : ", proces samodzielny"),
                        false, true};
            else if constexpr (std::is_same_v<S, HostDisconnected>)
                return {"Stan: rozłączony, ponawianie", false, true};
            else if constexpr (std::is_same_v<S, HostStopping>)
                return {"Stan: zatrzymywanie", false, false};
            else if constexpr (std::is_same_v<S, HostStopped>)
                return {"Stan: zatrzymany, pracę w tle wykonuje aplikacja", true, false};
            else if constexpr (std::is_same_v<S, HostUnavailable>)
                return {"Stan: niedostępny, pracę w tle wykonuje aplikacja", true, false};
            else
                return {"Stan: wyłączony (tryb awaryjny), pracę w tle wykonuje aplikacja", false, false};
        },
        state);
}

MenuAction menu_action(std::string_view id) {
    // Without a payload argument the action carries nullopt, which differs from an empty string.
    auto send = [](std::string event, std::optional<std::string> payload = std::nullopt) {
        return MenuAction{MenuActionKind::SendEvent, std::move(event), std::move(payload)};
    };
    // The event name is derived from the id by turning underscores into hyphens: "zoom_in" sends
    // "view:zoom-in".
    if (id == "zoom_in" || id == "zoom_out" || id == "zoom_reset") {
        std::string name(id);
        for (auto& c : name)
            if (c == '_') c = '-';
        return send("view:" + name);
    }
    // These are listed in full because the prefix does not follow from the id: "sync_ksef" sends
    // an "action:" event, "nav_invoices" a "nav:" one.
    static constexpr std::pair<std::string_view, std::string_view> events[] = {
        {"toggle_theme", "action:toggle-theme"},    {"new_invoice", "action:new-invoice"},
        {"sync_ksef", "action:sync-ksef"},          {"daemon_start", "action:daemon-start"},
        {"daemon_stop", "action:daemon-stop"},      {"nav_dashboard", "nav:dashboard"},
        {"nav_invoices", "nav:invoices"},           {"nav_contractors", "nav:contractors"},
        {"nav_bank_accounts", "nav:bank-accounts"}, {"nav_settings", "nav:settings"},
    };
    for (auto [item_id, event] : events)
        if (id == item_id) return send(std::string(event));
    // Sends the same event as nav_settings, but with the payload "ksef", so the receiver can tell
    // the two apart.
    if (id == "daemon_settings") return send("nav:settings", "ksef");
    if (id == "open_terms") return {MenuActionKind::OpenTerms, {}, {}};
    if (id == "open_privacy") return {MenuActionKind::OpenPrivacy, {}, {}};
    if (id == "reset_window_size") return {MenuActionKind::ResetWindowSize, {}, {}};
    // Reached by unknown ids, by daemon_status and by the empty id of standard entries; the caller
    // gets a default MenuAction, not an error.
    return {};
}

// Any kind except OpenTerms gives the privacy page, so pass only the two page kinds. The site must
// not end in a slash, or the result has two in a row.
std::string vendor_page(std::string_view site, MenuActionKind kind) {
    return fmt::format("{}{}", site, kind == MenuActionKind::OpenTerms ? "/terms" : "/privacy");
}

std::string_view vendor_site() {
#ifdef TOLVKA_VENDOR_SITE
    // The build can set the site through this macro. It has to expand to a string literal, because
    // the returned view owns nothing and must outlive the call.
    return TOLVKA_VENDOR_SITE;
#else
    return "https://tolvka.tovo.pl";
#endif
}

} // namespace app_lib::app_menu
