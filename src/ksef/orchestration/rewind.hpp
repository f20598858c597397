// Moving the active company's forward-synchronisation marker `last_sync_at`
// back (or forward) to a chosen moment, so that the next forward run fetches
// everything KSeF stored since then again.
//
// Invariants: only `last_sync_at` changes, for every subject type of the
// company or for none (one BEGIN IMMEDIATE transaction); no target before the
// day KSeF became obligatory and none in the future is accepted.
#pragma once

#include <string>
#include <string_view>

#include "app_state_fwd.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::orchestration {

// The target as a UTC moment, or the user's text of why it is refused.
Result<util::SysTime> validate_rewind_date(std::string_view target, util::SysTime now);

// The active company's markers moved back; the stored target, "%Y-%m-%dT%H:%M:%SZ".
Result<std::string> rewind_sync_markers(const app_state::KsefSession& session,
                                        const std::shared_ptr<db::GuardedPool>& guarded, std::string_view target_date);

} // namespace app_lib::ksef::orchestration
