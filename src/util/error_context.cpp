/*
 * Wraps a cause in its context, logs the wrapped text and returns that same error, so a caller
 * that passes it on need not log it again.
 */
#include "util/error_context.hpp"

#include "util/log.hpp"

namespace app_lib::util {

namespace {
constexpr std::string_view error_context_target = "app_lib::util";
}

Error log_error_with_context(const Error& cause, std::string_view context) {
    Error error = cause.context(context);
    // The text goes in as an argument, so braces inside it are not read as format fields.
    log::error(error_context_target, "{}", error.text());
    return error;
}

Error log_warning_with_context(const Error& cause, std::string_view context) {
    Error error = cause.context(context);
    log::warn(error_context_target, "{}", error.text());
    return error;
}

} // namespace app_lib::util
