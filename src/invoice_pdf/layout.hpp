// The invoice template: lays out the document data of one invoice PDF on A4
// pages and draws it with cairo and pango into PDF bytes.
//
// It reads nothing but the document data and the named images it is given
// ("qr.png", "logo.svg", ...); every text, label and switch comes from the
// data, and texts are drawn as they are, never read as markup. A key or an
// image the data calls for but does not carry fails the layout. Tables that
// run over a page repeat their header row; every page has the footer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::invoice_pdf {

// A file the template may refer to by name.
struct VirtualFile {
    std::string name;
    std::string bytes;
};

// The name the failure texts and warnings give the engine.
inline constexpr std::string_view layout_engine_name = "cairo";

struct LayoutOutcome {
    // The PDF bytes, or the layout's failure ("compilation") or the PDF
    // writer's ("export").
    enum class Stage { Done, Compilation, Export } stage = Stage::Done;
    std::string pdf;
    std::string error;
    std::vector<std::string> warnings;
};

LayoutOutcome render_invoice_layout(const nlohmann::json& data, const std::vector<VirtualFile>& files);

// Why the template could not draw these bytes as the image of that name
// ("logo.png", "logo.svg"), in the drawing library's words (for the log), or
// empty when it reads them, they have a size and an SVG draws. The image is
// read and drawn exactly as a rendering reads and draws a logo.
std::string image_problem(std::string_view name, std::string_view bytes);

// Why an image embedded in an SVG as a data: URL of that media type would
// not draw, or empty: the SVG library decodes it with gdk-pixbuf by its media
// type, and leaves out one that does not decode.
std::string embedded_image_problem(std::string_view media_type, std::string_view bytes);

} // namespace app_lib::invoice_pdf
