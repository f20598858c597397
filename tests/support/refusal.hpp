// A check's refusal as its text: none when the check passed.
#pragma once

#include <optional>
#include <string>

#include "util/result.hpp"

namespace test_support {

inline std::optional<std::string> refusal(const app_lib::Result<void>& checked) {
    if (checked) return std::nullopt;
    return checked.error().text();
}

} // namespace test_support
