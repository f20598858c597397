/*
 * Gathers the command rows of all the areas included below into one table, built on first use and
 * shared from then on. Each area offers a function returning its rows; all_rows joins them and
 * command_table keeps the result. A new area needs its header here and its function in the list,
 * or its commands won't be in the table.
 */
#include "commands/registry.hpp"

#include "commands/background_prompt.hpp"
#include "commands/background_work.hpp"
#include "commands/backup.hpp"
#include "commands/bank_accounts.hpp"
#include "commands/cli.hpp"
#include "commands/companies.hpp"
#include "commands/company_logos.hpp"
#include "commands/company_lookup.hpp"
#include "commands/company_switch.hpp"
#include "commands/config.hpp"
#include "commands/contractors.hpp"
#include "commands/daemon.hpp"
#include "commands/export_zip.hpp"
#include "commands/feedback.hpp"
#include "commands/files.hpp"
#include "commands/integrations.hpp"
#include "commands/invoices/commands.hpp"
#include "commands/invoices/core_commands.hpp"
#include "commands/invoices/document_commands.hpp"
#include "commands/invoices/settlement_link_commands.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/invoices/xml_import.hpp"
#include "commands/ksef.hpp"
#include "commands/ksef_refetch.hpp"
#include "commands/ksef_send.hpp"
#include "commands/ksef_upo.hpp"
#include "commands/mcp_access.hpp"
#include "commands/payment_file.hpp"
#include "commands/products.hpp"
#include "commands/profile_routing.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "commands/send_queue.hpp"
#include "commands/smtp.hpp"
#include "commands/sync_failures.hpp"
#include "commands/templates.hpp"
#include "commands/updater.hpp"
#include "commands/upo_file.hpp"
#include "commands/whitelist.hpp"
#include "commands/zbp_qr.hpp"

namespace app_lib::commands {

namespace {

// Every area's rows, in one list.
std::vector<CommandRow> all_rows() {
    std::vector<CommandRow> rows;
    // The braced list is deduced as an initializer_list, so each function in it must return
    // exactly std::vector<CommandRow>. All of them are called, from top to bottom, before the
    // first pass of the loop. The list's elements are const, so insert copies the rows out of
    // them.
    for (auto&& group : {
             environment_command_rows(),
             exchange_rate_command_rows(),
             invoice_core_command_rows(),
             invoice_commands::invoice_create_command_rows(),
             invoice_commands::settlement_link_command_rows(),
             invoice_commands::invoice_document_command_rows(),
             payment_adjustment_command_rows(),
             invoice_commands::xml_import_command_rows(),
             invoice_commands::stats_command_rows(),
             payment_file::payment_file_command_rows(),
             zbp_qr::zbp_qr_command_rows(),
             company_commands::company_command_rows(),
             config::config_command_rows(),
             logo_command_rows(),
             templates::template_command_rows(),
             files::file_command_rows(),
             contractors::contractor_command_rows(),
             bank_accounts::bank_account_command_rows(),
             products::product_command_rows(),
             proformas::proforma_command_rows(),
             smtp::smtp_command_rows(),
             recurring_commands::recurring_command_rows(),
             company_lookup::company_lookup_command_rows(),
             sync_failures::sync_failure_command_rows(),
             whitelist_commands::whitelist_command_rows(),
             export_zip::export_zip_command_rows(),
             integrations::integration_command_rows(),
             feedback::feedback_command_rows(),
             updater::updater_command_rows(),
             ksef_send::ksef_send_command_rows(),
             send_queue::send_queue_command_rows(),
             upo_file::upo_file_command_rows(),
             company_backup::backup_command_rows(),
             ksef_command_rows(),
             company_switch_command_rows(),
             cli::cli_command_rows(),
             profile_routing::profile_routing_command_rows(),
             ksef_refetch::ksef_refetch_command_rows(),
             background_prompt::background_prompt_command_rows(),
             mcp_access::mcp_access_command_rows(),
             daemon_commands::daemon_command_rows(),
             background_work::background_work_command_rows(),
             ksef_upo::ksef_upo_command_rows(),
         })
        rows.insert(rows.end(), group.begin(), group.end());
    // Rows keep the order of the list above: the 7 pro-forma rows, for example, stand before the
    // 12 for recurring schedules.
    return rows;
}

} // namespace

// Returns a reference to the one shared table, which callers may keep while the program runs but
// can't change.
const CommandTable& command_table() {
    // A local static is initialised once, even when several threads make the first call together;
    // the others wait for it. For that reason no row function may call command_table itself, since
    // re-entering the initialisation is undefined behaviour.
    static const CommandTable table(all_rows());
    return table;
}

} // namespace app_lib::commands
