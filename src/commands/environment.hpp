// Switching the running program to another KSeF environment, and reporting
// the active one.
//
// A switch opens (and migrates) the new database before anything changes,
// stores the choice in preferences.json, returns the new queue's unlinked
// corrections to draft, and only then replaces the pool, the environment,
// the active company and every KSeF cache of AppState in one step under all
// their write locks. Switches are serialised by the state's switch mutex, so
// preferences.json and AppState never name different environments. Nothing
// changes when a step before the preferences save fails; from the save on the
// switch always completes.
#pragma once

#include <chrono>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::commands {

inline constexpr std::chrono::seconds switch_checkpoint_limit{5};

// The active environment after the switch.
Result<db::KsefEnvironment> perform_environment_switch(app_state::AppState& state, const AppHandle& app,
                                                       db::KsefEnvironment requested);

} // namespace app_lib::commands
