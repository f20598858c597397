// Mapping result rows of the invoice tables into records.
//
// Columns are addressed by name, so a query may select more columns or any
// order. Rows written by older versions may hold NULL or odd values in later
// columns, so every column has a fixed handling: strict (must be readable),
// lenient (logged at WARN, default), logged (ERROR with the invoice id,
// default), fails (ends the mapping with a text), enum (the strict
// enumeration reader) or silent. A mapping never writes and never repairs a
// row: the same row gives the same record and the same log lines each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice.hpp"
#include "db/models/invoice_details.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view mappers_log_target = "app_lib::commands::invoices::mappers";

// Fails only on an unreadable enumeration, amount_due or upo_xml (and on a
// strict column that cannot be read, naming the column).
Result<db::models::Invoice> map_invoice_row(const db::Row& row);
// None when the row carries no contractor name.
std::optional<db::models::ContractorSnapshot> map_contractor_snapshot(const db::Row& row);
Result<db::models::InvoiceLineItem> map_line_item_row(const db::Row& row);
Result<db::models::InvoiceVatSummary> map_vat_summary_row(const db::Row& row);
db::models::BankAccountSnapshot map_invoice_bank_account_row(const db::Row& row);
Result<db::models::InvoiceAttachment> map_attachment_row(const db::Row& row);
// An unreadable value is logged at WARN and read as absent.
std::optional<std::string> read_optional_text_column(const db::Row& row, std::string_view column);

} // namespace app_lib::invoices
