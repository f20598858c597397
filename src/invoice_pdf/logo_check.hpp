// Whether a company logo can be printed on the invoice PDF: the one rule that
// the upload of a logo and every rendering apply to its bytes.
//
// A logo is taken only when the PDF's own readers decode it and draw it (the
// renderer module, with the limits it draws with). An SVG is read first by
// the XML parser in its own encoding (UTF-8, or UTF-16 of either byte order,
// told by its byte-order mark or its first characters and matching its
// declaration) and kept only when it is static and self-contained: no
// DOCTYPE, every element and attribute on the allow-list below, a style
// attribute only as declarations of listed properties, no style sheet, and
// no reference but to a fragment of the file ("#id") or to an embedded PNG or
// JPEG image, which must decode as well. What is not named is refused, so a
// spelling the list does not know (a CSS escape, an entity, another
// namespace) never gets around it.
//
// A logo is kept only when it draws within fixed bounds. Before anything is
// decoded: the SVG's size, element count and depth; every filter attribute
// that sets the drawing's work (kernel order and matrix length, octaves,
// blur deviation, morphology radius, kernel unit length, the filter region);
// and the pixels of every image, the logo's own and each embedded one, read
// from its header. Then the logo is drawn by a program of its own under
// limits of processor time and memory (logo_draw.hpp), so that nothing it
// holds can end, stall or exhaust the program that checks it. The verdict is
// the logo's alone: the processor time the drawing spends, not the time a
// busy machine took to give it, and a check that ended for any other cause
// (the program not started or failing, the caller's clock, a signal from
// outside) is no verdict. A verdict is kept per content for the life of the
// process: every rendering asks, and only the first of a logo draws it; a
// check without one is made again next time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "invoice_pdf/document_data.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

inline constexpr std::size_t max_svg_logo_bytes = std::size_t{2} << 20;
inline constexpr std::size_t max_svg_logo_elements = 10'000;
inline constexpr std::size_t max_svg_logo_depth = 64;
inline constexpr int max_kernel_order = 9;                  // feConvolveMatrix, either side
inline constexpr int max_octaves = 10;                      // feTurbulence numOctaves
inline constexpr double max_deviation = 100;                // feGaussianBlur, feDropShadow stdDeviation
inline constexpr double max_radius = 20;                    // feMorphology radius
inline constexpr double min_kernel_unit = 1;                // kernelUnitLength
inline constexpr double max_filter_region = 10;             // times the element's box, or the picture's larger side
inline constexpr std::uint64_t max_logo_pixels = 4'000'000; // every image together

// How long a caller waits by the clock for the drawing program: only a stop
// for a program that hangs, well above the drawing's processor time. An
// upload waits long; a rendering, and a page that shows the logo, keep their
// own short bound and go without the logo this once.
inline constexpr std::chrono::milliseconds upload_wait{20'000};
inline constexpr std::chrono::milliseconds rendering_wait{2'000};

// Nothing when the logo can be printed; else kind Invalid with the user's
// text saying why not, the logo's verdict (the drawing libraries' own words
// go to the log only). A check that could not be made fails with another
// kind (TimedOut when the clock stopped it) and is asked again next time.
Result<void> check_logo(std::string_view bytes, LogoFormat format, std::chrono::milliseconds wait);

// Width and height of a PNG ("image/png") or JPEG ("image/jpeg") from its
// header, nothing decoded; the error says what is wrong with the header.
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view media_type, std::string_view bytes);

} // namespace app_lib::invoice_pdf
