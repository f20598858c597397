// tolvka-logo-check: draws the pieces of a logo within the limits of
// invoice_pdf/logo_draw.hpp and prints why one does not draw.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "invoice_pdf/logo_draw.hpp"
#include "invoice_pdf/renderer_module.hpp"
#include "platform/module.hpp"

namespace {

namespace logo_draw = app_lib::invoice_pdf::logo_draw;

// The largest input taken: a logo file and the images it embeds.
constexpr std::size_t max_input = std::size_t{32} << 20;

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The address space mapped now, from the kernel's count of pages.
std::size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The limit the kernel did not take, in the log's words; the caller tells
// the user the drawing could not be checked.
int refused_limit(const char* which) {
    std::fprintf(stderr, "setrlimit(%s): %s\n", which, std::strerror(errno));
    return 4;
}

} // namespace

int main() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // A limit the kernel does not take leaves the drawing unbounded: then nothing is drawn.
    const rlimit cpu{logo_draw::cpu_seconds, logo_draw::cpu_seconds + 1};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return refused_limit("RLIMIT_CPU");
    // One drawing thread and one heap: each further thread would reserve
    // address space the limit below counts.
    ::setenv("RAYON_NUM_THREADS", "1", 1);
    ::mallopt(M_ARENA_MAX, 1);

    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0) return 2;
        if (got == 0) break;
        input.append(buffer, static_cast<std::size_t>(got));
        if (input.size() > max_input) return 2;
    }
    const auto pieces = logo_draw::decode(input);
    if (!pieces) return 2;
    auto module = app_lib::platform::open_module_table<app_lib::invoice_pdf::RendererModule>(
        app_lib::invoice_pdf::renderer_module_file, app_lib::invoice_pdf::renderer_module_entry);
    if (!module) {
        std::fputs(module.error().text().c_str(), stderr);
        return 3;
    }
    const rlimit memory{mapped_bytes() + logo_draw::memory_limit_bytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &memory) != 0) return refused_limit("RLIMIT_AS");
    for (const auto& piece : *pieces) {
        const std::string problem = piece.kind.starts_with("logo.")
                                        ? (*module)->image_problem(piece.kind, piece.bytes)
                                        : (*module)->embedded_image_problem(piece.kind, piece.bytes);
        if (!problem.empty()) {
            say(piece.kind + ": " + problem);
            break;
        }
    }
    // Straight out: the drawing libraries' own ends (and a leak check) have nothing to add.
    ::_exit(0);
}
