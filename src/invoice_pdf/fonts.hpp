// The two faces every invoice PDF is set in, Liberation Sans Regular and
// Bold, carried inside the program, and the text machinery built on them.
//
// The faces reach pango through a private fontconfig configuration that
// holds these two faces and nothing else: the system's fonts and its
// fontconfig files are never consulted, so a document looks the same on
// every machine. The configuration and its font map are built once per
// thread and reused by every rendering on that thread.
#pragma once

#include <string_view>

#include "util/result.hpp"

using PangoFontMap = struct _PangoFontMap;

namespace app_lib::invoice_pdf {

inline constexpr std::string_view font_family = "Liberation Sans";

std::string_view liberation_sans_regular() noexcept;
std::string_view liberation_sans_bold() noexcept;

// Owned by the calling thread; valid until it ends.
Result<PangoFontMap*> thread_font_map();

} // namespace app_lib::invoice_pdf
