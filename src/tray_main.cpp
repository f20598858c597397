// tolvka-tray: the notification-area companion of the background service.
//
// The main thread owns the GTK loop, the indicator and its menu; the worker
// thread follows the service and posts each new view into the loop, and
// receives the menu's actions over a channel. The program ends from the
// worker: exit 0 when the followed service has ended, 1 when a worker task
// ended; 2 on bad arguments, 3 without a display.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "daemon/parent.hpp"
#include "tray/args.hpp"
#include "tray/badge.hpp"
#include "tray/open_app.hpp"
#include "tray/view.hpp"
#include "tray/worker.hpp"
#include "util/log.hpp"

namespace {

using namespace tolvka_tray;
namespace log = app_lib::log;

constexpr const char* item_id_key = "tolvka-tray-id";

// Ends the whole program at once, from any thread: the loop, the icon and the
// other tasks are not wound down first.
[[noreturn]] void end_program(int code) {
    std::fflush(stderr);
    std::_Exit(code);
}

struct Tray {
    Launcher launcher;
    std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>();
    TrayUiState state;
    // Posted to by the worker's thread as well; it keeps its own lock.
    ViewPacer views;
    AppIndicator* indicator = nullptr;
    std::string icon_dir;
    std::string icon_path; // the image shown now
};

Tray* tray = nullptr; // main thread only, but for `views`

void on_menu_event(std::string_view id) {
    if (id == "open-app")
        tray->launcher.open_desktop_app();
    else if (id == "sync-now")
        tray->actions->send(TrayAction::SyncNow);
    else if (id == "stop")
        tray->actions->send(TrayAction::Stop);
}

void on_item_activate(GtkMenuItem* item, gpointer) {
    if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key))) on_menu_event(id);
}

GtkWidget* append_item(GtkWidget* menu, const std::string& label, const char* id, bool sensitive) {
    GtkWidget* item = label.empty() ? gtk_separator_menu_item_new()
                                    : gtk_menu_item_new_with_mnemonic(escape_menu_text(label).c_str());
    gtk_widget_set_sensitive(item, sensitive);
    if (id != nullptr) {
        g_object_set_data(G_OBJECT(item), item_id_key, const_cast<char*>(id));
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

// A new menu for the view; "open" comes first.
GtkWidget* build_tray_menu(const TrayView& view, GtkWidget** open_item) {
    GtkWidget* menu = gtk_menu_new();
    *open_item = append_item(menu, "Otwórz Tolvkę", "open-app", true);
    append_item(menu, "", nullptr, false);
    for (const auto& line : view.lines) append_item(menu, line, nullptr, false);
    append_item(menu, "", nullptr, false);
    append_item(menu, "Synchronizuj teraz", "sync-now", view.sync_enabled);
    if (view.stop_visible) append_item(menu, "Zatrzymaj pracę w tle", "stop", true);
    return menu;
}

void set_menu(const TrayView& view) {
    GtkWidget* open_item = nullptr;
    GtkWidget* menu = build_tray_menu(view, &open_item);
    // The old target goes first: it is destroyed with the menu it lies in.
    app_indicator_set_secondary_activate_target(tray->indicator, nullptr);
    app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
    // A middle click opens the desktop program.
    app_indicator_set_secondary_activate_target(tray->indicator, open_item);
}

// The image file of the view's icon, written afresh; the two dot states have
// names of their own, so that hosts that cache icons by name see the change.
// Answers the file's path.
app_lib::Result<std::string> write_icon(bool badge) {
    auto image = TRY(build_tray_icon(badge));
    const std::string name = badge ? "tolvka-tray-badge" : "tolvka-tray";
    // The indicator is given the file's full path rather than a name looked up in
    // an icon-theme folder: with a theme folder set, the indicator library read
    // outside its memory from the main loop (seen under the address sanitizer).
    const auto path = std::filesystem::path(tray->icon_dir) / (name + ".png");
    TRY(write_png(path, image));
    return path.string();
}

void log_icon_position() {
    // The indicator's host does not report where it shows the icon.
    log::info(log_target, "ikona w pasku menu: pozycja nieznana");
}

// The indicator's tooltip is its title; its icon's accessible description,
// what a screen reader says of the icon, carries the same text.
void set_tooltip(const TrayView& view) {
    app_indicator_set_title(tray->indicator, view.tooltip.c_str());
    app_indicator_set_icon_full(tray->indicator, tray->icon_path.c_str(), view.tooltip.c_str());
}

bool apply_tray_view(const TrayView& view, bool badge_changed) {
    set_menu(view);
    bool image_ok = true;
    if (badge_changed) {
        if (auto icon = write_icon(view.badge)) {
            tray->icon_path = *icon;
        } else {
            log::warn(log_target, "nie udało się zmienić ikony: {}", icon.error().text());
            image_ok = false;
        }
    }
    set_tooltip(view);
    return image_ok;
}

// The indicator library offers panels no `Activate` (a left click), so a
// panel would show the menu instead. The item's own calls of it are taken
// off the bus here, before the library would refuse them, and answered on
// the icon's thread, which opens the desktop program.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr std::string_view item_path_prefix = "/org/ayatana/NotificationItem/";

gboolean on_activate_call(gpointer data) {
    auto* call = static_cast<GDBusMessage*>(data);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(call);
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(bus);
    }
    tray->launcher.open_desktop_app();
    return G_SOURCE_REMOVE;
}

GDBusMessage* take_activate_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (g_strcmp0(g_dbus_message_get_interface(message), item_interface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 || path == nullptr ||
        !std::string_view(path).starts_with(item_path_prefix))
        return message;
    // Filters run on the bus's own thread: the call moves to the icon's.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_activate_call, message, g_object_unref);
    return nullptr;
}

void take_left_clicks() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        // The indicator needs the same bus; without it the icon falls back to the tray area.
        log::warn(log_target, "brak magistrali sesji: {}", error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return;
    }
    g_dbus_connection_add_filter(bus, take_activate_calls, nullptr, nullptr);
    // The connection is shared with the indicator and lives as long as the program.
}

gboolean on_loop_start(gpointer) {
    const TrayView view = tray->state.start_view(app_lib::util::now());
    try {
        auto icon = write_icon(view.badge);
        if (!icon) {
            log::error(log_target, "nie udało się utworzyć ikony: {}", icon.error().text());
            end_program(1);
        }
        tray->icon_path = *icon;
        take_left_clicks();
        tray->indicator =
            app_indicator_new("pl.tovo.tolvka.tray", icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        set_tooltip(view);
        set_menu(view);
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    } catch (const std::exception&) {
        log::error(log_target, "nie udało się utworzyć ikony");
        end_program(1);
    }
    log_icon_position();
    tray->state.icon_created(view);
    return G_SOURCE_REMOVE;
}

gboolean on_view_posted(gpointer) {
    auto taken = tray->views.take(ViewPacer::Clock::now());
    if (const auto* wait = std::get_if<std::chrono::milliseconds>(&taken)) {
        g_timeout_add(static_cast<guint>(wait->count()), on_view_posted, nullptr);
        return G_SOURCE_REMOVE;
    }
    const auto* view = std::get_if<TrayView>(&taken);
    if (!view) return G_SOURCE_REMOVE;
    if (auto change = tray->state.offer(*view)) {
        const bool image_ok = apply_tray_view(*view, change->badge_changed);
        if (change->badge_changed && image_ok) log_icon_position();
        tray->state.applied(*view, *change, image_ok);
    }
    return G_SOURCE_REMOVE;
}

bool post_view(TrayView view) {
    if (tray->views.post(std::move(view))) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_view_posted, nullptr, nullptr);
    return true;
}

// $XDG_RUNTIME_DIR/pl.tovo.tolvka, private to the user.
std::string icon_folder() {
    std::string folder = std::string(g_get_user_runtime_dir()) + "/pl.tovo.tolvka";
    g_mkdir_with_parents(folder.c_str(), 0700);
    g_chmod(folder.c_str(), 0700);
    return folder;
}

} // namespace

int main(int argc, char** argv) {
    auto args = parse_tray_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!args) {
        std::fprintf(stderr, "tolvka-tray: %s\n", args.error().c_str());
        return 2;
    }
    auto console = log::install_console(log::Filter::from_env("info"), log::ConsoleStyle::Bare);

    auto parent = app_lib::daemon::ParentProcess::open(args->follow_parent);
    if (!parent) {
        log::error(log_target, "--follow-parent: {}", parent.error().text());
        return 1;
    }

    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        // No display: the service takes this code for "no screen", not a failure.
        log::error(log_target, "nie udało się uruchomić pętli zdarzeń");
        return 3;
    }
    tray = new Tray;
    tray->icon_dir = icon_folder();
    g_idle_add(on_loop_start, nullptr);

    auto shared = std::make_shared<TrayShared>(args->data_dir, post_view);
    const std::uint32_t pid = parent->pid();
    FollowedProcess followed{pid, [&parent] { return parent->is_alive(); }};
    std::unique_ptr<TrayWorker> worker;
    std::thread worker_thread;
    try {
        worker = std::make_unique<TrayWorker>(shared, std::move(followed), tray->actions);
        worker_thread = std::thread([&worker] { end_program(worker->run()); });
    } catch (const std::system_error& e) {
        log::error(log_target, "nie udało się uruchomić wątku roboczego: {}", e.what());
        return 1;
    }
    // The program ends only from the worker; the loop never returns.
    gtk_main();
    end_program(1);
}
