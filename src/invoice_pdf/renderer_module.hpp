// The invoice template as a shared module of its own, "libtolvka-pdf.so",
// installed beside the programs: it alone links cairo, pango, librsvg and
// fontconfig, so that only a program that makes a PDF loads them, on its
// first rendering. `render_invoice_layout` of the library opens it; the
// module answers one entry, `tolvka_pdf_renderer`, with this table.
// `image_problem` and `embedded_image_problem` of the library ask it too, so
// that a logo is checked by the libraries that will draw it.
//
// It is opened as every module of ours is (platform/module.hpp).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "invoice_pdf/layout.hpp"

namespace app_lib::invoice_pdf {

inline constexpr const char* renderer_module_file = "libtolvka-pdf.so";
inline constexpr const char* renderer_module_entry = "tolvka_pdf_renderer";

struct RendererModule {
    const char* build;
    LayoutOutcome (*render)(const nlohmann::json& data, const std::vector<VirtualFile>& files);
    std::string (*image_problem)(std::string_view name, std::string_view bytes);
    std::string (*embedded_image_problem)(std::string_view media_type, std::string_view bytes);
};

} // namespace app_lib::invoice_pdf

extern "C" const app_lib::invoice_pdf::RendererModule* tolvka_pdf_renderer();
