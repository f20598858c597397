/*
 * Packs pieces into one byte string and unpacks them again; the length before the bytes lets these
 * hold line breaks, while a kind must hold none, as decode ends it at the first.
 */
#include "invoice_pdf/logo_draw.hpp"

#include <charconv>

namespace app_lib::invoice_pdf::logo_draw {

// Each piece: its kind, a line break, its length in decimal, a line break, its bytes.
std::string encode(const std::vector<Piece>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        out += piece.kind;
        out += '\n';
        out += std::to_string(piece.bytes.size());
        out += '\n';
        out += piece.bytes;
    }
    return out;
}

std::optional<std::vector<Piece>> decode(std::string_view input) {
    std::vector<Piece> pieces;
    // Empty input gives an empty list, not nullopt.
    while (!input.empty()) {
        const auto kind_end = input.find('\n');
        if (kind_end == std::string_view::npos) return std::nullopt;
        const auto length_end = input.find('\n', kind_end + 1);
        if (length_end == std::string_view::npos) return std::nullopt;
        const std::string_view length_text = input.substr(kind_end + 1, length_end - kind_end - 1);
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
        // The whole text must be a number: "12x", an empty length and one too large for size_t are
        // refused. The subtraction cannot wrap, because length_end lies inside input.
        if (error != std::errc{} || end != length_text.data() + length_text.size() ||
            length > input.size() - length_end - 1)
            return std::nullopt;
        pieces.push_back({std::string(input.substr(0, kind_end)), std::string(input.substr(length_end + 1, length))});
        input.remove_prefix(length_end + 1 + length);
    }
    return pieces;
}

} // namespace app_lib::invoice_pdf::logo_draw
