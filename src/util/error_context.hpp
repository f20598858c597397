// The common error step: a cause wrapped in its context ("context: cause"),
// logged once where the context is added (target `app_lib::util`), and
// handed on as the caller's error text.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace app_lib::util {

// Logged at ERROR.
Error log_error_with_context(const Error& cause, std::string_view context);
// Logged at WARN (a rate limit, which the caller expects and retries).
Error log_warning_with_context(const Error& cause, std::string_view context);

} // namespace app_lib::util
