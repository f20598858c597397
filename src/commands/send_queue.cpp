/*
 * Answers three argument-less commands about the send queue. The blocker is looked up in the
 * database for the active company, while the two notices come from slots in the shared application
 * state and need neither a company nor a connection.
 */
#include "commands/send_queue.hpp"

#include "app_state.hpp"
#include "daemon/records.hpp"
#include "ksef/send_queue_blocker.hpp"

namespace app_lib::commands::send_queue {

namespace {

// Fails when no company is active; an empty optional is a successful answer.
Result<std::optional<core_events::SendQueueBlocker>> get_send_queue_blocker(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return ksef::get_send_queue_blocker_row(pool.get(), company_id);
}

// Taking changes the shared state, so a caller that drops the reply cannot ask for the same
// notices again.
Result<std::vector<core_events::ReturnedToDraft>> take_queue_returned_notices(const CommandContext& context) {
    return app_state::take_queue_returned_notices(context.state->queue_returned_notices);
}

// The kept notice, or null.
Result<std::optional<daemon::SendingRecoveredPayload>> take_sending_recovery_notice(const CommandContext& context) {
    return app_state::take_sending_recovery_notice(context.state->sending_recovery_notice);
}

} // namespace

std::vector<CommandRow> send_queue_command_rows() {
    return {
        command("get_send_queue_blocker", RunMode::Task, ErrorForm::Text, &get_send_queue_blocker),
        command("take_queue_returned_notices", RunMode::Task, ErrorForm::Text, &take_queue_returned_notices),
        command("take_sending_recovery_notice", RunMode::Task, ErrorForm::Text, &take_sending_recovery_notice),
    };
}

} // namespace app_lib::commands::send_queue
