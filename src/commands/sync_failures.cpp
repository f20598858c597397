/*
 * Answers one command by loading the active company's last synchronisation failures from the
 * database; it fails when no company is active.
 */
#include "commands/sync_failures.hpp"

#include "app_state.hpp"
#include "ksef/sync_failures.hpp"

namespace app_lib::commands::sync_failures {

Result<std::optional<ksef::LastSyncFailures>> ksef_get_last_sync_failures(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // Held in a local so that the pool stays available for the whole load.
    auto guard = app_state::read_db_pool(*context.state);
    return ksef::load_last_sync_failures(*guard, company_id);
}

std::vector<CommandRow> sync_failure_command_rows() {
    return {command("ksef_get_last_sync_failures", RunMode::Task, ErrorForm::Text, &ksef_get_last_sync_failures)};
}

} // namespace app_lib::commands::sync_failures
