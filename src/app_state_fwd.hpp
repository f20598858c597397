// The names of the application state and its parts without their
// definitions, for headers that only pass them along (the command rows, the
// dispatcher). Include app_state.hpp where their fields are read.
#pragma once

#include <memory>

namespace app_lib::db {
struct GuardedPool;
}

namespace app_lib::app_state {

class AppState;
using SharedAppState = std::shared_ptr<AppState>;

struct KsefSession;
struct KsefAvailability;

} // namespace app_lib::app_state
