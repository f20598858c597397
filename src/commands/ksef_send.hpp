// The front-end's send commands: `ksef_send_invoice`, which hands the send to
// the running background service when there is one, and the retry.
#pragma once

#include <cstdint>
#include <vector>

#include "app_state_fwd.hpp"
#include "commands/dispatcher.hpp"
#include "commands/ksef.hpp"
#include "core_events/core_events.hpp"
#include "ksef/send.hpp"
#include "util/result.hpp"

namespace app_lib::commands::ksef_send {

// The local send of `ksef_send_invoice`: send_invoice_with_lease for the active company.
Result<ksef::SendInvoiceResult> send_invoice_locally(app_state::AppState& state, core_events::EventSink& sink,
                                                     const ksef::send::SendAccess& access, std::int64_t invoice_id,
                                                     const ksef::send::LeaseWait& wait = {});

// `ksef_send_invoice`: the service the probe finds sends the invoice and its
// result is relayed; only when the service does not take the order does the
// send run here (send_invoice_locally). A lost or unreadable answer is an
// error, never a second, local send.
Result<ksef::SendInvoiceResult> send_invoice_handing_off(app_state::AppState& state, core_events::EventSink& sink,
                                                         const ServiceProbe& probe,
                                                         const ksef::send::SendAccess& access, std::int64_t invoice_id,
                                                         const ksef::send::LeaseWait& wait = {});

// `ksef_send_invoice`, `ksef_retry_send_invoice`.
std::vector<CommandRow> ksef_send_command_rows();

} // namespace app_lib::commands::ksef_send
