// The invoice tables' part of a backup's restore: removing a company's rows
// before it, and inserting the archived rows.
//
// An archived row keeps its id while no row of its table holds it, else the
// database gives it a new one; each insert answers the id the row got. The
// rows come with their links already pointing at the restored rows (the
// caller follows them); the store only binds them. Everything runs on the
// caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/models/export.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/upo.hpp"
#include "db/sqlite.hpp"
#include "invoices/store_buyer.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- a company's rows; each answers the rows deleted

Result<std::int64_t> delete_company_additional_subjects(db::Connection& connection, std::int64_t company_id);
// By the company's settlement invoices.
Result<std::int64_t> delete_company_advance_links(db::Connection& connection, std::int64_t company_id);
// By the company's correcting invoices.
Result<std::int64_t> delete_company_correction_links(db::Connection& connection, std::int64_t company_id);
// The stored UPO documents of the company's invoices.
Result<std::int64_t> delete_company_upo_documents(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_upo_data(db::Connection& connection, std::int64_t company_id);
// The invoices; their child rows go with them by the tables' delete rules.
Result<std::int64_t> delete_company_invoices(db::Connection& connection, std::int64_t company_id);

// ---- archived rows

// The stored documents of an archived invoice, byte for byte; none when the
// archive does not carry them.
struct RestoredDocuments {
    std::optional<std::string> xml_content;
    std::optional<std::string> upo_xml;
};

// The invoice with the buyer as the document names it, and its documents.
Result<std::int64_t> insert_restored_invoice(db::Connection& connection, const db::models::Invoice& invoice,
                                             const Buyer& buyer, const RestoredDocuments& documents);
// The pro-forma links of a restored invoice; the number of rows changed.
Result<std::int64_t> set_proforma_links(db::Connection& connection, std::int64_t id,
                                        std::optional<std::int64_t> parent_proforma_id,
                                        std::optional<std::int64_t> realized_as_invoice_id);
// An account frozen on the invoice at `display_order`, linked to no company account.
Result<void> insert_restored_bank_account(db::Connection& connection, std::int64_t invoice_id,
                                          std::int64_t display_order, const db::models::BankAccountSnapshot& account);
Result<std::int64_t> insert_restored_line_item(db::Connection& connection, const db::models::InvoiceLineItem& line);
Result<std::int64_t> insert_restored_vat_summary(db::Connection& connection,
                                                 const db::models::InvoiceVatSummary& summary);
// Whether an attachment row names the file.
Result<bool> attachment_file_used(db::Connection& connection, std::string_view filename);
Result<std::int64_t> insert_restored_attachment(db::Connection& connection,
                                                const db::models::AttachmentMetadata& attachment);
Result<std::int64_t> insert_restored_additional_subject(db::Connection& connection,
                                                        const db::models::AdditionalSubject& subject);
Result<std::int64_t> insert_restored_advance_link(db::Connection& connection,
                                                  const db::models::InvoiceAdvanceLink& link);
Result<std::int64_t> insert_restored_correction_link(db::Connection& connection,
                                                     const db::models::InvoiceCorrectionLink& link);
// A stored UPO document; a row that the table's constraints refuse is left out.
Result<std::int64_t> insert_restored_upo_document(db::Connection& connection, const db::models::UpoRow& upo);

} // namespace app_lib::invoices::store
