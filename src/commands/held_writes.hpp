// The writes that ask NBP before they store: creating a document, copying an
// invoice, creating and converting a pro-forma, and generating recurring
// invoices. Each asks for every rate it may need before it holds the database,
// so that a switch of the environment never waits for the network, and then
// does its database work through `held`: the caller's hold of the pool of the
// environment the work began in, which refuses the work (kind
// EnvironmentSwitched, `environment_switched_text`, nothing stored) once that
// environment is no longer the active one, and which a switch waits for while
// the work runs. The window holds its state's pool (`held_by_state`), an MCP
// session its session's, and a console run, which never switches, its one pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands/active_company.hpp"
#include "core_events/payloads.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/templates.hpp"
#include "invoices/create.hpp"
#include "invoices/update.hpp"

namespace app_lib::commands::held {

// The window's hold: the state's pool under its read guard while
// `company`'s environment is the active one.
invoices::WithPool held_by_state(const app_state::AppState& state, const CompanyInEnvironment& company);

// `work` on the held pool: its own outcome, or the hold's refusal.
template <class T, class Work> Result<T> on_held(const invoices::WithPool& held, Work&& work) {
    std::optional<Result<T>> done;
    TRY(held([&](const db::Pool& pool) { done.emplace(work(pool)); }));
    if (!done) return fail("Operacja nie została wykonana");
    return std::move(*done);
}

// A document of the payload: an invoice, or one imported from an FA(3)
// document that keeps the figures it states (`source`).
Result<invoices::CreatedInvoice> create_invoice(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                std::int64_t company_id, db::models::CreateInvoicePayload payload,
                                                std::optional<invoices::SourceFigures> source = std::nullopt);

// A new draft from an issued invoice, with the dates given (today for those left out).
Result<invoices::CreatedInvoice> copy_invoice(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const std::optional<std::string>& issue_date,
                                              const std::optional<std::string>& sale_date,
                                              const std::optional<std::string>& due_date);

Result<invoices::CreatedInvoice> create_proforma(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                 std::int64_t company_id, db::models::CreateInvoicePayload payload);

// A pending pro-forma into an invoice dated today.
Result<invoices::CreatedInvoice> convert_proforma(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                  std::int64_t company_id, std::int64_t proforma_id,
                                                  const db::models::ConvertProformaRequest& request);

// The current occurrence of one schedule now; a schedule whose occurrence
// another process took meanwhile is refused by that cause.
Result<core_events::RecurringGenerationResult> generate_recurring(const invoices::WithPool& held,
                                                                  invoices::ExchangeRateSource& nbp,
                                                                  std::int64_t company_id, std::int64_t schedule_id);

// One attempt for every schedule of the company that is due.
Result<std::vector<core_events::RecurringGenerationResult>>
process_due_recurring(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp, std::int64_t company_id);

} // namespace app_lib::commands::held
