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

// A group of rows and the area of the desktop window whose page lists them.
struct AreaRows {
    std::string_view area;
    std::vector<CommandRow> rows;
};

// The rows of a group that another area's page lists.
constexpr std::pair<std::string_view, std::string_view> moved_rows[] = {
    {"open_file_in_viewer", "shell"},
    {"get_attachments_dir", "data"},
    {"set_attachments_dir", "data"},
};

// One line per group, with its area.
std::vector<CommandRow> all_rows() {
    std::vector<CommandRow> rows;
    for (auto&& group : std::initializer_list<AreaRows>{
             {"ksef", environment_command_rows()},
             {"invoices", exchange_rate_command_rows()},
             {"invoices", invoice_core_command_rows()},
             {"invoices", invoice_commands::invoice_create_command_rows()},
             {"invoices", invoice_commands::settlement_link_command_rows()},
             {"invoices", invoice_commands::invoice_document_command_rows()},
             {"invoices", payment_adjustment_command_rows()},
             {"invoices", invoice_commands::xml_import_command_rows()},
             {"dashboard", invoice_commands::stats_command_rows()},
             {"invoices", payment_file::payment_file_command_rows()},
             {"invoices", zbp_qr::zbp_qr_command_rows()},
             {"company", company_commands::company_command_rows()},
             {"settings", config::config_command_rows()},
             {"company", logo_command_rows()},
             {"invoices", templates::template_command_rows()},
             {"invoices", files::file_command_rows()},
             {"contractors", contractors::contractor_command_rows()},
             {"bank-accounts", bank_accounts::bank_account_command_rows()},
             {"products", products::product_command_rows()},
             {"invoices", proformas::proforma_command_rows()},
             {"settings", smtp::smtp_command_rows()},
             {"invoices", recurring_commands::recurring_command_rows()},
             {"company", company_lookup::company_lookup_command_rows()},
             {"ksef", sync_failures::sync_failure_command_rows()},
             {"invoices", whitelist_commands::whitelist_command_rows()},
             {"data", export_zip::export_zip_command_rows()},
             {"settings", integrations::integration_command_rows()},
             {"shell", feedback::feedback_command_rows()},
             {"shell", updater::updater_command_rows()},
             {"ksef", ksef_send::ksef_send_command_rows()},
             {"ksef", send_queue::send_queue_command_rows()},
             {"ksef", upo_file::upo_file_command_rows()},
             {"data", company_backup::backup_command_rows()},
             {"ksef", ksef_command_rows()},
             {"company", company_switch_command_rows()},
             {"shell", cli::cli_command_rows()},
             {"ksef", profile_routing::profile_routing_command_rows()},
             {"ksef", ksef_refetch::ksef_refetch_command_rows()},
             {"background", background_prompt::background_prompt_command_rows()},
             {"settings", mcp_access::mcp_access_command_rows()},
             {"background", daemon_commands::daemon_command_rows()},
             {"background", background_work::background_work_command_rows()},
             {"ksef", ksef_upo::ksef_upo_command_rows()},
         })
        for (auto& row : group.rows) {
            rows.push_back(row);
            rows.back().area = group.area;
            for (auto [name, area] : moved_rows)
                if (row.name == name) rows.back().area = area;
        }
    return rows;
}

} // namespace

const CommandTable& command_table() {
    static const CommandTable table(all_rows());
    return table;
}

} // namespace app_lib::commands
