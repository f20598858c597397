// The module's entry, compiled into "libtolvka-pdf.so" with the template.
#include "invoice_pdf/renderer_module.hpp"
#include "platform/module.hpp"

// C linkage keeps the name unmangled, so it can be looked up as renderer_module_entry. The table
// is static, so the returned pointer stays valid after the call.
extern "C" __attribute__((visibility("default"))) const app_lib::invoice_pdf::RendererModule* tolvka_pdf_renderer() {
    static const app_lib::invoice_pdf::RendererModule module{
        app_lib::platform::module_build().c_str(), &app_lib::invoice_pdf::render_invoice_layout,
        &app_lib::invoice_pdf::image_problem, &app_lib::invoice_pdf::embedded_image_problem};
    return &module;
}
