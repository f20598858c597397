/*
 * Answers the front-end's two requests for invoices that can be linked, one for advances to settle
 * and one for invoices to correct. Both handlers go the same way: active company, database pool,
 * contractor filter, then a list query whose result is returned unchanged. A failure in getting
 * the company or the filter ends the request before the query runs.
 */
#include "commands/invoices/settlement_link_commands.hpp"

#include "app_state.hpp"
#include "invoices/settlement_links.hpp"
#include "util/log.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

Result<std::vector<invoices::AdvanceInvoiceForSettlement>>
get_advance_invoices_for_settlement(const CommandContext& context, std::optional<std::int64_t> contractor_id,
                                    std::optional<std::string> contractor_nip,
                                    std::optional<std::int64_t> exclude_settlement_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // The guard is a named local so that it lives until the list query has returned, because the
    // query uses the pool through it.
    auto guard = app_state::read_db_pool(*context.state);
    // The NIP is matched as given, blanks included.
    auto filter = TRY(invoices::choose_contractor_filter(contractor_id, contractor_nip, false));
    return invoices::list_advance_invoices_for_settlement(*guard, company_id, filter, exclude_settlement_id);
}

Result<std::vector<invoices::CorrectableInvoice>> get_correctable_invoices(const CommandContext& context,
                                                                           std::optional<std::int64_t> contractor_id,
                                                                           std::optional<std::string> contractor_nip,
                                                                           std::optional<db::Direction> direction) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    // A missing direction is not an error: the request goes on as Issued and leaves a warning in
    // the log.
    if (!direction)
        log::warn(invoices::settlement_links_log_target,
                  "get_correctable_invoices: direction not specified, defaulting to Issued");
    // The last argument is the opposite of the one the advance list passes, so blanks in a NIP are
    // not treated alike by the two commands.
    auto filter = TRY(invoices::choose_contractor_filter(contractor_id, contractor_nip, true));
    return invoices::list_correctable_invoices(*guard, company_id, filter, direction.value_or(db::Direction::Issued));
}

} // namespace

// The parameters are listed in the order of the handler's arguments after the context. In the
// first command contractorId and excludeSettlementId have the same type, so the compiler would not
// notice if they were swapped.
std::vector<CommandRow> settlement_link_command_rows() {
    return {
        command("get_advance_invoices_for_settlement", RunMode::Task, ErrorForm::Text,
                &get_advance_invoices_for_settlement, param<std::optional<std::int64_t>>("contractorId"),
                param<std::optional<std::string>>("contractorNip"),
                param<std::optional<std::int64_t>>("excludeSettlementId")),
        command("get_correctable_invoices", RunMode::Task, ErrorForm::Text, &get_correctable_invoices,
                param<std::optional<std::int64_t>>("contractorId"), param<std::optional<std::string>>("contractorNip"),
                param<std::optional<db::Direction>>("direction")),
    };
}

} // namespace app_lib::commands::invoice_commands
