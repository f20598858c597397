// Money is a double in memory and a REAL column; results are rounded to two
// decimals, halves away from zero. This is the one rounding helper.
#pragma once

#include <cmath>

namespace app_lib::util {

// round(x * 100) / 100 with halves away from zero (std::round's rule).
inline double round2(double amount) noexcept { return std::round(amount * 100.0) / 100.0; }

} // namespace app_lib::util
