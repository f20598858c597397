#include "invoice_pdf/qr_image.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <png.h>
#include <qrencode.h>

#include "util/util.hpp"

namespace app_lib::invoice_pdf {

namespace {

struct PngOutput {
    std::string bytes;
    char error[200] = {};
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    out->bytes.append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
    auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
    std::snprintf(out->error, sizeof out->error, "%s", message);
    png_longjmp(png, 1);
}

void png_warn_nothing(png_structp, png_const_charp) {}

// Everything the writing touches lives outside the frame that calls setjmp,
// so libpng's longjmp on failure skips no destructor and clobbers no local.
struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep row = nullptr;
    std::size_t row_bytes = 0;
    int side = 0;
    const QRcode* code = nullptr;
};

// 8-bit greyscale rows: 0 for a dark module, 255 for light and the quiet zone.
bool write_rows(PngJob& job) {
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(job.side), static_cast<png_uint_32>(job.side), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The image is only carried to the page, which compresses it again: the
    // fastest settings suffice (rows of whole modules compress well anyway).
    png_set_filter(job.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(job.png, 1);
    png_write_info(job.png, job.info);
    const int width = job.code->width;
    for (int y = 0; y < job.side; ++y) {
        std::memset(job.row, 0xFF, job.row_bytes);
        const int my = y / qr_module_pixels - qr_quiet_zone_modules;
        for (int x = 0; x < job.side; ++x) {
            const int mx = x / qr_module_pixels - qr_quiet_zone_modules;
            const bool inside = mx >= 0 && my >= 0 && mx < width && my < width;
            if (inside && (job.code->data[my * width + mx] & 1)) job.row[x] = 0;
        }
        png_write_row(job.png, job.row);
    }
    png_write_end(job.png, job.info);
    return true;
}

bool write_png(PngOutput& out, const QRcode& code) {
    PngJob job;
    job.code = &code;
    job.side = (code.width + 2 * qr_quiet_zone_modules) * qr_module_pixels;
    job.row_bytes = static_cast<std::size_t>(job.side);
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, png_fail, png_warn_nothing);
    if (job.png) job.info = png_create_info_struct(job.png);
    job.row = static_cast<png_bytep>(std::malloc(job.row_bytes));
    bool written = false;
    if (!job.png || !job.info || !job.row) {
        std::snprintf(out.error, sizeof out.error, "%s", "brak pamięci");
    } else {
        png_set_write_fn(job.png, &out, png_write_bytes, png_flush_nothing);
        written = write_rows(job);
    }
    std::free(job.row);
    if (job.png) png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
    return written;
}

} // namespace

Result<std::string> qr_png(std::string_view text, QrErrorLevel level) {
    const std::string input(text); // qrencode takes a NUL-terminated text
    errno = 0;
    // Version 0 asks for the smallest version; the byte-mode hint with case
    // sensitivity lets the encoder split the text into numeric,
    // alphanumeric and byte segments as the length requires.
    QRcode* code =
        QRcode_encodeString(input.c_str(), 0, level == QrErrorLevel::L ? QR_ECLEVEL_L : QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        const int error = errno;
        return fail(fmt::format("Błąd generowania kodu QR dla '{}': {}", text,
                                error ? util::os_error_text(error) : std::string("nieznany błąd")));
    }
    PngOutput out;
    const bool written = write_png(out, *code);
    QRcode_free(code);
    if (!written) return fail(fmt::format("Błąd kodowania obrazu QR do PNG: {}", out.error));
    return std::move(out.bytes);
}

} // namespace app_lib::invoice_pdf
