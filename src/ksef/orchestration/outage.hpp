// KSeF outages as this process sees them: from the third KSeF failure in a
// row (a network error or a 5xx answer) KSeF counts as unavailable until it
// answers again, and at once when a send the user waits for finds KSeF out
// of reach (the user is told so after that send, not at a third try). The
// counter is `KsefAvailability`'s; each declaration and each end of an
// outage is announced once.
#pragma once

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "ksef/client.hpp"
#include "ksef/sync_failures.hpp"

namespace app_lib::ksef::orchestration {

// A KSeF failure that counts towards an outage: a network error or a 5xx.
bool is_outage_failure(const KsefError& error);

// While it lives, the sends of this thread are ones a user waits for (the
// window's, the console's, the service's on the user's behalf), whose
// failure to reach KSeF declares the outage by itself.
class UserWaitsForSend {
  public:
    UserWaitsForSend();
    ~UserWaitsForSend();
    UserWaitsForSend(const UserWaitsForSend&) = delete;
    UserWaitsForSend& operator=(const UserWaitsForSend&) = delete;

  private:
    bool previous_;
};

// One send attempt: `failure` is its client error, none when KSeF answered.
// True when it ended an outage.
bool observe_send_outcome(const KsefError* failure, app_state::KsefAvailability& availability,
                          core_events::EventSink& sink);
// A failure on a send's way to KSeF (its log-in, the Ministry's key), read
// as observe_ksef_failure reads it.
void observe_send_failure(const Error& error, app_state::KsefAvailability& availability, core_events::EventSink& sink);

// A failure met on the way to KSeF, as its error's fields tell: no answer or
// a 5xx counts one failure; any other answer of KSeF (a status or a KSeF
// code) shows it works; a local failure changes nothing.
void observe_ksef_failure(const Error& error, app_state::KsefAvailability& availability, core_events::EventSink& sink);

// One synchronisation run: any transient failure counts once for the whole
// run; otherwise any subject type that succeeded shows KSeF answered. A run
// whose subject types all failed for other reasons changes nothing. True
// when it ended an outage.
bool update_outage_state(const SubjectOutcomes& outcomes, app_state::KsefAvailability& availability,
                         core_events::EventSink& sink);

// Whether an outage is in force.
bool ksef_outage_in_force(const app_state::KsefAvailability& availability);
// Whether KSeF left the last request of this process unanswered (no answer
// or a 5xx), an outage declared or not.
bool ksef_failed_lately(const app_state::KsefAvailability& availability);

// Asks the KSeF of the active environment a light question (its public-key
// certificates) while an outage stands or a queue waits for KSeF: an answer
// ends the outage ("ksef:outage-resolved" when one was declared) and the
// waits for KSeF; no answer or a 5xx counts one more failure. True when
// KSeF answered.
bool ask_whether_ksef_answers(app_state::AppState& state, core_events::EventSink& sink);

} // namespace app_lib::ksef::orchestration
