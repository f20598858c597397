/*
 * Both encoders run one bit-packing loop that differs only in alphabet and padding; the decoder
 * reverses it through a 256-entry table built at compile time from the standard alphabet. Empty
 * input gives empty output in either direction.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace app_lib::util {

namespace {

constexpr std::string_view base64_standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64_url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    // Goes through unsigned char first: where char is signed, a byte of 0x80 or more would
    // sign-extend and spill ones into its neighbours' bits.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, with the missing low bits taken as zero: "M" gives "TQ==" and
        // "Ma" gives "TWE=".
        std::uint32_t n = byte(i) << 16;
        if (rest == 2) n |= byte(i + 1) << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Symbol value for each byte, -1 for bytes outside the alphabet. '=' is also -1, so padding
// anywhere but the end fails as an invalid symbol.
constexpr std::array<std::int8_t, 256> base64_decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < base64_standard_alphabet.size(); ++i)
        table[static_cast<unsigned char>(base64_standard_alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

} // namespace

std::string base64_encode(std::string_view bytes) { return encode_base64(bytes, base64_standard_alphabet, true); }

std::string base64url_encode_unpadded(std::string_view bytes) { return encode_base64(bytes, base64_url_alphabet, false); }

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_chars = text.size() - padding;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const auto value = base64_decode_table[static_cast<unsigned char>(text[i])];
        if (value < 0) return fail(fmt::format("invalid symbol at offset {}", i));
        // Old bits shifted out at the top do no harm: at most the low 12 are still needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Padding leaves 4 or 2 unused bits, which must be zero. "TQ==" decodes to "M"; "TR==" would
    // give the same byte but leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return fail(fmt::format("invalid last symbol at offset {}", data_chars - 1));
    return out;
}

} // namespace app_lib::util
