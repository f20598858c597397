/*
 * Clears a company's register rows and writes archived rows back through SQL assembled from column
 * lists. Each insert names the id first, then the listed columns, then the values the list leaves
 * out, and the arguments after the record must follow that same order. Contractors and bank
 * accounts borrow the register's own write columns, while products use the list defined here.
 * Shared contractors are rows whose company_id is NULL; they are looked up, updated and cleared
 * apart from a company's own.
 */
#include "registers/store_restore.hpp"

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "db/row_ids.hpp"
#include "registers/contractors.hpp"
#include "registers/store.hpp"

namespace app_lib::registers {

namespace {

using P = RestoredProduct;
using db::column;
// This one list supplies the column names, the placeholders and the bound fields of the product
// insert, so a new product column is added here and in RestoredProduct. The id and company_id are
// absent because the statement adds them itself.
constexpr std::array product_columns{
    column<&P::name>("name"),
    column<&P::unit>("unit"),
    column<&P::unit_net_price>("unit_net_price"),
    column<&P::quantity>("quantity"),
    column<&P::vat_rate>("vat_rate"),
    column<&P::pkwiu>("pkwiu"),
    column<&P::gtu_code>("gtu_code"),
    column<&P::cn_code>("cn_code"),
    column<&P::currency_code>("currency_code"),
    column<&P::discount_percent>("discount_percent"),
    column<&P::description>("description"),
    column<&P::vat_exemption_reason_type>("vat_exemption_reason_type"),
    column<&P::vat_exemption_reason>("vat_exemption_reason"),
    column<&P::deposit_per_unit>("deposit_per_unit"),
    column<&P::notes>("notes"),
    column<&P::is_active>("is_active"),
    column<&P::created_at>("created_at"),
    column<&P::updated_at>("updated_at"),
};

// The written columns of an archived row, as the register writes them.
ContractorWrite restored_write(const db::models::Contractor& k) {
    // Country code and address lines are handed over beside the payload. The active flag and both
    // timestamps are not passed here; the two callers bind them after the listed columns.
    return contractor_write(contractors::contractor_payload(k), k.country_code, {k.address_line1, k.address_line2});
}

} // namespace

Result<std::int64_t> delete_company_products(db::Connection& connection, std::int64_t company_id) {
    // Inactive products go too, since the condition looks at the company alone.
    return connection.execute("DELETE FROM products WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_company_contractors(db::Connection& connection, std::int64_t company_id) {
    // In SQL an equality test never matches NULL, so shared contractors survive this delete and
    // are left to delete_unused_shared_contractors.
    return connection.execute("DELETE FROM contractors WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_company_bank_accounts(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM bank_accounts WHERE company_id = ?", company_id);
}

Result<std::int64_t> delete_unused_shared_contractors(db::Connection& connection) {
    // Each subselect drops NULLs because NOT IN against a set holding a NULL is never true: one
    // invoice without a contractor would otherwise keep every shared row from being deleted. A new
    // table that refers to contractors needs its own line here.
    return connection.execute(
        "DELETE FROM contractors WHERE company_id IS NULL"
        " AND id NOT IN (SELECT contractor_id FROM invoices WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM invoice_templates WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM recurring_invoices WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM invoice_additional_subjects WHERE contractor_id IS NOT NULL)"
        " AND id NOT IN (SELECT contractor_id FROM template_additional_subjects WHERE contractor_id IS NOT NULL)");
}

Result<std::int64_t> insert_restored_product(db::Connection& connection, std::int64_t company_id,
                                             std::optional<std::int64_t> archived_id, const RestoredProduct& product) {
    const std::span<const db::Column<P>> columns(product_columns);
    // Built once, on the first call, which works because the column list is constant. With 18
    // listed columns the statement has 20 placeholders: the id, the 18 fields, then company_id.
    static const std::string sql = fmt::format("INSERT INTO products (id, {}, company_id) VALUES (?, {}, ?)",
                                               db::column_names(columns), db::column_placeholders(columns));
    return db::insert_keeping_id(connection, "products", archived_id, sql, columns, product, company_id);
}

Result<bool> shared_contractor_exists(db::Connection& connection, std::int64_t id) {
    // An id held by a company's own contractor does not count, so the answer for it is false.
    const auto found = TRY(connection.query_optional(
        "SELECT 1 FROM contractors WHERE id = ? AND company_id IS NULL",
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, id));
    // Only the presence of a row matters; the selected 1 is dropped.
    return found.has_value();
}

Result<std::int64_t> update_restored_shared_contractor(db::Connection& connection, const db::models::Contractor& k) {
    const auto columns = contractor_write_columns();
    static const std::string sql =
        fmt::format("UPDATE contractors SET {}, is_active=?, created_at=?, updated_at=? WHERE id = ?",
                    db::column_assignments(columns));
    // The trailing values follow the SET list and end with the id for the WHERE clause. That
    // clause tests the id alone, so shared_contractor_exists must have answered true for it
    // beforehand.
    return db::execute_before(connection, sql, columns, restored_write(k), k.is_active, k.created_at, k.updated_at,
                              k.id);
}

Result<std::int64_t> insert_restored_contractor(db::Connection& connection, const db::models::Contractor& k,
                                                std::optional<std::int64_t> company_id) {
    const auto columns = contractor_write_columns();
    static const std::string sql =
        fmt::format("INSERT INTO contractors (id, {}, is_active, company_id, created_at, updated_at) VALUES (?, {}, "
                    "?, ?, ?, ?)",
                    db::column_names(columns), db::column_placeholders(columns));
    // Here company_id stands between the active flag and the timestamps, and an empty one is what
    // makes the row shared.
    return db::insert_keeping_id(connection, "contractors", k.id, sql, columns, restored_write(k), k.is_active,
                                 company_id, k.created_at, k.updated_at);
}

Result<std::int64_t> insert_restored_bank_account(db::Connection& connection, const db::models::BankAccount& a,
                                                  std::int64_t company_id) {
    const auto columns = bank_account_write_columns();
    static const std::string sql =
        fmt::format("INSERT INTO bank_accounts (id, {}, is_default, is_active, company_id, created_at, updated_at) "
                    "VALUES (?, {}, ?, ?, ?, ?, ?)",
                    db::column_names(columns), db::column_placeholders(columns));
    // Five values follow the listed columns. The two flags stand side by side, default before
    // active, and swapping them would store each under the other's column.
    return db::insert_keeping_id(connection, "bank_accounts", a.id, sql, columns, bank_account_write(a), a.is_default,
                                 a.is_active, company_id, a.created_at, a.updated_at);
}

} // namespace app_lib::registers
