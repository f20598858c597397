/*
 * Decodes the tray icon to RGBA pixels, draws a dot in its upper right corner when asked, and
 * writes such images out as PNG. Pixels are four bytes each, row after row without padding, with
 * colour not multiplied by alpha; the decoder, the drawing and the writer all rely on that layout.
 */
#include "tray/badge.hpp"

#include <algorithm>
#include <cmath>

#include <png.h>

#include "util/util.hpp"

namespace tolvka_tray {

namespace {

std::uint8_t round_byte(float value) {
    // Halves away from zero, then into 0-255.
    const float rounded = std::round(value);
    // Clamping comes before the cast because converting a float outside the target's range is
    // undefined.
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

} // namespace

// Blends a dot into the pixels in place and clears a ring around it, so that the dot stands apart
// from the icon. Sizes follow the shorter side: for 32 × 32 the dot's radius is 5.76, the cleared
// circle's is 8, and the centre lies at (25.74, 6.26).
void draw_badge_dot(std::uint8_t* rgba, std::size_t length, std::uint32_t width, std::uint32_t height, Rgba colour) {
    if (width == 0 || height == 0) return;
    if (length < static_cast<std::size_t>(width) * height * 4) return; // a caller's error; never written past the end
    const float m = static_cast<float>(std::min(width, height));
    const float r = 0.18f * m;
    const float outer = r + 0.07f * m;
    const float cx = static_cast<float>(width) - r - 0.5f;
    const float cy = r + 0.5f;
    const float dot[3] = {static_cast<float>(colour.r), static_cast<float>(colour.g), static_cast<float>(colour.b)};
    const float dot_alpha = static_cast<float>(colour.a);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - cx;
            const float dy = static_cast<float>(y) + 0.5f - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Coverage of the cleared circle and of the dot, falling from 1 to 0 across one pixel
            // at the edge for smooth outlines; exactly on the edge it is 0.5. The outer radius is
            // the larger, so a pixel with `o` at 0 has no dot either and can be skipped.
            const float o = std::clamp(outer - d + 0.5f, 0.0f, 1.0f);
            const float c = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
            if (o == 0.0f) continue;
            std::uint8_t* pixel = rgba + 4 * (static_cast<std::size_t>(y) * width + x);
            // `b` is the old alpha left after clearing, `s` the dot's alpha, and `u` the alpha of
            // the dot laid over the rest. Inside the dot `b` is 0 and the pixel takes the dot's
            // colour; in the ring `u` is 0, so the division is skipped and only alpha changes.
            const float b = static_cast<float>(pixel[3]) * (1.0f - o);
            const float s = c * dot_alpha;
            const float u = s + b * (1.0f - c);
            if (u > 0.0f)
                for (int channel = 0; channel < 3; ++channel)
                    pixel[channel] =
                        round_byte((static_cast<float>(pixel[channel]) * b * (1.0f - c) + dot[channel] * s) / u);
            pixel[3] = round_byte(u);
        }
}

app_lib::Result<RgbaImage> decode_png(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    auto fail = [&image]() {
        // The message is copied out before the image is released.
        std::string message = image.message;
        png_image_free(&image);
        return app_lib::Result<RgbaImage>(app_lib::fail(fmt::format("niepoprawny PNG ikony: {}", message)));
    };
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return fail();
    // Must stand between the two read calls and before the resize: the first call fills in the
    // file's own format, and this one makes libpng convert to four 8-bit channels, which
    // PNG_IMAGE_SIZE then counts.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return fail();
    return out;
}

app_lib::Result<RgbaImage> build_tray_icon(bool badge) {
    auto image = TRY(decode_png(tray_icon_png()));
    if (badge) draw_badge_dot(image.pixels.data(), image.pixels.size(), image.width, image.height, badge_colour);
    return image;
}

app_lib::Result<void> write_png(const std::filesystem::path& path, const RgbaImage& image) {
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // This first pass only measures the encoded size. It is a macro that takes the addresses of
    // `info` and `size` itself, hence no `&`. The pixels must cover width × height × 4 bytes,
    // since libpng receives no length.
    if (!png_image_write_get_memory_size(info, size, 0, image.pixels.data(), 0, nullptr))
        return app_lib::fail(fmt::format("nie udało się zapisać PNG: {}", info.message));
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&info, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return app_lib::fail(fmt::format("nie udało się zapisać PNG: {}", info.message));
    // The second pass stores the number of bytes really written in `size`, so the buffer is cut to
    // it before saving.
    bytes.resize(size);
    return app_lib::util::write_file_atomic(path, bytes);
}

} // namespace tolvka_tray
