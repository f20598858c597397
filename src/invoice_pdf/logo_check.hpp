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
#pragma once

#include <string_view>

#include "invoice_pdf/document_data.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

// Nothing when the logo can be printed, else the user's text saying why not;
// the drawing libraries' own words go to the log only.
Result<void> check_logo(std::string_view bytes, LogoFormat format);

} // namespace app_lib::invoice_pdf
