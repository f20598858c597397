// KSeF outages as this process sees them: from the third KSeF failure in a
// row (a network error or a 5xx answer) KSeF counts as unavailable until it
// answers again. The counter is `AppState`'s; each declaration and each end
// of an outage is announced once.
#pragma once

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "ksef/client.hpp"

namespace app_lib::ksef::orchestration {

// A KSeF failure that counts towards an outage: a network error or a 5xx.
bool is_outage_failure(const KsefError& error);

// One send attempt: `failure` is its client error, none when KSeF answered.
// True when it ended an outage.
bool observe_send_outcome(const KsefError* failure, app_state::AppState& state, core_events::EventSink& sink);

// Whether an outage is in force.
bool ksef_outage_in_force(const app_state::AppState& state);

} // namespace app_lib::ksef::orchestration
