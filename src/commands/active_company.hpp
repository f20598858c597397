// The opening of every register command: the active company's id, then the
// active environment's pool, held under its read guard while `work` runs,
// so an environment switch waits for the command to finish with the
// database; and for commands that fetch from outside before their database
// work, the check that the environment they began in is still the active one.
#pragma once

#include <cstdint>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "util/result.hpp"

namespace app_lib::commands {

template <class R, class F> Result<R> on_active_company(const CommandContext& context, F&& work) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return work(*guard, company_id);
}

// A command that asks NBP between reading the active company and its
// database work (the fetch waits outside the guard, so no switch waits for
// the network): the company as read, with the environment it was read in.
// Once the guard is held, `still_active` passes only while that environment
// is the active one: the command's work never lands in the database of
// another environment, on the same ids.
struct CompanyInEnvironment {
    std::int64_t company_id = 0;
    util::EpochToken environment;
};
inline constexpr const char* environment_switched_text =
    "Operacja przerwana — zmieniono środowisko; nic nie zostało zapisane.";

inline Result<CompanyInEnvironment> active_company_in_environment(const app_state::AppState& state) {
    const auto environment = state.environment_epoch.current();
    return CompanyInEnvironment{TRY(app_state::require_active_company_id(state)), environment};
}
// Asked under the pool's guard.
inline Result<void> still_active(const app_state::AppState& state, const CompanyInEnvironment& company) {
    return state.environment_epoch.check(company.environment, environment_switched_text);
}

} // namespace app_lib::commands
