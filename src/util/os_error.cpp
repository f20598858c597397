// Apart from the rest of util.cpp: the invoice renderer module carries it too.
#include <cstring>

#include <fmt/format.h>

#include "util/util.hpp"

namespace app_lib::util {

std::string os_error_text(int errno_value) {
    char buffer[256];
    const char* text = strerror_r(errno_value, buffer, sizeof buffer); // GNU variant
    return fmt::format("{} (os error {})", text, errno_value);
}

} // namespace app_lib::util
