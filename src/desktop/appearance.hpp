// The window's light or dark look: the user's choice (as the system has it,
// light, dark), kept in "appearance.json" of the program's configuration
// folder, and the look in force. The desktop's own preference is read from
// the settings portal (org.freedesktop.appearance color-scheme) and from the
// GTK theme; the program then asks GTK for the dark variant of its theme or
// not, so that the menus, the file choosers and the native lists of the
// page's drop-downs are painted in the same look as the page, and the page's
// prefers-color-scheme follows.
//
// Only the main thread calls in here (GTK).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::desktop {

enum class ThemeChoice : std::uint8_t { System, Light, Dark };
const records::EnumDesc& describe_enum(const ThemeChoice*);

struct Appearance {
    ThemeChoice theme = ThemeChoice::System;
    bool dark = false; // the look in force
    friend bool operator==(const Appearance&, const Appearance&) = default;
};
const records::RecordDesc& describe(const Appearance*);

// The file of the choice, none without a configuration folder.
std::optional<std::filesystem::path> appearance_file();
// The stored choice; a file missing or unreadable is System (an unreadable one is logged).
ThemeChoice load_theme_choice(const std::filesystem::path& file);
Result<void> save_theme_choice(const std::filesystem::path& file, ThemeChoice choice);

// Whether the desktop asks for dark: the portal's answer when it gives one,
// else the GTK theme as the program found it (a "-dark" or ":dark" theme, or
// the dark variant asked for by the user's GTK settings).
bool system_prefers_dark();

// Applies the choice to GTK and gives the look in force.
Appearance apply_theme(ThemeChoice choice);

// Applies the look again whenever the desktop's own preference changes
// while the choice is System (the portal's signal); the page hears it as a
// change of prefers-color-scheme.
void follow_system_theme();

// The choice and the look last applied in this process.
Appearance current_appearance();

} // namespace app_lib::desktop
