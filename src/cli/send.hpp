// The console's `send`: through the running service of the environment (one
// invoice with the service's result, or the order to work the company's
// queue), or in its own process (`--local`): one invoice under its company's
// lease, or the company's whole ready queue. Under the lease, no live run
// sends the company's invoices, so what stands `sending` or `pending` was left
// by a run that ended: it is settled first with KSeF by the recovery of
// interrupted sends (the one invoice, or every one of the company before the
// queue goes), and each settled invoice gets a line on standard error. The
// service settles so too before its send or its queue, and says what it
// settled in its answer, which gets the same lines here. The
// local process state is made for the run with the lease owner "cli"; events
// go to the log. Either way an invoice id is checked against the company first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/commands.hpp"
#include "core_events/ksef_records.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"

namespace tolvka_cli::cli {

// Prints {"data": result}; a rejection or an error text ends AlreadyReported
// with a line on standard error: "KSeF nie przyjął faktury: {}", for a
// pending invoice that KSeF's answer is awaited, and for one back where it
// was (queued or a draft) the reason the send wrote on it.
CommandOutcome print_send_result(const app_lib::ksef::SendInvoiceResult& result);

CommandOutcome run_send_locally(const app_lib::db::Pool& pool, const std::filesystem::path& data_dir,
                                app_lib::db::KsefEnvironment environment, std::int64_t company_id,
                                std::optional<std::int64_t> invoice_id);

// Without `--local`: the service does the work; exit code 4 when none runs for the environment.
CommandOutcome run_send_through_service(const app_lib::db::Pool& pool, const std::filesystem::path& data_dir,
                                        app_lib::db::KsefEnvironment environment, std::int64_t company_id,
                                        std::optional<std::int64_t> invoice_id);

} // namespace tolvka_cli::cli
