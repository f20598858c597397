#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <bit>

#include <fmt/format.h>
#include <zlib.h>

#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "companies/company_logos.hpp"
#include "crypto/primitives.hpp"
#include "db/sqlite.hpp"
#include "fixture.hpp"
#include "invoice_pdf/logo_check.hpp"
#include "startup/database.hpp"
#include "support/log_capture.hpp"
#include "support/logo_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace companies_test {
namespace {

using namespace app_lib;
using nlohmann::json;
namespace fs = std::filesystem;
using test_support::filtered;
using test_support::groups;
using test_support::kernel;
using test_support::png_image;
using test_support::with_images;

// The signature and IHDR chunk of a PNG of the given size; enough for the size check.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    // The lengths passed with these literals matter: the ones below hold NUL bytes, at which a
    // string built from a plain C string would end.
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // The chunk length 0x0d is 13: four bytes of width, four of height and the five bytes appended
    // last.
    out += std::string("\0\0\0\x0dIHDR", 8);
    // PNG stores its numbers with the high byte first, so 800 (0x320) is written as 00 00 03 20.
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    // Eight bits per channel, colour type 6 (RGB with alpha), then the default compression, filter
    // and interlace. No checksum or pixel data follows, so a check that decodes the image cannot
    // succeed on this string.
    out += std::string("\x08\x06\0\0\0", 5);
    return out;
}

// ASCII text as UTF-16 of either byte order, with or without a byte-order mark.
std::string utf16(std::string_view text, std::endian order, bool mark) {
    std::string out;
    // The mark is the code point FEFF in the chosen order: FF FE for little-endian, FE FF for
    // big-endian.
    if (mark) out = order == std::endian::little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : text) {
        // An ASCII character has a zero high byte, which goes first in big-endian and last in
        // little-endian: "A" becomes 00 41 or 41 00. Characters outside ASCII would come out
        // wrong, so the text passed in must be ASCII.
        if (order == std::endian::big) out += '\0';
        out += c;
        if (order == std::endian::little) out += '\0';
    }
    return out;
}

// The fixture adds company 1 before each test, because an upload needs an existing company row to
// record its file in.
class Logos : public CompanyDb {
  protected:
    Logos() { add_company(1); }
    // Writes a file for the user to "choose", in a folder apart from the stored logos, so that the
    // listing of stored files shows what the upload put there and not its source.
    fs::path source(std::string_view name, std::string_view content) {
        auto path = temp_ / "chosen" / name;
        fs::create_directories(path.parent_path());
        test_support::write_file(path, content);
        return path;
    }
    // Answers with the stored file name as a JSON string when the upload succeeds and with an
    // error object when it is refused, which is why the tests tell the two apart with is_string().
    json upload(std::string_view command, const fs::path& path, std::int64_t company = 1) {
        return call(command, {{"companyId", company}, {"sourcePath", path.string()}});
    }
    // Lists whatever lies in the logos folder, temporary files included. A folder that does not
    // exist yet counts as empty. The order in which a directory is iterated is unspecified, so the
    // names are sorted to let tests compare them with a fixed list.
    std::vector<std::string> stored_files() {
        std::vector<std::string> out;
        if (!fs::exists(data_dir / "logos")) return out;
        for (const auto& entry : fs::directory_iterator(data_dir / "logos")) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The whole error object is compared, so a refusal must carry this code as well as the
    // expected text.
    json message(std::string_view text) { return json{{"code", "UNKNOWN"}, {"message", text}}; }
    // Why the upload refuses an SVG invoice logo; "" when it keeps it.
    std::string svg_refusal(std::string_view content) {
        // Calls the validator itself, so neither the database nor the logos folder is involved and
        // a case costs only its own check.
        auto format = companies::validate_logo_file(source("logo.svg", content), companies::LogoKind::InvoiceLogo);
        return format ? "" : format.error().text();
    }
};

// Each file is judged twice, as an invoice logo (800x300 when it is a PNG) and as a sidebar logo
// (128x128), since the same file may be right for one and wrong for the other.
TEST_F(Logos, ChosenFilesAreCheckedByExtensionAndSize) {
    struct Case {
        const char* name;
        std::string content;
        std::string invoice; // "" taken
        std::string sidebar;
    };
    const std::string formats = "Obsługiwane formaty logo: PNG lub SVG";
    const std::string svg_unreadable = "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem SVG";
    const std::string doctype = "Logo SVG nie może zawierać deklaracji DOCTYPE";
    const std::string external = "Logo SVG nie może odwoływać się do plików ani adresów zewnętrznych";
    // The cases also fix the order of the checks. The damaged 800x300 PNG gets the decoding
    // message as an invoice logo but the size message as a sidebar logo, so the size in the header
    // is judged before the pixels are decoded. A file named ".png" has no extension in the sense
    // of std::filesystem and is refused by format. In "h.png" bytes 12 to 15, the type of the
    // first chunk, are replaced by IEND, leaving the signature and the chunk length intact.
    const Case cases[] = {
        {"LOGO.PNG", png_image(800, 300), "",
         "Logo PNG musi mieć wymiary dokładnie 128x128 pikseli (otrzymano: 800x300)"},
        {"a.png", png_header(800, 301), "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 800x301)",
         "Logo PNG musi mieć wymiary dokładnie 128x128 pikseli (otrzymano: 800x301)"},
        {"b.png", png_image(128, 128), "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 128x128)", ""},
        {"c.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="30"><defs><linearGradient id="g"/></defs>)"
         R"svg(<rect id="r" fill="url( #g)" width="8" height="3"/><use href="#r"/></svg>)svg",
         "", ""},
        {"empty.svg", "", svg_unreadable, svg_unreadable},
        {"garbage.svg", "to nie jest obraz", svg_unreadable, svg_unreadable},
        {"doctype.svg",
         R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "x">]><svg xmlns="http://www.w3.org/2000/svg">&a;</svg>)",
         doctype, doctype},
        {"file.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)"
         R"(<image xlink:href = 'file:///etc/passwd' width="1" height="1"/></svg>)",
         external, external},
        {"logo.jpg", "x", formats, formats},
        {"logo", "x", formats, formats},
        {".png", png_header(800, 300), formats, formats},
        {"broken.png", png_image(800, 300, true), "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem PNG",
         "Logo PNG musi mieć wymiary dokładnie 128x128 pikseli (otrzymano: 800x300)"},
        {"x.png", "not an image", "Nie można odczytać pliku logo: plik nie jest obrazem PNG",
         "Nie można odczytać pliku logo: plik nie jest obrazem PNG"},
        {"h.png", png_header(800, 300).substr(0, 12) + "IEND" + png_header(800, 300).substr(16),
         "Nie można odczytać pliku logo: nagłówek PNG jest uszkodzony (brak bloku IHDR)",
         "Nie można odczytać pliku logo: nagłówek PNG jest uszkodzony (brak bloku IHDR)"},
        {"z.png", png_header(0, 300),
         "Nie można odczytać pliku logo: nagłówek PNG jest uszkodzony (zerowy rozmiar obrazu)",
         "Nie można odczytać pliku logo: nagłówek PNG jest uszkodzony (zerowy rozmiar obrazu)"},
    };
    for (const auto& c : cases) {
        const auto path = source(c.name, c.content);
        using companies::LogoKind;
        const std::pair<LogoKind, std::string> kinds[] = {{LogoKind::InvoiceLogo, c.invoice},
                                                          {LogoKind::SidebarLogo, c.sidebar}};
        for (const auto& [kind, expected] : kinds) {
            auto format = companies::validate_logo_file(path, kind);
            // The validator returns the format on success, so an expected text that is empty asks
            // for a value and any other asks for exactly that error.
            if (expected.empty())
                EXPECT_TRUE(format) << c.name << ": " << format.error().text();
            else
                EXPECT_EQ(format ? "" : format.error().text(), expected) << c.name;
        }
    }
    // An oversize file is refused before it is read, the row and the folder untouched.
    const auto big = source("big.svg", std::string(companies::max_logo_file_bytes + 1, ' '));
    EXPECT_EQ(upload("upload_company_logo", big)["message"],
              fmt::format("Plik logo jest za duży ({} bajtów). Największy dopuszczalny rozmiar to 5 MiB.",
                          companies::max_logo_file_bytes + 1));
    // A file that grows past the bound after it is opened is refused too,
    // not kept cut at the bound; one that grows to the bound is read whole.
    for (const std::size_t grown_to : {companies::max_logo_file_bytes + 1, companies::max_logo_file_bytes}) {
        const std::string image = png_image(800, 300);
        const auto path = source("grown.png", image);
        // The file is opened while it is still small, so a size taken at this point would pass.
        // The bound therefore has to hold for the bytes actually read.
        const auto opened = util::open_regular_file(path);
        ASSERT_TRUE(opened);
        // The padding brings the file to exactly grown_to bytes. The stream is a temporary that
        // closes at the end of the statement, so the bytes are in the file before it is read
        // through the handle opened earlier.
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(grown_to - image.size(), '\0');
        const auto read = companies::detail::read_opened_logo(*opened);
        if (grown_to > companies::max_logo_file_bytes)
            EXPECT_EQ(read ? "" : read.error().text(),
                      fmt::format("Plik logo jest za duży (ponad {} bajtów). Największy dopuszczalny rozmiar to 5 MiB.",
                                  companies::max_logo_file_bytes));
        else
            EXPECT_EQ(read ? read->size() : 0, grown_to) << (read ? "" : read.error().text());
    }
    EXPECT_EQ(upload("upload_company_logo", temp_ / "nope.png"),
              message("Plik nie istnieje: " + (temp_ / "nope.png").string()));
    // Of the calls above, the uploads are the ones that could store something, and both were
    // refused: the one for its size, the other for a path that does not exist.
    EXPECT_TRUE(stored_files().empty());
}

// An SVG is read as XML in its own encoding and kept only when every element
// and attribute is one of static drawing and every reference stays inside it.
TEST_F(Logos, SvgLogosAreKeptOnlyStaticAndSelfContained) {
    // The raw strings use ~ in their delimiter because the content contains )" itself, as in
    // fill="url(#g)", which would end a plain raw string early.
    const std::string svg = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="30">)~";
    const std::string xlink =
        R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)~";
    const std::string png_url = "data:image/png;base64," + crypto::base64_encode(png_image(4, 2));
    // Starts as a JPEG does, with the start-of-image marker and a JFIF segment, and then breaks
    // off into text. It is recognised as a JPEG but cannot be decoded, so the refusal must be
    // about damage and not about the kind of image.
    const std::string jpeg_url =
        "data:image/jpeg;base64," + crypto::base64_encode(std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + "broken");
    // The inner SVG carries an external address of its own. The expected refusal names the kind of
    // embedded image, so the nested drawing is turned down for being an SVG and not for what it
    // refers to.
    const std::string svg_url =
        "data:image/svg+xml;base64," +
        crypto::base64_encode(svg + R"~(<image href="http://example.org/a.png" width="1" height="1"/></svg>)~");
    // A data address as an editor writes it, its base64 broken over lines.
    const auto wrapped = [](const std::string& url) {
        // Starts just after the comma that ends the media type, so only the base64 part is broken
        // up. It is cut into pieces of 16 characters, each on a new line with an indent; the last
        // piece may be shorter, as substr stops at the end of the string.
        const auto comma = url.find(',') + 1;
        std::string out = url.substr(0, comma);
        for (std::size_t at = comma; at < url.size(); at += 16) out += "\n    " + url.substr(at, 16);
        return out;
    };
    const std::string external = "Logo SVG nie może odwoływać się do plików ani adresów zewnętrznych";
    const std::string doctype = "Logo SVG nie może zawierać deklaracji DOCTYPE";
    const std::string unreadable = "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem SVG";
    const std::string element = "Logo SVG nie może zawierać elementu ";
    const std::string embedded = "Logo SVG może zawierać tylko osadzone obrazy PNG lub JPEG";
    // A drawing that uses a good part of what is allowed: gradients, references from an attribute
    // and from a style, a space inside url(), a transform and text. The encoding cases reuse it
    // whole, so a refusal there comes from the encoding or the prologue and not from the drawing.
    const std::string static_svg =
        svg + R"~(<defs><linearGradient id="g"><stop offset="0" stop-color="#fff"/></linearGradient>)~"
              R"~(<radialGradient id="h" gradientUnits="userSpaceOnUse" cx="4" cy="4" r="4"/></defs>)~"
              R"~(<rect id="r" fill="url(#g)" width="80" height="30"/>)~"
              R"~(<circle style="fill:url( #h);stroke:#000" r="4"/>)~"
              R"~(<use href="#r" transform="translate(1 2) rotate(3)"/><text x="1" y="9">Firma</text></svg>)~";
    struct Case {
        const char* name;
        std::string content;
        std::string refusal; // "" taken
    };
    // Several cases hide a reference behind CSS escapes, a backslash and a hexadecimal code: \72
    // is "r", \75\72\6c spells "url" and \69 is "i". A plain search for "url(" or "@import" would
    // miss them, so they show that the text is unescaped before it is judged. The UTF-16 cases do
    // the same for a search over raw bytes. The last case is well-formed XML in the SVG namespace
    // whose root is not an svg element.
    const Case cases[] = {
        {"static", static_svg, ""},
        {"utf-16le with a mark", utf16(static_svg, std::endian::little, true), ""},
        {"utf-16be declared",
         utf16(R"~(<?xml version="1.0" encoding="UTF-16"?>)~" + static_svg, std::endian::big, false), ""},
        {"utf-16le declared",
         utf16(R"~(<?xml version="1.0" encoding="UTF-16LE"?>)~" + static_svg, std::endian::little, false), ""},
        {"utf-16le declared as big-endian",
         utf16(R"~(<?xml version="1.0" encoding="UTF-16BE"?>)~" + static_svg, std::endian::little, false),
         "Nie można odczytać pliku logo: nieobsługiwane kodowanie znaków UTF-16BE"},
        {"embedded png", xlink + R"~(<image xlink:href=")~" + png_url + R"~(" width="4" height="2"/></svg>)~", ""},
        {"embedded png over several lines", svg + R"~(<image href=")~" + wrapped(png_url) + R"~(" width="4"/></svg>)~",
         ""},
        {"url to an address", svg + R"~(<rect fill="url(http://example.org/p.svg#g)" width="1" height="1"/></svg>)~",
         external},
        {"escaped url", svg + R"~(<rect style="fill:u\72l(http://example.org/a)" width="1" height="1"/></svg>)~",
         external},
        {"escaped url attribute", svg + R"~(<rect fill="\75\72\6c(http://example.org/a)" width="1"/></svg>)~",
         external},
        {"escaped import", svg + R"~(<style>@\69mport "http://example.org/a.css";</style></svg>)~",
         element + "<style>"},
        {"import in a style attribute", svg + R"~(<rect style="@\69mport 'a.css'"/></svg>)~",
         "Nie można odczytać pliku logo: niepoprawny atrybut style elementu <rect>"},
        {"image-set",
         svg + R"~(<rect style="fill:image-set('http://example.org/a.png' 1x)" width="1" height="1"/></svg>)~",
         "Logo SVG nie może zawierać funkcji image-set() (atrybut style elementu <rect>)"},
        {"style property", svg + R"~(<rect style="behavior:x" width="1"/></svg>)~",
         "Logo SVG nie może zawierać właściwości behavior (atrybut style elementu <rect>)"},
        {"foreign object",
         svg + R"~(<foreignObject width="9" height="9"><img xmlns="http://www.w3.org/1999/xhtml" )~"
               R"~(src="http://example.org/a.png"/></foreignObject></svg>)~",
         element + "<foreignObject>"},
        {"script", svg + "<script>alert(1)</script></svg>", element + "<script>"},
        {"event attribute", R"~(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)~",
         "Logo SVG nie może zawierać atrybutu onload (element <svg>)"},
        {"animation",
         svg + R"~(<image width="1" height="1"><set attributeName="href" to="http://example.org/a.png"/>)~"
               R"~(</image></svg>)~",
         element + "<set>"},
        {"link", svg + R"~(<a href="#r"><rect width="1" height="1"/></a></svg>)~", element + "<a>"},
        {"svg inside a data url", svg + R"~(<image href=")~" + svg_url + R"~(" width="1" height="1"/></svg>)~",
         embedded},
        {"broken embedded jpeg", svg + R"~(<image href=")~" + jpeg_url + R"~(" width="1" height="1"/></svg>)~",
         "Nie można odczytać pliku logo: obraz osadzony w pliku SVG jest uszkodzony"},
        {"another default namespace", svg + R"~(<rect xmlns="urn:x" width="1" height="1"/></svg>)~",
         element + "<rect>"},
        {"another namespace",
         R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:s="urn:x"><s:rect width="1" height="1"/></svg>)~",
         element + "<s:rect>"},
        {"utf-16le external href",
         utf16(xlink + R"~(<image xlink:href="http://example.org/a.png" width="1" height="1"/></svg>)~",
               std::endian::little, true),
         external},
        {"utf-16be entity",
         utf16(R"~(<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE svg [<!ENTITY a "sekret">]>)~" + svg +
                   "<text>&a;</text></svg>",
               std::endian::big, true),
         doctype},
        {"doctype without an entity", "<!DOCTYPE svg>" + static_svg, doctype},
        {"declared encoding of another kind", R"~(<?xml version="1.0" encoding="UTF-7"?>)~" + static_svg,
         "Nie można odczytać pliku logo: nieobsługiwane kodowanie znaków UTF-7"},
        {"style sheet instruction", R"~(<?xml-stylesheet href="http://example.org/a.css"?>)~" + static_svg, external},
        {"not drawn", R"~(<g xmlns="http://www.w3.org/2000/svg"/>)~", unreadable},
    };
    // The cases share one file name on disk, so the case name is the only thing that tells which
    // of them failed.
    for (const auto& c : cases) EXPECT_EQ(svg_refusal(c.content), c.refusal) << c.name;
}

// A drawing whose deepest element lies at the given level. The root and the rect take two levels,
// so the loops write depth - 2 groups: a depth of 64 gives 62 nested <g> elements between them. A
// depth below 2 still yields the root and the rect.
std::string nested(std::size_t depth) {
    std::string out = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3">)~";
    for (std::size_t i = 2; i < depth; ++i) out += "<g>";
    out += R"~(<rect width="8" height="3"/>)~";
    for (std::size_t i = 2; i < depth; ++i) out += "</g>";
    return out + "</svg>";
}

// A JPEG header of the given size (a baseline frame after the start of image).
std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
    // The segment length 0x0010 counts itself, so it covers 16 bytes; with the two markers before
    // it that makes the 20 bytes of the literal, many of them NUL.
    std::string out("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    // A baseline frame header whose length 0x0011 is 17: two bytes of length, one of precision,
    // four of size, one for the number of components and three for each of the three components.
    out += std::string("\xFF\xC0\x00\x11\x08", 5);
    // A frame header puts the height before the width, high byte first, so 4000x1001 is written as
    // 03 E9 0F A0.
    for (const std::uint16_t v : {height, width}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xff);
    }
    // The three component entries complete the frame header, and no scan follows. The size can be
    // read from this string, but there is no picture to decode.
    return out + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
}

// The highest resident size so far, which Linux reports in KiB. It is a high-water mark that does
// not fall when memory is freed, so use by one stretch of code shows only as a rise over an
// earlier reading.
std::size_t peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// The opening shared by refusals of drawings that are well-formed but would cost too much to draw.
const std::string complex = "Logo SVG jest zbyt złożone: ";

} // namespace
} // namespace companies_test

// Present where the programs were built with the address checker.
extern "C" __attribute__((weak)) void __asan_init();

namespace companies_test {
namespace {

// What a drawing program may take at its peak: about 130 MB as built for
// users; under the address checker its shadow memory and the quarantine of
// freed blocks come on top.
std::size_t drawing_memory_kib() { return (__asan_init ? 800u : 400u) * 1024; }

// Every bound a drawing is held to, with the case just inside it.
TEST_F(Logos, SvgLogosAreKeptWithinTheBoundsOfTheirDrawing) {
    // Exactly 4 000 000 pixels, the most a logo may hold. Alone it would pass; together with an
    // image of a single pixel it makes 4 000 001, so that case can be refused only on the sum.
    const std::string square = png_image(2000, 2000);
    struct Case {
        const char* name;
        std::string content;
        std::string refusal; // "" taken
    };
    const Case cases[] = {
        {"largest file", groups(0) + std::string(invoice_pdf::max_svg_logo_bytes - groups(0).size(), ' '), ""},
        {"file past the size", groups(0) + std::string(invoice_pdf::max_svg_logo_bytes - groups(0).size() + 1, ' '),
         "Logo SVG jest zbyt duże (2097153 bajtów); najwyżej 2 MiB."},
        {"most elements", groups(invoice_pdf::max_svg_logo_elements - 2), ""},
        {"one element more", groups(invoice_pdf::max_svg_logo_elements - 1), complex + "ma ponad 10000 elementów."},
        {"deepest", nested(invoice_pdf::max_svg_logo_depth), ""},
        {"one level deeper", nested(invoice_pdf::max_svg_logo_depth + 1),
         complex + "jego elementy są zagnieżdżone głębiej niż na 64 poziomach."},
        {"largest kernel", filtered(kernel(9, 81)), ""},
        {"kernel past its order", filtered(kernel(10, 100)),
         complex + "atrybut order elementu <feConvolveMatrix> przekracza granicę (10 > 9)."},
        {"kernel of the wrong length", filtered(kernel(3, 8)),
         "Nie można odczytać pliku logo: atrybut kernelMatrix elementu <feConvolveMatrix> ma 8 liczb zamiast 9"},
        {"kernel of a default order", filtered(R"~(<feConvolveMatrix kernelMatrix="0 0 0 0 1 0 0 0 0"/>)~"), ""},
        {"most octaves", filtered(R"~(<feTurbulence baseFrequency="0.1" numOctaves="10"/>)~"), ""},
        {"octaves past", filtered(R"~(<feTurbulence baseFrequency="0.1" numOctaves="11"/>)~"),
         complex + "atrybut numOctaves elementu <feTurbulence> przekracza granicę (11 > 10)."},
        {"octaves no integer", filtered(R"~(<feTurbulence numOctaves="2.5"/>)~"),
         "Nie można odczytać pliku logo: atrybut numOctaves elementu <feTurbulence> nie jest poprawną liczbą"},
        {"widest blur", filtered(R"~(<feGaussianBlur stdDeviation="1 100"/>)~"), ""},
        {"blur past", filtered(R"~(<feGaussianBlur stdDeviation="100.5"/>)~"),
         complex + "atrybut stdDeviation elementu <feGaussianBlur> przekracza granicę (100.5 > 100)."},
        {"shadow past", filtered(R"~(<feDropShadow stdDeviation="1e3"/>)~"),
         complex + "atrybut stdDeviation elementu <feDropShadow> przekracza granicę (1000 > 100)."},
        {"widest morphology", filtered(R"~(<feMorphology radius="20"/>)~"), ""},
        {"morphology past", filtered(R"~(<feMorphology radius="2 21"/>)~"),
         complex + "atrybut radius elementu <feMorphology> przekracza granicę (21 > 20)."},
        {"smallest kernel unit",
         filtered(R"~(<feDiffuseLighting kernelUnitLength="1"><feDistantLight/>)~"
                  R"~(</feDiffuseLighting>)~"),
         ""},
        {"kernel unit below",
         filtered(R"~(<feDiffuseLighting kernelUnitLength="0.01"><feDistantLight/>)~"
                  R"~(</feDiffuseLighting>)~"),
         complex + "atrybut kernelUnitLength elementu <feDiffuseLighting> przekracza granicę (0.01 < 1)."},
        {"widest region", filtered("<feOffset/>", R"~(x="-450%" width="1000%")~"), ""},
        {"region past", filtered("<feOffset/>", R"~(width="1001%")~"),
         complex + "atrybut width elementu <filter> przekracza granicę (1001 > 1000)."},
        {"region in user units", filtered("<feOffset/>", R"~(filterUnits="userSpaceOnUse" width="800")~"), ""},
        {"region not a number", filtered("<feOffset/>", R"~(filterUnits="userSpaceOnUse" height="8e2.5")~"),
         "Nie można odczytać pliku logo: atrybut height elementu <filter> nie jest poprawną liczbą"},
        {"region of a whole page", filtered("<feOffset/>", R"~(filterUnits="userSpaceOnUse" height="10in")~"),
         complex + "atrybut height elementu <filter> przekracza granicę (960 > 800)."},
        {"most pixels", with_images({png_image(2000, 1000), png_image(1000, 2000)}), ""},
        {"one image past", with_images({png_image(2000, 2001)}),
         "Obraz w logo ma zbyt wiele pikseli (2000×2001); najwyżej 4 000 000."},
        {"images past together", with_images({square, png_image(1, 1)}),
         "Obrazy w logo mają razem zbyt wiele pikseli (4 000 001); najwyżej 4 000 000."},
        {"a jpeg past by its header",
         R"~(<svg xmlns="http://www.w3.org/2000/svg"><image width="1" height="1" href="data:image/jpeg;base64,)~" +
             crypto::base64_encode(jpeg_header(4000, 1001)) + R"~("/></svg>)~",
         "Obraz w logo ma zbyt wiele pikseli (4000×1001); najwyżej 4 000 000."},
        {"url read as CSS reads it",
         R"~(<svg xmlns="http://www.w3.org/2000/svg"><linearGradient id="a"/>)~"
         R"~(<rect style="fill:url(/**/#a)" width="1" height="1"/></svg>)~",
         "Logo SVG nie może odwoływać się do plików ani adresów zewnętrznych"},
        {"a comment beside a quoted url",
         R"~(<svg xmlns="http://www.w3.org/2000/svg"><linearGradient id="a"/>)~"
         R"~(<rect style="fill:/**/url('#a')" width="1" height="1"/></svg>)~",
         ""},
    };
    // Each refusal is compared in full, with the measured value and the bound in it, so a case
    // refused for some other reason fails too.
    for (const auto& c : cases) EXPECT_EQ(svg_refusal(c.content), c.refusal) << c.name;
}

// The logos that ended, stalled or exhausted the programs: refused at the
// upload within seconds and a bounded memory, the program going on.
TEST_F(Logos, LogosThatWouldExhaustADrawingAreRefusedInTime) {
    const std::string turbulence = filtered(R"~(<feTurbulence baseFrequency="0.1" numOctaves="1000"/>)~");
    struct Case {
        const char* name;
        std::string content;
        std::string refusal;
    };
    // The cases are stopped at different stages: attribute values, the file size, the pixels of an
    // embedded image, the size of a PNG and, for the last, the time its drawing takes. That last
    // one has to pass the earlier bounds to get as far as being drawn. The expected size of the
    // large file is computed because the message quotes it.
    const Case cases[] = {
        {"logo.svg", filtered(kernel(50, 2500)),
         complex + "atrybut order elementu <feConvolveMatrix> przekracza granicę (50 > 9)."},
        {"logo.svg", turbulence,
         complex + "atrybut numOctaves elementu <feTurbulence> przekracza granicę (1000 > 10)."},
        {"logo.svg", filtered(R"~(<feTurbulence baseFrequency="0.1" numOctaves="1000000"/>)~"),
         complex + "atrybut numOctaves elementu <feTurbulence> przekracza granicę (1000000 > 10)."},
        {"logo.svg", groups(1'000'000),
         fmt::format("Logo SVG jest zbyt duże ({} bajtów); najwyżej 2 MiB.", groups(1'000'000).size())},
        {"logo.svg", with_images({png_image(20000, 20000)}),
         "Obraz w logo ma zbyt wiele pikseli (20000×20000); najwyżej 4 000 000."},
        {"logo.png", png_image(20000, 20000),
         "Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 20000x20000)"},
        {"logo.svg", test_support::slow_logo(), complex + "jego narysowanie trwa dłużej niż 2 s."},
    };
    // Taken after the case contents have been built. Some of them are large, and a reading taken
    // earlier would charge their memory to the uploads.
    const std::size_t own_before = peak_kib(RUSAGE_SELF);
    for (const auto& c : cases) {
        const auto path = source(c.name, c.content);
        // Started after the file is written, so that preparing it does not count towards the time
        // of the upload.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(upload("upload_company_logo", path), message(c.refusal)) << c.refusal;
        // The slowest refusal is the drawing that runs into its limit of 2 s; the third second is
        // for starting the program and the rest of the upload.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.refusal;
    }
    EXPECT_TRUE(stored_files().empty());
    // The drawings ran in programs of their own, each within its memory.
    EXPECT_LT(peak_kib(RUSAGE_SELF), own_before + 400 * 1024);
    // For children the kernel reports the largest single process that has been waited for, not a
    // sum, so the bound holds for each drawing by itself. The bound is 800 MiB where the symbol of
    // the address checker is linked in and 400 MiB where its weak reference is null.
    EXPECT_LT(peak_kib(RUSAGE_CHILDREN), drawing_memory_kib());
}

// The drawing is bounded by the processor time it spends, not by the clock:
// one of 1.5 s of processor time that a busy machine stretched past 2 s is
// taken, one past 2 s of processor time is refused as the logo's own.
TEST_F(Logos, ADrawingIsBoundedByItsProcessorTime) {
    struct Case {
        double processor_seconds;
        double pause_seconds; // the machine busy elsewhere
        // The name of a stored file is not foreseen here, so any string stands for "stored" and
        // its text is not compared. An object is compared in full.
        json answer;          // a name is a string
    };
    // The first case takes at least 1.5 + 1.0 = 2.5 s by the clock but stays under 2 s of
    // processor time. The second spends 2.2 s of processor time without a pause. Only a limit on
    // processor time tells them apart in this way.
    const Case cases[] = {
        {1.5, 1.0, "stored"},
        {2.2, 0.0, message(complex + "jego narysowanie trwa dłużej niż 2 s.")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const test_support::ScopedEnv program(
            "TOLVKA_LOGO_CHECK_PROGRAM",
            test_support::drawing_stand_in(
                temp_ / "draw.sh",
                fmt::format("exec /usr/bin/python3 -c 'import sys, time\nsys.stdin.buffer.read()\n"
                            "start = time.process_time()\nwhile time.process_time() - start < {}: pass\n"
                            "time.sleep({})'",
                            c.processor_seconds, c.pause_seconds))
                .string());
        // The number in the comment gives each case content of its own, so a verdict on one cannot
        // serve for the other.
        const auto path =
            source(fmt::format("logo{}.svg", i),
                   fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8"><!-- {} --></svg>)", i));
        const auto started = std::chrono::steady_clock::now();
        const auto answer = upload("upload_company_logo", path);
        if (c.answer.is_string()) {
            EXPECT_TRUE(answer.is_string()) << answer;
            // Confirms that the upload really outlasted 2 s by the clock; without that, its
            // success would say nothing about which time is measured.
            EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

TEST_F(Logos, UploadReplaceAndRemove) {
    const auto first = source("logo.png", png_image(800, 300));
    const auto name = upload("upload_company_logo", first);
    ASSERT_TRUE(name.is_string()) << name;
    EXPECT_TRUE(name.get<std::string>().starts_with("1_"));
    EXPECT_TRUE(name.get<std::string>().ends_with(".png"));
    // The company number, an underscore, eight characters and the extension make 14 characters.
    EXPECT_EQ(name.get<std::string>().size(), std::string("1_12345678.png").size());
    // The same content again takes a name of its own and replaces the first.
    const auto again = upload("upload_company_logo", first);
    // The first ten characters are the company number and the eight that follow it, so
    // "1_12345678.png" is followed by "1_12345678_1.png". The repeated upload finds the first name
    // still occupied, and the first file goes once the new one is recorded.
    EXPECT_EQ(again, name.get<std::string>().substr(0, 10) + "_1.png");
    EXPECT_EQ(stored_files(), std::vector<std::string>{again.get<std::string>()});

    // The sidebar logo has its own prefix and column, so the invoice upload that follows must
    // leave it in place.
    const auto sidebar = upload("upload_sidebar_logo", source("side.svg", "<svg/>"));
    EXPECT_TRUE(sidebar.get<std::string>().starts_with("1_sb_"));
    const auto replaced = upload("upload_company_logo", source("other.svg", "<svg>2</svg>"));
    // The listing is sorted. The invoice name comes first because the character after "1_" is a
    // hexadecimal digit, which sorts before the "s" of "1_sb_".
    EXPECT_EQ(stored_files(), (std::vector<std::string>{replaced.get<std::string>(), sidebar.get<std::string>()}));

    // The base64 text is "<svg>2</svg>", the content of the last invoice upload. The answer is
    // compared as text, which also fixes the order of its keys.
    EXPECT_EQ(call("get_company_logo_data_url", {{"companyId", 1}}).dump(),
              R"({"dataUrl":"data:image/svg+xml;base64,PHN2Zz4yPC9zdmc+","notice":null})");
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    EXPECT_EQ(stored_files(), std::vector<std::string>{sidebar.get<std::string>()});
    EXPECT_TRUE(call("get_company_logo_data_url", {{"companyId", 1}}).is_null());
    // Removing a logo that is already gone succeeds as well, so a caller may repeat the command.
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    // The four uploads and the two removals, counting the one that found nothing to remove;
    // reading a logo adds no event.
    EXPECT_EQ(frontend->events().size(), 6u);
}

// The chosen file is replaced at its path while its drawing is checked: the
// stored logo is the bytes the check was handed, whatever the path holds by then.
TEST_F(Logos, AFileReplacedWhileItIsCheckedIsStoredAsChecked) {
    const auto started = temp_ / "started";
    const auto swapped = temp_ / "swapped";
    const test_support::ScopedEnv program(
        "TOLVKA_LOGO_CHECK_PROGRAM",
        test_support::drawing_stand_in(temp_ / "draw.sh",
                                       fmt::format("cat >/dev/null\n: > '{}'\nwhile [ ! -e '{}' ]; do sleep 0.01; done",
                                                   started.string(), swapped.string()))
            .string());
    // A drawing that would be refused, a file just under the 5 MiB bound that is no image, and one
    // past the bound. Reading the path again after the check would give a refusal or different
    // bytes in each round.
    const std::string replacements[] = {
        filtered(kernel(50, 2500)),
        std::string(4'900'000, '\0'),
        std::string(companies::max_logo_file_bytes + 1, ' '),
    };
    for (std::size_t i = 0; i < std::size(replacements); ++i) {
        // Markers left from the previous round would end both waits at once and the swap would no
        // longer fall inside the check.
        fs::remove(started);
        fs::remove(swapped);
        const std::string checked =
            fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="3"><!-- {} --></svg>)", i);
        const auto path = source("logo.svg", checked);
        json answer;
        // The thread writes the answer by reference, so the answer may be read only after the join
        // below.
        std::jthread upload_thread([&] { answer = upload("upload_company_logo", path); });
        // The wait is bounded so that a check that never starts fails the test instead of hanging
        // it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(fs::exists(started)) << i;
        // Written under another name and renamed over the path, so the path holds either the old
        // file or the whole new one. A rename also leaves the old file intact for a handle that is
        // already open on it, unlike writing into it.
        test_support::write_file(path.parent_path() / "next.svg", replacements[i]);
        fs::rename(path.parent_path() / "next.svg", path);
        test_support::write_file(swapped, "");
        upload_thread.join();
        ASSERT_TRUE(answer.is_string()) << answer;
        const auto stored = test_support::read_file(data_dir / "logos" / answer.get<std::string>());
        // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of
        // content.
        EXPECT_TRUE(stored == checked) << i << ": " << stored.size() << " bytes stored";
    }
}

// The company is missing while the file itself is fine, so the refusal must also undo whatever the
// upload had written, and the frontend must not be told of a change.
TEST_F(Logos, UploadForAMissingCompanyLeavesNoFile) {
    auto answer = upload("upload_company_logo", source("logo.svg", "<svg/>"), 9);
    EXPECT_EQ(answer, message("Firma o ID 9 nie istnieje lub jest nieaktywna"));
    EXPECT_TRUE(stored_files().empty());
    EXPECT_TRUE(frontend->events().empty());
}

// Uploads of one file for one company at once, some of them refused by the
// database on the way: the row names a whole file, and nothing else is left
// but files that some upload recorded.
TEST_F(Logos, UploadsAtOnceEachKeepAFileOfTheirOwn) {
    const std::string bytes = png_image(800, 300);
    const auto path = source("logo.png", bytes);
    // Refuses about one in three updates of the column, at random, so that successful and failed
    // uploads mix. ABORT undoes the statement and reports an error to the upload.
    sql("CREATE TRIGGER refuse BEFORE UPDATE OF logo_filename ON company_config "
        "WHEN abs(random()) % 3 = 0 BEGIN SELECT RAISE(ABORT, 'x'); END");
    // Kept across both rounds, because a file recorded in the first may still be in the folder
    // during the second.
    std::set<std::string> recorded;
    for (const int uploads : {2, 20}) {
        SCOPED_TRACE(fmt::format("{} uploads", uploads));
        // As many workers as uploads, so that none of them has to wait for another to finish
        // before it starts.
        commands::TaskPool workers(uploads);
        // Sized beforehand so that each thread writes to an element of its own and no lock is
        // needed.
        std::vector<std::string> answers(uploads);
        {
            // The threads are joined when this scope ends, so the answers are complete before they
            // are collected.
            std::vector<std::jthread> threads;
            for (int i = 0; i < uploads; ++i)
                threads.emplace_back([&, i] {
                    // Each thread has its own context, while the state and the frontend behind it
                    // are shared, as they are between commands running at once.
                    commands::CommandContext context;
                    context.state = state;
                    context.app.frontend = frontend;
                    auto answer =
                        commands::call_command(commands::command_table(), context, workers, "upload_company_logo",
                                               {{"companyId", 1}, {"sourcePath", path.string()}});
                    // A refused upload leaves an empty string. That adds no file name to the
                    // recorded set, so a file left behind by a refused upload is noticed below.
                    answers[i] = answer && answer->is_string() ? answer->get<std::string>() : "";
                });
        }
        recorded.insert(answers.begin(), answers.end());
        const auto stored = scalar<std::optional<std::string>>("SELECT logo_filename FROM company_config WHERE id = 1");
        if (!stored) continue; // every upload refused
        EXPECT_TRUE(recorded.contains(*stored));
        // The whole content is compared, so a file that two uploads had written into at once would
        // show.
        EXPECT_EQ(test_support::read_file(data_dir / "logos" / *stored), bytes);
        // More than one file may remain, but each must carry a name that some upload answered
        // with.
        for (const auto& name : stored_files()) EXPECT_TRUE(recorded.contains(name)) << name;
    }
}

TEST_F(Logos, AFailedUploadRemovesNothingOfAnothers) {
    const std::string bytes = png_image(800, 300);
    const auto path = source("logo.png", bytes);
    // Another upload of the same content has its file in place and is about to record it.
    const auto own = upload("upload_company_logo", path).get<std::string>();
    // With the column cleared, nothing in the database points to the file any more, which is how
    // it looks between being placed and being recorded by its upload.
    sql("UPDATE company_config SET logo_filename = NULL");
    // Created after the two statements above, since it would refuse them as well.
    sql("CREATE TRIGGER refuse BEFORE UPDATE OF logo_filename ON company_config BEGIN SELECT RAISE(ABORT, 'x'); END");
    EXPECT_FALSE(upload("upload_company_logo", path).is_string());
    // The second upload has the same content and so starts from the same name. When it is refused
    // it must take back only what it wrote itself, not the file that already bore that name.
    EXPECT_EQ(stored_files(), std::vector<std::string>{own});
    EXPECT_EQ(test_support::read_file(data_dir / "logos" / own), bytes);
}

// Another upload records its file while this one is on its way: this one
// replaces that name, so that file is the previous one it removes.
TEST_F(Logos, TheFileRemovedIsTheOneTheUploadReplaced) {
    const auto path = source("logo.png", png_image(800, 300));
    auto connection =
        MUST(db::Connection::open({.path = data_dir / startup::database_file_name(db::KsefEnvironment::Test)}));
    // An immediate transaction takes the write lock at once. The upload can still write its file
    // but cannot change the row until the commit below, which gives the test time to act in
    // between.
    auto other = MUST(db::Transaction::begin(connection, db::Begin::Immediate));
    std::jthread upload_thread([&] { upload("upload_company_logo", path); });
    // The upload has stored its file and waits to record it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first file to appear in the folder shows that the upload has reached its wait. The
    // deadline keeps a stalled upload from hanging the test.
    while (stored_files().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    test_support::write_file(data_dir / "logos" / "1_00000000.png", "recorded by another upload");
    // Runs inside the open transaction, so the upload sees this name as soon as it obtains the
    // lock. Had it remembered the previous name from before its wait, this file would be left
    // behind.
    MUST(connection.execute("UPDATE company_config SET logo_filename = '1_00000000.png' WHERE id = 1"));
    MUST(other.commit());
    upload_thread.join();
    const auto stored = scalar<std::string>("SELECT logo_filename FROM company_config WHERE id = 1");
    // Just the file the row names may remain, so the one recorded in the meantime is gone.
    EXPECT_EQ(stored_files(), std::vector<std::string>{stored});
}

// An upload whose file cannot be put under its name once the row names it
// (its temporary file taken away while the row waited for the database):
// the row names the previous logo again, and neither the new name nor the
// temporary file stays beside it.
TEST_F(Logos, AnUploadWhoseFileCannotBePlacedLeavesThePreviousLogo) {
    // An SVG, while the second upload is a PNG, so the two names cannot be the same and the row
    // shows clearly which one it holds.
    const auto previous = upload("upload_company_logo", source("first.svg", "<svg>1</svg>"));
    ASSERT_TRUE(previous.is_string()) << previous;
    const auto path = source("logo.png", png_image(800, 300));
    auto connection =
        MUST(db::Connection::open({.path = data_dir / startup::database_file_name(db::KsefEnvironment::Test)}));
    // Holds the upload between writing its temporary file and changing the row, the moment at
    // which the file can be taken away.
    auto other = MUST(db::Transaction::begin(connection, db::Begin::Immediate));
    json answer;
    std::jthread upload_thread([&] { answer = upload("upload_company_logo", path); });
    // Finds the temporary file by its extension, since its full name is not known here.
    const auto temporary = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(data_dir / "logos"))
            if (entry.path().extension() == ".tmp") return entry.path();
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!temporary() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto taken = temporary();
    // A missing temporary file is reported only after the join. Leaving the test here would
    // destroy the thread before the transaction, and that join would wait for an upload which is
    // itself waiting for the lock.
    if (taken) fs::remove(*taken);
    MUST(other.commit());
    upload_thread.join();
    ASSERT_TRUE(taken) << "the upload wrote no temporary file";
    // The error is that of a file that does not exist, because the temporary file was gone when
    // the upload came to put it under its name.
    EXPECT_EQ(answer, message("Nie można zapisać pliku logo: " + util::os_error_text(ENOENT)));
    // The row had already been given the new name when placing the file failed, so this shows that
    // the earlier name was written back.
    EXPECT_EQ(scalar<std::string>("SELECT logo_filename FROM company_config WHERE id = 1"), previous);
    EXPECT_EQ(stored_files(), std::vector<std::string>{previous.get<std::string>()});
}

TEST_F(Logos, DataUrlIsNullForAnythingButAReadableStoredFile) {
    // A company that does not exist gives null here, not an error as it does for an upload.
    EXPECT_TRUE(call("get_company_logo_data_url", {{"companyId", 9}}).is_null());
    // In turn: a file that is not there, an extension that is no logo format, a name without an
    // extension, a path that climbs out of the folder and an absolute path.
    for (const char* stored : {"1_gone.png", "1_abc.gif", "png", "../x.png", "/etc/passwd.png"}) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("UPDATE company_config SET logo_filename = ? WHERE id = 1", stored));
        EXPECT_TRUE(call("get_company_logo_data_url", {{"companyId", 1}}).is_null()) << stored;
    }
    // Nothing has set the sidebar column, so this is the case of no stored name.
    EXPECT_TRUE(call("get_sidebar_logo_data_url", {{"companyId", 1}}).is_null());
    // A stored file past the bound of an upload is not read to be shown; one at the bound is.
    for (const std::size_t size : {companies::max_logo_file_bytes + 1, companies::max_logo_file_bytes}) {
        test_support::write_file(data_dir / "logos" / "1_large.svg", std::string(size, ' '));
        sql("UPDATE company_config SET logo_filename = '1_large.svg' WHERE id = 1");
        EXPECT_EQ(call("get_company_logo_data_url", {{"companyId", 1}}).is_null(),
                  size > companies::max_logo_file_bytes)
            << size;
    }
}

// A file stored before uploads were checked, or damaged since, is still
// shown, with the notice that the PDF is made without it.
TEST_F(Logos, AStoredLogoThatNoLongerDrawsComesWithANotice) {
    const std::string again = " \u2014 wgraj logo ponownie.";
    struct Case {
        const char* name;
        // The column also decides which of the two commands is asked, so a case covers either the
        // invoice logo or the sidebar logo.
        const char* column;
        std::string content;
        json notice;
    };
    // The reason in brackets is the refusal text of an upload with a small first letter, since it
    // stands inside a sentence. A case with a null notice is a logo that still draws.
    const Case cases[] = {
        {"1_good.png", "logo_filename", png_image(800, 300), nullptr},
        {"1_damaged.png", "logo_filename", png_image(800, 300, true),
         "Zapisanego logo nie da się narysować (nie można odczytać pliku logo: plik nie jest poprawnym obrazem "
         "PNG). Faktury PDF powstają bez niego" +
             again},
        {"1_sb_good.svg", "sidebar_logo_filename", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8"/>)", nullptr},
        {"1_sb_linked.svg", "sidebar_logo_filename",
         R"(<svg xmlns="http://www.w3.org/2000/svg"><image href="http://example.org/a.png"/></svg>)",
         "Zapisanego logo nie da się narysować (logo SVG nie może odwoływać się do plików ani adresów "
         "zewnętrznych)" +
             again},
    };
    for (const auto& c : cases) {
        // The file and the row are written directly, because an upload would refuse the damaged
        // and the linked logo.
        test_support::write_file(data_dir / "logos" / c.name, c.content);
        sql(fmt::format("UPDATE company_config SET {} = '{}' WHERE id = 1", c.column, c.name));
        const auto command =
            std::string_view(c.column) == "logo_filename" ? "get_company_logo_data_url" : "get_sidebar_logo_data_url";
        const auto media = std::string_view(c.name).ends_with(".png") ? "image/png" : "image/svg+xml";
        // The address is expected for damaged logos too, with the stored bytes unchanged. The
        // dumps are compared as text, so the keys are kept in the order in which they are written
        // here.
        const nlohmann::ordered_json expected = {
            {"dataUrl", fmt::format("data:{};base64,{}", media, crypto::base64_encode(c.content))},
            {"notice", c.notice}};
        EXPECT_EQ(call(command, {{"companyId", 1}}).dump(), expected.dump()) << c.name;
    }
}

// A check that could not be made (the drawing program missing, failing,
// stopped from outside or by the clock) says nothing of the stored logo: it
// is shown without a notice. Once the drawing program answers, the same logo
// gets the notice of its own verdict.
TEST_F(Logos, AStoredLogoWhoseCheckCannotBeMadeComesWithoutANotice) {
    // A verdict against the logo: the program takes its input, prints a complaint on standard
    // output and exits with 0. The failing program below writes to standard error and exits with
    // 3, which says something about the program and not about the logo.
    const auto refusing = test_support::drawing_stand_in(temp_ / "refuse.sh", "cat >/dev/null\necho 'logo.svg: no'");
    struct Case {
        const char* name;
        fs::path program;
    };
    // The missing program is a path at which nothing is created. The stopped one sends the signal
    // to its own shell, so it ends without an exit code. The slow one sleeps and uses hardly any
    // processor time, so it can be ended only by a limit on the clock.
    const Case cases[] = {
        {"the program missing", temp_ / "missing"},
        {"the program failing",
         test_support::drawing_stand_in(temp_ / "fail.sh", "cat >/dev/null\necho 'renderer: no module' >&2\nexit 3")},
        {"the program stopped from outside", test_support::drawing_stand_in(temp_ / "stopped.sh", "kill -TERM $$")},
        {"the program stopped by the clock", test_support::drawing_stand_in(temp_ / "slow.sh", "sleep 30")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A logo of its own for each case, so that no verdict on another answers for it.
        const std::string content =
            fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8"><!-- unchecked {} --></svg>)", i);
        const std::string name = fmt::format("1_unchecked{}.svg", i);
        test_support::write_file(data_dir / "logos" / name, content);
        sql(fmt::format("UPDATE company_config SET logo_filename = '{}' WHERE id = 1", name));
        // The variable is set for the length of a single call, so the same logo can be asked about
        // under two programs in turn.
        const auto shown = [&](const fs::path& program) {
            const test_support::ScopedEnv drawing("TOLVKA_LOGO_CHECK_PROGRAM", program.string());
            return call("get_company_logo_data_url", {{"companyId", 1}}).dump();
        };
        const auto url = "data:image/svg+xml;base64," + crypto::base64_encode(content);
        // This call must come before the one with the refusing program. Together they show that a
        // check that could not be made is not kept as a verdict, as the next call for the same
        // content gets the notice.
        EXPECT_EQ(shown(c.program), nlohmann::ordered_json({{"dataUrl", url}, {"notice", nullptr}}).dump());
        EXPECT_EQ(
            shown(refusing),
            nlohmann::ordered_json(
                {{"dataUrl", url},
                 {"notice", "Zapisanego logo nie da się narysować (nie można odczytać pliku logo: plik nie jest "
                            "poprawnym obrazem SVG). Faktury PDF powstają bez niego \u2014 wgraj logo ponownie."}})
                .dump());
    }
}

TEST_F(Logos, AStoredPathOutsideTheFolderIsNeverDeleted) {
    // Lies in the data folder, which is where "../x.png" leads from the logos folder, so a removal
    // that followed the stored name would delete it.
    test_support::write_file(data_dir / "x.png", "keep");
    sql("UPDATE company_config SET logo_filename = '../x.png' WHERE id = 1");
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    EXPECT_TRUE(fs::exists(data_dir / "x.png"));
    // The row is cleared although the file is kept; a name that leads outside does not block the
    // removal.
    EXPECT_TRUE(scalar<std::optional<std::string>>("SELECT logo_filename FROM company_config").has_value() == false);
}

// The environments have a database each but share one logos folder, so a file may be deleted only
// when no other database names it.
TEST_F(Logos, AFileAnotherEnvironmentNamesSurvivesItsRemovalHere) {
    const auto name = upload("upload_company_logo", source("logo.svg", "<svg/>")).get<std::string>();
    // The demo database's company 1 has uploaded the same content.
    {
        // The block closes the demo database again before the removal looks into it.
        auto demo = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Demo));
        auto connection = MUST(demo->acquire());
        MUST(connection->execute("INSERT INTO company_config (id, company_name, nip, logo_filename) VALUES (1, 'D', "
                                 "'5260000001', ?)",
                                 name));
    }
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    EXPECT_TRUE(fs::exists(data_dir / "logos" / name));

    // Once no other environment names it, a removal deletes it.
    {
        auto demo = MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Demo));
        auto connection = MUST(demo->acquire());
        MUST(connection->execute("UPDATE company_config SET logo_filename = NULL"));
    }
    // The first removal cleared this column, so the name has to be put back, or the second would
    // have nothing to delete.
    sql(fmt::format("UPDATE company_config SET logo_filename = '{}'", name));
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    EXPECT_FALSE(fs::exists(data_dir / "logos" / name));
}

TEST_F(Logos, AnUnreadableOtherDatabaseKeepsTheFile) {
    const auto name = upload("upload_company_logo", source("logo.svg", "<svg/>")).get<std::string>();
    // With a file that is no database in its place, it cannot be told whether that environment
    // names the logo. The doubt counts in favour of keeping the file, and the removal itself still
    // succeeds.
    test_support::write_file(data_dir / startup::database_file_name(db::KsefEnvironment::Production), "not sqlite");
    EXPECT_TRUE(call("remove_company_logo", {{"companyId", 1}}).is_null());
    EXPECT_TRUE(fs::exists(data_dir / "logos" / name));
}

TEST(LogoNames, FormatAndHex) {
    // The extension is matched without regard to case, and a bare "png" without a dot is not an
    // extension.
    EXPECT_EQ(companies::logo_format_from_name("a.PNG"), invoice_pdf::LogoFormat::Png);
    EXPECT_EQ(companies::logo_format_from_name("a.Svg"), invoice_pdf::LogoFormat::Svg);
    EXPECT_FALSE(companies::logo_format_from_name("png"));
    // Asks for four bytes of a string that has three, so it gets those three, two digits each with
    // the leading zero kept. An empty string gives an empty prefix.
    EXPECT_EQ(companies::hex_prefix(std::string("\x01\xab\xff", 3), 4), "01abff");
    EXPECT_EQ(companies::hex_prefix("", 4), "");
}

} // namespace
} // namespace companies_test
