// Money is a double in memory and a REAL column; results are rounded to the
// grosz, halves away from zero, on the value as written in decimal, as
// Polish VAT law rounds: 1.005 gives 1.01 and 7 × 0.145 gives 1.02, although
// their doubles lie just below the half and std::round(x * 100) would round
// them down. These are the one rounding helpers.
//
// The decimal value is the double read at 15 significant digits, the
// precision at which every decimal a double stands for comes back unchanged:
// it drops the binary noise of a typed price and of the product of two typed
// numbers. Away from a half the binary value rounds the same, so only values
// within a hair of a half take the decimal path.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace app_lib::util {

namespace detail {
// |amount| × 100 as written in decimal, rounded half away from zero; for a
// finite amount below 1e13 in magnitude.
std::int64_t decimal_grosze(double magnitude) noexcept;
} // namespace detail

// x * 100 rounded half away from zero, saturating at the 64-bit range; NaN counts 0.
inline std::int64_t to_grosze(double amount) noexcept {
    if (std::isnan(amount)) return 0;
    const double scaled = amount * 100.0;
    if (scaled >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    const double magnitude = std::fabs(scaled);
    // Amounts this large carry no fraction of a grosz worth deciding.
    if (magnitude >= 1e15 || std::fabs(magnitude - std::trunc(magnitude) - 0.5) > 1e-12 * std::fmax(1.0, magnitude))
        return static_cast<std::int64_t>(std::round(scaled));
    const std::int64_t grosze = detail::decimal_grosze(std::fabs(amount));
    return amount < 0 ? -grosze : grosze;
}

// The amount rounded to two decimals; a result of zero keeps the amount's
// sign, infinities and NaN stay as they are.
inline double round2(double amount) noexcept {
    if (!std::isfinite(amount) || std::fabs(amount) >= 1e13) return std::round(amount * 100.0) / 100.0;
    const double rounded = static_cast<double>(to_grosze(amount)) / 100.0;
    return rounded == 0 ? std::copysign(0.0, amount) : rounded;
}

// Whether the amount has at most two decimals (within a millionth of a grosz step).
inline bool has_two_decimals(double amount) noexcept {
    return std::fabs(amount * 100.0 - std::round(amount * 100.0)) <= 0.000001;
}

} // namespace app_lib::util
