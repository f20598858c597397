/*
 * Sets an invoice as an A4 PDF from a JSON description and a list of in-memory images, with Pango
 * for text, cairo for drawing and librsvg for SVG. lay_out walks the data from the logo to the
 * verification codes and turns it into stacks, tables and grids, which Page measures, places at
 * its cursor y and records as drawing closures per page. Nothing reaches the PDF until write_pages
 * replays those closures, because the footer needs the page count. Images and text layouts are
 * therefore owned by Page and must last until then. A missing key, a value of the wrong type or an
 * undecodable image throws, and render_invoice_layout turns that into a failed outcome. Two
 * further functions test an image on its own.
 */
#include "invoice_pdf/layout.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <nlohmann/json.hpp>
#include <pango/pangocairo.h>

#include "invoice_pdf/fonts.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

using nlohmann::json;

// Lengths are in PDF points, 72 to the inch, so one centimetre is 72 / 2.54 = 28.35 points.
constexpr double cm = 72.0 / 2.54;
// A4 portrait: 21 cm is 595.28 points.
constexpr double page_width = 21.0 * cm;
// The height the logo is drawn at, its width following its proportions.
constexpr double logo_height = 2.5 * cm;
// 29.7 cm is 841.89 points.
constexpr double page_height = 29.7 * cm;
// The same on all four sides, 56.69 points. The top margin also holds the draft or cancellation
// mark and the bottom one the footer, so body content has to stay out of both.
constexpr double margin = 2.0 * cm;
// 17 cm, 481.89 points: the width that full-width blocks, column sets and tables are fitted to.
constexpr double content_width = page_width - 2 * margin;
constexpr double page_top = margin;
// The body runs from y = 56.69 to y = 785.20, which leaves 728.50 points of height on a page. Page
// breaks are decided against this limit.
constexpr double page_bottom = page_height - margin;
// Printed width of each QR code, 70.87 points; the height follows from the image's proportions.
constexpr double qr_width = 2.5 * cm;
// Space between a cell's border and its text. column_widths, row_height and draw_row all count it,
// so the measured and the drawn text width agree only while they use the same constant.
constexpr double cell_pad_x = 4;
constexpr double cell_pad_y = 3;
constexpr std::string_view web_address = "tolvka.pl";

// A layout fault: a key or an image the data does not carry.
struct LayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Colour channels from 0 to 1, as cairo expects them; the default is black.
struct Rgb {
    double r = 0, g = 0, b = 0;
};
// Takes a level from 0 to 255: grey(230), the fill of table headers, is 0.902 in each channel.
constexpr Rgb grey(int level) { return {level / 255.0, level / 255.0, level / 255.0}; }
// Splits a 0xRRGGBB number: 0xf59e0b gives 245, 158 and 11, that is 0.961, 0.620 and 0.043.
constexpr Rgb hex(unsigned value) {
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}
constexpr Rgb black{};

enum class Align { Left, Center, Right };

// A run of text in one style; the size is in points. Spans of a paragraph are joined without a
// separator, so a line break or blank between two of them has to be part of a text.
struct Span {
    std::string text;
    double size = 9;
    bool bold = false;
    Rgb color = black;
};

// One paragraph: spans set one after another; "\n" inside a text is a line break.
struct Text {
    std::vector<Span> spans;
    Align align = Align::Left;
    // True with no spans and also when each span has an empty text. Measuring and drawing both ask
    // this first, so an empty paragraph takes no height and records no drawing.
    bool empty() const {
        for (const auto& span : spans)
            if (!span.text.empty()) return false;
        return true;
    }
};

// Shorthand for a paragraph of a single span, by default 9 points, regular, black and
// left-aligned.
Text text(std::string value, double size = 9, bool bold = false, Rgb color = black, Align align = Align::Left) {
    return Text{{Span{std::move(value), size, bold, color}}, align};
}

// ---- reading the data

const json& field(const json& object, const char* key) {
    // On a JSON value that is not an object, find gives the end iterator too, so a wrong container
    // ends in the same error as a missing key. The result refers into the data, which must outlive
    // it.
    const auto found = object.find(key);
    if (found == object.end()) throw LayoutError(fmt::format("the data has no key '{}'", key));
    return *found;
}
// Reads a text, and accepts an integer as well: a line number stored as 3 comes out as "3". Null,
// fractions, booleans and containers throw, so a missing value has to be given as an empty text.
std::string str(const json& object, const char* key) {
    const auto& value = field(object, key);
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (!value.is_string()) throw LayoutError(fmt::format("the key '{}' is not a text", key));
    return value.get<std::string>();
}
// Strict on purpose of the type: 0, 1, "true" and null are errors and not flags, so a block cannot
// appear or vanish because of a loosely typed value.
bool flag(const json& object, const char* key) {
    const auto& value = field(object, key);
    if (!value.is_boolean()) throw LayoutError(fmt::format("the key '{}' is not a flag", key));
    return value.get<bool>();
}
// Returns a reference, not a copy, so loops over the result read the caller's data directly. An
// absent list is an error; an empty one is fine.
const json& list(const json& object, const char* key) {
    const auto& value = field(object, key);
    if (!value.is_array()) throw LayoutError(fmt::format("the key '{}' is not a list", key));
    return value;
}

// ---- images

struct SurfaceFree {
    // cairo surfaces are reference counted; this gives up the one reference that the owning
    // pointer holds.
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
// Takes void* so that one deleter serves different GObject types, here the SVG handle and the
// pixbuf loader.
struct GObjectFree {
    void operator()(void* object) const { g_object_unref(object); }
};

// Holds a decoded picture as either a raster surface or an SVG handle, and the presence of
// `vector` decides how it is drawn. Width and height are the natural size; drawing code uses them
// for the proportions and, for a raster, for the scale. The owning pointers make it movable but
// not copyable.
struct Image {
    std::unique_ptr<cairo_surface_t, SurfaceFree> raster;
    std::unique_ptr<RsvgHandle, GObjectFree> vector;
    double width = 0;
    double height = 0;
    bool crisp = false; // QR codes keep their modules sharp when scaled
};

// Read position in a PNG held in memory. It only views the bytes, so they must outlast the
// decoding call.
struct PngReader {
    std::string_view bytes;
    std::size_t offset = 0;
};

// Callback through which cairo pulls the PNG. cairo needs exactly `length` bytes per call, so a
// shorter remainder is an error and not a partial read; a truncated file therefore fails to
// decode.
cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    // The offset grows only after this test passes, so it never exceeds the size and the unsigned
    // subtraction cannot wrap.
    if (reader->bytes.size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(reader->bytes.data() + reader->offset, length, data);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

// Finds the image by exact name among the files handed over; the disk is not touched. The suffix
// ".svg", in lower case, selects librsvg, and any other name is decoded as PNG whatever its
// content. Failures throw LayoutError with the name, which ends the rendering.
Image load_image(const std::vector<VirtualFile>& files, const std::string& name, bool crisp) {
    const auto found = std::find_if(files.begin(), files.end(), [&](const VirtualFile& f) { return f.name == name; });
    if (found == files.end()) throw LayoutError(fmt::format("file not found: {}", name));
    Image image;
    image.crisp = crisp;
    if (name.ends_with(".svg")) {
        GError* error = nullptr;
        // From memory with no base address: the image can load nothing else.
        RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(found->bytes.data()),
                                                       found->bytes.size(), &error);
        // The message is copied before the error is freed, and the throw comes last so that the
        // GError does not leak.
        if (!handle) {
            std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            throw LayoutError(fmt::format("failed to decode image {}: {}", name, message));
        }
        // Ownership passes to the image here, so the throw further down releases the handle as
        // well.
        image.vector.reset(handle);
        gdouble width = 0;
        gdouble height = 0;
        // The pixel size cannot be worked out for an SVG whose width and height are given in
        // percent, for instance. Then the viewBox supplies the proportions, and without one a 100
        // by 100 square is assumed.
        if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 || height <= 0) {
            gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
            RsvgLength w{}, h{};
            RsvgRectangle viewbox{};
            rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
            width = has_viewbox ? viewbox.width : 100;
            height = has_viewbox ? viewbox.height : 100;
        }
        image.width = width;
        image.height = height;
        // A viewBox may itself be zero or negative in size. Such an image is refused because
        // picture_size divides by the width and by the ratio of the sides.
        if (image.width <= 0 || image.height <= 0) throw LayoutError(fmt::format("image {} has no size", name));
        return image;
    }
    PngReader reader{found->bytes};
    // cairo returns a surface even on failure and reports the fault through its status, so the
    // status is tested, not the pointer. The reader on the stack is enough because the whole
    // stream is read within this call.
    image.raster.reset(cairo_image_surface_create_from_png_stream(read_png, &reader));
    if (cairo_surface_status(image.raster.get()) != CAIRO_STATUS_SUCCESS)
        throw LayoutError(fmt::format("failed to decode image {}: {}", name,
                                      cairo_status_to_string(cairo_surface_status(image.raster.get()))));
    // Pixel counts, not points; draw_image scales from them to the printed size.
    image.width = cairo_image_surface_get_width(image.raster.get());
    image.height = cairo_image_surface_get_height(image.raster.get());
    return image;
}

// ---- the page machine

struct LayoutFree {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutFree>;

// A piece of a vertical stack: a paragraph, a gap or an image.
struct Piece {
    // Selects which of the other fields count: a paragraph uses `paragraph`, a gap uses `gap`, and
    // a picture uses the image, its sizes and `align`. A paragraph's alignment comes from its
    // Text, not from the piece.
    enum class Kind { Paragraph, Gap, Picture } kind = Kind::Gap;
    Text paragraph;
    double gap = 0;
    // Not owned. The image has to be one that Page::adopt has taken in, because the drawing is
    // carried out after the stack is gone.
    const Image* image = nullptr;
    double image_width = 0; // 0: from the height
    double image_height = 0;
    Align align = Align::Left;
};
using Stack = std::vector<Piece>;

// Wraps a paragraph; the zeroes fill the picture fields, which this kind does not use.
Piece para(Text t) { return Piece{Piece::Kind::Paragraph, std::move(t), 0, nullptr, 0, 0, Align::Left}; }
Piece gap(double points) { return Piece{Piece::Kind::Gap, {}, points, nullptr, 0, 0, Align::Left}; }
// One of width and height may be 0 and is then derived from the image's proportions; a width above
// 0 wins and the height is ignored. The logo passes only a height, the QR codes only a width.
Piece picture(const Image& image, double width, double height, Align align) {
    return Piece{Piece::Kind::Picture, {}, 0, &image, width, height, align};
}

// Looks of a frame. A border of 0 draws no line, no fill leaves the background as it is, and a
// radius of 0 gives square corners. The paddings are read by Page::box; frame itself ignores them.
struct BoxStyle {
    double border = 0;
    Rgb border_color = black;
    std::optional<Rgb> fill;
    double pad_x = 0;
    double pad_y = 0;
    double radius = 0;
};

// A text as it can be set: control characters (C0 but the line feed, C1)
// have no glyph and are left out, and the blank between two digits of a
// grouped number never breaks a line.
std::string printable(std::string_view text) {
    std::string out;
    // The result may still outgrow this, since a non-breaking blank takes two bytes in UTF-8 where
    // the plain one took one.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A tab is turned into a blank before the control characters are dropped, since dropping
        // it would join the words on both sides.
        if (c == '\t') {
            out += ' ';
            continue;
        }
        if ((c < 0x20 && c != '\n') || c == 0x7F) continue;
        // In UTF-8 the C1 characters U+0080 to U+009F are the byte pairs C2 80 to C2 9F. Both
        // bytes must go together, or a lone continuation byte would be left behind; C2 A0, the
        // non-breaking blank, lies outside the range and stays.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        // In "1 234 567" both blanks stand between digits and become U+00A0, so the number moves
        // to the next line as a whole. In "2 szt." the blank stays breakable. The neighbours are
        // read from the input, so earlier replacements do not matter.
        if (c == ' ' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += "\u00a0";
            continue;
        }
        // Bytes of multi-byte characters pass through one at a time and unchanged.
        out += static_cast<char>(c);
    }
    return out;
}

struct CairoFree {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;

using SharedLayout = std::shared_ptr<PangoLayout>;
using Drawing = std::function<void(cairo_t*)>;

// Whether a piece of the page stays with the piece after it.
enum class Keep { Alone, WithNext };

// Every page is kept as the list of its drawings and written out once the
// count of pages is known, so that each footer can say "1 z N". A text laid
// out once, to be measured, is the same layout that is drawn.
class Page {
  public:
    // Starts with one empty page, so pages_.back() is valid from the first drawing on. The Pango
    // context and the list of warnings are borrowed and must outlive the object.
    Page(PangoContext* context, std::string language, std::vector<std::string>& warnings)
        : context_(context), language_(std::move(language)), warnings_(warnings) {
        pages_.emplace_back();
    }

    // The cursor: distance in points from the top edge of the paper to where the next piece goes,
    // growing downwards. lay_out and the table code move it directly, so whoever draws with
    // draw_text or draw_stack must advance it.
    double y = page_top;

    // Builds a Pango layout for one paragraph. The cleaned spans are joined into one text, and
    // each span's style is laid over its byte range as attributes. A width of 0 or less means no
    // wrapping, which is how natural widths are measured.
    LayoutPtr make_layout(const Text& t, double width) {
        LayoutPtr layout(pango_layout_new(context_));
        std::string all;
        // End of each span in bytes, taken after printable has run. Pango's attributes count bytes
        // of the text that was set, so offsets from the raw spans would drift as soon as a
        // character is dropped or replaced.
        std::vector<std::size_t> ends;
        for (const auto& span : t.spans) {
            all += printable(span.text);
            ends.push_back(all.size());
        }
        pango_layout_set_text(layout.get(), all.c_str(), static_cast<int>(all.size()));
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, font_family.data());
        // The first span's size is the base for the whole paragraph: it is the fallback font size
        // and sets the line spacing below, even when later spans are smaller.
        const double base = t.spans.empty() ? 9 : t.spans.front().size;
        pango_font_description_set_absolute_size(font, base * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), font);
        pango_font_description_free(font);
        PangoAttrList* attributes = pango_attr_list_new();
        // Inserting hands the attribute over to the list, so the attributes are not freed one by
        // one here; unreferencing the list takes care of them.
        auto add = [&](PangoAttribute* attribute, std::size_t start, std::size_t end) {
            attribute->start_index = static_cast<guint>(start);
            attribute->end_index = static_cast<guint>(end);
            pango_attr_list_insert(attributes, attribute);
        };
        // Marks the whole text with the document language, which Pango may use when it shapes the
        // text and chooses glyphs.
        add(pango_attr_language_new(pango_language_from_string(language_.c_str())), 0, all.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < t.spans.size(); ++i) {
            const auto& span = t.spans[i];
            const std::size_t end = ends[i];
            // Absolute sizes are in Pango units and not subject to the context's resolution: 9
            // points become 9 * 1024 = 9216, so a size means PDF points.
            add(pango_attr_size_new_absolute(static_cast<int>(span.size * PANGO_SCALE)), at, end);
            add(pango_attr_weight_new(span.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL), at, end);
            add(pango_attr_foreground_new(static_cast<guint16>(span.color.r * 65535),
                                          static_cast<guint16>(span.color.g * 65535),
                                          static_cast<guint16>(span.color.b * 65535)),
                at, end);
            at = end;
        }
        pango_layout_set_attributes(layout.get(), attributes);
        // The layout keeps its own reference to the list, so this one can be given up.
        pango_attr_list_unref(attributes);
        // Extra space between lines is a quarter of the base size: 2.25 points for 9-point text.
        // Pango adds it between lines, not after the last one.
        pango_layout_set_spacing(layout.get(), static_cast<int>(0.25 * base * PANGO_SCALE));
        // Without a width there is nothing to wrap or align against, so alignment is set only
        // together with it.
        if (width > 0) {
            pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
            // Lines break between words, and inside a word only when it is wider than the line, so
            // a long identifier in a narrow cell wraps instead of running over the border.
            pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
            pango_layout_set_alignment(layout.get(), t.align == Align::Center  ? PANGO_ALIGN_CENTER
                                                     : t.align == Align::Right ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_LEFT);
        }
        // A character that no font of the map covers does not stop the rendering; it is reported
        // to the caller as a warning. Since layouts are cached, a given text at a given width is
        // reported once however often it is measured or drawn.
        const int unknown = pango_layout_get_unknown_glyphs_count(layout.get());
        if (unknown > 0)
            warnings_.push_back(fmt::format("{} character(s) of \"{}\" are missing from the font", unknown, all));
        return layout;
    }

    // Cache in front of make_layout. Measuring and drawing a paragraph with equal arguments gives
    // the same object, so the height that decided a page break is the height that gets drawn, and
    // the costly shaping runs once.
    SharedLayout layout_for(const Text& t, double width) {
        std::string key = fmt::format("{}|{}", width, static_cast<int>(t.align));
        // Everything that changes the look goes into the key: width, alignment and, per span,
        // size, weight, colour and text. A new style field in Span has to be added here, or two
        // different texts would share one layout.
        for (const auto& span : t.spans)
            key += fmt::format("|{}|{}|{}|{}|{}|{}", span.size, span.bold, span.color.r, span.color.g, span.color.b,
                               span.text);
        auto& slot = layouts_[key];
        // The raw pointer moves from the unique owner to a shared one with the same deleter.
        // Sharing is needed because the map and any number of recorded drawings refer to it.
        if (!slot) slot = SharedLayout(make_layout(t, width).release(), LayoutFree{});
        return slot;
    }

    // Height at the given wrap width, converted from Pango units. The test for empty text matters:
    // Pango gives an empty layout the height of one line, which would leave a visible gap.
    double text_height(const Text& t, double width) {
        if (t.empty()) return 0;
        int w = 0, h = 0;
        pango_layout_get_size(layout_for(t, width).get(), &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }
    // Natural width without wrapping; for a text with line breaks it is the width of the longest
    // line.
    double text_width(const Text& t) {
        if (t.empty()) return 0;
        int w = 0, h = 0;
        pango_layout_get_size(layout_for(t, -1).get(), &w, &h);
        return static_cast<double>(w) / PANGO_SCALE;
    }
    // Records the text at a fixed place and leaves the cursor alone. The closure holds the shared
    // layout, not the Text, so the caller's temporary may go away at once.
    void draw_text(const Text& t, double x, double top, double width) {
        if (t.empty()) return;
        draw([layout = layout_for(t, width), x, top](cairo_t* cr) {
            cairo_move_to(cr, x, top);
            pango_cairo_show_layout(cr, layout.get());
        });
    }
    // Appends to the newest page. The order of calls is the painting order, so a background has to
    // be recorded before the text on it.
    void draw(Drawing drawing) { pages_.back().push_back(std::move(drawing)); }
    // Images live as long as the pages that draw them.
    const Image& adopt(Image image) { return images_.emplace_back(std::move(image)); }

    // Gives the printed width and height, keeping the proportions. A logo of 300 by 100 pixels
    // with a height of 70.87 points has the ratio 1/3 and comes out 212.60 points wide.
    static std::pair<double, double> picture_size(const Piece& piece) {
        const double ratio = piece.image->height / piece.image->width;
        if (piece.image_width > 0) return {piece.image_width, piece.image_width * ratio};
        return {piece.image_height / ratio, piece.image_height};
    }

    // The closure refers to the image and to this page and does not copy them. Both must still
    // exist when write_pages runs, which is why images go through adopt first.
    void draw_image(const Image& image, double x, double top, double width, double height) {
        draw([this, &image, x, top, width, height](cairo_t* cr) {
            // Save and restore keep the shift and the scale of this image away from the drawings
            // that follow on the same page.
            cairo_save(cr);
            cairo_translate(cr, x, top);
            // librsvg fits the SVG into the viewport itself and keeps it as vector graphics in the
            // PDF where it can. A failure here comes too late to be thrown for, so it is added to
            // the warnings.
            if (image.vector) {
                RsvgRectangle viewport{0, 0, width, height};
                GError* error = nullptr;
                if (!rsvg_handle_render_document(image.vector.get(), cr, &viewport, &error)) {
                    warnings_.push_back(
                        fmt::format("SVG image not drawn: {}", error ? error->message : "unknown error"));
                    if (error) g_error_free(error);
                }
            } else {
                // The source is placed in pixels and scaled to points: a code of 200 pixels
                // printed 70.87 points wide is scaled by 0.354.
                cairo_scale(cr, width / image.width, height / image.height);
                cairo_set_source_surface(cr, image.raster.get(), 0, 0);
                // Smoothing would blur the edges between the dark and light modules of a QR code;
                // nearest-neighbour sampling keeps them hard. Other pictures, such as the logo,
                // use cairo's default filter.
                if (image.crisp) cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
                cairo_paint(cr);
            }
            cairo_restore(cr);
        });
    }

    // Adds up the pieces the same way draw_stack moves down through them. The two must stay in
    // step: page breaks and frames rely on this sum, so a new kind of piece needs a case in both.
    double stack_height(const Stack& stack, double width) {
        double height = 0;
        for (const auto& piece : stack) {
            switch (piece.kind) {
            case Piece::Kind::Paragraph: height += text_height(piece.paragraph, width); break;
            case Piece::Kind::Gap: height += piece.gap; break;
            case Piece::Kind::Picture: height += picture_size(piece).second; break;
            }
        }
        return height;
    }
    double stack_width(const Stack& stack) {
        double width = 0;
        for (const auto& piece : stack) {
            if (piece.kind == Piece::Kind::Paragraph) width = std::max(width, text_width(piece.paragraph));
            if (piece.kind == Piece::Kind::Picture) width = std::max(width, picture_size(piece).first);
        }
        return width;
    }
    // Draws the pieces from `top` downwards within the given width. It neither checks for room nor
    // moves the page's cursor; the caller has measured with stack_height at the same width and
    // does both.
    void draw_stack(const Stack& stack, double x, double top, double width) {
        for (const auto& piece : stack) {
            switch (piece.kind) {
            case Piece::Kind::Paragraph:
                draw_text(piece.paragraph, x, top, width);
                top += text_height(piece.paragraph, width);
                break;
            case Piece::Kind::Gap: top += piece.gap; break;
            case Piece::Kind::Picture: {
                const auto [w, h] = picture_size(piece);
                // Aligns a picture within the column: one of 70.87 points centred in a column of
                // 100 starts 14.57 points from its left edge. Text is aligned by its layout
                // instead.
                const double left = piece.align == Align::Center  ? x + (width - w) / 2
                                    : piece.align == Align::Right ? x + width - w
                                                                  : x;
                draw_image(*piece.image, left, top, w, h);
                top += h;
                break;
            }
            }
        }
    }

    // Only adds a path; filling or stroking is the caller's step, and each consumes the path, so
    // frame calls this once for each.
    static void rounded_rectangle(cairo_t* cr, double x, double top, double width, double height, double radius) {
        if (radius <= 0) {
            cairo_rectangle(cr, x, top, width, height);
            return;
        }
        // Starts a fresh sub-path so that cairo does not draw a line from an earlier current point
        // to the first arc. The four corner arcs run clockwise from the top right, and cairo joins
        // each to the next with a straight edge.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + width - radius, top + radius, radius, -M_PI / 2, 0);
        cairo_arc(cr, x + width - radius, top + height - radius, radius, 0, M_PI / 2);
        cairo_arc(cr, x + radius, top + height - radius, radius, M_PI / 2, M_PI);
        cairo_arc(cr, x + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }

    void frame(double x, double top, double width, double height, const BoxStyle& style) {
        // Captures by value, so the style may be a temporary. The fill comes first, since the
        // border is centred on the edge and its inner half would otherwise be painted over.
        draw([=](cairo_t* cr) {
            if (style.fill) {
                rounded_rectangle(cr, x, top, width, height, style.radius);
                cairo_set_source_rgb(cr, style.fill->r, style.fill->g, style.fill->b);
                cairo_fill(cr);
            }
            if (style.border > 0) {
                rounded_rectangle(cr, x, top, width, height, style.radius);
                cairo_set_source_rgb(cr, style.border_color.r, style.border_color.g, style.border_color.b);
                cairo_set_line_width(cr, style.border);
                cairo_stroke(cr);
            }
        });
    }

    // Spacing at the top of a page is dropped, as a typesetter does.
    void space(double points) {
        if (y > page_top) y += points;
    }
    void ensure(double height) {
        // Opens a new page when the height does not fit in what is left. At the top of a page it
        // does nothing: a piece taller than the body fits on no page, and another break would only
        // add an empty one.
        if (y + height > page_bottom && y > page_top) new_page();
    }
    void new_page() {
        // Drawings recorded from here on go to the new page. last_piece_ is left as it is; its
        // page number shows later that it belongs to an earlier page.
        pages_.emplace_back();
        y = page_top;
    }
    // Keeps a heading of `head` points with the first `next` points of what
    // follows it.
    void keep(double head, double next) { ensure(std::min(head + next, page_bottom - page_top)); }

    // Marks the start of a piece that is drawn next and that a page break
    // does not cut: a block, a row of a table or a grid, a line of text. A
    // piece that keeps with the next one (a heading, a table's header) makes
    // one piece with it. `reopen` draws what the piece needs above it on a
    // new page (a table's header).
    void begin_piece(Keep keep = Keep::Alone, std::function<void()> reopen = {}) {
        const std::size_t page = pages_.size() - 1;
        // The piece before asked to stay with this one and stands on the same page, so no new
        // start is recorded and both move as one. The `reopen` passed in is dropped here, which
        // suits the first row of a table: its header is already part of the joined piece.
        if (last_piece_ && last_piece_->keeps_with_next && last_piece_->page == page) {
            // The joined piece takes over this one's wish, so a heading, a table header and a
            // first row chain into one piece, and the chain ends at the first piece marked Alone.
            last_piece_->keeps_with_next = keep == Keep::WithNext;
            return;
        }
        // The index is that of the next drawing to be recorded, so the call has to come after any
        // page break and before the piece is drawn.
        last_piece_ = PieceStart{page, pages_[page].size(), y, keep == Keep::WithNext, std::move(reopen)};
    }
    // Makes room for `height` points that must not stand alone at the top of
    // a page: when they do not fit, the last piece goes over with them.
    void keep_with_last_piece(double height) {
        if (y + height <= page_bottom) return;
        // The last piece can move only if it is on the current page, does not already start at its
        // top (the old page would be left empty), and fits on one page with the new content. With
        // the piece from 650 to 680 and 120 points to come, 680 + 120 passes 785.20, while 30 +
        // 120 = 150 fits a fresh page, so it moves.
        const bool movable = last_piece_ && last_piece_->page == pages_.size() - 1 && last_piece_->top > page_top &&
                             y - last_piece_->top + height <= page_bottom - page_top;
        // Otherwise this is an ordinary page break, and the content starts the new page on its
        // own.
        if (!movable) {
            ensure(height);
            return;
        }
        // Taken out before the page changes, because reopen calls begin_piece and would overwrite
        // the record while it is in use. With the record cleared, the redrawn header starts a
        // piece of its own.
        PieceStart piece = std::move(*last_piece_);
        last_piece_.reset();
        auto& drawings = pages_.back();
        // Everything recorded since the start of the piece goes along; drawings before that index
        // stay on the old page.
        std::vector<Drawing> moved(
            std::make_move_iterator(drawings.begin() + static_cast<std::ptrdiff_t>(piece.drawing)),
            std::make_move_iterator(drawings.end()));
        drawings.resize(piece.drawing);
        // Height from the start of the piece to the cursor, including any spacing added after it,
        // so the distance to what follows is kept.
        const double used = y - piece.top;
        new_page();
        // For a table row this draws the header on the new page first and moves the cursor below
        // it.
        if (piece.reopen) piece.reopen();
        // The closures hold fixed coordinates, so they are replayed under a vertical shift. In the
        // example above the piece goes from 650 to 56.69, a shift of -593.31, and the cursor ends
        // at 86.69.
        const double shift = y - piece.top;
        for (auto& drawing : moved)
            draw([drawing = std::move(drawing), shift](cairo_t* cr) {
                cairo_save(cr);
                cairo_translate(cr, 0, shift);
                drawing(cr);
                cairo_restore(cr);
            });
        y += used;
    }

    // A full-width block that is never split.
    void block(const Stack& stack, Keep keep = Keep::Alone) {
        // The order is the pattern of the drawing methods: measure, make room, mark the piece,
        // draw, advance. ensure may open a page and reset y, so marking or drawing before it would
        // record the wrong place.
        const double height = stack_height(stack, content_width);
        ensure(height);
        begin_piece(keep);
        draw_stack(stack, margin, y, content_width);
        y += height;
    }
    void box(const Stack& stack, const BoxStyle& style, double width = content_width) {
        // The content is measured and drawn at the width inside the padding: at full width with 10
        // points on each side that is 461.89. Both calls need the same width, or the frame would
        // not match the wrapped text.
        const double inner = width - 2 * style.pad_x;
        const double height = stack_height(stack, inner) + 2 * style.pad_y;
        ensure(height);
        begin_piece();
        // Recorded before the content so that a filled box lies behind its text.
        frame(margin, y, width, height, style);
        draw_stack(stack, margin + style.pad_x, y + style.pad_y, inner);
        y += height;
    }
    // Columns side by side; a width of 0 takes an equal share of what the others leave.
    void columns(const std::vector<Stack>& stacks, std::vector<double> widths, double gutter) {
        // Needs at least one stack and one width for each. Two widths of 0 with a gutter of 24
        // give (481.89 - 24) / 2 = 228.95 points each; widths of 70.87 and 0 with a gutter of 16
        // leave 395.02 for the second column.
        double fixed = 0;
        int shares = 0;
        for (double w : widths) {
            fixed += w;
            shares += w <= 0 ? 1 : 0;
        }
        const double free_width = content_width - fixed - gutter * static_cast<double>(stacks.size() - 1);
        // Floored at 1 point, because a width of 0 or less would make the layout stop wrapping.
        for (double& w : widths)
            if (w <= 0) w = std::max(free_width / shares, 1.0);
        // The tallest column sets the height of the whole set, which moves to the next page
        // together and is not split.
        double height = 0;
        for (std::size_t i = 0; i < stacks.size(); ++i) height = std::max(height, stack_height(stacks[i], widths[i]));
        ensure(height);
        begin_piece();
        double x = margin;
        for (std::size_t i = 0; i < stacks.size(); ++i) {
            draw_stack(stacks[i], x, y, widths[i]);
            x += widths[i] + gutter;
        }
        y += height;
    }
    void rule(double width, Rgb color) {
        ensure(width);
        // A stroke is centred on its path, so the line is set half its width lower and covers
        // exactly the band from y to y + width that the cursor then skips. The position is
        // captured as `top`, since y has moved on when the closure runs.
        draw([width, color, top = y](cairo_t* cr) {
            cairo_set_source_rgb(cr, color.r, color.g, color.b);
            cairo_set_line_width(cr, width);
            cairo_move_to(cr, margin, top + width / 2);
            cairo_line_to(cr, margin + content_width, top + width / 2);
            cairo_stroke(cr);
        });
        y += width;
    }

    // Writes the pages into `target`, one page each, with the footer, the
    // page's number of the whole and, for a draft or a cancelled pro-forma,
    // the mark in the top margin of every page: wherever a page is printed or
    // handed on alone, it says that it is no invoice, or that nothing is due.
    void write_pages(cairo_t* target, const std::string& footer, const std::string& page_word, const std::string& of,
                     const std::optional<std::string>& draft_mark) {
        // The count is final here, since laying out is over. Calling this before the last drawing
        // would print a wrong total.
        const std::size_t count = pages_.size();
        const Text centre = text(footer, 7, false, grey(150), Align::Center);
        // Centres the footer line vertically in the bottom margin: it starts at 785.20 plus half
        // of what 56.69 leaves after the line's height.
        const double top = page_bottom + (margin - text_height(centre, content_width)) / 2;
        const Text mark = text(draft_mark.value_or(""), 10, true, hex(0x92400e), Align::Center);
        const double mark_pad = 5;
        // The mark's height includes the padding above and below, and the band is then centred in
        // the top margin, clear of the body, which starts at the margin's lower edge. Layout
        // therefore need not reserve room for the mark.
        const double mark_height = text_height(mark, content_width - 2 * mark_pad) + 2 * mark_pad;
        const double mark_top = (margin - mark_height) / 2;
        for (std::size_t i = 0; i < count; ++i) {
            if (draft_mark) {
                const Rgb fill = hex(0xfef3c7), border = hex(0xf59e0b);
                cairo_rectangle(target, margin, mark_top, content_width, mark_height);
                cairo_set_source_rgb(target, fill.r, fill.g, fill.b);
                // Filling with preserve keeps the rectangle's path, so the stroke below outlines
                // the same shape.
                cairo_fill_preserve(target);
                cairo_set_source_rgb(target, border.r, border.g, border.b);
                cairo_set_line_width(target, 1);
                cairo_stroke(target);
                cairo_move_to(target, margin + mark_pad, mark_top + mark_pad);
                pango_cairo_show_layout(target, layout_for(mark, content_width - 2 * mark_pad).get());
            }
            // Replays the page's closures in the order in which they were recorded, so later ones
            // paint over earlier ones.
            for (const auto& drawing : pages_[i]) drawing(target);
            const Text number =
                text(fmt::format("{} {} {} {}", page_word, i + 1, of, count), 7, false, grey(150), Align::Right);
            // Both lines have the full content width and the same top; one is centred and the
            // other right-aligned, so they share a line as long as the footer is short enough.
            for (const Text* line : {&centre, &number}) {
                cairo_move_to(target, margin, top);
                pango_cairo_show_layout(target, layout_for(*line, content_width).get());
            }
            cairo_show_page(target);
        }
        // Releases the closures, and with them their references to images and layouts. No page is
        // left afterwards, so nothing more can be drawn on this object.
        pages_.clear();
    }

  private:
    // Remembers where the last unbreakable piece began, so that keep_with_last_piece can cut it
    // out of its page and set it on the next one.
    struct PieceStart {
        std::size_t page = 0;
        std::size_t drawing = 0; // the first drawing of the piece on its page
        double top = 0;
        bool keeps_with_next = false;
        // Empty when nothing has to be repeated above the piece. It may run long after the
        // function that made it has returned, so it must own what it uses.
        std::function<void()> reopen;
    };
    // Holds the latest piece only; earlier ones can no longer be moved.
    std::optional<PieceStart> last_piece_;
    // One list of drawings per page, in painting order. The last list is the page being filled.
    std::vector<std::vector<Drawing>> pages_;
    // A deque, because adding at its end does not move the elements already there. The recorded
    // drawings and the stacks hold references to these images, which a growing vector would
    // invalidate.
    std::deque<Image> images_;
    // Grows for the whole document and is not trimmed, so the layouts made for measuring are still
    // there when write_pages asks for the footer again and again.
    std::unordered_map<std::string, SharedLayout> layouts_;
    PangoContext* context_;
    std::string language_;
    std::vector<std::string>& warnings_;
};

// ---- tables

struct Cell {
    Text content;
    // Background of the cell; without a value the cell is only outlined.
    std::optional<Rgb> fill;
};

// The widths, the header and each row must have the same number of entries, since drawing and
// measuring index the widths by the cell's position.
struct Table {
    std::vector<double> widths; // final widths
    std::vector<Cell> header;
    std::vector<std::vector<Cell>> rows;
};

// Content columns are as wide as their widest cell and the rest column (at
// most one) takes what is left; Share columns divide the width equally.
// When the content does not fit, every column gets at least its longest
// word and the rest of the width in proportion to what it would need more.
enum class Fit { Content, Rest, Share };

// Estimates how narrow a cell can get before words are broken. For each span it picks the word
// with the most characters, keeps that span's style and measures the picks as one line. Several
// spans thus add up, and column_widths caps the result at the natural width.
double longest_word_width(Page& page, const Text& content) {
    Text word{{}, content.align};
    for (const auto& span : content.spans) {
        std::string_view text = span.text;
        std::string_view longest;
        while (!text.empty()) {
            const auto end = text.find_first_of(" \n");
            const auto piece = text.substr(0, end);
            // Compared by characters and not bytes, so that Polish or German letters of two bytes
            // do not make a word seem longer. Of two equally long words the first is kept.
            if (util::utf8_length(piece) > util::utf8_length(longest)) longest = piece;
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        word.spans.push_back(Span{std::string(longest), span.size, span.bold, span.color});
    }
    return page.text_width(word);
}

std::vector<double> column_widths(Page& page, const std::vector<Fit>& fits, const std::vector<Cell>& header,
                                  const std::vector<std::vector<Cell>>& rows) {
    const std::size_t count = fits.size();
    // Both side paddings, 8 points, plus half a point of slack so that rounding does not make a
    // text wrap that was measured to fit.
    const double padding = 2 * cell_pad_x + 0.5;
    std::vector<double> natural(count, 0);
    double used = 0;
    int flexible = 0;
    for (std::size_t c = 0; c < count; ++c) {
        if (fits[c] == Fit::Share) {
            ++flexible;
            continue;
        }
        double widest = page.text_width(header[c].content);
        for (const auto& row : rows) widest = std::max(widest, page.text_width(row[c].content));
        // Rounded up before the padding is added: a widest text of 41.3 points asks for 42 + 8.5 =
        // 50.5.
        natural[c] = std::ceil(widest) + padding;
        // The rest column is left out of the sum because it takes what the content columns leave.
        if (fits[c] == Fit::Content) used += natural[c];
    }
    std::vector<double> widths(count, 0);
    const bool has_rest = std::ranges::find(fits, Fit::Rest) != fits.end();
    // Padding plus 10 points of text, 18 in all: less than that is not counted as room for the
    // rest column.
    const double rest_minimum = 2 * cell_pad_x + 10;
    // The simple case: content columns keep their natural width and the rest column gets the
    // remainder. With 400 points used, 400 + 18 fits into 481.89 and the rest column becomes 81.89
    // wide.
    if (used + (has_rest ? rest_minimum : 0) <= content_width || flexible > 0) {
        const double free_width = std::max(content_width - used, 0.0);
        // May be 0 when all columns are content columns; the division below then uses 1, and its
        // result is not assigned to any of them.
        const int shares = flexible + (has_rest ? 1 : 0);
        for (std::size_t c = 0; c < count; ++c)
            widths[c] = fits[c] == Fit::Content ? natural[c] : std::max(free_width / std::max(shares, 1), rest_minimum);
        return widths;
    }
    // Too wide: every column wraps down towards its longest word.
    std::vector<double> minimum(count, 0);
    double minimum_sum = 0, natural_sum = 0;
    for (std::size_t c = 0; c < count; ++c) {
        double widest = longest_word_width(page, header[c].content);
        for (const auto& row : rows) widest = std::max(widest, longest_word_width(page, row[c].content));
        // Capped at the natural width, so that the difference between the two, by which the spare
        // width is shared out, is never negative.
        minimum[c] = std::min(std::ceil(widest) + padding, natural[c]);
        minimum_sum += minimum[c];
        natural_sum += natural[c];
    }
    // Example with two columns, minimum widths 200 and 100 and natural widths 500 and 200. The
    // 181.89 points above the minimum cover 45.5 % of the 400 wanted, so the columns get 200 +
    // 136.4 and 100 + 45.5, which together fill the 481.89.
    for (std::size_t c = 0; c < count; ++c) {
        // Even the longest words do not fit side by side. The minimum widths are then scaled down
        // to the page, and the layouts break inside words.
        if (minimum_sum >= content_width)
            widths[c] = minimum[c] * content_width / minimum_sum;
        else
            widths[c] = minimum[c] + (natural[c] - minimum[c]) * (content_width - minimum_sum) /
                                         std::max(natural_sum - minimum_sum, 1e-9);
    }
    return widths;
}

// Draws one row at the cursor and advances it. It makes no page break itself, so the caller has
// checked the height. All cells get the same height, so their borders line up however many lines
// each text has.
void draw_row(Page& page, const std::vector<Cell>& row, const std::vector<double>& widths, double height) {
    double x = margin;
    for (std::size_t c = 0; c < row.size(); ++c) {
        const double width = widths[c];
        page.frame(x, page.y, width, height, BoxStyle{0.5, black, row[c].fill, 0, 0, 0});
        // The text goes on top of its own cell's frame and wraps at the width less both paddings,
        // the width at which row_height measured it.
        page.draw_text(row[c].content, x + cell_pad_x, page.y + cell_pad_y, width - 2 * cell_pad_x);
        x += width;
    }
    page.y += height;
}

// The tallest cell decides, plus the padding above and below. The text width here has to match
// draw_row, or rows would come out too low or too high for their content.
double row_height(Page& page, const std::vector<Cell>& row, const std::vector<double>& widths) {
    double height = 0;
    for (std::size_t c = 0; c < row.size(); ++c)
        height = std::max(height, page.text_height(row[c].content, widths[c] - 2 * cell_pad_x));
    return height + 2 * cell_pad_y;
}

// Rows are never split; a row that does not fit opens a new page, which
// starts with the header row again. The heading stays with the header and
// the first row.
void draw_table(Page& page, const Table& table, const Stack& heading = {}) {
    const double header_height = row_height(page, table.header, table.widths);
    // A table without rows still prints its header; only the room reserved for a first row falls
    // away.
    const double first_height = table.rows.empty() ? 0 : row_height(page, table.rows.front(), table.widths);
    // Room for the heading, the header and the first row is made in one step, before any of them
    // is drawn, so none of them is left alone at the foot of a page.
    page.keep(heading.empty() ? 0 : page.stack_height(heading, content_width), header_height + first_height);
    if (!heading.empty()) page.block(heading, Keep::WithNext);
    // A row taken over to the next page takes the header along.
    auto header = std::make_shared<const std::pair<std::vector<Cell>, std::vector<double>>>(table.header, table.widths);
    // The closure is stored with the last row and may run after this function has returned, when
    // the page's final block pulls that row over. It therefore shares ownership of a copy of the
    // header and widths instead of referring to `table`; only the page is captured by reference.
    auto draw_header = [&page, header, header_height] {
        page.begin_piece(Keep::WithNext);
        draw_row(page, header->first, header->second, header_height);
    };
    draw_header();
    for (const auto& row : table.rows) {
        const double height = row_height(page, row, table.widths);
        // Tested here and not through ensure, because a new page also needs the header drawn again
        // before the row.
        if (page.y + height > page_bottom) {
            page.new_page();
            draw_header();
        }
        // Comes after the possible page break, so that the start is recorded on the page where the
        // row is drawn. Directly below a header the row joins the header's piece; further down it
        // is a piece of its own that brings the header along when it moves.
        page.begin_piece(Keep::Alone, draw_header);
        draw_row(page, row, table.widths, height);
    }
}

// Header cells share one look: 8-point bold on light grey.
Cell header_cell(std::string value, Align align = Align::Left) {
    return Cell{text(std::move(value), 8, true, black, align), grey(230)};
}
// Body cells have no fill; bold is used to stress a column, such as the gross amounts.
Cell body_cell(std::string value, Align align, bool bold = false) {
    return Cell{text(std::move(value), 8, bold, black, align), std::nullopt};
}

// An unknown name counts as left and is not an error, unlike most other faults in the data.
Align align_of(std::string_view name) {
    if (name == "right") return Align::Right;
    if (name == "center") return Align::Center;
    return Align::Left;
}

// Copies a JSON array of texts. Unlike str it does not accept integers; `what` names the list in
// the error.
std::vector<std::string> texts(const json& values, const char* what) {
    std::vector<std::string> out;
    for (const auto& value : values) {
        if (!value.is_string()) throw LayoutError(fmt::format("{} holds a value that is not a text", what));
        out.push_back(value.get<std::string>());
    }
    return out;
}

// ---- the blocks of the document

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        // Empty lines are skipped, so optional values can be passed in without a test: {"A", "",
        // "B"} gives "A\nB", with no blank line between.
        if (line.empty()) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Builds the seller's or the buyer's column: a bold label, the name with the address, then tax and
// contact data. The party's other keys are read only when a name is present.
Stack party_column(const std::string& label, const json& party) {
    Stack stack{para(text(label, 10, true)), gap(6)};
    const std::string name = str(party, "name");
    // A party without a name shows a dash line under its label, so the column is visibly empty
    // rather than missing.
    if (name.empty()) {
        stack.push_back(para(text("---")));
        return stack;
    }
    // Name and address form one paragraph of two spans, so the line spacing is even and only the
    // name is bold.
    Text address{{Span{name, 9, true}}, Align::Left};
    std::string rest;
    const std::string street = str(party, "street");
    const std::string city = str(party, "city_line");
    const std::string country = str(party, "country");
    // Each part brings its own leading line break, so a missing one leaves no blank line. The
    // first break also separates the address from the name.
    if (!street.empty()) rest += "\n" + street;
    if (!city.empty()) rest += "\n" + city;
    if (!country.empty()) rest += "\n" + country;
    address.spans.push_back(Span{rest});
    stack.push_back(para(std::move(address)));
    const std::string phone = str(party, "phone");
    std::vector<std::string> contact{str(party, "tax_id"), str(party, "email"),
                                     phone.empty() ? std::string() : "tel. " + phone};
    for (auto& line : texts(list(party, "extra_lines"), "extra_lines")) contact.push_back(std::move(line));
    // The gap is added only when some line is left, so a party without contact data does not end
    // in stray space.
    const std::string joined = join_lines(contact);
    if (!joined.empty()) {
        stack.push_back(gap(3));
        stack.push_back(para(text(joined)));
    }
    return stack;
}

// Joins label and value as "label: value" in one paragraph; the value wraps below the label and
// not in a column of its own.
Text label_value(const std::string& label, const std::string& value, double size = 9) {
    return Text{{Span{label + ": ", size}, Span{value, size}}, Align::Left};
}

std::vector<std::string> label_value_lines(const json& rows, const char* what) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        // Checked first so that the error names the list; otherwise a stray text in it would be
        // reported as a missing key 'label'.
        if (!row.is_object()) throw LayoutError(fmt::format("{} holds a value that is not an object", what));
        lines.push_back(str(row, "label") + ": " + str(row, "value"));
    }
    return lines;
}

// The width of a grid's labels: the widest label's.
double fields_label_width(Page& page, const json& rows) {
    double width = 0;
    // Rounded up with half a point to spare, so that a label set at this width stays on one line.
    for (const auto& row : rows) width = std::max(width, std::ceil(page.text_width(text(str(row, "label")))) + 0.5);
    return width;
}

// Labels as wide as the widest (at least `label_width`, at most two fifths
// of the width, wrapping beyond), values in the rest; rows 4 pt apart. The
// heading stays with the first row, or with all of them when they fit on a
// page.
void draw_fields(Page& page, const json& rows, double left_width, const Stack& heading = {}, double label_width = 0) {
    // The rows are read in full before anything is drawn, since the heights depend on a label
    // width common to all of them.
    std::vector<Text> labels;
    std::vector<Text> values;
    for (const auto& row : rows) {
        labels.push_back(text(str(row, "label")));
        values.push_back(text(str(row, "value"), 9, flag(row, "bold")));
    }
    // At the full width of 481.89 points the labels get at most 192.76; longer ones wrap.
    label_width = std::min(std::max(label_width, fields_label_width(page, rows)), left_width * 0.4);
    // 16 points separate label and value. The value keeps at least 20 points, so the wrap width
    // stays positive in a narrow grid.
    const double value_width = std::max(left_width - label_width - 16, 20.0);
    std::vector<double> heights;
    double total = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        heights.push_back(std::max(page.text_height(labels[i], label_width), page.text_height(values[i], value_width)));
        // The 4 points stand between rows and not after the last: three rows of 11 points need 41.
        total += heights.back() + (i + 1 < labels.size() ? 4 : 0);
    }
    const double head = heading.empty() ? 0 : page.stack_height(heading, content_width);
    // If heading and grid fit on one page together, room is made for both and the grid is not
    // broken at all. Otherwise only the first row is tied to the heading and the rest may run on.
    if (total <= page_bottom - page_top - head)
        page.keep(head, total);
    else
        page.keep(head, heights.empty() ? 0 : heights[0]);
    if (!heading.empty()) page.block(heading, Keep::WithNext);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Has an effect only when the grid did not fit as a whole: each row then checks for itself
        // and moves over uncut.
        page.ensure(heights[i]);
        page.begin_piece();
        page.draw_text(labels[i], margin, page.y, label_width);
        page.draw_text(values[i], margin + label_width + 16, page.y, value_width);
        page.y += heights[i] + (i + 1 < labels.size() ? 4 : 0);
    }
}

// Builds a table from a section item with its header, alignments, rows and total. Columns are
// first sized by content and then stretched to the full page width.
Table generic_table(Page& page, const json& item) {
    const auto header = texts(list(item, "header"), "header");
    const auto aligns = texts(list(item, "align"), "align");
    // Alignments are looked up by column number, so both lists must have the same length.
    if (aligns.size() != header.size()) throw LayoutError("a table's align does not match its header");
    Table table;
    for (std::size_t c = 0; c < header.size(); ++c) table.header.push_back(header_cell(header[c], align_of(aligns[c])));
    // Sets a row to the number of header columns: missing values become empty cells and surplus
    // ones are not shown, so each row matches the widths.
    auto row_of = [&](const json& cells, bool bold, std::optional<Rgb> fill) {
        const auto values = texts(cells, "a table row");
        std::vector<Cell> row;
        for (std::size_t c = 0; c < header.size(); ++c)
            row.push_back(
                Cell{text(c < values.size() ? values[c] : std::string(), 8, bold, black, align_of(aligns[c])), fill});
        return row;
    };
    for (const auto& cells : list(item, "rows")) table.rows.push_back(row_of(cells, false, std::nullopt));
    // An empty list means no total. The total is an ordinary last row in bold on grey, so it also
    // counts when the columns are measured.
    if (!list(item, "total").empty()) table.rows.push_back(row_of(list(item, "total"), true, grey(240)));
    table.widths = column_widths(page, std::vector<Fit>(header.size(), Fit::Content), table.header, table.rows);
    // A table as wide as the page: the text columns take what is left.
    double used = 0, text_columns = 0;
    for (std::size_t c = 0; c < header.size(); ++c) {
        used += table.widths[c];
        if (aligns[c] == "left") text_columns += table.widths[c];
    }
    // The spare width goes to left-aligned columns in proportion to their width. With columns of
    // 100 and 60 (left) and 80 (right), 241.89 points are left; the first gets 62.5 %, 151.2
    // points, the second 90.7, and the numbers column stays at 80. Without a left-aligned column
    // all of them grow in proportion.
    if (used < content_width)
        for (std::size_t c = 0; c < header.size(); ++c) {
            const double weight =
                text_columns > 0 ? (aligns[c] == "left" ? table.widths[c] / text_columns : 0) : table.widths[c] / used;
            table.widths[c] += (content_width - used) * weight;
        }
    return table;
}

// A list of sections: a heading (kept with what follows) and its items.
void draw_sections(Page& page, const json& sections) {
    // Items of a section are drawn in order, and headings wait in head_stack until something is
    // drawn that they can stay with. An empty list of sections draws nothing, not even the
    // spacing.
    for (const auto& section : sections) {
        page.space(16);
        const std::string heading = str(section, "heading");
        Stack head_stack;
        if (!heading.empty()) head_stack = {para(text(heading, 10, true)), gap(6)};
        const auto& items = list(section, "items");
        // The grids of one section stand in one column of labels.
        double label_width = 0;
        // A first pass over the items, because the widest label may stand in a later grid than the
        // one being drawn.
        for (const auto& item : items)
            if (str(item, "kind") == "fields")
                label_width = std::max(label_width, fields_label_width(page, list(item, "rows")));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            if (i > 0) page.space(4);
            // Measured anew for each item, since subheadings may have been added to the waiting
            // heading in the meantime.
            double head = head_stack.empty() ? 0 : page.stack_height(head_stack, content_width);
            const std::string kind = str(item, "kind");
            // Not drawn yet: it joins the waiting heading, so that both stay with the next item
            // and cannot be cut off from it by a page break.
            if (kind == "subheading") {
                head_stack.push_back(para(text(str(item, "text"), 9, true)));
                head_stack.push_back(gap(2));
                continue;
            }
            // Draws the waiting heading and clears it, so that it appears once. It makes no room
            // itself; the call to keep before it has reserved the heading together with the first
            // line.
            auto flush_head = [&] {
                if (head_stack.empty()) return;
                page.begin_piece(Keep::WithNext);
                page.draw_stack(head_stack, margin, page.y, content_width);
                page.y += head;
                head_stack.clear();
            };
            if (kind == "fields") {
                // The heading is handed over, because draw_fields decides on the page break for
                // heading and rows together. It is cleared afterwards, as draw_fields works on a
                // constant reference.
                draw_fields(page, list(item, "rows"), content_width, head_stack, label_width);
                head_stack.clear();
            } else if (kind == "text") {
                const auto lines = texts(list(item, "lines"), "lines");
                // Each line is a piece of its own, so a long text can run over several pages. Only
                // the first line reserves room for the heading; an empty list leaves the heading
                // waiting for the next item.
                for (std::size_t k = 0; k < lines.size(); ++k) {
                    const Text line = text(lines[k]);
                    const double height = page.text_height(line, content_width);
                    page.keep(k == 0 ? head : 0, height);
                    if (k == 0) flush_head();
                    page.begin_piece();
                    page.draw_text(line, margin, page.y, content_width);
                    page.y += height;
                }
            } else if (kind == "table") {
                draw_table(page, generic_table(page, item), head_stack);
                head_stack.clear();
            } else {
                // An unknown kind ends the rendering with an error, so that content is not dropped
                // from an invoice without notice.
                throw LayoutError(fmt::format("a section holds an item of the kind '{}'", kind));
            }
        }
        // Headings with nothing after them in the section are still printed, on their own.
        if (!head_stack.empty()) page.block(head_stack);
    }
}

// Sets the whole document from top to bottom; the calls follow the order on paper. Optional blocks
// are switched by a flag or by an empty text, and the flag must be present even when it is false.
// The keys inside a block are read only when the block is shown. Spacing is added before or after
// blocks and vanishes at the top of a page.
void lay_out(Page& page, const json& data, const std::vector<VirtualFile>& files) {
    // 1. Logo.
    if (flag(data, "has_logo")) {
        // Adopted first, because the picture below and its recorded drawing keep a pointer to the
        // image until the pages are written.
        const Image& logo = page.adopt(load_image(files, str(data, "logo_filename"), false));
        page.block({picture(logo, 0, logo_height, Align::Left)});
        page.space(8);
    }
    // 2. Title.
    Stack title{para(text(str(data, "title"), 18, true, black, Align::Center)), gap(2),
                para(text(str(data, "subtitle"), 10, false, black, Align::Center))};
    // Wording of a margin scheme, set small and grey under the title and in the same block, so a
    // page break cannot part the two.
    const std::string margin_text = str(data, "margin_procedure_text");
    if (!margin_text.empty()) {
        title.push_back(gap(2));
        title.push_back(para(text(margin_text, 8, false, grey(100), Align::Center)));
    }
    page.block(title);
    // 3. Correction.
    if (flag(data, "is_correction")) {
        page.space(8);
        // The correction details are collected in one stack and drawn as a single block, so the
        // reference to the original invoice and its reasons stay on one page.
        Stack correction{para(Text{{Span{str(data, "correction_original_label") + ": "},
                                    Span{str(data, "correction_original_text"), 9, true}}})};
        const std::string reason = str(data, "correction_reason");
        if (!reason.empty()) {
            correction.push_back(gap(2));
            correction.push_back(para(label_value(str(data, "correction_reason_label"), reason)));
        }
        const std::string type = str(data, "correction_type_text");
        if (!type.empty()) {
            correction.push_back(gap(2));
            correction.push_back(para(label_value(str(data, "correction_type_label"), type)));
        }
        for (const auto& row : list(data, "correction_lines")) {
            correction.push_back(gap(2));
            correction.push_back(para(label_value(str(row, "label"), str(row, "value"))));
        }
        page.block(correction);
    }
    // 4-5. Parties.
    page.space(16);
    // Two widths of 0 share the page equally, 228.95 points each with a gutter of 24. Both columns
    // start at the same height whatever their length.
    page.columns({party_column(str(data, "seller_label"), field(data, "seller")),
                  party_column(str(data, "buyer_label"), field(data, "buyer"))},
                 {0, 0}, 24);
    // 6. Buyer flags.
    if (flag(data, "has_buyer_flags")) {
        page.space(6);
        page.block({para(text(str(data, "buyer_flags_text"), 8, false, grey(100)))});
    }
    // 7. Extra text.
    if (flag(data, "has_invoice_extra_text")) {
        page.space(6);
        // Blank lines are kept here, unlike in join_lines, so the paragraphs of the extra text
        // survive. Only the line break after the last line is taken off.
        std::string lines;
        for (const auto& line : texts(list(data, "invoice_extra_text_lines"), "invoice_extra_text_lines"))
            lines += line + "\n";
        if (!lines.empty()) lines.pop_back();
        page.block({para(text(lines, 8, false, grey(80)))});
    }
    // 8. Additional parties.
    if (flag(data, "has_additional_subjects")) {
        page.space(8);
        const Stack heading{para(text(str(data, "additional_subjects_label"), 9, true)), gap(4)};
        // The heading is drawn together with the first party, once the height of that party's box
        // is known.
        bool first = true;
        for (const auto& subject : list(data, "additional_subjects")) {
            // A party without a name (a recipient named by its identifier)
            // leaves no empty line in its box.
            Text body{{Span{str(subject, "rola_text"), 8, false, grey(100)}}};
            if (const std::string name = str(subject, "name"); !name.empty())
                body.spans.push_back(Span{"\n" + name, 9, true});
            // Identifier, address and extra lines go on in small type; empty ones are skipped,
            // each with its line break.
            std::vector<std::string> lines{str(subject, "tax_id"), str(subject, "address")};
            for (auto& line : texts(list(subject, "extra_lines"), "extra_lines")) lines.push_back(std::move(line));
            for (const auto& value : lines)
                if (!value.empty()) body.spans.push_back(Span{"\n" + value, 8});
            const BoxStyle style{0.4, grey(180), std::nullopt, 8, 4, 2};
            if (first) {
                const double head = page.stack_height(heading, content_width);
                // Measures the box before it is drawn: 16 is twice the side padding of 8 and the
                // added 8 is twice the vertical padding of 4. These numbers have to follow the
                // style above if it changes.
                page.keep(head, page.stack_height({para(body)}, content_width - 16) + 8);
                page.block(heading, Keep::WithNext);
                first = false;
            }
            page.box({para(std::move(body))}, style);
            page.space(2);
        }
        // With the flag set but no party in the list, the heading is printed alone.
        if (first) page.block(heading);
    }
    // 9-10. Dates and payment terms.
    page.space(12);
    {
        // Two columns of "label: value" lines: dates on the left, payment and currency on the
        // right. Optional values are left out together with their labels, while the issue date and
        // the currency are printed in any case.
        std::vector<std::string> left{str(data, "issue_date_label") + ": " + str(data, "issue_date")};
        const std::string sale = str(data, "sale_date");
        if (!sale.empty()) left.push_back(str(data, "sale_date_label") + ": " + sale);
        for (auto& line : label_value_lines(list(data, "meta_left_extra"), "meta_left_extra")) left.push_back(line);
        std::vector<std::string> right;
        const std::string method = str(data, "payment_method_text");
        if (!method.empty()) right.push_back(str(data, "payment_method_label") + ": " + method);
        right.push_back(str(data, "currency_label") + ": " + str(data, "currency_code"));
        if (flag(data, "has_exchange_rate"))
            right.push_back(str(data, "exchange_rate_label") + ": " + str(data, "exchange_rate_text"));
        const std::string rate_date = str(data, "exchange_rate_date_text");
        if (!rate_date.empty()) right.push_back(str(data, "exchange_rate_date_label") + ": " + rate_date);
        const std::string table_no = str(data, "exchange_rate_table_no_text");
        if (!table_no.empty()) right.push_back(str(data, "exchange_rate_table_no_label") + ": " + table_no);
        for (auto& line : label_value_lines(list(data, "meta_right_extra"), "meta_right_extra")) right.push_back(line);
        page.columns({{para(text(join_lines(left)))}, {para(text(join_lines(right)))}}, {0, 0}, 24);
    }
    // 11-12. Lines.
    if (flag(data, "has_line_items")) {
        page.space(16);
        const auto header_texts = texts(list(data, "items_header"), "items_header");
        const auto keys = texts(list(data, "items_keys"), "items_keys");
        // Headings and keys are parallel lists that decide which columns the table has. A
        // difference in length would put values under the wrong heading, so it stops the
        // rendering.
        if (header_texts.size() != keys.size())
            throw LayoutError(
                fmt::format("items_header has {} entries, the table has {} columns", header_texts.size(), keys.size()));
        // Alignment follows the key and not the position, since the set of columns varies. Keys
        // not named here are right-aligned like amounts.
        auto align_for = [](const std::string& key) {
            if (key == "name") return Align::Left;
            if (key == "line_number" || key == "unit" || key == "vat_rate" || key == "discount") return Align::Center;
            return Align::Right;
        };
        Table table;
        std::vector<Fit> fits;
        for (std::size_t c = 0; c < keys.size(); ++c) {
            table.header.push_back(header_cell(header_texts[c], align_for(keys[c])));
            // The name column takes the width the others leave, so long descriptions wrap there
            // and the figures stay on one line while there is room.
            fits.push_back(keys[c] == "name" ? Fit::Rest : Fit::Content);
        }
        for (const auto& item : list(data, "line_items")) {
            std::vector<Cell> row;
            for (const auto& key : keys) {
                if (key == "name") {
                    // Details and deposit go under the name as smaller grey lines in the same
                    // cell, so they cannot be parted from their item by a page break.
                    Text name{{Span{str(item, "name"), 8}}};
                    for (const char* small : {"details_text", "deposit_text"}) {
                        const std::string line = str(item, small);
                        if (!line.empty()) name.spans.push_back(Span{"\n" + line, 7, false, grey(110)});
                    }
                    row.push_back(Cell{std::move(name), std::nullopt});
                } else {
                    // str also accepts integers, so a numeric line number needs no conversion
                    // beforehand.
                    row.push_back(body_cell(str(item, key.c_str()), align_for(key), key == "gross_amount"));
                }
            }
            table.rows.push_back(std::move(row));
        }
        table.widths = column_widths(page, fits, table.header, table.rows);
        draw_table(page, table);
    }
    page.space(16);
    // 14. VAT summary.
    if (flag(data, "has_vat_summary")) {
        // Adds a column for the VAT in PLN between the VAT and the gross amount. The header check,
        // the keys and the totals below all follow this one flag.
        const bool pln = flag(data, "has_vat_pln");
        const auto header_texts = texts(list(data, "vat_header"), "vat_header");
        const std::size_t count = pln ? 5 : 4;
        if (header_texts.size() != count)
            throw LayoutError(
                fmt::format("vat_header has {} entries, the table has {} columns", header_texts.size(), count));
        // Order of the columns; the header texts and the totals have to come in the same order.
        std::vector<const char*> keys{"vat_rate", "net_amount", "vat_amount"};
        if (pln) keys.push_back("vat_amount_pln");
        keys.push_back("gross_amount");
        Table table;
        for (std::size_t c = 0; c < count; ++c)
            table.header.push_back(header_cell(header_texts[c], c == 0 ? Align::Left : Align::Right));
        for (const auto& entry : list(data, "vat_summary")) {
            std::vector<Cell> row;
            // The first column, the rate, is left-aligned, the amounts are right-aligned, and the
            // last one, the gross amount, is bold.
            for (std::size_t c = 0; c < count; ++c)
                row.push_back(body_cell(str(entry, keys[c]), c == 0 ? Align::Left : Align::Right, c + 1 == count));
            table.rows.push_back(std::move(row));
        }
        // Built in the order of the keys above, with the PLN value in fourth place only when that
        // column exists.
        std::vector<std::string> totals{str(data, "total_label"), str(data, "net_total"), str(data, "vat_total")};
        if (pln) totals.push_back(str(data, "vat_total_pln"));
        totals.push_back(str(data, "gross_total"));
        std::vector<Cell> total_row;
        for (std::size_t c = 0; c < count; ++c)
            total_row.push_back(Cell{text(totals[c], 8, true, black, c == 0 ? Align::Left : Align::Right), grey(240)});
        table.rows.push_back(std::move(total_row));
        // Equal columns instead of measured ones: 120.47 points each for four, 96.38 for five.
        table.widths = std::vector<double>(count, content_width / static_cast<double>(count));
        draw_table(page, table);
        page.space(16);
    }
    // 15. Settlement items.
    if (flag(data, "has_payment_adjustments")) {
        const Stack heading{para(text(str(data, "adjustments_label"), 10, true)), gap(6)};
        const auto header_texts = texts(list(data, "adjustments_header"), "adjustments_header");
        // The table below has two fixed columns, reason and amount, so exactly two headings are
        // accepted.
        if (header_texts.size() != 2) throw LayoutError("adjustments_header must hold two texts");
        Table table;
        table.header = {header_cell(header_texts[0]), header_cell(header_texts[1], Align::Right)};
        for (const auto& item : list(data, "payment_adjustments"))
            table.rows.push_back(
                {body_cell(str(item, "reason"), Align::Left), body_cell(str(item, "amount"), Align::Right)});
        // Sums follow the items as bold grey rows of the same table, so the column widths take
        // them into account too.
        for (const auto& item : list(data, "adjustments_totals"))
            table.rows.push_back({Cell{text(str(item, "reason"), 8, true), grey(240)},
                                  Cell{text(str(item, "amount"), 8, true, black, Align::Right), grey(240)}});
        table.widths = column_widths(page, {Fit::Rest, Fit::Content}, table.header, table.rows);
        draw_table(page, table, heading);
        page.space(16);
    }
    // Advances and the order.
    draw_sections(page, list(data, "sections_summary"));
    // The closing gap is added only when there were sections; otherwise the gap of the block
    // before would be doubled.
    if (!list(data, "sections_summary").empty()) page.space(16);
    // 16. Amount due, unless nothing is.
    if (const std::string amount = str(data, "amount_due_text"); !amount.empty()) {
        // The amount in 14-point bold and the optional lines below it are one paragraph, so the
        // box grows with the lines that are present.
        Text due{{Span{amount, 14, true}}};
        for (const char* below : {"amount_due_pln_text", "amount_due_note"})
            if (const std::string line = str(data, below); !line.empty()) due.spans.push_back(Span{"\n" + line, 9});
        page.box({para(std::move(due))}, BoxStyle{1.5, black, std::nullopt, 10, 10, 2});
        page.space(16);
    }
    // 18. Payment details.
    if (flag(data, "has_payment_info")) {
        const Stack heading{para(text(str(data, "payment_info_label"), 10, true)), gap(6)};
        const double head = page.stack_height(heading, content_width);
        const auto& details = list(data, "payment_details");
        if (flag(data, "has_payment_qr")) {
            const Image& payment_qr = page.adopt(load_image(files, "qr_payment.png", true));
            const Text caption = text(str(data, "payment_qr_caption"), 8, false, black, Align::Center);
            // The column is as wide as the code or its caption, whichever is more, with a point to
            // spare so that the caption stays on one line.
            const double qr_column = std::max(qr_width, std::ceil(page.text_width(caption)) + 1);
            const Stack qr_stack{picture(payment_qr, qr_width, 0, Align::Center), gap(2), para(caption)};
            const double qr_height = page.stack_height(qr_stack, qr_column);
            // The heading is kept with the full height of the code, so the code, which makes no
            // page break itself, fits below it.
            page.keep(head, qr_height);
            page.block(heading, Keep::WithNext);
            const double top = page.y;
            // Drawn at the right edge without moving the cursor, so the payment details can start
            // at the same height on the left. No piece is marked in between, so the code belongs
            // to the heading's piece.
            page.draw_stack(qr_stack, margin + content_width - qr_column, top, qr_column);
            // The grid gets the width left of the code less a gap of 16 points, and no heading,
            // since that has been drawn above.
            draw_fields(page, details, content_width - qr_column - 16);
            page.y = std::max(page.y, top + qr_height);
        } else {
            draw_fields(page, details, content_width, heading);
        }
    }
    // Transaction terms and further descriptions.
    draw_sections(page, list(data, "sections_terms"));
    // 19. Annotations.
    if (flag(data, "has_annotations")) {
        page.space(16);
        std::vector<std::string> lines;
        // Pairs of a flag and the text it switches on, in printing order. The text is read only
        // when its flag is set, but all four flags must be present.
        for (auto [switch_key, text_key] :
             {std::pair{"is_split_payment", "split_payment_text"},
              std::pair{"is_cash_accounting", "cash_accounting_text"},
              std::pair{"is_reverse_charge", "reverse_charge_text"}, std::pair{"is_self_billing", "self_billing_text"}})
            if (flag(data, switch_key)) lines.push_back(str(data, text_key));
        for (auto& line : texts(list(data, "annotation_lines"), "annotation_lines")) lines.push_back(std::move(line));
        // Heading and lines form one block, which moves to the next page as a whole.
        page.block({para(text(str(data, "annotations_label"), 10, true)), gap(6), para(text(join_lines(lines)))});
    }
    // 20. Notes.
    const std::string notes = str(data, "notes");
    // An empty text stands for no notes; the key itself must be there.
    if (!notes.empty()) {
        page.space(16);
        page.block({para(text(str(data, "notes_label"), 10, true)), gap(6), para(text(notes))});
    }
    // The footer of the document and the attachment.
    draw_sections(page, list(data, "sections_closing"));
    // 21-22. Banners.
    if (flag(data, "is_draft")) {
        // This box closes the document's text and is separate from the mark that write_pages sets
        // in the top margin of each page.
        page.space(12);
        page.box({para(text(str(data, "draft_banner"), 9, true))},
                 BoxStyle{1.5, hex(0xf59e0b), hex(0xfffbeb), 10, 10, 0});
    }
    if (flag(data, "is_proforma")) {
        page.space(12);
        page.box({para(text(str(data, "proforma_disclaimer"), 9, true))},
                 BoxStyle{1.5, hex(0x64748b), hex(0xf8fafc), 10, 10, 0});
    }
    // 23. KSeF verification.
    if (flag(data, "has_qr_code")) {
        std::vector<const Image*> codes;
        std::vector<Stack> stacks;
        std::vector<double> widths;
        // With a certificate there are two codes side by side, each with its caption below;
        // without one there is a single code with its text on the right.
        if (flag(data, "has_certificate_qr")) {
            codes.push_back(&page.adopt(load_image(files, "qr_offline.png", true)));
            codes.push_back(&page.adopt(load_image(files, "qr_certificate.png", true)));
            const Text offline = text("OFFLINE", 11, true, black, Align::Center);
            const Text certificate = text("CERTYFIKAT", 11, true, black, Align::Center);
            // The third, empty stack has the width 0 and so takes up the spare width, which keeps
            // the two codes together at the left.
            stacks = {{picture(*codes[0], qr_width, 0, Align::Center), gap(4), para(offline)},
                      {picture(*codes[1], qr_width, 0, Align::Center), gap(4), para(certificate)},
                      {}};
            // At least as wide as the code and its caption, with a point to spare so that the
            // caption does not wrap.
            widths = {std::max(qr_width, page.text_width(offline) + 1),
                      std::max(qr_width, page.text_width(certificate) + 1), 0};
        } else {
            codes.push_back(&page.adopt(load_image(files, "qr.png", true)));
            Stack right;
            // An offline code shows just the word OFFLINE; otherwise the KSeF label stands there,
            // followed by the number and the verification code where they are given.
            if (flag(data, "is_offline_qr")) {
                right = {para(text("OFFLINE", 11, true)), gap(4)};
            } else {
                right = {para(text(str(data, "ksef_label"), 9, true)), gap(4)};
                const std::string lines =
                    join_lines({str(data, "ksef_number_text"), str(data, "verification_code_text")});
                if (!lines.empty()) right.push_back(para(text(lines, 8)));
            }
            stacks = {{picture(*codes[0], qr_width, 0, Align::Left)}, std::move(right)};
            widths = {qr_width, 0};
        }
        page.space(16);
        // The rule of 0.5 points and the gap of 8 below it belong to the block, hence the 8.5
        // added to each column's height.
        double height = 0.5 + 8;
        // The real width of a flexible column is known only inside columns, so it is measured at
        // 100 points. The text gets more than that, so the estimate is not too low, and the call
        // to columns below finds the room it needs.
        for (std::size_t i = 0; i < stacks.size(); ++i)
            height = std::max(height, 8.5 + page.stack_height(stacks[i], widths[i] > 0 ? widths[i] : 100));
        // Never a page of the verification alone: what precedes it comes along.
        page.keep_with_last_piece(height);
        // Drawn after the room has been made, so the rule stays with the codes and does not end up
        // at the foot of the page before.
        page.rule(0.5, grey(200));
        page.space(8);
        page.columns(stacks, widths, 16);
    }
    // The app version is read for the footer; check it like any other key.
    (void)str(data, "app_version");
}

struct ContextFree {
    void operator()(PangoContext* context) const { g_object_unref(context); }
};

// cairo hands the PDF over in portions, which are appended in order. The string behind `closure`
// must outlive the surface, since the last portions come when the surface is finished.
cairo_status_t write_pdf(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

// Tests whether an image can be used on an invoice and returns the reason if not; an empty text
// means it can. It runs the same load_image as the rendering, so both accept the same files, and
// exceptions become the returned text.
std::string image_problem(std::string_view name, std::string_view bytes) {
    try {
        const std::string file(name);
        const Image image = load_image({VirtualFile{file, std::string(bytes)}}, file, false);
        // Decoding a PNG is the whole test, as it yields the finished pixels. An SVG has only been
        // parsed at this point and still has to be drawn.
        if (!image.vector) return {};
        // Drawn once as a page draws it, at the logo's size into a PDF: an
        // SVG the library reads but will not draw (its limits) would leave a
        // blank on every invoice, and what the drawing costs here is what
        // every invoice's costs.
        SurfacePtr surface(cairo_pdf_surface_create_for_stream(
            [](void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }, nullptr, page_width,
            page_height));
        CairoPtr cr(cairo_create(surface.get()));
        // The height is the logo's and the width follows the proportions; load_image has already
        // refused a height of zero.
        const RsvgRectangle viewport{0, 0, logo_height * image.width / image.height, logo_height};
        GError* error = nullptr;
        if (rsvg_handle_render_document(image.vector.get(), cr.get(), &viewport, &error)) return {};
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fmt::format("SVG image not drawn: {}", message);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Tests an image by decoding it with gdk-pixbuf for the stated media type. As in image_problem, an
// empty result means that it decodes.
std::string embedded_image_problem(std::string_view media_type, std::string_view bytes) {
    if (bytes.empty()) return "no image data";
    GError* error = nullptr;
    // Without a decoder for the media type this gives null and sets the error, so the test below
    // is skipped and that error is reported.
    std::unique_ptr<GdkPixbufLoader, GObjectFree> loader(
        gdk_pixbuf_loader_new_with_mime_type(std::string(media_type).c_str(), &error));
    if (loader) {
        const bool written =
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
        // Closed in any case: a loader dropped open complains on its own.
        const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
        // All three must hold: the bytes were accepted, the end of the data was in order, and a
        // picture came out. A truncated file may pass the first step and fail at the closing.
        if (written && closed && gdk_pixbuf_loader_get_pixbuf(loader.get())) return {};
    }
    // A general text covers the case where no picture came out although no error was set.
    std::string message = error ? error->message : "the image does not decode";
    if (error) g_error_free(error);
    return message;
}

// Runs the whole rendering and does not let layout errors out as exceptions: they end in the
// outcome's stage and error text. The PDF is filled in only at the very end, so a failed outcome
// carries no partial document, though it may carry warnings.
LayoutOutcome render_invoice_layout(const json& data, const std::vector<VirtualFile>& files) {
    LayoutOutcome outcome;
    auto font_map = thread_font_map();
    // Nothing can be measured without fonts, so this is reported before any surface is created.
    if (!font_map) {
        outcome.stage = LayoutOutcome::Stage::Compilation;
        outcome.error = "fonts: " + font_map.error().text();
        return outcome;
    }
    // Declared before the surface on purpose of lifetime: objects are destroyed in reverse order,
    // and a surface destroyed on an early return still writes into this string.
    std::string pdf;
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(write_pdf, &pdf, page_width, page_height));
    // No date of making (an empty one is left out), so that the same
    // invoice gives the same bytes each time.
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
    CairoPtr cr(cairo_create(surface.get()));
    std::unique_ptr<PangoContext, ContextFree> context(pango_font_map_create_context(*font_map));
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting would fit glyphs and their widths to a pixel grid, which a PDF does not have.
    // Without it, text measures the same at any zoom and line breaks follow the true widths.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    // Glyphs may stand at fractions of a unit, in keeping with the unhinted widths.
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    // Matches the Pango context to the cairo target; it has to be done before the first layout is
    // made, since the layouts take their settings from the context.
    pango_cairo_update_context(cr.get(), context.get());
    try {
        // The type is checked first for a clear message; str would report a missing key 'lang'
        // instead.
        const std::string language =
            data.is_object() ? str(data, "lang") : throw LayoutError("the data is not an object");
        const std::string footer = fmt::format("Stworzona w {} v{}", web_address, str(data, "app_version"));
        // Lives inside the try block, so its closures, layouts and images are gone before the
        // surface is finished. Its warnings go straight into the outcome and are kept even if the
        // layout fails later.
        Page page(context.get(), language, outcome.warnings);
        lay_out(page, data, files);
        std::optional<std::string> page_mark;
        // A draft takes precedence: the cancelled flag is read only when the document is not a
        // draft. With neither set, the pages carry no mark.
        if (flag(data, "is_draft"))
            page_mark = str(data, "draft_page_mark");
        else if (flag(data, "is_cancelled"))
            page_mark = str(data, "cancelled_page_mark");
        page.write_pages(cr.get(), footer, str(data, "page_label"), str(data, "page_of_label"), page_mark);
    } catch (const std::exception& error) {
        // Missing keys, bad images and errors of the JSON library arrive here alike. The
        // unfinished PDF in the local string is dropped.
        outcome.stage = LayoutOutcome::Stage::Compilation;
        outcome.error = error.what();
        return outcome;
    }
    // The drawing context goes first, as it holds a reference to the surface. Finishing then
    // writes out the rest of the PDF, and only after that does the status tell whether the whole
    // export worked.
    cr.reset();
    cairo_surface_finish(surface.get());
    const auto status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        outcome.stage = LayoutOutcome::Stage::Export;
        outcome.error = cairo_status_to_string(status);
        return outcome;
    }
    surface.reset();
    // The string is complete only after the surface has been finished; moved earlier, it would
    // lack the end of the file.
    outcome.pdf = std::move(pdf);
    return outcome;
}

} // namespace app_lib::invoice_pdf
