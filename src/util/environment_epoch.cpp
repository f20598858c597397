/*
 * Compares a token's generation for equality with the current one; a mismatch becomes a failure.
 */
#include "util/environment_epoch.hpp"

#include <string>

namespace app_lib::util {

Result<void> EnvironmentEpoch::check(Token token, std::string_view message) const {
    if (generation_.load() == token.generation) return {};
    return fail(ErrorKind::EnvironmentSwitched, std::string(message));
}

} // namespace app_lib::util
