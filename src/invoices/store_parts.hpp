// The child rows an invoice is saved and loaded with: its lines, its bank
// account snapshots, its attachments and additional parties. A new line is
// written through its column table. Writes run on the caller's connection,
// inside its transaction; readers take the caller's row mapper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/columns.hpp"
#include "db/models/invoice.hpp"
#include "db/sqlite.hpp"
#include "invoices/additional_subjects.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- lines

// The columns a new line is written with: every one of the row but its id.
std::span<const db::Column<db::models::InvoiceLineItem>> line_item_columns();
// The lines, in the given order, through one prepared statement.
Result<void> insert_line_items(db::Connection& connection, const std::vector<db::models::InvoiceLineItem>& lines);

// ---- bank account snapshots

// Columns kind, account_name, account_number, iban, swift, bank_name,
// opis_rachunku, currency_code, identifier, in document order; with
// `bank_account_id` first when `with_source` says so.
enum class WithSource { No, Yes };
template <class Reader>
auto select_bank_account_snapshots(db::Connection& connection, std::int64_t invoice_id, WithSource with_source,
                                   Reader&& reader) {
    return connection.query_all(with_source == WithSource::Yes
                                    ? "SELECT bank_account_id, kind, account_name, account_number, iban, swift, "
                                      "bank_name, opis_rachunku, currency_code, identifier FROM invoice_bank_accounts "
                                      "WHERE invoice_id = ? ORDER BY display_order ASC"
                                    : "SELECT kind, account_name, account_number, iban, swift, bank_name, "
                                      "opis_rachunku, currency_code, identifier FROM invoice_bank_accounts WHERE "
                                      "invoice_id = ? ORDER BY display_order ASC",
                                std::forward<Reader>(reader), invoice_id);
}
// One snapshot at its position, with the company account it came from (none: typed by hand).
Result<void> insert_bank_account_snapshot(db::Connection& connection, std::int64_t invoice_id,
                                          std::int64_t display_order, std::optional<std::int64_t> bank_account_id,
                                          const db::models::BankAccountSnapshot& snapshot);

// ---- attachments

// Columns id, invoice_id, attachment_type, filename, original_name,
// mime_type, created_at of the company's document's attachments.
template <class Reader>
auto select_attachment_rows(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                            Reader&& reader) {
    return connection.query_all("SELECT id, invoice_id, attachment_type, filename, original_name, mime_type, "
                                "created_at FROM invoice_attachments WHERE invoice_id = ? AND company_id = ?",
                                std::forward<Reader>(reader), invoice_id, company_id);
}

// ---- additional parties

inline constexpr additional_subjects::AdditionalSubjectTable invoice_subjects{
    "INSERT INTO invoice_additional_subjects (invoice_id",
    "DELETE FROM invoice_additional_subjects WHERE invoice_id = ?",
    "SELECT name, country_code FROM invoice_additional_subjects WHERE invoice_id = ?",
};

// Every column of the document's additional parties, in their order.
template <class Reader>
auto select_additional_subject_rows(db::Connection& connection, std::int64_t invoice_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM invoice_additional_subjects WHERE invoice_id = ? ORDER BY sort_order",
                                std::forward<Reader>(reader), invoice_id);
}

} // namespace app_lib::invoices::store
