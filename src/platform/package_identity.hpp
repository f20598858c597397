// The process's application-package identity, as Windows reports it through
// GetCurrentPackageFullName. Linux has no such packages: the query answers
// "no package" (15700, APPMODEL_ERROR_NO_PACKAGE).
#pragma once

namespace app_lib::platform {

inline constexpr unsigned error_success = 0;
inline constexpr unsigned error_insufficient_buffer = 122;
inline constexpr unsigned appmodel_error_no_package = 15700;

// The return code of asking for the current package's full name with no buffer.
unsigned current_package_full_name_status();

} // namespace app_lib::platform
