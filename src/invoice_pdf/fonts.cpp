#include "invoice_pdf/fonts.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "util/util.hpp"
#include "xml/embedded_files.hpp"

namespace app_lib::invoice_pdf {

// The packaged font files, by file name, embedded at build time
// (cmake/embed_files.cmake).
std::span<const xml::EmbeddedFile> embedded_fonts();

namespace {

std::string_view embedded_font(std::string_view name) {
    for (const auto& file : embedded_fonts())
        if (file.path == name) return file.bytes;
    return {};
}

// fontconfig, FreeType and harfbuzz open faces by file name. The embedded
// bytes are offered as anonymous in-memory files, made once per process and
// never written to disk.
Result<std::string> memory_file(const char* name, std::string_view bytes) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return fail(fmt::format("memfd_create: {}", util::os_error_text(errno)));
    for (std::size_t written = 0; written < bytes.size();) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(fmt::format("write: {}", util::os_error_text(error)));
        }
        written += static_cast<std::size_t>(n);
    }
    return fmt::format("/proc/self/fd/{}", fd);
}

struct FontFiles {
    std::string regular;
    std::string bold;
};

const Result<FontFiles>& font_files() {
    static const Result<FontFiles> files = []() -> Result<FontFiles> {
        return FontFiles{TRY(memory_file("LiberationSans-Regular.ttf", liberation_sans_regular())),
                         TRY(memory_file("LiberationSans-Bold.ttf", liberation_sans_bold()))};
    }();
    return files;
}

struct ThreadFonts {
    FcConfig* config = nullptr;
    PangoFontMap* map = nullptr;
    ThreadFonts() = default;
    ThreadFonts(const ThreadFonts&) = delete;
    ThreadFonts& operator=(const ThreadFonts&) = delete;
    ~ThreadFonts() {
        if (map) g_object_unref(map);
        if (config) FcConfigDestroy(config);
    }
};

Result<std::unique_ptr<ThreadFonts>> make_thread_fonts() {
    const auto& files = font_files();
    if (!files) return fail(files.error());
    auto fonts = std::make_unique<ThreadFonts>();
    // An empty configuration: no configuration file and no font folder is read.
    fonts->config = FcConfigCreate();
    if (!fonts->config) return fail("FcConfigCreate failed");
    for (const std::string& path : {files->regular, files->bold})
        if (!FcConfigAppFontAddFile(fonts->config, reinterpret_cast<const FcChar8*>(path.c_str())))
            return fail(fmt::format("the embedded font {} could not be loaded", path));
    fonts->map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!fonts->map) return fail("pango has no FreeType font map");
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fonts->map), fonts->config);
    // Sizes are given in points and the PDF's unit is the point.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fonts->map), 72.0);
    return fonts;
}

} // namespace

std::string_view liberation_sans_regular() noexcept { return embedded_font("LiberationSans-Regular.ttf"); }
std::string_view liberation_sans_bold() noexcept { return embedded_font("LiberationSans-Bold.ttf"); }

Result<PangoFontMap*> thread_font_map() {
    thread_local std::unique_ptr<ThreadFonts> fonts;
    if (!fonts) fonts = TRY(make_thread_fonts());
    return fonts->map;
}

} // namespace app_lib::invoice_pdf
