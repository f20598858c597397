// Compiled twice by the test "util/ResultOfAnotherTypeFailsToBuild": as
// written it builds; with MISFIT_RESULT_OF_ANOTHER_TYPE a Result<bool> is returned as a
// Result<std::optional<bool>>, which would hold whether the read succeeded
// rather than what it read, and the build must stop there.
#include <optional>

#include "util/result.hpp"

namespace conversion {

app_lib::Result<bool> read_flag() { return false; }

app_lib::Result<std::optional<bool>> read_optional_flag() {
#ifdef MISFIT_RESULT_OF_ANOTHER_TYPE
    return read_flag();
#else
    return std::optional<bool>(TRY(read_flag()));
#endif
}

// A result kept whole as the value is still built from one.
app_lib::Result<app_lib::Result<bool>> read_flag_apart() { return read_flag(); }
app_lib::Result<std::optional<app_lib::Result<bool>>> read_optional_flag_apart() { return read_flag(); }

} // namespace conversion
