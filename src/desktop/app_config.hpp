// The desktop program's built-in identity and window: constants that the
// window, the asset scheme and the authority share. Nothing here is read
// from disk.
//
// The page reaches every registered command, so every reply of the
// application's own scheme carries a strict content-security policy, and the
// page repeats it as a meta element: scripts come only from the scheme's own
// files (no inline script, no eval), nothing is fetched from the network.
#pragma once

#include <string_view>

namespace app_lib::lib {

inline constexpr std::string_view product_name = "Tolvka";
inline constexpr std::string_view application_id = "pl.tovo.tolvka";
inline constexpr std::string_view description = "Aplikacja fakturowa z integracją KSeF";

inline constexpr std::string_view main_window_label = "main";
inline constexpr int default_window_width = 1280;
inline constexpr int default_window_height = 800;
inline constexpr int minimum_window_width = 960;
inline constexpr int minimum_window_height = 600;

// The page's own origin: "tolvka://app/index.html".
inline constexpr std::string_view app_scheme = "tolvka";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view start_address = "tolvka://app/index.html";

inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// The desktop entry whose launcher badge the program sets.
inline constexpr std::string_view launcher_entry_uri = "application://pl.tovo.tolvka.desktop";

} // namespace app_lib::lib
