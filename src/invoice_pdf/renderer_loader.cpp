// `render_invoice_layout` and `svg_image_problem` of the library: open the
// renderer module on first use and hand every call to it.
#include <string>

#include <fmt/format.h>

#include "invoice_pdf/renderer_module.hpp"
#include "platform/module.hpp"

namespace app_lib::invoice_pdf {

namespace {

struct LoadedRenderer {
    const RendererModule* module = nullptr;
    std::string error;
};

const LoadedRenderer& loaded_renderer() {
    static const LoadedRenderer loaded = [] {
        LoadedRenderer out;
        auto module = platform::open_module_table<RendererModule>(renderer_module_file, renderer_module_entry);
        if (module)
            out.module = *module;
        else
            out.error =
                fmt::format("Nie udało się wczytać modułu PDF {}: {}", renderer_module_file, module.error().text());
        return out;
    }();
    return loaded;
}

} // namespace

LayoutOutcome render_invoice_layout(const nlohmann::json& data, const std::vector<VirtualFile>& files) {
    const auto& renderer = loaded_renderer();
    if (renderer.module) return renderer.module->render(data, files);
    LayoutOutcome outcome;
    outcome.stage = LayoutOutcome::Stage::Export;
    outcome.error = renderer.error;
    return outcome;
}

std::string svg_image_problem(std::string_view bytes) {
    const auto& renderer = loaded_renderer();
    if (renderer.module) return renderer.module->svg_image_problem(bytes);
    return renderer.error;
}

} // namespace app_lib::invoice_pdf
