#include "commands/invoices/core_commands.hpp"

#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/numbering.hpp"

namespace app_lib::commands {

namespace {

Result<std::string> get_next_invoice_number(const CommandContext& context,
                                            std::optional<db::InvoiceType> invoice_type) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::derive_next_invoice_number(*pool, company_id, invoice_type.value_or(db::InvoiceType::Vat),
                                                invoices::CountDrafts::No);
}

Result<invoices::DuplicateCheckResult>
check_invoice_duplicate(const CommandContext& context, std::string invoice_number, db::Direction direction,
                        std::optional<std::string> contractor_nip, std::optional<std::string> contractor_name,
                        std::optional<std::int64_t> exclude_id, std::optional<db::InvoiceType> invoice_type) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::check_invoice_duplicate(*pool, company_id, invoice_number, direction, std::move(contractor_nip),
                                             std::move(contractor_name), exclude_id, invoice_type);
}

Result<std::vector<invoices::DuplicateMatch>> get_invoice_number_clashes(const CommandContext& context,
                                                                         std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::get_invoice_number_clashes(*pool, company_id, invoice_id);
}

} // namespace

std::vector<CommandRow> invoice_core_command_rows() {
    return {
        command("get_next_invoice_number", RunMode::Task, ErrorForm::Text, &get_next_invoice_number,
                param<std::optional<db::InvoiceType>>("invoiceType")),
        command("check_invoice_duplicate", RunMode::Task, ErrorForm::Text, &check_invoice_duplicate,
                param<std::string>("invoiceNumber"), param<db::Direction>("direction"),
                param<std::optional<std::string>>("contractorNip"), param<std::optional<std::string>>("contractorName"),
                param<std::optional<std::int64_t>>("excludeId"), param<std::optional<db::InvoiceType>>("invoiceType")),
        command("get_invoice_number_clashes", RunMode::Task, ErrorForm::Text, &get_invoice_number_clashes,
                param<std::int64_t>("invoiceId")),
    };
}

} // namespace app_lib::commands
