#include "util/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace app_lib::detail {

void must_failed(const Error& error, const char* expression, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, error.message.c_str());
    std::abort();
}

} // namespace app_lib::detail
