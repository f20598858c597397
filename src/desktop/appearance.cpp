/*
 * Works out whether the program looks light or dark, tells GTK, and keeps the user's choice in a
 * JSON file. apply_theme is the centre: it combines the choice with system_prefers_dark, sets
 * GTK's dark-variant property and records the result in `applied`, which current_appearance
 * returns and the portal's signal handler consults. The preference comes from the settings portal
 * first and from GTK's own settings otherwise. Because apply_theme overwrites one of those
 * settings, its first value has to be remembered before that.
 */
#include "desktop/appearance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/dirs.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::desktop {

namespace {

constexpr std::string_view log_target = "app_lib::desktop";
// In the order of ThemeChoice's enumerators: saving indexes this array with the choice and loading
// casts the found index back, so both must change together.
constexpr std::array<std::string_view, 3> theme_texts = {"system", "light", "dark"};

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_settings = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

Appearance applied;

// Matches by ending: "Adwaita-dark" and the "Adwaita:dark" form used in GTK_THEME count, "Darkly"
// doesn't.
bool dark_theme_name(std::string_view name) {
    return name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("-Dark");
}

// Whether the user's GTK settings asked for the dark variant, as the program
// found them before it set the variant itself.
bool gtk_prefer_dark_at_start() {
    // The static is set on the first call and keeps that value. Read afresh after apply_theme, the
    // property would return the program's own setting, and a dark look would then keep itself dark
    // under System.
    static const bool prefer = [] {
        gboolean value = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &value, nullptr);
        return value == TRUE;
    }();
    return prefer;
}

bool gtk_theme_is_dark() {
    gchar* name = nullptr;
    // g_object_get hands over a newly allocated string, or null, hence the test below and the
    // g_free.
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    const bool dark = name && dark_theme_name(name);
    g_free(name);
    const char* forced = std::getenv("GTK_THEME");
    return dark || (forced && dark_theme_name(forced));
}

// color-scheme: 1 asks for dark, 2 for light, 0 or none for no preference.
std::optional<bool> dark_of_scheme(GVariant* value) {
    // Takes over the caller's reference and releases it on every path; null gives no preference.
    // The portal's Read wraps its value in a further variant, so a reply of (<<uint32 1>>) arrives
    // as <uint32 1>, takes one round here and gives true.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<bool> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const auto scheme = g_variant_get_uint32(value);
        if (scheme == 1) out = true;
        if (scheme == 2) out = false;
    }
    if (value) g_variant_unref(value);
    return out;
}

std::optional<bool> portal_prefers_dark() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    // The call below blocks the calling thread for up to 500 ms; an error or a time-out counts as
    // no answer, and the caller falls back to GTK's settings.
    GError* error = nullptr;
    // Never started for the question: a desktop without the portal answers at once.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, portal_name, portal_path, portal_settings, "Read",
                                    g_variant_new("(ss)", appearance_namespace, color_scheme_key),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        log::debug(log_target, "Motyw systemu: brak odpowiedzi portalu ustawień: {}", error ? error->message : "");
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    // Gives `value` a reference of its own, so the reply can be released first; dark_of_scheme
    // releases the value.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return dark_of_scheme(value);
}

} // namespace

// The pointer only selects the overload and is never read, so load_theme_choice can pass a null
// one.
const records::EnumDesc& describe_enum(const ThemeChoice*) {
    static const records::EnumDesc desc{"ThemeChoice", theme_texts};
    return desc;
}

const records::RecordDesc& describe(const Appearance*) {
    using R = Appearance;
    static const records::RecordDesc desc("Appearance", {
                                                            records::field<&R::theme>("theme"),
                                                            records::field<&R::dark>("dark"),
                                                        });
    return desc;
}

std::optional<std::filesystem::path> appearance_file() {
    auto folder = platform::app_config_dir();
    if (!folder) return std::nullopt;
    return *folder / "appearance.json";
}

ThemeChoice load_theme_choice(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ThemeChoice::System;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text gives a discarded value that is no object and so ends at
    // the warning below. {"theme": "dark"} finds index 2, which is ThemeChoice::Dark; an unknown
    // word also ends at the warning.
    const auto document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_object() && document.contains("theme") && document["theme"].is_string())
        if (auto index =
                describe_enum(static_cast<const ThemeChoice*>(nullptr)).find(document["theme"].get<std::string>()))
            return static_cast<ThemeChoice>(*index);
    log::warn(log_target, "Nieczytelny wybór motywu w {}: przyjmuję motyw systemu", file.string());
    return ThemeChoice::System;
}

Result<void> save_theme_choice(const std::filesystem::path& file, ThemeChoice choice) {
    nlohmann::ordered_json document;
    document["theme"] = theme_texts[static_cast<std::size_t>(choice)];
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return util::write_file_atomic(file, document.dump(2));
}

bool system_prefers_dark() {
    // Tests whether there is an answer, not what it says: a portal asking for light returns false
    // here and overrides a dark GTK theme.
    if (auto portal = portal_prefers_dark()) return *portal;
    return gtk_prefer_dark_at_start() || gtk_theme_is_dark();
}

Appearance apply_theme(ThemeChoice choice) {
    (void)gtk_prefer_dark_at_start(); // read before the program changes it
    // The system is asked only when the choice is System; Light and Dark make no bus call.
    const bool dark = choice == ThemeChoice::Dark || (choice == ThemeChoice::System && system_prefers_dark());
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    applied = {choice, dark};
    return applied;
}

Appearance current_appearance() { return applied; }

void follow_system_theme() {
    static bool following = false;
    if (following) return;
    // The connection stays for the process: the subscription lives on it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Set only once a connection exists, so a call without a bus can be repeated later, while a
    // call after success adds no second subscription.
    following = true;
    g_dbus_connection_signal_subscribe(
        bus, portal_name, portal_settings, "SettingChanged", portal_path, appearance_namespace,
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
            const gchar* key = nullptr;
            // SettingChanged carries namespace, key and value, so child 1 is the key. "&s" borrows
            // the text from `parameters`, so nothing is freed and it must not be kept past the
            // callback.
            g_variant_get_child(parameters, 1, "&s", &key);
            // The signal's own value is left unread; apply_theme asks the portal again. Under a
            // fixed Light or Dark the change is ignored, and a later switch to System reads the
            // preference anew.
            if (key && std::string_view(key) == color_scheme_key && applied.theme == ThemeChoice::System)
                apply_theme(ThemeChoice::System);
        },
        nullptr, nullptr);
}

} // namespace app_lib::desktop
