#include "cli/registry/daemon_ops.hpp"

namespace tolvka_cli::cli::registry::daemon_ops {

using records::field;
using records::omissible;

const records::RecordDesc& describe(const SyncNowParams*) {
    using R = SyncNowParams;
    static const records::RecordDesc desc(
        "SyncNowParams", {
                             field<&R::company_id>("company_id", omissible)
                                 .doc("Company ID to synchronize (ID firmy); defaults to the active session company"),
                         });
    return desc;
}

const records::RecordDesc& describe(const SendNowParams*) {
    using R = SendNowParams;
    static const records::RecordDesc desc(
        "SendNowParams",
        {
            field<&R::invoice_id>("invoice_id", omissible)
                .doc("Invoice ID to send (ID faktury do wyslania); must be finalized (`ready_to_send`). Without it, "
                     "the daemon runs the active company's whole \"ready to send\" queue and the call returns at "
                     "once"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::daemon_ops
