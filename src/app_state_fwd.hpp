// The names of the application state without its definition, for headers that
// only pass the state along (the command rows, the dispatcher). Include
// app_state.hpp where the state's fields are read.
#pragma once

#include <memory>

namespace app_lib::app_state {

class AppState;
using SharedAppState = std::shared_ptr<AppState>;

} // namespace app_lib::app_state
