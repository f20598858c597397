#include "invoices/store_parts.hpp"

#include <array>

#include <fmt/format.h>

namespace app_lib::invoices::store {

std::span<const db::Column<db::models::InvoiceLineItem>> line_item_columns() {
    using R = db::models::InvoiceLineItem;
    using db::column;
    static constexpr std::array columns{
        column<&R::invoice_id>("invoice_id"),
        column<&R::line_number>("line_number"),
        column<&R::is_before_correction>("is_before_correction"),
        column<&R::name>("name"),
        column<&R::pkwiu>("pkwiu"),
        column<&R::gtu_code>("gtu_code"),
        column<&R::unit>("unit"),
        column<&R::quantity>("quantity"),
        column<&R::unit_net_price>("unit_net_price"),
        column<&R::net_amount>("net_amount"),
        column<&R::vat_rate>("vat_rate"),
        column<&R::vat_amount>("vat_amount"),
        column<&R::gross_amount>("gross_amount"),
        column<&R::discount_percent>("discount_percent"),
        column<&R::cn_code>("cn_code"),
        column<&R::description>("description"),
        column<&R::vat_exemption_reason_type>("vat_exemption_reason_type"),
        column<&R::vat_exemption_reason>("vat_exemption_reason"),
        column<&R::calc_mode>("calc_mode"),
        column<&R::deposit_per_unit>("deposit_per_unit"),
    };
    return columns;
}

Result<void> insert_line_items(db::Connection& connection, const std::vector<db::models::InvoiceLineItem>& lines) {
    const auto columns = line_item_columns();
    static const std::string sql = fmt::format("INSERT INTO invoice_line_items ({}) VALUES ({})",
                                               db::column_names(columns), db::column_placeholders(columns));
    auto statement = TRY(connection.prepare(sql));
    for (const auto& line : lines) {
        TRY(statement.reset());
        TRY(db::bind_columns(statement, 1, columns, line));
        while (TRY(statement.step())) {
        }
    }
    return {};
}

Result<void> insert_bank_account_snapshot(db::Connection& connection, std::int64_t invoice_id,
                                          std::int64_t display_order, std::optional<std::int64_t> bank_account_id,
                                          const db::models::BankAccountSnapshot& a) {
    const std::optional<std::string> name =
        a.account_name.empty() ? std::nullopt : std::optional<std::string>(a.account_name);
    TRY(connection.execute(
        "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, account_name, "
        "account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        invoice_id, display_order, bank_account_id, a.kind, name, a.account_number, a.iban, a.swift, a.bank_name,
        a.opis_rachunku, a.currency_code, a.identifier));
    return {};
}

} // namespace app_lib::invoices::store
