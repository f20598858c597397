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
#include <mutex>
#include <set>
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
    std::shared_ptr<TrayShared> shared; // the worker's, set before the loop runs
    std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>();
    TrayUiState state;
    // Posted to by the worker's thread as well; it keeps its own lock.
    ViewPacer views;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr; // the indicator's, kept for the program's life
    // The view's lines as the menu holds them, each with its entry, and the
    // two action entries below them (the stop entry only while it is shown).
    std::vector<std::pair<std::string, GtkWidget*>> status_items;
    GtkWidget* sync_item = nullptr;
    GtkWidget* stop_item = nullptr;
    std::string icon_dir;
    std::string icon_path; // the image shown now
};

Tray* tray = nullptr; // main thread only, but for `views`

// The window opens on the environment of the service the menu shows.
void open_app() { tray->launcher.open_desktop_app(tray->shared->shown_environment()); }

void on_menu_event(std::string_view id) {
    if (id == "open-app")
        open_app();
    else if (id == "sync-now")
        tray->actions->send(TrayAction::SyncNow);
    else if (id == "stop")
        tray->actions->send(TrayAction::Stop);
}

void on_item_activate(GtkMenuItem* item, gpointer) {
    if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key))) on_menu_event(id);
}

GtkWidget* new_item(const std::string& label, const char* id, bool sensitive) {
    GtkWidget* item = label.empty() ? gtk_separator_menu_item_new()
                                    : gtk_menu_item_new_with_mnemonic(escape_menu_text(label).c_str());
    gtk_widget_set_sensitive(item, sensitive);
    if (id != nullptr) {
        g_object_set_data(G_OBJECT(item), item_id_key, const_cast<char*>(id));
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    gtk_widget_show(item);
    return item;
}

GtkWidget* append_item(GtkWidget* menu, const std::string& label, const char* id, bool sensitive) {
    GtkWidget* item = new_item(label, id, sensitive);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The entries above the view's lines: "open" and its separator.
constexpr int lines_start = 2;

// The menu's lines become the view's: a line that stays keeps its entry,
// and with it the identifier the panel knows it by, so a click on the menu
// as it was drawn is still taken; only the lines that went are removed and
// the new ones put in their places (the longest run of lines in common, in
// order, stays).
void set_status_lines(const std::vector<std::string>& lines) {
    auto& items = tray->status_items;
    const std::size_t old_count = items.size(), new_count = lines.size();
    // common[i][j]: the longest run in common of the old lines from i and the new from j.
    std::vector<std::vector<std::size_t>> common(old_count + 1, std::vector<std::size_t>(new_count + 1, 0));
    for (std::size_t i = old_count; i-- > 0;)
        for (std::size_t j = new_count; j-- > 0;)
            common[i][j] =
                items[i].first == lines[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    std::vector<GtkWidget*> kept(new_count, nullptr);
    std::vector<bool> stays(old_count, false);
    for (std::size_t i = 0, j = 0; i < old_count && j < new_count;) {
        if (items[i].first == lines[j]) {
            kept[j++] = items[i].second;
            stays[i++] = true;
        } else if (common[i + 1][j] >= common[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    for (std::size_t i = 0; i < old_count; ++i)
        if (!stays[i]) gtk_widget_destroy(items[i].second);
    std::vector<std::pair<std::string, GtkWidget*>> now;
    now.reserve(new_count);
    for (std::size_t j = 0; j < new_count; ++j) {
        GtkWidget* item = kept[j];
        if (item == nullptr) {
            item = new_item(lines[j], nullptr, false);
            gtk_menu_shell_insert(GTK_MENU_SHELL(tray->menu), item, lines_start + static_cast<int>(j));
        }
        now.emplace_back(lines[j], item);
    }
    items = std::move(now);
}

void set_stop_item(bool visible) {
    if (visible && tray->stop_item == nullptr)
        tray->stop_item = append_item(tray->menu, "Zatrzymaj pracę w tle", "stop", true);
    else if (!visible && tray->stop_item != nullptr)
        gtk_widget_destroy(std::exchange(tray->stop_item, nullptr));
}

// The indicator is given its menu once: a new menu would register the
// item with the panel's watcher again. Each view changes the entries below
// "open" in place, which the menu's exporter follows.
void set_menu(const TrayView& view) {
    if (tray->menu == nullptr) {
        tray->menu = gtk_menu_new();
        GtkWidget* open_item = append_item(tray->menu, "Otwórz Tolvkę", "open-app", true);
        append_item(tray->menu, "", nullptr, false);
        append_item(tray->menu, "", nullptr, false);
        tray->sync_item = append_item(tray->menu, "Synchronizuj teraz", "sync-now", view.sync_enabled);
        set_status_lines(view.lines);
        set_stop_item(view.stop_visible);
        app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
        // A middle click opens the desktop program.
        app_indicator_set_secondary_activate_target(tray->indicator, open_item);
        return;
    }
    set_status_lines(view.lines);
    gtk_widget_set_sensitive(tray->sync_item, view.sync_enabled);
    set_stop_item(view.stop_visible);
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

// The item's `ToolTip`, which the indicator library does not offer: the
// bus filter below answers it from here, from the icon's thread and the bus's.
struct ItemToolTip {
    std::mutex mutex;
    std::string text;
    std::string item_path;                                     // as the item registered it
    std::set<std::pair<std::string, std::uint32_t>> all_asked; // sender and serial of a GetAll
};
ItemToolTip tool_tip;

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr std::string_view item_path_prefix = "/org/ayatana/NotificationItem/";

// (icon name, icon pixmaps, title, description)
GVariant* tool_tip_value(const std::string& text) {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), text.c_str(),
                         "");
}

// The indicator's tooltip is its title and its `ToolTip`; its icon's
// accessible description, what a screen reader says of the icon, carries
// the same text.
void set_tooltip(const TrayView& view) {
    app_indicator_set_title(tray->indicator, view.tooltip.c_str());
    app_indicator_set_icon_full(tray->indicator, tray->icon_path.c_str(), view.tooltip.c_str());
    std::string path;
    {
        std::lock_guard lock(tool_tip.mutex);
        if (tool_tip.text == view.tooltip) return;
        tool_tip.text = view.tooltip;
        path = tool_tip.item_path;
    }
    if (path.empty()) return; // not registered yet: the panel reads it when it comes
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), item_interface, "NewToolTip", nullptr, nullptr);
        g_object_unref(bus);
    }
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
// Answers a call taken off the bus; `body` (floating) or none.
void reply_to(GDBusMessage* call, GVariant* body) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        if (body != nullptr) g_variant_unref(g_variant_ref_sink(body));
        return;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    if (body != nullptr) g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(bus);
}

gboolean on_activate_call(gpointer data) {
    reply_to(static_cast<GDBusMessage*>(data), nullptr);
    open_app();
    return G_SOURCE_REMOVE;
}

bool is_item_path(const char* path) { return path != nullptr && std::string_view(path).starts_with(item_path_prefix); }

gboolean on_tool_tip_call(gpointer data) {
    std::string text;
    {
        std::lock_guard lock(tool_tip.mutex);
        text = tool_tip.text;
    }
    reply_to(static_cast<GDBusMessage*>(data), g_variant_new("(v)", tool_tip_value(text)));
    return G_SOURCE_REMOVE;
}

// A Get of `ToolTip`, answered here; a GetAll, whose reply gets `ToolTip`
// added on its way out.
GDBusMessage* take_tool_tip_call(GDBusMessage* message) {
    GVariant* body = g_dbus_message_get_body(message);
    const char* member = g_dbus_message_get_member(message);
    if (body == nullptr || !is_item_path(g_dbus_message_get_path(message))) return message;
    if (g_strcmp0(member, "Get") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const char* interface = nullptr;
        const char* property = nullptr;
        g_variant_get(body, "(&s&s)", &interface, &property);
        if (g_strcmp0(interface, item_interface) != 0 || g_strcmp0(property, "ToolTip") != 0) return message;
        // Filters run on the bus's own thread: the answer goes from the icon's.
        g_idle_add_full(G_PRIORITY_DEFAULT, on_tool_tip_call, message, g_object_unref);
        return nullptr;
    }
    if (g_strcmp0(member, "GetAll") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const char* interface = nullptr;
        g_variant_get(body, "(&s)", &interface);
        if (g_strcmp0(interface, item_interface) == 0 && g_dbus_message_get_sender(message) != nullptr) {
            std::lock_guard lock(tool_tip.mutex);
            tool_tip.all_asked.emplace(g_dbus_message_get_sender(message), g_dbus_message_get_serial(message));
        }
    }
    return message;
}

// The library's answer to a GetAll of the item's properties, with `ToolTip`.
GDBusMessage* with_tool_tip(GDBusMessage* message) {
    const char* destination = g_dbus_message_get_destination(message);
    std::string text;
    {
        std::lock_guard lock(tool_tip.mutex);
        if (destination == nullptr ||
            tool_tip.all_asked.erase({destination, g_dbus_message_get_reply_serial(message)}) == 0)
            return message;
        text = tool_tip.text;
    }
    GVariant* body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return message;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    GVariant* given = g_variant_get_child_value(body, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, given);
    const char* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        if (g_strcmp0(name, "ToolTip") != 0) g_variant_builder_add(&properties, "{sv}", name, value);
        g_variant_unref(value);
    }
    g_variant_unref(given);
    g_variant_builder_add(&properties, "{sv}", "ToolTip", tool_tip_value(text));
    GError* error = nullptr;
    GDBusMessage* changed = g_dbus_message_copy(message, &error);
    if (changed == nullptr) {
        g_error_free(error);
        g_variant_builder_clear(&properties);
        return message;
    }
    g_dbus_message_set_body(changed, g_variant_new("(a{sv})", &properties));
    g_object_unref(message);
    return changed;
}

// The item's own registration with the watcher names its path.
void note_registration(GDBusMessage* message) {
    if (g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") != 0) return;
    GVariant* body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return;
    const char* given = nullptr;
    g_variant_get(body, "(&s)", &given);
    if (!is_item_path(given)) return;
    std::lock_guard lock(tool_tip.mutex);
    tool_tip.item_path = given;
}

GDBusMessage* filter_item_messages(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    const auto type = g_dbus_message_get_message_type(message);
    if (!incoming) {
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return with_tool_tip(message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) note_registration(message);
        return message;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") == 0)
        return take_tool_tip_call(message);
    if (g_strcmp0(g_dbus_message_get_interface(message), item_interface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
        !is_item_path(g_dbus_message_get_path(message)))
        return message;
    // Filters run on the bus's own thread: the call moves to the icon's.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_activate_call, message, g_object_unref);
    return nullptr;
}

void take_item_calls() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        // The indicator needs the same bus; without it the icon falls back to the tray area.
        log::warn(log_target, "brak magistrali sesji: {}", error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return;
    }
    g_dbus_connection_add_filter(bus, filter_item_messages, nullptr, nullptr);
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
        take_item_calls();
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
    tray->shared = shared;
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
