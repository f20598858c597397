/*
 * Rounds on decimal digits instead of the binary value: the amount is printed with 15 significant
 * digits, the exponent tells how many of them belong to whole grosze, and the next digit decides
 * the rounding.
 */
#include "util/money.hpp"

#include <charconv>

namespace app_lib::util::detail {

std::int64_t decimal_grosze(double magnitude) noexcept {
    // d.dddddddddddddde±x: fifteen significant digits and the exponent.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, 14);
    // Output of an unexpected shape falls back to binary rounding.
    if (written.ec != std::errc() || written.ptr - text < 18 || text[16] != 'e')
        return static_cast<std::int64_t>(std::round(magnitude * 100.0));
    char digits[15];
    digits[0] = text[0];
    for (int i = 1; i < 15; ++i) digits[i] = text[i + 1];
    const char* exponent_at = text + 17;
    // std::from_chars accepts a minus sign but no plus.
    if (*exponent_at == '+') ++exponent_at;
    int exponent = 0;
    std::from_chars(exponent_at, written.ptr, exponent);
    // The value × 100 keeps 15 - dropped of the digits before its point.
    const int dropped = 12 - exponent;
    if (dropped <= 0) return static_cast<std::int64_t>(std::round(magnitude * 100.0));
    // Below 0.001 even the first digit lies past the rounding place.
    if (dropped > 15) return 0;
    std::int64_t grosze = 0;
    for (int i = 0; i < 15 - dropped; ++i) grosze = grosze * 10 + (digits[i] - '0');
    // For 1.005 the exponent is 0 and dropped is 12: the digits 100 are kept, the next is 5, and
    // the result is 101.
    if (digits[15 - dropped] >= '5') ++grosze;
    return grosze;
}

} // namespace app_lib::util::detail
