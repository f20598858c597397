// The desktop program's entry, kept apart from the command headers so that
// the program's main stays a small unit.
#pragma once

#include <cstdint>
#include <optional>

// The program's main includes this header alone: the enumeration is declared, not its table.
namespace app_lib::db {
enum class KsefEnvironment : std::uint8_t;
}

namespace app_lib::desktop {

// Runs the window until it closes; the program's exit code. `environment`
// (from --env) is opened instead of the one "preferences.json" names.
int run_desktop_app(int argc, char** argv, std::optional<db::KsefEnvironment> environment = std::nullopt);

} // namespace app_lib::desktop
