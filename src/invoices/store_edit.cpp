/*
 * Builds and runs the SQL that changes a stored invoice after an edit or a rate lookup. An edit
 * derives its column list from the one for new rows, adds status assignments chosen by the
 * caller's EditedStatus, and updates the row under its id, company and last read status. The rate
 * functions are separate: the NBP columns are written without a look at the status, while the
 * stated rate is read for and written under one shared condition.
 */
#include "invoices/store_edit.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "db/enum_sql.hpp"

namespace app_lib::invoices::store {

namespace {

// Each non-empty fragment starts with a comma because it is appended straight after the updated_at
// assignment; Kept adds nothing, so the KSeF columns stay as they are.
std::string status_assignments(EditedStatus status) {
    switch (status) {
    case EditedStatus::Kept: return "";
    case EditedStatus::SendErrorCleared: return ", ksef_send_error=NULL";
    case EditedStatus::ResetToDraft:
    case EditedStatus::ResetToLocal:
        return fmt::format(
            ", ksef_status={}, ksef_send_error=NULL, ksef_reference_number=NULL",
            db::sql_literal(status == EditedStatus::ResetToDraft ? db::KsefStatus::Draft : db::KsefStatus::Local));
    }
    return "";
}

} // namespace

std::span<const db::Column<InvoiceEdit>> invoice_edit_columns() {
    static const std::vector<db::Column<InvoiceEdit>> columns = [] {
        // ksef_status has to be on this list because a reset assigns it through
        // status_assignments; left in, the UPDATE would name it twice.
        constexpr std::array<std::string_view, 6> fixed{"period_start", "period_end",    "company_id",
                                                        "ksef_status",  "document_kind", "proforma_status"};
        std::vector<db::Column<InvoiceEdit>> kept;
        // Matching is by exact name, so a column renamed in new_invoice_columns but not above
        // becomes editable without any error. A column added there is edited by default.
        for (const auto& column : new_invoice_columns())
            if (std::find(fixed.begin(), fixed.end(), column.name) == fixed.end()) kept.push_back(column);
        return kept;
    }();
    return columns;
}

// Parameters follow the text of the statement: the edit's values first, then id, company and
// status. WHERE sees the row before SET, so read_status is the old status even on a reset. If the
// status has moved on, no row matches and the call succeeds with 0, which the caller has to check.
Result<std::int64_t> update_edited_invoice(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                           db::KsefStatus read_status, const InvoiceEdit& edit, EditedStatus status) {
    const auto columns = invoice_edit_columns();
    const std::string sql = fmt::format(
        "UPDATE invoices SET {}, xml_content=NULL, updated_at=datetime('now'){} WHERE id=? AND company_id=? AND "
        "ksef_status=?",
        db::column_assignments(columns), status_assignments(status));
    return db::execute_before(connection, sql, columns, edit, id, company_id, db::to_text(read_status));
}

Result<std::int64_t> clear_nbp_rate(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    return connection.execute("UPDATE invoices SET nbp_rate = NULL, nbp_rate_date = NULL, nbp_rate_table_no = NULL "
                              "WHERE id = ? AND company_id = ?",
                              id, company_id);
}

Result<std::int64_t> set_nbp_rate_by_id(db::Connection& connection, std::int64_t id,
                                        const db::models::ExchangeRateInfo& rate) {
    return connection.execute("UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                              "updated_at = datetime('now') WHERE id = ?",
                              rate.rate, rate.date, rate.table_no, id);
}

Result<std::int64_t> set_nbp_rate_by_ksef_number(db::Connection& connection, std::string_view ksef_number,
                                                 std::int64_t company_id, const db::models::ExchangeRateInfo& rate) {
    return connection.execute("UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                              "updated_at = datetime('now') WHERE ksef_number = ? AND company_id = ?",
                              rate.rate, rate.date, rate.table_no, ksef_number, company_id);
}

namespace {
// Holds no placeholders and no OR, so it can be appended after "id = ? AND" without shifting
// parameters or needing brackets.
constexpr std::string_view rateless_condition =
    "currency_code != 'PLN' AND exchange_rate IS NULL AND ksef_status IN ('draft', 'local')";
}

Result<std::optional<RatelessDocument>> select_rateless_document(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        fmt::format("SELECT currency_code, sale_date, issue_date FROM invoices WHERE id = ? AND {}",
                    rateless_condition),
        [](const db::Row& row) -> Result<RatelessDocument> {
            return RatelessDocument{TRY(row.get<std::string>("currency_code")),
                                    TRY(row.get<std::optional<std::string>>("sale_date")),
                                    TRY(row.get<std::string>("issue_date"))};
        },
        id);
}

// The rate is bound twice, the second time as the fallback for the VAT rate. At 4.25, an issued
// draft without a VAT rate gets 4.25 in both columns; one that has 4.30 keeps it. Once written,
// the condition fails and a repeat changes 0 rows.
Result<std::int64_t> set_stated_rate_while_missing(db::Connection& connection, std::int64_t id,
                                                   const db::models::ExchangeRateInfo& rate) {
    return connection.execute(
        fmt::format("UPDATE invoices SET exchange_rate = ?, exchange_rate_date = ?, exchange_rate_table_no = ?, "
                    "vat_exchange_rate = CASE WHEN direction = 'issued' THEN COALESCE(vat_exchange_rate, ?) ELSE "
                    "vat_exchange_rate END, xml_content = NULL, updated_at = datetime('now') WHERE id = ? AND {}",
                    rateless_condition),
        rate.rate, rate.date, rate.table_no, rate.rate, id);
}

Result<std::optional<std::string>> invoice_type_text(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT invoice_type FROM invoices WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, id);
}

// Counts the lines before and after a correction together; an invoice without lines gives 0, not
// an error.
Result<std::int64_t> count_line_items(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_scalar<std::int64_t>("SELECT COUNT(*) as cnt FROM invoice_line_items WHERE invoice_id = ?",
                                                 invoice_id);
}

} // namespace app_lib::invoices::store
