// Logo files made in the test: PNG images of any size (small on disk, one
// bit per pixel), and SVG logos with a filter, many groups or embedded images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "crypto/primitives.hpp"

namespace test_support {

inline void append_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// A whole PNG of the given size (one bit of grey per pixel, all black); with
// `broken_data` its header is right but its image data is no zlib stream.
inline std::string png_image(std::uint32_t width, std::uint32_t height, bool broken_data = false) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    const auto chunk = [&](std::string_view type, std::string_view data) {
        append_be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(type) + std::string(data);
        out += body;
        append_be32(out, static_cast<std::uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    std::string header;
    append_be32(header, width);
    append_be32(header, height);
    header += std::string("\x01\0\0\0\0", 5);
    chunk("IHDR", header);
    const std::string rows(height * (1 + (width + 7) / 8), '\0');
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(size);
    chunk("IDAT", broken_data ? std::string("these bytes are no zlib stream") : packed);
    chunk("IEND", "");
    return out;
}

// An SVG with a filter of the given primitive, drawn on a rectangle.
inline std::string filtered(std::string_view primitive, std::string_view region = "") {
    return fmt::format(
        R"~(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="30"><filter id="f" {}>{}</filter>)~"
        R"~(<rect filter="url(#f)" width="80" height="30"/></svg>)~",
        region, primitive);
}

inline std::string kernel(int order, int values) {
    std::string matrix;
    for (int i = 0; i < values; ++i) matrix += i == 0 ? "1" : " 0";
    return fmt::format(R"~(<feConvolveMatrix order="{}" kernelMatrix="{}"/>)~", order, matrix);
}

inline std::string groups(std::size_t count, std::string_view group = "<g/>") {
    std::string out = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3">)~";
    for (std::size_t i = 0; i < count; ++i) out += group;
    return out + "<rect width=\"8\" height=\"3\"/></svg>";
}

inline std::string with_images(const std::vector<std::string>& images) {
    std::string out = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3">)~";
    for (const auto& image : images)
        out += R"~(<image width="8" height="3" href="data:image/png;base64,)~" + app_lib::crypto::base64_encode(image) +
               "\"/>";
    return out + "</svg>";
}

struct LogoFile {
    std::string name; // as stored in "logos"
    std::string bytes;
};

// The logos that ended, stalled or exhausted the programs that drew them,
// each as an earlier version could have stored it.
inline std::vector<LogoFile> exhausting_logos() {
    return {
        {"1_kernel.svg", filtered(kernel(50, 2500))},
        {"1_octaves.svg", filtered(R"(<feTurbulence baseFrequency="0.1" numOctaves="1000"/>)")},
        {"1_million_octaves.svg", filtered(R"(<feTurbulence baseFrequency="0.1" numOctaves="1000000"/>)")},
        {"1_groups.svg", groups(1'000'000)},
        {"1_embedded.svg", with_images({png_image(20000, 20000)})},
        {"1_pixels.png", png_image(20000, 20000)},
    };
}

// Within every bound of an upload, and still more work than a drawing may take.
inline std::string slow_logo() {
    std::string out = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="300" viewBox="0 0 800 300">)~"
                      R"~(<filter id="f" x="-4" y="-4" width="9" height="9"><feTurbulence baseFrequency="0.5" )~"
                      R"~(numOctaves="10"/><feMorphology radius="20"/></filter>)~";
    for (int i = 0; i < 200; ++i) out += R"~(<rect filter="url(#f)" width="800" height="300"/>)~";
    return out + "</svg>";
}

// A stand-in for the drawing program: a shell script of the given body,
// which gets the pieces to draw on its standard input.
inline std::filesystem::path drawing_stand_in(const std::filesystem::path& path, std::string_view body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace test_support
