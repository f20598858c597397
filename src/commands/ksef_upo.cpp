/*
 * Exposes the fetch of a missing UPO as a front-end command that passes the invoice id and an
 * event sink to the fetch core.
 */
#include "commands/ksef_upo.hpp"

#include "app_state.hpp"
#include "ksef/upo_fetch.hpp"

namespace app_lib::commands::ksef_upo {

namespace {

Result<ksef::upo_fetch::FetchUpoResult> ksef_fetch_missing_upo(const CommandContext& context, std::int64_t invoice_id) {
    // Fallback for an application without an event sink, created once and kept for later calls.
    static core_events::LogSink log_sink;
    return ksef::upo_fetch::fetch_missing_upo_core(
        *context.state, context.app.events ? *context.app.events : static_cast<core_events::EventSink&>(log_sink),
        invoice_id);
}

} // namespace

std::vector<CommandRow> ksef_upo_command_rows() {
    return {command("ksef_fetch_missing_upo", RunMode::Task, ErrorForm::Text, &ksef_fetch_missing_upo,
                    param<std::int64_t>("invoiceId"))};
}

} // namespace app_lib::commands::ksef_upo
