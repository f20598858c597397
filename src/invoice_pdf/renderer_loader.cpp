// `render_invoice_layout`, `image_problem` and `embedded_image_problem` of the library: open the
// renderer module on first use and hand every call to it.
#include <string>

#include <fmt/format.h>

#include "invoice_pdf/renderer_module.hpp"
#include "platform/module.hpp"

namespace app_lib::invoice_pdf {

namespace {

// Holds either the module's table or, with `module` null, the reason it could not be opened.
struct LoadedRenderer {
    const RendererModule* module = nullptr;
    std::string error;
};

// The static is initialised once, on the first call, and C++ makes concurrent first calls wait for
// it. A failure is kept as well: later calls return the same error without another attempt.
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

// A module that cannot be opened is reported as a failure of the Export stage, so callers handle
// it like other rendering errors.
LayoutOutcome render_invoice_layout(const nlohmann::json& data, const std::vector<VirtualFile>& files) {
    const auto& renderer = loaded_renderer();
    if (renderer.module) return renderer.module->render(data, files);
    LayoutOutcome outcome;
    outcome.stage = LayoutOutcome::Stage::Export;
    outcome.error = renderer.error;
    return outcome;
}

// If the module did not open, its load error is returned as the image's problem, since the image
// could not be checked.
std::string image_problem(std::string_view name, std::string_view bytes) {
    const auto& renderer = loaded_renderer();
    if (renderer.module) return renderer.module->image_problem(name, bytes);
    return renderer.error;
}

std::string embedded_image_problem(std::string_view media_type, std::string_view bytes) {
    const auto& renderer = loaded_renderer();
    if (renderer.module) return renderer.module->embedded_image_problem(media_type, bytes);
    return renderer.error;
}

} // namespace app_lib::invoice_pdf
