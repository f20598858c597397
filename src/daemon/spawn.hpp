// The service's names for starting child programs, which the platform layer
// owns (platform/spawn.hpp).
#pragma once

#include "platform/spawn.hpp"

namespace app_lib::daemon {

using platform::CapturedRun;
using platform::ChildEnded;
using platform::run_captured;
using platform::spawn_detached;
using platform::spawn_orphaned;
using platform::wait_for_child;

} // namespace app_lib::daemon
