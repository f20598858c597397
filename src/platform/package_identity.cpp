/*
 * Answers the package query with a constant, without asking the system.
 */
#include "platform/package_identity.hpp"

namespace app_lib::platform {

unsigned current_package_full_name_status() { return appmodel_error_no_package; }

} // namespace app_lib::platform
