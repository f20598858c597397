// The opening of every register command: the active company's id, then the
// active environment's pool, held under its read guard while `work` runs,
// so an environment switch waits for the command to finish with the
// database.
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

} // namespace app_lib::commands
