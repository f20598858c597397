// Re-fetching one invoice of the active company from KSeF: its FA(3) XML is
// downloaded again and the invoice row, lines, VAT summary, bank accounts and
// settlement items are rewritten from it in one transaction.
//
// Invariants: only invoices with a KSeF number whose status is `accepted` or
// `synced` are re-fetched, whatever the front-end offers; a failure leaves
// the stored invoice exactly as it was; an XML without bank accounts never
// removes the accounts stored with the invoice; a 401 is answered by one
// re-authentication and one repeated download, never more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commands/dispatcher.hpp"
#include "ksef/client.hpp"

namespace app_lib::commands::ksef_refetch {

// The company's KSeF access as the command path obtains it.
struct RefetchSession {
    std::function<Result<std::string>(std::int64_t company_id)> ensure_token;
    std::function<Result<std::string>(std::int64_t company_id)> reauthenticate;
    std::function<Result<std::shared_ptr<const ksef::KsefClient>>(db::KsefEnvironment)> client;
};
// `ensure_session_for_command`, `reauthenticate_after_401` and `ksef_client_for_environment`.
RefetchSession state_refetch_session(const app_state::SharedAppState& state);

Result<void> refetch_invoice_core(const AppHandle& app, const app_state::SharedAppState& state, std::int64_t invoice_id,
                                  const RefetchSession& session);
Result<void> ksef_refetch_invoice(const CommandContext& context, std::int64_t invoice_id);

std::vector<CommandRow> ksef_refetch_command_rows();

} // namespace app_lib::commands::ksef_refetch
