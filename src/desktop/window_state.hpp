// The saved state of the main window and the geometry guard before its
// first show.
//
// ".window-state.json" (configuration folder) maps window labels to their
// saved size and position. Before the window exists, bloated entries
// (a side above 10922 physical pixels or an area above 59652323) are removed
// from the file; on the first "app:ready" the live window is checked against
// its monitors: a size below 960 × 600 or beyond the screen is corrected, a
// window lying off every monitor is centred, and the corrected aspects are
// saved. Nothing here stops the program: failures are notes or log records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace app_lib::startup::window {

inline constexpr double maximum_side = 10922;
inline constexpr double maximum_area = 59652323;

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct Monitor {
    Rect physical; // in physical pixels
    double scale = 1;
};

struct SizeCorrection {
    Size size;
    std::string reason;
    friend bool operator==(const SizeCorrection&, const SizeCorrection&) = default;
};

// Saved aspects: size = 1, position = 2.
enum class StateFlags : unsigned { Size = 1, Position = 2, SizeAndPosition = 3 };

// $XDG_CONFIG_HOME/pl.tovo.tolvka/.window-state.json; none without a configuration folder.
std::optional<std::filesystem::path> window_state_path();

// The note for the start-up log when no configuration folder is known.
std::string missing_config_dir_note();

// Removes bloated entries from the file; the note to log at WARN, if any.
std::optional<std::string> sanitize_window_state(const std::filesystem::path& path);

// The monitor's size in logical pixels; none (with a WARN) when unusable.
std::optional<Size> monitor_logical_size(const Monitor& monitor, std::string_view label);

std::optional<SizeCorrection> decide_size_correction(std::optional<Size> logical_inner, Size physical_inner,
                                                     std::optional<Size> screen_bound, Size minimum, Size fallback);

// What the guard needs of a live window.
class GuardedWindow {
  public:
    virtual ~GuardedWindow() = default;
    virtual Result<Size> inner_size() = 0; // physical
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<Rect> outer_rect() = 0; // physical position and size
    virtual Result<void> set_logical_size(Size size) = 0;
    virtual Result<void> center() = 0;
    virtual Result<void> save_state(StateFlags flags) = 0;
};

void guard_window_geometry(GuardedWindow& window);

} // namespace app_lib::startup::window
