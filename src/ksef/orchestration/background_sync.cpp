#include "ksef/orchestration/background_sync.hpp"

#include "ksef/orchestration/rate_limit.hpp"

namespace app_lib::ksef::orchestration {

std::optional<std::string> background_sync_abort_message(const BackgroundSyncOutcome& outcome) {
    namespace bo = background_outcome;
    if (std::holds_alternative<bo::EnvironmentSwitched>(outcome))
        return std::string("Synchronizacja przerwana — zmieniono środowisko");
    if (std::holds_alternative<bo::CompanySwitched>(outcome))
        return std::string("Synchronizacja przerwana — zmieniono firmę");
    if (const auto* lease = std::get_if<bo::LeaseAborted>(&outcome))
        return std::string(daemon::lease_lost_sync_text(lease->reason));
    if (const auto* limited = std::get_if<bo::RateLimited>(&outcome)) return rate_limit_message(limited->seconds);
    return std::nullopt;
}

} // namespace app_lib::ksef::orchestration
