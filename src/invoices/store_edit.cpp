#include "invoices/store_edit.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"

namespace app_lib::invoices::store {

namespace {

template <std::size_t N, std::size_t M, class T>
constexpr std::array<T, N + M> joined_columns(const std::array<T, N>& first, const std::array<T, M>& second) {
    std::array<T, N + M> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = first[i];
    for (std::size_t i = 0; i < M; ++i) out[N + i] = second[i];
    return out;
}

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
    using R = InvoiceEdit;
    using db::column;
    static constexpr std::array own{
        db::enum_column<&R::direction>("direction"),
        db::enum_column<&R::invoice_type>("invoice_type"),
        column<&R::invoice_number>("invoice_number"),
        column<&R::issue_date>("issue_date"),
        column<&R::sale_date>("sale_date"),
        column<&R::due_date>("due_date"),
        column<&R::contractor_id>("contractor_id"),
        column<&R::currency_code>("currency_code"),
        column<&R::exchange_rate>("exchange_rate"),
        column<&R::exchange_rate_date>("exchange_rate_date"),
        column<&R::exchange_rate_table_no>("exchange_rate_table_no"),
        column<&R::vat_exchange_rate>("vat_exchange_rate"),
        column<&R::net_total>("net_total"),
        column<&R::vat_total>("vat_total"),
        column<&R::gross_total>("gross_total"),
        column<&R::payment_method>("payment_method"),
        column<&R::payment_description>("payment_description"),
        column<&R::is_paid>("is_paid"),
        column<&R::payment_date>("payment_date"),
        column<&R::is_split_payment>("is_split_payment"),
        column<&R::use_iban>("use_iban"),
        column<&R::is_cash_accounting>("is_cash_accounting"),
        column<&R::is_self_billing>("is_self_billing"),
        column<&R::is_reverse_charge>("is_reverse_charge"),
        column<&R::issue_place>("issue_place"),
        column<&R::margin_procedure_type>("margin_procedure_type"),
        column<&R::notes>("notes"),
        column<&R::correction_reason>("correction_reason"),
        column<&R::correction_type>("correction_type"),
        column<&R::correction_period>("correction_period"),
    };
    static constexpr auto columns = joined_columns(own, buyer_columns<&R::contractor>());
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
