/*
 * Answers requests for front-end files from a table of Brotli streams held in memory.
 * AssetTable::answer trims and decodes the request path, then hands a fixed series of keys to
 * AssetTable::get until one yields bytes. get scans the entries and decompresses the match, while
 * content_type_for labels the reply by the requested path, not by the key that matched.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include "util/log.hpp"

namespace app_lib::lib {

namespace {

constexpr std::string_view log_target = "app_lib::assets";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t length = 0;
    unsigned min = 0;
    unsigned value = 0;
    if ((c & 0xE0) == 0xC0)
        length = 2, min = 0x80, value = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        length = 3, min = 0x800, value = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        length = 4, min = 0x10000, value = c & 0x07;
    else
        return 0;
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Matching bit patterns are not enough: C0 80 is well formed but yields 0, below the two-byte
    // minimum 0x80, so it is refused as overlong. E2 82 AC yields 0x20AC and passes with length 3.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

} // namespace

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    std::uint8_t buffer[4096];
    // Set so that the loop runs at least once. The whole input is offered at the first call, so a
    // demand for more input means a truncated stream and ends the loop just as an error does.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!whole) return std::nullopt;
    return out;
}

std::string percent_decode_path(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Without two hex digits after it the percent sign is kept as it stands: "100%" and "%zz"
        // come out unchanged.
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_value(path[i + 1]);
            int low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                raw.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        raw.push_back(path[i]);
    }
    std::string out;
    out.reserve(raw.size());
    // UTF-8 is checked only after all escapes are decoded, since one character may span several of
    // them. Refused bytes are replaced one by one: "%E2%82" stops short and becomes two
    // replacement characters.
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t length = utf8_sequence(raw, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, length);
            i += length;
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "text/html";
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.path == key) {
            auto bytes = brotli_decompress(entry.compressed);
            if (!bytes) log::error(log_target, "asset {} does not decode", key);
            return bytes;
        }
    return std::nullopt;
}

Result<AssetReply> AssetTable::answer(std::string_view request_path) const {
    std::string_view trimmed = request_path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string path = percent_decode_path(trimmed);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // Tried in order: "/about/" is trimmed to "about" and looked up as "/about", "/about.html",
    // "/about/index.html" and at last "/index.html". An entry that does not decode counts as a
    // miss, so the search goes on past it.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (i > 0) log::debug(log_target, "asset {}: trying {}", path, candidates[i]);
        if (auto bytes = get(candidates[i])) return AssetReply{std::move(*bytes), content_type_for(path)};
    }
    log::error(log_target, "asset not found: {}", path);
    return fail(fmt::format("asset not found: {}", path));
}

} // namespace app_lib::lib
