/*
 * Routes a send order either to the background service or to a send in this process. The
 * first-send command goes through the hand-off, which asks the probe for a service client and
 * otherwise falls back to the leased local send. The retry command goes straight to the retry core
 * without probing. Both commands report to the application's event sink when it has one and to a
 * log sink when it has none.
 */
#include "commands/ksef_send.hpp"

#include "app_state.hpp"
#include "daemon/manual.hpp"
#include "util/log.hpp"

namespace app_lib::commands::ksef_send {

namespace {

core_events::EventSink& sink_of(const CommandContext& context) {
    // Static because a reference to it is returned; an ordinary local would be destroyed before
    // the send could emit its first event.
    static core_events::LogSink log_sink;
    return context.app.events ? *context.app.events : static_cast<core_events::EventSink&>(log_sink);
}

Result<ksef::SendInvoiceResult> ksef_send_invoice(const CommandContext& context, std::int64_t invoice_id) {
    return send_invoice_handing_off(*context.state, sink_of(context), &probe_supervised_service, {}, invoice_id);
}

Result<ksef::SendInvoiceResult> ksef_retry_send_invoice(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    return ksef::send::retry_send_invoice_core(*context.state, sink_of(context), {}, company_id, invoice_id);
}

} // namespace

Result<ksef::SendInvoiceResult> send_invoice_locally(app_state::AppState& state, core_events::EventSink& sink,
                                                     const ksef::send::SendAccess& access, std::int64_t invoice_id,
                                                     const ksef::send::LeaseWait& wait) {
    const auto company_id = TRY(app_state::require_active_company_id(state));
    return ksef::send::send_invoice_with_lease(state, sink, access, company_id, invoice_id, wait);
}

Result<ksef::SendInvoiceResult> send_invoice_handing_off(app_state::AppState& state, core_events::EventSink& sink,
                                                         const ServiceProbe& probe,
                                                         const ksef::send::SendAccess& access, std::int64_t invoice_id,
                                                         const ksef::send::LeaseWait& wait) {
    // Without a client the send goes straight to the local path. The active company is resolved
    // only there; the service is given just the invoice id.
    if (auto client = probe(state)) {
        log::info(ksef::send::log_target, "KSeF send: zlecenie demonowi (faktura {})", invoice_id);
        auto outcome = daemon::delegate_send(*client, invoice_id);
        if (auto* result = std::get_if<ksef::SendInvoiceResult>(&outcome)) return std::move(*result);
        if (auto* failed = std::get_if<daemon::ManualFailed>(&outcome)) return fail(failed->error);
        // An order still running in the service is returned as an error, because falling through
        // would send the same invoice a second time.
        if (auto* running = std::get_if<daemon::ManualStillRunning>(&outcome)) return fail(running->message);
        // std::get throws for anything but ManualRunLocally, so every other outcome has to return
        // above this line.
        log::info(ksef::send::log_target, "KSeF send: lokalnie, bo {}",
                  std::get<daemon::ManualRunLocally>(outcome).display());
    }
    return send_invoice_locally(state, sink, access, invoice_id, wait);
}

std::vector<CommandRow> ksef_send_command_rows() {
    return {
        command("ksef_send_invoice", RunMode::Task, ErrorForm::Text, &ksef_send_invoice,
                param<std::int64_t>("invoiceId")),
        command("ksef_retry_send_invoice", RunMode::Task, ErrorForm::Text, &ksef_retry_send_invoice,
                param<std::int64_t>("invoiceId")),
    };
}

} // namespace app_lib::commands::ksef_send
