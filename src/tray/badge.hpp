// The tray icon's image: the program's 32 × 32 artwork, decoded afresh into
// straight RGBA bytes for every icon, with the red notification dot painted
// into the top-right corner when the view asks for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tolvka_tray {

struct Rgba {
    std::uint8_t r, g, b, a;
};
inline constexpr Rgba badge_colour{0xE5, 0x39, 0x35, 0xFF};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // row by row from the top left, R G B A
};

// The embedded artwork (PNG), generated into the build.
std::span<const unsigned char> tray_icon_png();

// Paints the dot with its transparent ring in place; `length` must hold width × height × 4 bytes.
void draw_badge_dot(std::uint8_t* rgba, std::size_t length, std::uint32_t width, std::uint32_t height, Rgba colour);

// Fails with "niepoprawny PNG ikony: {decoder's message}".
app_lib::Result<RgbaImage> decode_png(std::span<const unsigned char> png);
// The artwork, with the dot when `badge` is set.
app_lib::Result<RgbaImage> build_tray_icon(bool badge);

// Writes the image as an RGBA PNG, atomically.
app_lib::Result<void> write_png(const std::filesystem::path& path, const RgbaImage& image);

} // namespace tolvka_tray
