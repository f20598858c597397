// Money is a double in memory and a REAL column; results are rounded to two
// decimals, halves away from zero. These are the one rounding helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace app_lib::util {

// round(x * 100) / 100 with halves away from zero (std::round's rule).
inline double round2(double amount) noexcept { return std::round(amount * 100.0) / 100.0; }

// x * 100 rounded half away from zero, saturating at the 64-bit range; NaN counts 0.
inline std::int64_t to_grosze(double amount) noexcept {
    if (std::isnan(amount)) return 0;
    const double scaled = std::round(amount * 100.0);
    if (scaled >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Whether the amount has at most two decimals (within a millionth of a grosz step).
inline bool has_two_decimals(double amount) noexcept {
    return std::fabs(amount * 100.0 - std::round(amount * 100.0)) <= 0.000001;
}

} // namespace app_lib::util
