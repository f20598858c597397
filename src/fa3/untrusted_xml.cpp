#include "fa3/untrusted_xml.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/core.h>

namespace app_lib::ksef::xml_parser {

namespace {

constexpr unsigned parse_options =
    pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata | pugi::parse_doctype;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters XML allows; a reference to any other is not decodable.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::optional<char32_t> decode_reference(std::string_view name) {
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "amp") return U'&';
    if (name == "apos") return U'\'';
    if (name == "quot") return U'"';
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !is_xml_char(value)) return std::nullopt;
    return static_cast<char32_t>(value);
}

} // namespace

std::optional<LoadFailure> load_untrusted(pugi::xml_document& document, std::string_view xml) {
    if (xml.size() > max_document_bytes) return LoadFailure{LoadFailureKind::TooLarge, xml.size(), {}};
    auto result = document.load_buffer(xml.data(), xml.size(), parse_options, pugi::encoding_utf8);
    if (!result && result.status != pugi::status_no_document_element)
        return LoadFailure{LoadFailureKind::Malformed, static_cast<std::size_t>(result.offset), result.description()};
    for (auto node = document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_doctype) return LoadFailure{LoadFailureKind::Doctype, 0, {}};
    return std::nullopt;
}

bool is_self_closing(const pugi::xml_node& element, std::string_view xml) {
    if (element.first_child()) return false;
    auto offset = element.offset_debug();
    if (offset < 0) return false;
    // Walk the start tag to its ">", stepping over quoted attribute values
    // (they may hold ">" and "/").
    char quote = 0;
    for (auto i = static_cast<std::size_t>(offset) + 1; i < xml.size(); ++i) {
        char c = xml[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return xml[i - 1] == '/';
        }
    }
    return false;
}

std::optional<std::string> unescape_text(std::string_view raw, std::string& error) {
    std::string out;
    out.reserve(raw.size());
    std::size_t pos = 0;
    while (pos < raw.size()) {
        auto amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            break;
        }
        out.append(raw.substr(pos, amp - pos));
        // The longest valid reference is short; a far ";" is no end of this one.
        auto semicolon = raw.substr(0, amp + 16).find(';', amp);
        if (semicolon == std::string_view::npos) {
            error = fmt::format("unterminated reference at '{}'", raw.substr(amp, 16));
            return std::nullopt;
        }
        auto name = raw.substr(amp + 1, semicolon - amp - 1);
        auto decoded = decode_reference(name);
        if (!decoded) {
            error = fmt::format("nieznane odwołanie '&{};'", name);
            return std::nullopt;
        }
        append_utf8(out, *decoded);
        pos = semicolon + 1;
    }
    return out;
}

} // namespace app_lib::ksef::xml_parser
