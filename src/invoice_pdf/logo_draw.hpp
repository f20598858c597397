// The drawing of a logo where a time and memory limit can stop it: a program
// of its own, "tolvka-logo-check" beside the programs, reads the pieces to
// draw on its standard input, limits its own address space and processor
// time, and draws each piece with the renderer module as a rendering would;
// it prints why a piece does not draw, or nothing. The drawing's bound is its
// processor time, which a busy machine does not change; the caller's clock
// only stops a program that hangs. A fresh program, not a fork of the
// caller: the drawing libraries keep worker threads and locks that a forked
// copy would not have.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::invoice_pdf::logo_draw {

inline constexpr const char* program_file = "tolvka-logo-check";

// What one drawing may take: processor time, and address space beyond what
// the program maps once the drawing libraries are loaded.
inline constexpr int cpu_seconds = 2;
inline constexpr std::size_t memory_limit_bytes = std::size_t{256} << 20;
inline constexpr std::size_t memory_limit_mib = memory_limit_bytes >> 20;

// A piece: "logo.svg" or "logo.png" drawn as the logo, or "image/png" or
// "image/jpeg" decoded as an image embedded in an SVG.
struct Piece {
    std::string kind;
    std::string bytes;
};

std::string encode(const std::vector<Piece>& pieces);
// None for input that is not a list of pieces.
std::optional<std::vector<Piece>> decode(std::string_view input);

} // namespace app_lib::invoice_pdf::logo_draw
