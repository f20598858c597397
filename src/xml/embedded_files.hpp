// The schema files the program carries: the official FA(3) schema with the
// base type schemas it imports and the catalogue that maps their registry
// addresses to the carried copies. Generated into the build at build time
// from third_party/ksef (see cmake/embed_files.cmake), so validation never
// reads a file or reaches the network.
#pragma once

#include <span>
#include <string_view>

namespace app_lib::xml {

struct EmbeddedFile {
    std::string_view path; // relative to third_party/ksef, as the catalogue names it
    std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

} // namespace app_lib::xml
