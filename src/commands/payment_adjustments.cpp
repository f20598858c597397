/*
 * Serves the front-end's suggestions for payment adjustments, limited to the active company, by
 * passing the kind and the query text to the invoice store.
 */
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/store_adjustments.hpp"

#include "app_state.hpp"
#include "commands/registry.hpp"

namespace app_lib::commands {

namespace {

using payment_adjustments::PaymentAdjustmentSuggestion;

Result<std::vector<PaymentAdjustmentSuggestion>>
list_payment_adjustment_suggestions(const CommandContext& context, db::PaymentAdjustmentKind kind, std::string query) {
    // Without an active company the command fails here, before a connection is taken from the
    // pool.
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // The guard is declared before the connection, so the connection is released first.
    auto pool = app_state::read_db_pool(*context.state);
    auto connection = TRY(pool->acquire());
    return invoices::store::list_payment_adjustment_suggestions(*connection, company_id, kind, query);
}

} // namespace

std::vector<CommandRow> payment_adjustment_command_rows() {
    return {
        command("list_payment_adjustment_suggestions", RunMode::Task, ErrorForm::Text,
                &list_payment_adjustment_suggestions, param<db::PaymentAdjustmentKind>("kind"),
                param<std::string>("query")),
    };
}

} // namespace app_lib::commands
