#include "commands/registry.hpp"

#include "commands/invoices/commands.hpp"
#include "commands/invoices/core_commands.hpp"
#include "commands/invoices/documents.hpp"

namespace app_lib::commands {

namespace {

// One line per area.
std::vector<CommandRow> all_rows() {
    std::vector<CommandRow> rows;
    for (auto&& area : {
             environment_command_rows(),
             exchange_rate_command_rows(),
             invoice_core_command_rows(),
             invoices::invoice_create_command_rows(),
             invoices::invoice_document_command_rows(),
             payment_adjustment_command_rows(),
         })
        for (auto& row : area) rows.push_back(row);
    return rows;
}

} // namespace

const CommandTable& command_table() {
    static const CommandTable table(all_rows());
    return table;
}

} // namespace app_lib::commands
