// The long MCP descriptions of the registry tools, exactly as agents receive
// them after the short description. Each begins with its separator, one blank
// or one line feed, and ends without a line feed. Tools whose long
// description is empty have no constant here.
#pragma once

#include <string_view>

namespace tolvka_cli::cli::registry::descriptions {

extern const std::string_view attach_file_long;
extern const std::string_view get_attachments_long;
extern const std::string_view remove_attachment_long;
extern const std::string_view create_contractor_long;
extern const std::string_view update_contractor_long;
extern const std::string_view delete_contractor_long;
extern const std::string_view lookup_company_by_nip_long;
extern const std::string_view create_invoice_mcp_long;
extern const std::string_view list_invoices_long;
extern const std::string_view get_invoice_long;
extern const std::string_view export_invoice_long;
extern const std::string_view finalize_invoice_long;
extern const std::string_view unfinalize_invoice_long;
extern const std::string_view mark_invoice_paid_mcp_long;
extern const std::string_view mark_invoice_paid_cli_long;
extern const std::string_view mark_unpaid_long;
extern const std::string_view copy_invoice_long;
extern const std::string_view generate_payment_file_long;
extern const std::string_view ksef_authorize_long;
extern const std::string_view create_product_long;
extern const std::string_view list_proformas_long;
extern const std::string_view get_proforma_long;
extern const std::string_view create_proforma_long;
extern const std::string_view convert_proforma_long;
extern const std::string_view cancel_proforma_long;
extern const std::string_view list_recurring_long;
extern const std::string_view pause_recurring_long;
extern const std::string_view resume_recurring_long;
extern const std::string_view delete_recurring_long;
extern const std::string_view generate_recurring_long;
extern const std::string_view create_recurring_from_invoice_long;

} // namespace tolvka_cli::cli::registry::descriptions
