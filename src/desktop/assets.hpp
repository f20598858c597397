// The embedded front-end: every file of frontend/ stored as one Brotli stream
// in a table generated at build time, and the rule that answers a request of
// the page from it.
//
// Keys are request paths with a leading "/", compared byte for byte. Nothing
// is cached: each request decompresses its entry again. A path without an
// entry is answered with "/index.html", so the page's own routes load the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::lib {

struct AssetEntry {
    std::string_view path;                    // "/index.html"
    std::span<const std::uint8_t> compressed; // one complete Brotli stream
};

// The generated table of the program (frontend/ at build time).
std::span<const AssetEntry> embedded_assets();

// The bytes of a Brotli stream; none when it does not decode.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

struct AssetReply {
    std::string bytes;
    std::string_view content_type;
};

class AssetTable {
  public:
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

    // The decompressed entry of an exact key; none when missing or undecodable.
    std::optional<std::string> get(std::string_view key) const;
    // Answers a request path (as the page asked it, percent escapes included):
    // the path itself, then with ".html", then with "/index.html", then the
    // page. Fails with "asset not found: {path}" only when even the page is missing.
    Result<AssetReply> answer(std::string_view request_path) const;

  private:
    std::span<const AssetEntry> entries_;
};

// Percent-decodes a path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);
// By the extension of the requested path; "text/html" for anything unknown.
std::string_view content_type_for(std::string_view path);

} // namespace app_lib::lib
