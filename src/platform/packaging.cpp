/*
 * Turns the status of the package query into yes or no and keeps the first answer for the process.
 */
#include "platform/packaging.hpp"

#include "platform/package_identity.hpp"
#include "util/log.hpp"

namespace app_lib::packaging {

bool packaged_from_status(unsigned status) {
    switch (status) {
    // The query passes no buffer, so a package name that exists is reported as not fitting into
    // it.
    case platform::error_insufficient_buffer:
    case platform::error_success: return true;
    case platform::appmodel_error_no_package: return false;
    default:
        log::warn("app_lib::packaging", "GetCurrentPackageFullName zwróciło nieoczekiwany kod {}", status);
        return false;
    }
}

bool PackagedCell::get(const std::function<unsigned()>& query) {
    std::call_once(once_, [&] { packaged_ = packaged_from_status(query()); });
    return packaged_;
}

bool is_packaged() {
    static PackagedCell cell;
    return cell.get(platform::current_package_full_name_status);
}

} // namespace app_lib::packaging
