/*
 * Checks the application menu as data: submenu titles and item labels, the conversion of
 * accelerators to GTK's notation, the status line for each state of the background host, and the
 * action behind an item id. The later tests walk a table of cases and print the input or expected
 * label of a row that fails.
 */
#include <gtest/gtest.h>

#include "app_menu/menu.hpp"

using namespace app_lib::app_menu;
namespace host = app_lib::daemon;

namespace {

TEST(Menu, SubmenusAndItemLabels) {
    std::vector<std::string> titles;
    // Keyed by item id, so two items sharing an id would collapse into one and change the size
    // checked at the end. Looking up a missing id below inserts a pair of empty strings, which
    // then fails its comparison.
    std::map<std::string, std::pair<std::string, std::string>> items;
    for (const auto& submenu : menu_bar()) {
        titles.emplace_back(submenu.title);
        for (const auto& entry : submenu.entries)
            if (entry.kind == EntryKind::Item)
                items[std::string(entry.id)] = {std::string(entry.label), std::string(entry.accelerator)};
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Tolvka", "Edycja", "Widok", "Nawigacja", "Praca w tle", "Okno"}));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(items["zoom_in"], (P{"Powiększ czcionki", "CmdOrCtrl+="}));
    EXPECT_EQ(items["zoom_reset"], (P{"Resetuj rozmiar", "CmdOrCtrl+0"}));
    EXPECT_EQ(items["reset_window_size"], (P{"Resetuj rozmiar okna", ""}));
    EXPECT_EQ(items["toggle_theme"], (P{"Przełącz motyw", "CmdOrCtrl+Shift+D"}));
    EXPECT_EQ(items["nav_dashboard"], (P{"Pulpit", "CmdOrCtrl+1"}));
    EXPECT_EQ(items["nav_bank_accounts"], (P{"Konta bankowe", "CmdOrCtrl+4"}));
    EXPECT_EQ(items["new_invoice"], (P{"Nowa faktura", "CmdOrCtrl+N"}));
    EXPECT_EQ(items["sync_ksef"], (P{"Synchronizuj KSeF", "CmdOrCtrl+Shift+S"}));
    EXPECT_EQ(items["daemon_settings"], (P{"Ustawienia pracy w tle…", ""}));
    EXPECT_EQ(items["open_privacy"], (P{"Polityka prywatności", ""}));
    // Counts the items of all submenus, also those not compared above, so adding or removing a
    // menu item means changing this number.
    EXPECT_EQ(items.size(), 18u);
}

TEST(Menu, Accelerators) {
    // A letter key comes out in lower case, a symbol as its GTK key name, and an empty accelerator
    // stays empty. In "CmdOrCtrl++" the key is itself the separator, so a plain split at each plus
    // sign would lose it.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"CmdOrCtrl+=", "<Control>equal"},          {"CmdOrCtrl+-", "<Control>minus"}, {"CmdOrCtrl+0", "<Control>0"},
        {"CmdOrCtrl+Shift+D", "<Control><Shift>d"}, {"CmdOrCtrl+N", "<Control>n"},     {"", ""},
        {"CmdOrCtrl++", "<Control>plus"},
    };
    for (const auto& c : cases) EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
}

TEST(Menu, BackgroundStatusLabels) {
    // Texts carried by a state do not reach the label: the long detail in the second HostStarting
    // row becomes a fixed sentence, and "x" and "y" vanish. For HostRunning the last field decides
    // whether the label ends with "proces samodzielny".
    struct Case {
        host::HostState state;
        StatusLabel label;
    } cases[] = {
        {host::HostStarting{}, {"Stan: łączenie z procesem pracy w tle", false, true}},
        {host::HostStarting{"proces pracy w tle środowiska testowego (PID 4321) pobiera albo wysyła faktury"},
         {"Stan: czeka, aż proces pracy w tle skończy rozpoczętą pracę", false, true}},
        {host::HostRunning{4321, "0.19.1", "2026-01-01T00:00:00Z", false},
         {"Stan: działa (PID 4321, wersja 0.19.1, proces samodzielny)", false, true}},
        {host::HostRunning{7, "0.19.1", "", true}, {"Stan: działa (PID 7, wersja 0.19.1)", false, true}},
        {host::HostDisconnected{}, {"Stan: rozłączony, ponawianie", false, true}},
        {host::HostStopping{}, {"Stan: zatrzymywanie", false, false}},
        {host::HostStopped{}, {"Stan: zatrzymany, pracę w tle wykonuje aplikacja", true, false}},
        {host::HostUnavailable{"x"}, {"Stan: niedostępny, pracę w tle wykonuje aplikacja", true, false}},
        {host::HostDisabled{"y"}, {"Stan: wyłączony (tryb awaryjny), pracę w tle wykonuje aplikacja", false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(background_status_label(c.state), c.label) << c.label.text;
}

TEST(Menu, ItemActions) {
    // An empty pair of braces as payload means no payload at all. The items nav_settings and
    // daemon_settings send the same event, and only the payload "ksef" tells them apart.
    struct Case {
        std::string_view id;
        MenuActionKind kind;
        std::string event;
        std::optional<std::string> payload;
    } cases[] = {
        {"zoom_in", MenuActionKind::SendEvent, "view:zoom-in", {}},
        {"zoom_reset", MenuActionKind::SendEvent, "view:zoom-reset", {}},
        {"toggle_theme", MenuActionKind::SendEvent, "action:toggle-theme", {}},
        {"daemon_stop", MenuActionKind::SendEvent, "action:daemon-stop", {}},
        {"nav_bank_accounts", MenuActionKind::SendEvent, "nav:bank-accounts", {}},
        {"nav_settings", MenuActionKind::SendEvent, "nav:settings", {}},
        {"daemon_settings", MenuActionKind::SendEvent, "nav:settings", "ksef"},
        {"reset_window_size", MenuActionKind::ResetWindowSize, "", {}},
        {"open_terms", MenuActionKind::OpenTerms, "", {}},
        {"daemon_status", MenuActionKind::Unhandled, "", {}},
    };
    for (const auto& c : cases) {
        auto action = menu_action(c.id);
        EXPECT_EQ(action.kind, c.kind) << c.id;
        EXPECT_EQ(action.event, c.event) << c.id;
        EXPECT_EQ(action.payload, c.payload) << c.id;
    }
    EXPECT_EQ(vendor_page("https://v.example", MenuActionKind::OpenPrivacy), "https://v.example/privacy");
}

} // namespace
