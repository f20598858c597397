// QR images for the invoice PDF and the payment-QR command: a model-2 QR
// code (never Micro QR) in the smallest version that holds the text, drawn
// 8 × 8 pixels per module with a quiet zone of four modules, black on white,
// as an 8-bit greyscale PNG held in memory.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::invoice_pdf {

enum class QrErrorLevel { L, M };

inline constexpr int qr_module_pixels = 8;
inline constexpr int qr_quiet_zone_modules = 4;

// The PNG file's bytes; a text that does not fit version 40 fails.
Result<std::string> qr_png(std::string_view text, QrErrorLevel level);

} // namespace app_lib::invoice_pdf
