// The window's own commands: the launcher badge, the restart after an
// update, the notices about a damaged preferences file, the default name
// of a bank payment file and the light or dark look.
#include <gio/gio.h>

#include "commands/payment_file.hpp"
#include "commands/registry.hpp"
#include "desktop/app_config.hpp"
#include "desktop/appearance.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell.hpp"
#include "settings/preferences.hpp"
#include "util/log.hpp"

namespace app_lib::desktop {

namespace {

using commands::CommandContext;
using commands::ErrorForm;
using commands::param;
using commands::RunMode;

// The launcher-entry signal of the session bus: a count badge on the
// program's desktop entry, hidden for 0.
Result<void> set_dock_badge_core(std::uint32_t count) {
    // One error slot serves both calls. A failed connection leaves bus null and fills the slot;
    // the emission runs only after a good connection, so the slot is still null when it is passed
    // again, as GLib requires. The check below therefore covers both failures.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
        // A count of 0 still sends the signal, because that is what takes an earlier badge away: 3
        // sends count 3 with count-visible true, 0 sends count 0 with count-visible false.
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count != 0));
        std::string uri(lib::launcher_entry_uri);
        // The null destination makes this a broadcast without a reply, so success does not tell
        // whether a launcher showed the badge. g_variant_new uses up the builder and the emission
        // takes the floating variant, so neither is freed here.
        g_dbus_connection_emit_signal(bus, nullptr, "/pl/tovo/tolvka", "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
        g_object_unref(bus);
    }
    if (error) {
        // Copied first, since the message belongs to the error and goes with it.
        std::string cause = error->message;
        g_error_free(error);
        log::error("app_lib::util", "Nie udało się ustawić odznaki dock: {}", cause);
        return fail("Nie udało się ustawić odznaki dock: " + cause);
    }
    return {};
}

Result<void> set_dock_badge(const CommandContext&, std::uint32_t count) { return set_dock_badge_core(count); }

Result<std::vector<std::string>> take_corrupt_preferences_notices(const CommandContext&) {
    return preferences::take_corrupt_preferences_notices();
}

Result<std::string> default_payment_file_name(const CommandContext&, commands::payment_file::PaymentFormat format) {
    return commands::payment_file::payment_file_default_name(format);
}

Result<Appearance> get_appearance(const CommandContext&) { return current_appearance(); }

// The choice is kept first: a look that could not be kept would be gone at the next start.
Result<Appearance> set_appearance(const CommandContext&, ThemeChoice theme) {
    // Without an appearance file nothing is saved and the theme is still applied. A failed save
    // returns before apply_theme, so the look does not change and the page gets the error.
    if (auto file = appearance_file())
        if (auto saved = save_theme_choice(*file, theme); !saved) {
            log::error("app_lib::desktop", "Nie udało się zapisać wyboru motywu: {}", saved.error().text());
            return fail("Nie udało się zapisać wyboru motywu: " + saved.error().text());
        }
    return apply_theme(theme);
}

Result<void> restart_for_update(const CommandContext&) {
    exit_and_restart(); // never returns
}

} // namespace

// Each function parameter after the context needs its own param of the same type, with the key the
// page sends: the std::uint32_t of set_dock_badge is listed as "count".
std::vector<commands::CommandRow> shell_command_rows() {
    return {
        commands::command("set_dock_badge", RunMode::Inline, ErrorForm::Text, &set_dock_badge,
                          param<std::uint32_t>("count")),
        commands::command("take_corrupt_preferences_notices", RunMode::Inline, ErrorForm::Text,
                          &take_corrupt_preferences_notices),
        commands::command("default_payment_file_name", RunMode::Inline, ErrorForm::Text, &default_payment_file_name,
                          param<commands::payment_file::PaymentFormat>("format")),
        commands::command("get_appearance", RunMode::Inline, ErrorForm::Text, &get_appearance),
        commands::command("set_appearance", RunMode::Inline, ErrorForm::Text, &set_appearance,
                          param<ThemeChoice>("theme")),
        commands::command("restart_for_update", RunMode::Inline, ErrorForm::Text, &restart_for_update),
    };
}

const commands::CommandTable& desktop_command_table() {
    // Built on the first call and shared by reference afterwards; initialisation of a local static
    // is thread-safe.
    static const commands::CommandTable table([] {
        // The general rows are copied, so commands::command_table() itself does not gain the
        // window's commands.
        auto rows = std::vector<commands::CommandRow>(commands::command_table().rows().begin(),
                                                      commands::command_table().rows().end());
        for (auto& row : shell_command_rows()) rows.push_back(std::move(row));
        return rows;
    }());
    return table;
}

} // namespace app_lib::desktop
