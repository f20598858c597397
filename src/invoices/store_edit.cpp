#include "invoices/store_edit.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "db/enum_sql.hpp"

namespace app_lib::invoices::store {

namespace {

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
        constexpr std::array<std::string_view, 6> fixed{"period_start", "period_end",    "company_id",
                                                        "ksef_status",  "document_kind", "proforma_status"};
        std::vector<db::Column<InvoiceEdit>> kept;
        for (const auto& column : new_invoice_columns())
            if (std::find(fixed.begin(), fixed.end(), column.name) == fixed.end()) kept.push_back(column);
        return kept;
    }();
    return columns;
}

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

Result<std::optional<std::string>> invoice_type_text(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT invoice_type FROM invoices WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, id);
}

Result<std::int64_t> count_line_items(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_scalar<std::int64_t>("SELECT COUNT(*) as cnt FROM invoice_line_items WHERE invoice_id = ?",
                                                 invoice_id);
}

} // namespace app_lib::invoices::store
