// The background synchronisation of one company, as the automatic sync loop
// runs it while it holds the company's sync lease: the pass of the active
// company, which answers a `BackgroundSyncOutcome` and leaves the stamp and
// the events to the loop, and the pass of another company, which does its own
// bookkeeping (the company's entry in `AppState::bg_sync_errors`, credential
// errors, `last_background_sync_at`) and answers the result or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/lease.hpp"
#include "ksef/sync_records.hpp"

namespace app_lib::ksef::orchestration {

namespace background_outcome {
struct Completed {
    SyncResult result;
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct EnvironmentSwitched {
    friend bool operator==(const EnvironmentSwitched&, const EnvironmentSwitched&) = default;
};
struct CompanySwitched {
    friend bool operator==(const CompanySwitched&, const CompanySwitched&) = default;
};
struct LeaseAborted {
    daemon::LeaseLost reason = daemon::LeaseLost::TakenOrReleased;
    friend bool operator==(const LeaseAborted&, const LeaseAborted&) = default;
};
struct RateLimited {
    std::uint64_t seconds = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace background_outcome

using BackgroundSyncOutcome = std::variant<background_outcome::Completed, background_outcome::EnvironmentSwitched,
                                           background_outcome::CompanySwitched, background_outcome::LeaseAborted,
                                           background_outcome::RateLimited, background_outcome::Failed>;

// The `aborted` text of an interrupted run; none for completed and failed runs.
std::optional<std::string> background_sync_abort_message(const BackgroundSyncOutcome& outcome);

// The text an inactive company's pass gives up with after an environment switch.
inline constexpr std::string_view background_environment_switched_text = "environment switched";

} // namespace app_lib::ksef::orchestration
