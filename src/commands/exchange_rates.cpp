/*
 * Looks up NBP rates and writes rates or issue dates to stored invoices of the active company, as
 * handlers that a table hands to the dispatcher. The two writing handlers first do what needs no
 * database (the NBP request, the date check), then read the active company, and only then take the
 * pool. Both look at how many rows the write changed, so that zero rows ends in an error and not
 * in success.
 */
#include "commands/exchange_rates.hpp"

#include <fmt/core.h>

#include "app_state.hpp"
#include "db/enum_columns.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/finalize.hpp"
#include "invoices/save_support.hpp"
#include "invoices/store.hpp"
#include "nbp/client.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::commands {

namespace {

using db::models::ExchangeRateInfo;

constexpr std::string_view nbp_log_target = "app_lib::commands::invoices::nbp";

std::string not_found_text(std::int64_t id) { return fmt::format("Nie znaleziono faktury o id={}", id); }

Result<ExchangeRateInfo> fetch_nbp_exchange_rate(const CommandContext& context, std::string currency_code,
                                                 std::string date) {
    return nbp::fetch_nbp_rate(context.state->nbp_client, currency_code, date);
}

Result<ExchangeRateInfo> update_invoice_nbp_rate(const CommandContext& context, std::int64_t id,
                                                 std::string currency_code, std::string date) {
    // Asked while no pool guard is held; a failed request ends the command here and leaves the
    // invoice as it was.
    auto rate = TRY(nbp::fetch_nbp_rate(context.state->nbp_client, currency_code, date));
    // Read before the pool guard is taken, which matches the lock order of the environment switch:
    // session first, database last.
    std::int64_t company_id = TRY(app_state::require_active_company_id(*context.state));
    db::Pool pool;
    {
        auto guarded = app_state::read_db_pool(*context.state);
        auto connection = TRY(guarded->acquire());
        auto changed = TRY(invoices::store_company_nbp_rate(*connection, rate, id, company_id));
        if (changed == 0) return fail(ErrorKind::NotFound, not_found_text(id));
        // The copy keeps the pool usable after the connection and the guard are released at the
        // end of this block.
        pool = *guarded;
    }
    // A draft saved without its rate now states one; the NBP rate stands whatever becomes of it. Off the
    // guard, as the back-fill works: no environment switch waits for NBP (a pool it closes fails the write).
    invoices::NbpClientRateSource rates(context.state->nbp_client);
    if (auto stated = invoices::state_missing_rate(pool, rates, id); !stated)
        log::warn(nbp_log_target, "Faktura {}: kurs wymiany nie został zapisany: {}", id, stated.error().text());
    return rate;
}

Result<void> update_invoice_issue_date(const CommandContext& context, std::int64_t id, std::string issue_date) {
    if (!util::parse_date(issue_date)) return fail(fmt::format("Nieprawidłowy format daty: {}", issue_date));
    std::int64_t company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context("Nie znaleziono faktury")));

    auto status = invoices::store::read_ksef_status(**connection, id, company_id);
    if (!status) return fail(util::logged_error(status.error().context("Nie znaleziono faktury")));
    // The result has two levels: a failed read was logged above with its context, an error inside
    // it goes to the caller unchanged.
    auto value = TRY(std::move(*status));
    const std::string status_refused =
        "Można zmienić datę tylko na fakturach w statusie szkic, zewnętrzna lub odrzucone.";
    if (value != db::KsefStatus::Draft && value != db::KsefStatus::Local && value != db::KsefStatus::Rejected) {
        // Gives the more exact reason first; the general refusal follows only when this check
        // passes.
        TRY(invoices::refuse_while_being_sent(**connection, id, company_id));
        return fail(status_refused);
    }

    // The status condition is repeated in the write: a send may have begun since the check.
    auto changed = invoices::store::set_issue_date_while_editable(**connection, id, company_id, issue_date);
    if (!changed)
        return fail(util::logged_error(changed.error().context("Nie udało się zaktualizować daty wystawienia")));
    // Zero rows has two causes. An invoice that was a draft at the check and has since begun to be
    // sent still exists, so it gets the refusal; one that is gone gets NotFound, as does a lookup
    // that fails.
    if (*changed == 0) {
        auto still_there = invoices::store::invoice_exists(**connection, id, company_id);
        if (still_there && *still_there) {
            TRY(invoices::refuse_while_being_sent(**connection, id, company_id));
            return fail(status_refused);
        }
        return fail(ErrorKind::NotFound, not_found_text(id));
    }
    if (context.app.events) context.app.events->emit(core_events::CoreEvent::InvoiceUpdated, id);
    return {};
}

} // namespace

// The parameter names of a row stand in the order of the handler's parameters after the context.
std::vector<CommandRow> exchange_rate_command_rows() {
    return {
        command("fetch_nbp_exchange_rate", RunMode::Task, ErrorForm::Text, &fetch_nbp_exchange_rate,
                param<std::string>("currencyCode"), param<std::string>("date")),
        command("update_invoice_nbp_rate", RunMode::Task, ErrorForm::Text, &update_invoice_nbp_rate,
                param<std::int64_t>("id"), param<std::string>("currencyCode"), param<std::string>("date")),
        command("update_invoice_issue_date", RunMode::Task, ErrorForm::Text, &update_invoice_issue_date,
                param<std::int64_t>("id"), param<std::string>("issueDate")),
    };
}

} // namespace app_lib::commands
