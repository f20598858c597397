/*
 * Decides whether the bytes of a PNG or SVG logo are accepted, and if not, gives the reason in
 * Polish for the user. check_logo first looks the content up in a table of verdicts shared by the
 * process under a mutex. On a miss, check_unseen judges the bytes without drawing them: a PNG by
 * its header, an SVG by converting it to UTF-8, parsing it and walking its tree against lists of
 * permitted elements, attributes, properties and functions. What passes goes as pieces, the logo
 * first and then its embedded images, to a separate drawing program run under limits, and
 * drawing_verdict turns the way that run ended into an answer. A refusal and an acceptance are
 * both verdicts and are kept, while a check that could not be completed is returned as a failure
 * and leaves nothing in the table.
 */
#include "invoice_pdf/logo_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "crypto/primitives.hpp"
#include "invoice_pdf/formatting.hpp"
#include "invoice_pdf/layout.hpp"
#include "invoice_pdf/logo_draw.hpp"
#include "platform/spawn.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

using namespace std::string_view_literals;

// Elements and attributes are matched by these addresses, not by the prefix a file picks, so a
// prefix bound to the right address is accepted whatever it is called.
constexpr std::string_view svg_namespace = "http://www.w3.org/2000/svg";
constexpr std::string_view xlink_namespace = "http://www.w3.org/1999/xlink";
constexpr const char* external_text = "Logo SVG nie może odwoływać się do plików ani adresów zewnętrznych";
constexpr const char* not_svg = "plik nie jest poprawnym obrazem SVG";
constexpr const char* not_png = "plik nie jest poprawnym obrazem PNG";
constexpr const char* embedded_broken = "obraz osadzony w pliku SVG jest uszkodzony";

// Puts the common opening before a cause. The causes above start in lower case because they
// continue this sentence and are not used alone.
Error unreadable(std::string_view cause) { return Error(fmt::format("Nie można odczytać pliku logo: {}", cause)); }

// The static drawing elements the PDF's SVG library draws; no script,
// style sheet, animation, link, foreign content or font.
constexpr auto allowed_elements = std::to_array<std::string_view>({
    "circle",
    "clipPath",
    "defs",
    "desc",
    "ellipse",
    "feBlend",
    "feColorMatrix",
    "feComponentTransfer",
    "feComposite",
    "feConvolveMatrix",
    "feDiffuseLighting",
    "feDisplacementMap",
    "feDistantLight",
    "feDropShadow",
    "feFlood",
    "feFuncA",
    "feFuncB",
    "feFuncG",
    "feFuncR",
    "feGaussianBlur",
    "feMerge",
    "feMergeNode",
    "feMorphology",
    "feOffset",
    "fePointLight",
    "feSpecularLighting",
    "feSpotLight",
    "feTile",
    "feTurbulence",
    "filter",
    "g",
    "image",
    "line",
    "linearGradient",
    "marker",
    "mask",
    "metadata",
    "path",
    "pattern",
    "polygon",
    "polyline",
    "radialGradient",
    "rect",
    "stop",
    "svg",
    "symbol",
    "text",
    "textPath",
    "title",
    "tspan",
    "use",
});

// The presentation attributes, which are also the properties a style
// attribute may set.
constexpr auto presentation = std::to_array<std::string_view>({
    "alignment-baseline",
    "baseline-shift",
    "clip",
    "clip-path",
    "clip-rule",
    "color",
    "color-interpolation",
    "color-interpolation-filters",
    "color-rendering",
    "direction",
    "display",
    "dominant-baseline",
    "enable-background",
    "fill",
    "fill-opacity",
    "fill-rule",
    "filter",
    "flood-color",
    "flood-opacity",
    "font",
    "font-family",
    "font-feature-settings",
    "font-kerning",
    "font-size",
    "font-size-adjust",
    "font-stretch",
    "font-style",
    "font-variant",
    "font-variant-caps",
    "font-variant-east-asian",
    "font-variant-ligatures",
    "font-variant-numeric",
    "font-variant-position",
    "font-weight",
    "glyph-orientation-horizontal",
    "glyph-orientation-vertical",
    "image-rendering",
    "isolation",
    "kerning",
    "letter-spacing",
    "lighting-color",
    "line-height",
    "marker",
    "marker-end",
    "marker-mid",
    "marker-start",
    "mask",
    "mask-type",
    "mix-blend-mode",
    "opacity",
    "overflow",
    "paint-order",
    "shape-rendering",
    "stop-color",
    "stop-opacity",
    "stroke",
    "stroke-dasharray",
    "stroke-dashoffset",
    "stroke-linecap",
    "stroke-linejoin",
    "stroke-miterlimit",
    "stroke-opacity",
    "stroke-width",
    "text-align",
    "text-anchor",
    "text-decoration",
    "text-rendering",
    "text-transform",
    "unicode-bidi",
    "vector-effect",
    "visibility",
    "white-space",
    "word-spacing",
    "writing-mode",
});

// Geometry, structure and filter parameters: numbers, lengths and names.
constexpr auto plain_attributes = std::to_array<std::string_view>({
    "amplitude",
    "azimuth",
    "baseFrequency",
    "baseProfile",
    "bias",
    "class",
    "clipPathUnits",
    "cx",
    "cy",
    "d",
    "diffuseConstant",
    "divisor",
    "dx",
    "dy",
    "edgeMode",
    "elevation",
    "exponent",
    "filterUnits",
    "fr",
    "fx",
    "fy",
    "gradientTransform",
    "gradientUnits",
    "height",
    "id",
    "in",
    "in2",
    "intercept",
    "k1",
    "k2",
    "k3",
    "k4",
    "kernelMatrix",
    "kernelUnitLength",
    "lang",
    "lengthAdjust",
    "limitingConeAngle",
    "markerHeight",
    "markerUnits",
    "markerWidth",
    "maskContentUnits",
    "maskUnits",
    "method",
    "mode",
    "numOctaves",
    "offset",
    "operator",
    "order",
    "orient",
    "pathLength",
    "patternContentUnits",
    "patternTransform",
    "patternUnits",
    "points",
    "pointsAtX",
    "pointsAtY",
    "pointsAtZ",
    "preserveAlpha",
    "preserveAspectRatio",
    "primitiveUnits",
    "r",
    "radius",
    "refX",
    "refY",
    "result",
    "rotate",
    "rx",
    "ry",
    "scale",
    "seed",
    "side",
    "slope",
    "spacing",
    "specularConstant",
    "specularExponent",
    "spreadMethod",
    "startOffset",
    "stdDeviation",
    "stitchTiles",
    "surfaceScale",
    "tableValues",
    "targetX",
    "targetY",
    "textLength",
    "transform",
    "type",
    "values",
    "version",
    "viewBox",
    "width",
    "x",
    "x1",
    "x2",
    "xChannelSelector",
    "y",
    "y1",
    "y2",
    "yChannelSelector",
    "z",
});

// The functions a value may call (colours, transforms, filter functions);
// url() only to a fragment of the file.
constexpr auto allowed_functions = std::to_array<std::string_view>({
    "blur",       "brightness", "contrast", "drop-shadow", "grayscale", "hsl",       "hsla",
    "hue-rotate", "invert",     "matrix",   "opacity",     "rgb",       "rgba",      "rotate",
    "saturate",   "scale",      "sepia",    "skewx",       "skewy",     "translate", "url",
});

// The comparison is exact, case included. Element and attribute names are passed as the file
// writes them, since XML tells "clipPath" from "clippath"; CSS property and function names ignore
// case, so their callers lower them first.
template <std::size_t N> bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// ---- the file's encoding

enum class Encoding { Utf8, Utf16Le, Utf16Be };

// The encoding is kept beside the converted text because check_declared_encoding must compare the
// file's own declaration with how the bytes were written, which the UTF-8 copy no longer shows.
struct Decoded {
    std::string text;
    Encoding encoding = Encoding::Utf8;
};

// The text in UTF-8, by the byte-order mark or, without one, by the
// first character "<" as the XML parser of the drawing library tells them.
Result<Decoded> to_utf8(std::string_view bytes) {
    // Past the end this gives 0x100, which equals no byte, so the comparisons below need no length
    // checks of their own even for an empty file.
    const auto at = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) return Decoded{std::string(bytes.substr(3)), Encoding::Utf8};
    // UTF-32 must be ruled out before UTF-16: its little-endian mark FF FE 00 00 begins with the
    // UTF-16 mark FF FE, and "<" followed by three zeros begins like a UTF-16 "<".
    const bool utf32 = bytes.starts_with("\0\0\xFE\xFF"sv) || bytes.starts_with("\xFF\xFE\0\0"sv) ||
                       bytes.starts_with("\0\0\0<"sv) || bytes.starts_with("<\0\0\0"sv);
    if (utf32) return fail(unreadable("nieobsługiwane kodowanie znaków UTF-32"));
    Encoding encoding = Encoding::Utf8;
    // Where the text starts after a mark. It stays 0 when the encoding is told by "<" alone, as
    // that character belongs to the text.
    std::size_t start = 0;
    if (at(0) == 0xFF && at(1) == 0xFE) {
        encoding = Encoding::Utf16Le;
        start = 2;
    } else if (at(0) == 0xFE && at(1) == 0xFF) {
        encoding = Encoding::Utf16Be;
        start = 2;
    } else if (at(0) == '<' && at(1) == 0) {
        encoding = Encoding::Utf16Le;
    } else if (at(0) == 0 && at(1) == '<') {
        encoding = Encoding::Utf16Be;
    }
    if (encoding == Encoding::Utf8) return Decoded{std::string(bytes), encoding};
    // UTF-16 comes in units of two bytes, so an odd count means a cut file. The check also lets
    // unit() read i + 1 in the loop without looking at the length.
    if ((bytes.size() - start) % 2 != 0) return fail(unreadable(not_svg));
    Decoded out{{}, encoding};
    out.text.reserve(bytes.size() / 2);
    const auto unit = [&](std::size_t i) -> char32_t {
        return encoding == Encoding::Utf16Le ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1);
    };
    for (std::size_t i = start; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A low surrogate here has no high one before it, because a proper pair is consumed whole
        // further down.
        if (c >= 0xDC00 && c <= 0xDFFF) return fail(unreadable(not_svg));
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A pair takes four bytes, so the last one, i + 3, must still be in the file.
            if (i + 3 >= bytes.size()) return fail(unreadable(not_svg));
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return fail(unreadable(not_svg));
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half; the loop's own step then skips the high one.
            i += 2;
        }
        util::append_utf8(out.text, c);
    }
    return out;
}

// The declared encoding must name the one the file is written in.
Result<void> check_declared_encoding(const pugi::xml_document& document, Encoding encoding) {
    // The lookup goes by name alone, so the type is tested as well: an element that happens to be
    // called "xml" is not a declaration.
    const auto declaration = document.child("xml");
    if (!declaration || declaration.type() != pugi::node_declaration) return {};
    const std::string declared = util::to_lower_ascii(declaration.attribute("encoding").value());
    // A declaration without an encoding claims nothing that could contradict the bytes, so it
    // passes.
    if (declared.empty()) return {};
    // US-ASCII passes for a UTF-8 file because ASCII bytes mean the same in both. For UTF-16 the
    // plain name fits either byte order, while a name with an order must be the order found:
    // "utf-16be" on a little-endian file is refused.
    const bool matches = encoding == Encoding::Utf8      ? declared == "utf-8" || declared == "us-ascii"
                         : declared == "utf-16"          ? true
                         : encoding == Encoding::Utf16Le ? declared == "utf-16le"
                                                         : declared == "utf-16be";
    if (!matches)
        return fail(
            unreadable(fmt::format("nieobsługiwane kodowanie znaków {}", declaration.attribute("encoding").value())));
    return {};
}

// ---- CSS values

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. Digits sort before the letters in ASCII, so the first
// test tells them apart; "B" becomes "b" and gives 1 + 10 = 11.
int hex_digit(char c) { return c <= '9' ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10; }

// The character of the escape at `text[at]` ('\'), as CSS reads it, with
// `at` moved past it; a line continuation gives nothing.
std::string css_escape(std::string_view text, std::size_t& at) {
    // Steps over the backslash first, so the position moves by at least one even at the end of the
    // text, and the callers' loops end.
    ++at;
    std::string out;
    // A backslash with nothing after it reads as U+FFFD, the replacement character.
    if (at >= text.size()) return "\xEF\xBF\xBD";
    if (is_hex(text[at])) {
        char32_t value = 0;
        std::size_t digits = 0;
        // Takes at most six digits and stops at the first character that is no digit: in "\72l" it
        // reads 72, the letter r, and leaves the l to the caller.
        while (at < text.size() && digits < 6 && is_hex(text[at])) {
            value = value * 16 + static_cast<char32_t>(hex_digit(text[at]));
            ++at;
            ++digits;
        }
        // One blank after the digits belongs to the escape and is swallowed, with CR LF counting
        // as one. Were it left in place, it would cut a name in two for the callers.
        if (at < text.size() && text.substr(at).starts_with("\r\n"))
            at += 2;
        else if (at < text.size() && is_css_space(text[at]))
            ++at;
        // Zero, surrogates and values past the end of Unicode name no character and become U+FFFD.
        // Six digits reach at most 0xFFFFFF, so the sum cannot overflow.
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
        util::append_utf8(out, value);
        return out;
    }
    if (text[at] == '\n' || text[at] == '\r' || text[at] == '\f') {
        ++at;
        return out;
    }
    // Other characters stand for themselves. The whole UTF-8 sequence is taken, not just its first
    // byte, so the position stays on a character boundary.
    std::size_t end = at;
    (void)util::decode_utf8(text, end);
    out = text.substr(at, end - at);
    at = end;
    return out;
}

// Used on text already cut out of its surroundings. The cutting must come first, since an escaped
// quote, bracket or colon looks like a real one once it is read.
std::string css_unescape(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\')
            out += css_escape(text, at);
        else
            out += text[at++];
    }
    return out;
}

// Moves `at` (on a quote) past the string it opens.
void skip_string(std::string_view text, std::size_t& at) {
    // An escaped character is stepped over as a pair, so \" does not close the string. If the
    // string is never closed, the position ends beyond the text; callers must clamp it before
    // cutting and compare it with "<", not "!=".
    const char quote = text[at++];
    while (at < text.size() && text[at] != quote) at += text[at] == '\\' ? 2 : 1;
    ++at;
}

// The target of url( whose content starts at `at`, with `at` moved past its ")".
std::string url_target(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_css_space(text[at])) ++at;
    std::string target;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const std::size_t open = at;
        skip_string(text, at);
        // The subtraction takes off both quotes: for "#a" in quotes starting at 0, the position
        // ends at 4, and 4 - 0 - 2 leaves the two characters #a.
        target = css_unescape(text.substr(open + 1, std::min(at, text.size()) - open - 2));
        while (at < text.size() && text[at] != ')') ++at;
    } else {
        // Without quotes the address runs to the first bracket that is not escaped, and quotes or
        // comment signs inside it are ordinary characters.
        const std::size_t open = at;
        while (at < text.size() && text[at] != ')') at += text[at] == '\\' ? 2 : 1;
        target = css_unescape(text.substr(open, std::min(at, text.size()) - open));
    }
    // Steps over the bracket. When there is none the position ends beyond the text, which ends the
    // caller's loop.
    ++at;
    return std::string(util::trim(target));
}

// A value as the SVG library's CSS parser reads it: every function named,
// escapes read as characters, so "u\72l(" is a url( like any other.
Result<void> check_value(std::string_view value, std::string_view where) {
    // Collects the identifier directly before the current position. Whatever cannot be part of a
    // name clears it, so at a "(" it holds exactly the function's name in lower case.
    std::string name;
    for (std::size_t at = 0; at < value.size();) {
        const char c = value[at];
        if (c == '"' || c == '\'') {
            // Text inside a string calls nothing, so it is skipped whole: a "url(" between quotes
            // is not a reference.
            skip_string(value, at);
            name.clear();
        } else if (c == '\\') {
            // The character read joins the name like a written one: after "u", the escape \72 adds
            // r to make "ur", and the plain l completes "url".
            name += util::to_lower_ascii(css_escape(value, at));
        } else if (c == '(') {
            ++at;
            // url is on the list of functions too, but it is caught here first because its target
            // also has to be checked. url_target consumes the address, so its characters are not
            // scanned as part of the value.
            if (name == "url") {
                if (!url_target(value, at).starts_with('#')) return fail(external_text);
            } else if (!listed(allowed_functions, name)) {
                // A bracket with no name right before it gives an empty name, which is not on the
                // list, so it is refused as well. For a listed function the loop goes on inside
                // its brackets, which checks nested calls.
                return fail(fmt::format("Logo SVG nie może zawierać funkcji {}() ({})", name, where));
            }
            name.clear();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                   static_cast<unsigned char>(c) >= 0x80) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ++at;
        } else {
            name.clear();
            ++at;
        }
    }
    return {};
}

// The same characters that check_value gathers into a name. Bytes from 0x80 up are parts of UTF-8
// characters, which CSS allows in names. The two must agree, or check_style and check_value would
// see different functions in one value.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// A style attribute: declarations of presentation properties only. Comments
// are dropped as CSS drops them, except inside a string and an unquoted
// url(…), whose address CSS reads as written: "url(/**/#a)" is the address
// "/**/#a", not "#a".
Result<void> check_style(std::string_view style, std::string_view element) {
    const std::string where = fmt::format("atrybut style elementu <{}>", element);
    // Starts with one empty declaration so that back() is valid from the first character on; each
    // ";" outside strings, escapes, comments and unquoted addresses opens another.
    std::vector<std::string> declarations(1);
    std::string name; // the name before a "(", escapes read
    for (std::size_t at = 0; at < style.size();) {
        const char c = style[at];
        if (c == '"' || c == '\'') {
            const std::size_t open = at;
            skip_string(style, at);
            declarations.back() += style.substr(open, std::min(at, style.size()) - open);
            name.clear();
        } else if (c == '\\') {
            const std::size_t open = at;
            name += util::to_lower_ascii(css_escape(style, at));
            // The text keeps the escape as written while the name takes the character it stands
            // for. An escaped ";" or ":" is thus not taken for a separator, and check_value can
            // read the escape again later.
            declarations.back() += style.substr(open, at - open);
        } else if (c == '(' && name == "url") {
            std::size_t inner = at + 1;
            while (inner < style.size() && is_css_space(style[inner])) ++inner;
            // An unquoted address is copied up to its closing bracket, which the next turn of the
            // loop handles. For a quoted one only the "(" is copied, and the string branch takes
            // the rest.
            if (inner < style.size() && style[inner] != '"' && style[inner] != '\'') {
                while (inner < style.size() && style[inner] != ')') inner += style[inner] == '\\' ? 2 : 1;
                inner = std::min(inner, style.size());
            } else {
                inner = at + 1;
            }
            declarations.back() += style.substr(at, inner - at);
            at = inner;
            name.clear();
        } else if (style.substr(at).starts_with("/*")) {
            // A comment that is never closed runs to the end of the style.
            const auto close = style.find("*/", at + 2);
            at = close == std::string_view::npos ? style.size() : close + 2;
            declarations.back() += ' ';
            name.clear();
        } else if (c == ';') {
            declarations.emplace_back();
            ++at;
            name.clear();
        } else {
            declarations.back() += c;
            ++at;
            if (is_name_char(c))
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else
                name.clear();
        }
    }
    for (const auto& declaration : declarations) {
        // The piece after a final ";" is blank, and so is an empty style; neither is an error.
        if (util::is_blank(declaration)) continue;
        // Escapes are skipped in pairs, so an escaped colon does not end the property name. A
        // backslash at the very end can carry the position one past the size, which is why the
        // test below is ">=".
        std::size_t colon = 0;
        while (colon < declaration.size() && declaration[colon] != ':') colon += declaration[colon] == '\\' ? 2 : 1;
        if (colon >= declaration.size()) return fail(unreadable(fmt::format("niepoprawny {}", where)));
        // Unescaped and lowered before the lookup, so that every spelling of a property meets the
        // list in one form: "FI\4cL" reads as "FILL" and is looked up as "fill".
        const std::string property =
            util::to_lower_ascii(css_unescape(util::trim(std::string_view(declaration).substr(0, colon))));
        if (!listed(presentation, property))
            return fail(fmt::format("Logo SVG nie może zawierać właściwości {} ({})", property, where));
        // The value is passed on with its escapes unread, since check_value reads them itself;
        // reading them twice could turn text into syntax.
        TRY(check_value(std::string_view(declaration).substr(colon + 1), where));
    }
    return {};
}

// ---- references

struct EmbeddedImage {
    std::string media_type;
    std::string bytes;
};

// "%2B" gives 2 * 16 + 11 = 43, a plus sign. A percent sign without two hex digits after it is
// kept as it is, and a plus stays a plus, as this is not form encoding.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2])) {
            out += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// An href: a fragment of the file, or on an image a PNG or JPEG carried in
// a data: URL, which is kept to be decoded.
Result<void> check_reference(std::string_view value, std::string_view element, std::vector<EmbeddedImage>& images) {
    const std::string_view target = util::trim(value);
    if (target.starts_with('#')) return {};
    // A scheme ignores case, so "DATA:" is accepted too. Whatever is neither a fragment nor a
    // data: URL, relative names included, is refused as external.
    if (!util::to_lower_ascii(target.substr(0, 5)).starts_with("data:")) return fail(external_text);
    const auto comma = target.find(',');
    // The header lies between the scheme and the comma. In "data:image/png;base64,iVBO" the comma
    // is at 21, so 16 characters are taken: "image/png;base64". Without a comma the header is
    // empty and the URL is refused below.
    const std::string header = util::to_lower_ascii(target.substr(5, comma == std::string_view::npos ? 0 : comma - 5));
    std::string media_type(util::trim(std::string_view(header).substr(0, header.find(';'))));
    // Counts only as the last parameter, right before the comma; otherwise the payload is taken as
    // percent-encoded bytes.
    const bool base64 = header.ends_with(";base64");
    if (element != "image" || comma == std::string_view::npos ||
        (media_type != "image/png" && media_type != "image/jpeg"))
        return fail("Logo SVG może zawierać tylko osadzone obrazy PNG lub JPEG");
    // Percent signs are decoded before base64, because a URL may write the "+", "/" or "=" of the
    // base64 text in that form.
    const std::string payload = percent_decoded(target.substr(comma + 1));
    std::string bytes;
    if (base64) {
        // Line breaks and blanks within the base64 text are dropped, and left-out padding is put
        // back up to a multiple of four: 10 characters become 12 with two "=".
        std::string compact;
        for (const char c : payload)
            if (!is_css_space(c)) compact += c;
        while (compact.size() % 4 != 0) compact += '=';
        auto decoded = crypto::base64_decode(compact);
        if (!decoded) return fail(unreadable("obraz osadzony w pliku SVG jest uszkodzony"));
        bytes = std::move(*decoded);
    } else {
        bytes = payload;
    }
    // The declared type stays with the bytes, as it decides later which header reader judges them
    // and under what name they go to the drawing program.
    images.push_back({std::move(media_type), std::move(bytes)});
    return {};
}

// ---- the work a drawing sets

constexpr const char* too_complex = "Logo SVG jest zbyt złożone";

// The numbers of an attribute, separated by blanks or commas as SVG lists
// them; none when one of them is no number.
std::optional<std::vector<double>> numbers_of(std::string_view text) {
    // Empty or blank text gives an empty list, not a failure, so callers that need a number must
    // check the count.
    std::vector<double> out;
    std::size_t at = 0;
    const auto separator = [](char c) { return is_css_space(c) || c == ','; };
    while (at < text.size()) {
        while (at < text.size() && separator(text[at])) ++at;
        if (at >= text.size()) break;
        std::size_t end = at;
        while (end < text.size() && !separator(text[end])) ++end;
        std::string_view token = text.substr(at, end - at);
        // from_chars does not accept a leading plus, though SVG does.
        if (token.starts_with('+')) token.remove_prefix(1);
        double value = 0;
        const auto [last, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // The whole token must be used up, so "3px" is no number here. from_chars also reads "inf"
        // and "nan", and these have to go because a comparison with NaN is false and would slip
        // under a bound.
        if (error != std::errc{} || last != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
        out.push_back(value);
        at = end;
    }
    return out;
}

// A length: its number in user units, or the fraction a percentage gives.
struct Length {
    double value = 0;
    bool percent = false;
};
std::optional<Length> length_of(std::string_view text) {
    text = util::trim(text);
    // How many user units one of each unit makes, so "12pt" is 12 * 4/3 = 16. The font-relative
    // units get a fixed size; the element's font size is not looked up.
    constexpr std::pair<std::string_view, double> units[] = {{"px", 1},    {"pt", 4.0 / 3}, {"pc", 16}, {"mm", 3.78},
                                                             {"cm", 37.8}, {"in", 96},      {"em", 16}, {"ex", 8}};
    double scale = 1;
    bool percent = false;
    if (text.ends_with('%')) {
        percent = true;
        scale = 0.01;
        text.remove_suffix(1);
    } else {
        // A unit is taken off only when something stands before it, so a bare "px" is left whole
        // and then fails as a number.
        for (const auto& [unit, factor] : units)
            if (text.size() > unit.size() && util::to_lower_ascii(text.substr(text.size() - unit.size())) == unit) {
                scale = factor;
                text.remove_suffix(unit.size());
                break;
            }
    }
    const auto values = numbers_of(text);
    // Exactly one number: an empty text and a list such as "1 2" are both no length.
    if (!values || values->size() != 1) return std::nullopt;
    return Length{values->front() * scale, percent};
}

Error not_a_number(std::string_view attribute, std::string_view element) {
    return unreadable(fmt::format("atrybut {} elementu <{}> nie jest poprawną liczbą", attribute, element));
}

// Names the value and the bound in the message, so the user can see how far to lower it. The sign
// is given by the caller because one attribute is bounded from below.
Error past_bound(std::string_view attribute, std::string_view element, double value, std::string_view sign,
                 double bound) {
    return Error(fmt::format("{}: atrybut {} elementu <{}> przekracza granicę ({} {} {}).", too_complex, attribute,
                             element, value, sign, bound));
}

// What the whole file says of its size: the larger side of its view box, or
// of its width and height, in user units (100 when it gives neither, as the
// drawing library takes it).
double picture_extent(const pugi::xml_node& root) {
    // The third and fourth numbers are the box's width and height: "0 0 24 48" gives 48. A view
    // box that does not hold four numbers is passed over in favour of width and height.
    if (const auto box = numbers_of(root.attribute("viewBox").value()); box && box->size() == 4)
        return std::max(std::fabs((*box)[2]), std::fabs((*box)[3]));
    double extent = 0;
    // A percentage refers to a surrounding size that the file does not know, so it does not count.
    // With width "50mm" and height "100%" the extent is 50 * 3.78 = 189.
    for (const char* side : {"width", "height"})
        if (const auto length = length_of(root.attribute(side).value()); length && !length->percent)
            extent = std::max(extent, std::fabs(length->value));
    return extent > 0 ? extent : 100;
}

// The attributes of a filter element that set how much work its drawing is.
Result<void> check_work(const pugi::xml_node& node, std::string_view element, double extent) {
    // Tells three cases apart: an attribute that is absent gives an empty optional and passes, one
    // or two numbers are returned, and anything else, an empty attribute included, is an error.
    const auto list = [&](const char* attribute) -> Result<std::optional<std::vector<double>>> {
        const auto found = node.attribute(attribute);
        if (!found) return std::optional<std::vector<double>>();
        auto values = numbers_of(found.value());
        if (!values || values->empty() || values->size() > 2) return fail(not_a_number(attribute, element));
        return values;
    };
    const auto at_most = [&](const char* attribute, double bound) -> Result<void> {
        const auto values = TRY(list(attribute));
        // The size of the number is what is bounded, so -500 is treated like 500.
        if (values)
            for (const double value : *values)
                if (std::fabs(value) > bound) return fail(past_bound(attribute, element, value, ">", bound));
        return {};
    };
    if (element == "feConvolveMatrix") {
        // SVG's default for a missing order is 3 by 3, and the matrix must still fit it.
        int side_x = 3, side_y = 3;
        if (const auto order = TRY(list("order"))) {
            for (const double side : *order) {
                // Both sides are proved whole, at least 1 and within the bound before the casts
                // below, so the casts lose nothing.
                if (side != std::floor(side) || side < 1) return fail(not_a_number("order", element));
                if (side > max_kernel_order) return fail(past_bound("order", element, side, ">", max_kernel_order));
            }
            // With a single number front and back are the same element, which gives a square
            // matrix.
            side_x = static_cast<int>(order->front());
            side_y = static_cast<int>(order->back());
        }
        const auto matrix = numbers_of(node.attribute("kernelMatrix").value());
        if (!matrix) return fail(not_a_number("kernelMatrix", element));
        // The count must match the order: "3 2" calls for 6 numbers. A missing kernelMatrix reads
        // as an empty list and fails here with 0 numbers.
        if (matrix->size() != static_cast<std::size_t>(side_x * side_y))
            return fail(unreadable(fmt::format("atrybut kernelMatrix elementu <{}> ma {} liczb zamiast {}", element,
                                               matrix->size(), side_x * side_y)));
    }
    if (element == "feTurbulence") {
        if (const auto octaves = node.attribute("numOctaves")) {
            const auto values = numbers_of(octaves.value());
            // One whole number, zero allowed. The list helper is not used because it would let two
            // numbers pass.
            if (!values || values->size() != 1 || values->front() != std::floor(values->front()) || values->front() < 0)
                return fail(not_a_number("numOctaves", element));
            if (values->front() > max_octaves)
                return fail(past_bound("numOctaves", element, values->front(), ">", max_octaves));
        }
    }
    if (element == "feGaussianBlur" || element == "feDropShadow") TRY(at_most("stdDeviation", max_deviation));
    if (element == "feMorphology") TRY(at_most("radius", max_radius));
    // Looked for on whichever element carries it, and bounded from below: a smaller unit means a
    // finer grid and so more work.
    if (const auto unit = TRY(list("kernelUnitLength")))
        for (const double value : *unit)
            if (value < min_kernel_unit)
                return fail(past_bound("kernelUnitLength", element, value, "<", min_kernel_unit));
    if (element == "filter") {
        // The region in boxes of the element filtered, or in user units.
        const bool user_space = util::trim(node.attribute("filterUnits").value()) == "userSpaceOnUse";
        for (const char* side : {"x", "y", "width", "height"}) {
            const auto found = node.attribute(side);
            if (!found) continue;
            const auto length = length_of(found.value());
            if (!length) return fail(not_a_number(side, element));
            // Brings the side to a multiple of a whole box or picture, so that one bound fits all
            // forms. A percentage is already a fraction; a number in user units is divided by the
            // extent, so 1000 in a picture of 200 counts as 5.
            const double scale = user_space ? (length->percent ? 1 : 1 / extent) : 1;
            if (std::fabs(length->value * scale) > max_filter_region) {
                // The message shows value and bound as the file writes them, so the bound is
                // scaled back: times the extent for user units, times 100 for a percentage.
                const double bound = user_space && !length->percent ? max_filter_region * extent : max_filter_region;
                return fail(past_bound(side, element, length->percent ? length->value * 100 : length->value, ">",
                                       length->percent ? bound * 100 : bound));
            }
        }
    }
    return {};
}

// ---- the tree

struct Binding {
    std::string prefix;
    std::string uri;
};

// Searches from the newest binding back, so an inner declaration hides an outer one with the same
// prefix. An unbound prefix gives an empty address. The result points into the vector and is good
// only until the vector changes.
std::string_view namespace_of(const std::vector<Binding>& bindings, std::string_view prefix) {
    if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
        if (it->prefix == prefix) return it->uri;
    return {};
}

// "xlink:href" splits into "xlink" and "href"; a name without a colon gets an empty prefix. Both
// parts point into the name passed in.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return {{}, name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

Result<void> check_element(const pugi::xml_node& node, std::vector<Binding>& bindings,
                           std::vector<EmbeddedImage>& images, double extent) {
    const std::string_view name = node.name();
    // The declarations are gathered in a pass of their own because a tag may use a prefix, in its
    // name or an attribute, before the xmlns that binds it. They stay in the vector for the
    // children; check_tree removes them later.
    for (const auto& attribute : node.attributes()) {
        const std::string_view attribute_name = attribute.name();
        if (attribute_name == "xmlns") bindings.push_back({"", attribute.value()});
        if (attribute_name.starts_with("xmlns:"))
            bindings.push_back({std::string(attribute_name.substr(6)), attribute.value()});
    }
    const auto [prefix, local] = split_name(name);
    const std::string_view uri = namespace_of(bindings, prefix);
    // An element with no prefix and no default namespace is accepted as SVG. A prefix that is
    // bound to nothing has an empty address and is refused, as is a default namespace other than
    // SVG's.
    if ((!prefix.empty() || !uri.empty()) && uri != svg_namespace)
        return fail(fmt::format("Logo SVG nie może zawierać elementu <{}>", name));
    if (!listed(allowed_elements, local)) return fail(fmt::format("Logo SVG nie może zawierać elementu <{}>", name));
    TRY(check_work(node, local, extent));
    for (const auto& attribute : node.attributes()) {
        const std::string_view attribute_name = attribute.name();
        if (attribute_name == "xmlns" || attribute_name.starts_with("xmlns:")) continue;
        const auto [attribute_prefix, attribute_local] = split_name(attribute_name);
        // A default namespace does not apply to attributes, so one without a prefix has no
        // namespace at all.
        const std::string_view attribute_uri =
            attribute_prefix.empty() ? std::string_view() : namespace_of(bindings, attribute_prefix);
        // Both the plain form and the one in the xlink namespace are taken as references. Another
        // namespace's href falls through to the lists below and is refused.
        const bool href = attribute_local == "href" && (attribute_prefix.empty() || attribute_uri == xlink_namespace);
        if (href) {
            TRY(check_reference(attribute.value(), local, images));
            continue;
        }
        // Refusal is the default: a prefixed attribute whose namespace has no branch here, such as
        // a drawing editor's own data, stays disallowed.
        bool allowed = false;
        if (attribute_prefix.empty())
            allowed = listed(presentation, attribute_local) || listed(plain_attributes, attribute_local) ||
                      attribute_local == "style";
        else if (attribute_uri == xlink_namespace)
            allowed = attribute_local == "title";
        else if (attribute_prefix == "xml")
            allowed = attribute_local == "space" || attribute_local == "lang";
        if (!allowed)
            return fail(fmt::format("Logo SVG nie może zawierać atrybutu {} (element <{}>)", attribute_name, name));
        if (attribute_local == "style" && attribute_prefix.empty()) {
            // A style needs its own reader, since its comments, strings and declarations must be
            // taken apart before check_value can judge the single values.
            TRY(check_style(attribute.value(), name));
            continue;
        }
        // Applies to every attribute that is left, ids and titles included, as the lists above
        // judge names and not values.
        TRY(check_value(attribute.value(), fmt::format("atrybut {} elementu <{}>", attribute_name, name)));
    }
    return {};
}

// Every node, depth first without recursion (a deep file must not take the
// stack), with the namespace bindings of each element in scope; no more
// elements than the bound, nested no deeper than it.
Result<void> check_tree(const pugi::xml_document& document, std::vector<EmbeddedImage>& images) {
    struct Frame {
        pugi::xml_node node;
        // How many bindings were in scope where the node was pushed, that is, those of its
        // ancestors. Nothing is copied per node; the count is enough to restore the scope.
        std::size_t bindings;
        std::size_t depth;
    };
    const double extent = picture_extent(document.document_element());
    std::vector<Binding> bindings;
    std::vector<Frame> stack;
    std::size_t elements = 0;
    // Siblings are pushed last to first, so they are popped in document order and the first
    // offending element is the one reported.
    for (auto node = document.last_child(); node; node = node.previous_sibling()) stack.push_back({node, 0, 1});
    while (!stack.empty()) {
        // A copy, because pop_back destroys the entry and later pushes may move the stack.
        const Frame frame = stack.back();
        stack.pop_back();
        // Drops what an earlier sibling and its descendants declared. If the parent left 2
        // bindings and the first child added a third, the next sibling comes with 2 and the third
        // goes.
        bindings.resize(std::min(bindings.size(), frame.bindings));
        const auto& node = frame.node;
        switch (node.type()) {
        case pugi::node_pi:
            if (std::string_view(node.name()) == "xml-stylesheet") return fail(external_text);
            return fail(fmt::format("Logo SVG nie może zawierać instrukcji przetwarzania <?{}?>", node.name()));
        case pugi::node_element: {
            // Counted before the element is looked at, so the walk stops as soon as the bound is
            // passed, with no further work on the file.
            if (++elements > max_svg_logo_elements)
                return fail(fmt::format("{}: ma ponad {} elementów.", too_complex, max_svg_logo_elements));
            if (frame.depth > max_svg_logo_depth)
                return fail(fmt::format("{}: jego elementy są zagnieżdżone głębiej niż na {} poziomach.", too_complex,
                                        max_svg_logo_depth));
            // Must run before the children are pushed: it adds this element's own bindings, and
            // the size stored with each child has to include them.
            TRY(check_element(node, bindings, images, extent));
            for (auto child = node.last_child(); child; child = child.previous_sibling())
                stack.push_back({child, bindings.size(), frame.depth + 1});
            break;
        }
        // Text, comments and the XML declaration need no check here; check_svg handles the
        // declaration and has refused a DOCTYPE before the walk starts.
        default: break;
        }
    }
    return {};
}

// ---- images, by their headers

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The caller must make sure that both bytes exist. They go through unsigned char because a plain
// char may be negative and would fill the upper bits.
std::uint32_t be16(std::string_view bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

Result<Size> png_size(std::string_view bytes) {
    if (!bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return fail("plik nie jest obrazem PNG");
    // 24 bytes are the signature (8), the block's length and type (4 each), and the width and
    // height (4 each). IHDR must come first and is 13 bytes long; the 32-bit numbers are put
    // together from two 16-bit halves.
    if (bytes.size() < 24 || (be16(bytes, 8) << 16 | be16(bytes, 10)) != 13 || bytes.substr(12, 4) != "IHDR")
        return fail("nagłówek PNG jest uszkodzony (brak bloku IHDR)");
    const std::uint32_t width = be16(bytes, 16) << 16 | be16(bytes, 18);
    const std::uint32_t height = be16(bytes, 20) << 16 | be16(bytes, 22);
    if (width == 0 || height == 0) return fail("nagłówek PNG jest uszkodzony (zerowy rozmiar obrazu)");
    return Size{width, height};
}

// The frame header (SOFn) found by walking the markers from the start.
Result<Size> jpeg_size(std::string_view bytes) {
    if (!bytes.starts_with("\xFF\xD8")) return fail("plik nie jest obrazem JPEG");
    std::size_t at = 2;
    // Four bytes are needed for a marker and its length. Leaving the loop in any way other than by
    // a frame ends in the error at the bottom.
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) break;
        const unsigned char marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) { // fill byte
            // Moves by one only, as the second FF may be the one that starts the real marker.
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break; // end of image or start of scan before a frame
        const std::size_t length = be16(bytes, at + 2);
        // C4, C8 and CC lie within the range of the frame markers but stand for other things:
        // Huffman tables, a reserved marker and arithmetic coding settings.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the marker and length come one byte of precision, then height and width, two
            // bytes each, which end at offset 9. The height is stored first.
            if (length < 7 || at + 9 > bytes.size()) break;
            const std::uint32_t height = be16(bytes, at + 5), width = be16(bytes, at + 7);
            if (width == 0 || height == 0) return fail("nagłówek JPEG jest uszkodzony (zerowy rozmiar obrazu)");
            return Size{width, height};
        }
        // The length counts its own two bytes, so less than 2 is impossible.
        if (length < 2) break;
        // The length leaves out the marker, hence the extra 2: a segment at 2 with length 16 puts
        // the next marker at 20.
        at += 2 + length;
    }
    return fail("nagłówek JPEG jest uszkodzony (brak nagłówka klatki)");
}

std::string grouped(std::uint64_t number) { return group_thousands(std::to_string(number), " "); }

// The pixels of every image together, within the bound; an image over it
// alone is named by its size.
Result<void> check_pixels(const std::vector<Size>& sizes) {
    std::uint64_t total = 0;
    for (const auto& [width, height] : sizes) {
        // Widened before multiplying, as two 32-bit sides can exceed 32 bits: 70000 × 70000 is
        // 4,900,000,000.
        const std::uint64_t pixels = std::uint64_t{width} * height;
        if (pixels > max_logo_pixels)
            return fail(fmt::format("Obraz w logo ma zbyt wiele pikseli ({}×{}); najwyżej {}.", width, height,
                                    grouped(max_logo_pixels)));
        total += pixels;
    }
    // Catches images that each stay within the bound but exceed it together. An empty list, an SVG
    // without embedded images, passes.
    if (total > max_logo_pixels)
        return fail(fmt::format("Obrazy w logo mają razem zbyt wiele pikseli ({}); najwyżej {}.", grouped(total),
                                grouped(max_logo_pixels)));
    return {};
}

// ---- the drawing, in a program of its own

// A check that could not be made; what the program said is in the log.
constexpr const char* not_checked_text = "Nie można sprawdzić logo: program rysujący logo nie uruchomił się. Spróbuj "
                                         "ponownie; szczegóły są w logu programu.";

// The signals of a drawing library that stopped on the logo: an abort (its
// memory ran out under the program's limit) or a fault. Any other signal
// came from outside: a user, the system's out-of-memory killer, a shutdown.
bool library_stopped(int signal) {
    return signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
           signal == SIGTRAP || signal == SIGSYS;
}

// What a run of the drawing program says of the logo: nothing when it
// draws, else why not in the user's words (the drawing libraries' own words
// go to the log only). A failure when the run judged nothing: the program
// failed on its own, the clock stopped it before it had spent its processor
// time, or a signal from outside ended it.
Result<std::optional<std::string>> drawing_verdict(const platform::CapturedRun& run,
                                                   const std::filesystem::path& program, LogoFormat format,
                                                   std::chrono::milliseconds wait) {
    const std::string_view name = format == LogoFormat::Svg ? "SVG" : "PNG";
    // Its processor time is the logo's, however busy the machine was: the
    // program's own limit (SIGXCPU), or what it spent by the time it ended.
    if (run.signal == SIGXCPU || run.cpu_time >= std::chrono::seconds(logo_draw::cpu_seconds)) {
        log::warn(generator_log_target, "Logo drawing check stopped at its processor time ({} ms)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(run.cpu_time).count());
        return std::optional<std::string>(fmt::format(
            "Logo {} jest zbyt złożone: jego narysowanie trwa dłużej niż {} s.", name, logo_draw::cpu_seconds));
    }
    // Reached only when the run had not spent its processor time, so the delay says nothing about
    // the logo. It is a failure rather than a verdict, and check_logo therefore does not keep it.
    if (run.timed_out) {
        log::warn(generator_log_target, "Logo drawing check stopped by the clock after {} ms, {} ms of processor time",
                  wait.count(), std::chrono::duration_cast<std::chrono::milliseconds>(run.cpu_time).count());
        return fail(ErrorKind::TimedOut,
                    fmt::format("Nie można teraz sprawdzić logo: jego rysowanie nie skończyło się w {} s (komputer "
                                "jest zajęty albo program rysujący nie odpowiada). Spróbuj ponownie za chwilę.",
                                wait.count() / 1000));
    }
    // The program tells its verdict through its output: ending normally with no output means that
    // the logo draws, while any output is the reason it does not.
    if (run.exit_code == 0 && run.out.empty()) return std::optional<std::string>();
    if (run.exit_code == 0) {
        log::warn(generator_log_target, "Logo does not draw: {}", run.out);
        // Embedded images are sent under their media type as name, so output that starts with
        // "image/" concerns one of them and not the logo itself.
        if (run.out.starts_with("image/")) return std::optional<std::string>(unreadable(embedded_broken).text());
        return std::optional<std::string>(unreadable(format == LogoFormat::Svg ? not_svg : not_png).text());
    }
    // The program's own ends without a verdict: it could not read its input
    // or load the renderer (the loader's words are in what it wrote).
    if (run.exit_code) {
        // Only non-zero codes get this far. Without an exit code the run was ended by a signal,
        // which the rest of the function sorts out.
        log::error(generator_log_target, "Logo drawing check {} failed (exit {}): {} {}", program.string(),
                   *run.exit_code, util::trim(run.err), util::trim(run.out));
        return fail(not_checked_text);
    }
    if (!library_stopped(run.signal)) {
        log::warn(generator_log_target, "Logo drawing check ended by signal {} from outside", run.signal);
        return fail("Nie można sprawdzić logo: program, który je rysuje, został przerwany. Spróbuj ponownie.");
    }
    // The library ran out of its memory or stopped on the drawing.
    log::warn(generator_log_target, "Logo drawing check ended by signal {}: {}", run.signal, run.err.substr(0, 2000));
    return std::optional<std::string>(fmt::format(
        "Logo {} jest zbyt złożone: jego narysowanie przekracza {} MB pamięci albo przerywa bibliotekę rysującą.", name,
        logo_draw::memory_limit_mib));
}

// The drawing program's verdict on the pieces, waited for at most `wait`; a
// failure when it gave none, nor could be started.
Result<std::optional<std::string>> draw_within_limits(const std::vector<logo_draw::Piece>& pieces, LogoFormat format,
                                                      std::chrono::milliseconds wait) {
    std::error_code ignored;
    // The configured program comes first, else the one beside the running executable, which Linux
    // shows under /proc/self/exe. If that link cannot be read, the bare file name is left.
    const auto program = settings::logo_check_program().value_or(
        std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / logo_draw::program_file);
    auto run = platform::run_captured(program, {}, wait, logo_draw::encode(pieces));
    if (!run) {
        log::error(generator_log_target, "Logo drawing check {} not started: {}", program.string(), run.error().text());
        return fail(not_checked_text);
    }
    return drawing_verdict(*run, program, format, wait);
}

// The parser by default skips the declaration, DOCTYPE and processing instructions without a word.
// They must be kept in the tree, or the checks that look for them would find nothing to refuse.
constexpr unsigned parse_options =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi | pugi::parse_comments;

// The embedded images of an SVG that passes the checks.
Result<std::vector<EmbeddedImage>> check_svg(std::string_view bytes) {
    // Comes first, so that an oversized file is neither converted nor parsed. The shift by 20
    // turns the bound from bytes into MiB.
    if (bytes.size() > max_svg_logo_bytes)
        return fail(fmt::format("Logo SVG jest zbyt duże ({} bajtów); najwyżej {} MiB.", bytes.size(),
                                max_svg_logo_bytes >> 20));
    const auto decoded = TRY(to_utf8(bytes));
    pugi::xml_document document;
    const auto parsed =
        document.load_buffer(decoded.text.data(), decoded.text.size(), parse_options, pugi::encoding_utf8);
    // A DOCTYPE is refused by its own text even where it breaks the parse.
    for (auto node = document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_doctype) return fail("Logo SVG nie może zawierać deklaracji DOCTYPE");
    if (!parsed) {
        // The offset counts bytes of the UTF-8 copy, so for a UTF-16 file it is not a position in
        // the file itself.
        log::warn(generator_log_target, "SVG logo does not parse: {} at offset {}", parsed.description(),
                  parsed.offset);
        return fail(unreadable(not_svg));
    }
    TRY(check_declared_encoding(document, decoded.encoding));
    std::vector<EmbeddedImage> images;
    TRY(check_tree(document, images));
    std::vector<Size> sizes;
    // Only the headers are read here, so the pixel counts are known before anything is decoded. An
    // image whose bytes do not match its declared type fails at this point.
    for (const auto& image : images) {
        auto size = image_size(image.media_type, image.bytes);
        if (!size) {
            log::warn(generator_log_target, "Image embedded in the SVG logo has no readable header: {}",
                      size.error().text());
            return fail(unreadable(embedded_broken));
        }
        sizes.push_back(*size);
    }
    TRY(check_pixels(sizes));
    return images;
}

// The checks made before anything is drawn, and the pieces the drawing takes.
Result<std::vector<logo_draw::Piece>> check_unseen(std::string_view bytes, LogoFormat format) {
    if (format == LogoFormat::Png) {
        auto size = png_size(bytes);
        if (!size) {
            log::warn(generator_log_target, "PNG logo has no readable header: {}", size.error().text());
            return fail(unreadable(not_png));
        }
        TRY(check_pixels({*size}));
        // The name given to a piece matters: drawing_verdict tells the logo from its embedded
        // images by it.
        return std::vector<logo_draw::Piece>{{"logo.png", std::string(bytes)}};
    }
    auto images = TRY(check_svg(bytes));
    // The file's own bytes are drawn, not the UTF-8 copy that was checked, which is why to_utf8
    // has to tell encodings as the drawing library does.
    std::vector<logo_draw::Piece> pieces{{"logo.svg", std::string(bytes)}};
    for (auto& image : images) pieces.push_back({std::move(image.media_type), std::move(image.bytes)});
    return pieces;
}

// The verdicts of this process, by the logo's content: none when it draws,
// else the refusal.
std::mutex verdicts_mutex;
// The caller must hold verdicts_mutex for as long as it uses the map or an iterator into it; the
// function does not lock.
std::map<std::string, std::optional<std::string>>& verdicts() {
    static std::map<std::string, std::optional<std::string>> map;
    return map;
}
// A full map is emptied at once instead of dropping its oldest entries. A lost verdict costs no
// more than a new check.
constexpr std::size_t max_verdicts = 256;

} // namespace

// Whatever is not "image/png" is read as a JPEG. That fits the embedded images, since
// check_reference lets only these two types through.
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view media_type, std::string_view bytes) {
    if (media_type == "image/png") return png_size(bytes);
    return jpeg_size(bytes);
}

Result<void> check_logo(std::string_view bytes, LogoFormat format, std::chrono::milliseconds wait) {
    // The format is part of the key because the same bytes can be refused as a PNG and accepted as
    // an SVG.
    const std::string key = crypto::sha256(bytes) + (format == LogoFormat::Svg ? "svg" : "png");
    {
        // The lock covers the lookup alone and is released before the slow drawing, so other logos
        // are not held up. Two threads may therefore check the same new logo at the same time.
        std::lock_guard lock(verdicts_mutex);
        if (const auto found = verdicts().find(key); found != verdicts().end()) {
            if (found->second) return fail(ErrorKind::Invalid, *found->second);
            return {};
        }
    }
    std::optional<std::string> verdict;
    // A refusal before drawing follows from the content alone, so its text becomes a verdict that
    // can be kept. It goes on to the common end instead of returning here.
    if (auto pieces = check_unseen(bytes, format); !pieces)
        verdict = pieces.error().text();
    else
        verdict = TRY(draw_within_limits(*pieces, format, wait)); // no verdict: nothing kept
    std::lock_guard lock(verdicts_mutex);
    if (verdicts().size() >= max_verdicts) verdicts().clear();
    // If another thread has stored the same key in the meantime, emplace leaves that entry in
    // place. The map gets a copy, as the text is moved into the returned error below.
    verdicts().emplace(key, verdict);
    if (verdict) return fail(ErrorKind::Invalid, std::move(*verdict));
    return {};
}

} // namespace app_lib::invoice_pdf
