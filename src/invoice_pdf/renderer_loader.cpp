// `render_invoice_layout` of the library: opens the renderer module on the
// first rendering and hands every rendering to it.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "invoice_pdf/renderer_module.hpp"

namespace app_lib::invoice_pdf {

namespace {

struct LoadedRenderer {
    const RendererModule* module = nullptr;
    std::string error;
};

// Beside the running program; failing that, where the program's library
// search path finds it (the build tree, for the tests).
void* open_module(std::string& error) {
    std::error_code ignored;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / renderer_module_file;
    const bool installed = std::filesystem::exists(beside, ignored);
    void* handle = ::dlopen(installed ? beside.c_str() : renderer_module_file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = ::dlerror();
    return handle;
}

const LoadedRenderer& loaded_renderer() {
    static const LoadedRenderer loaded = [] {
        LoadedRenderer out;
        std::string error;
        void* handle = open_module(error);
        if (handle != nullptr) {
            using Entry = const RendererModule* (*)();
            const auto entry = reinterpret_cast<Entry>(::dlsym(handle, renderer_module_entry));
            const RendererModule* module = entry != nullptr ? entry() : nullptr;
            if (module == nullptr)
                error = fmt::format("brak wejścia {}", renderer_module_entry);
            else if (std::string(module->build) != renderer_build())
                error = fmt::format("moduł pochodzi z innej wersji programu ({}, program {})", module->build,
                                    renderer_build());
            else
                out.module = module;
        }
        if (!out.module)
            out.error = fmt::format("Nie udało się wczytać modułu PDF {}: {}", renderer_module_file, error);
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

} // namespace app_lib::invoice_pdf
