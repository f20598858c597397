#include "registers/store.hpp"

#include <array>

#include <fmt/format.h>

namespace app_lib::registers {

namespace {
using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;
using db::Row;
} // namespace

const records::RecordDesc& describe(const Product*) {
    using R = Product;
    using records::field;
    using records::optional;
    static const records::RecordDesc desc(
        "Product", {
                       field<&R::id>("id"),
                       field<&R::company_id>("company_id", optional),
                       field<&R::name>("name"),
                       field<&R::unit>("unit", optional),
                       field<&R::unit_net_price>("unit_net_price"),
                       field<&R::quantity>("quantity", optional),
                       field<&R::vat_rate>("vat_rate"),
                       field<&R::pkwiu>("pkwiu", optional),
                       field<&R::gtu_code>("gtu_code", optional),
                       field<&R::cn_code>("cn_code", optional),
                       field<&R::currency_code>("currency_code"),
                       field<&R::discount_percent>("discount_percent", optional),
                       field<&R::description>("description", optional),
                       field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                       field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                       field<&R::deposit_per_unit>("deposit_per_unit", optional),
                       field<&R::notes>("notes", optional),
                       field<&R::is_active>("is_active"),
                       field<&R::created_at>("created_at"),
                       field<&R::updated_at>("updated_at"),
                   });
    return desc;
}

Result<Product> read_product_row(const Row& row) {
    Product p;
    p.id = TRY(row.get<std::int64_t>("id"));
    p.company_id = TRY(row.get<std::optional<std::int64_t>>("company_id"));
    p.name = TRY(row.get<std::string>("name"));
    p.unit = TRY(row.get<OptText>("unit"));
    p.unit_net_price = TRY(row.get<double>("unit_net_price"));
    p.quantity = TRY(row.get<OptReal>("quantity"));
    p.vat_rate = TRY(row.get<std::string>("vat_rate"));
    p.pkwiu = TRY(row.get<OptText>("pkwiu"));
    p.gtu_code = TRY(row.get<OptText>("gtu_code"));
    p.cn_code = TRY(row.get<OptText>("cn_code"));
    p.currency_code = TRY(row.get<std::string>("currency_code"));
    p.discount_percent = TRY(row.get<OptReal>("discount_percent"));
    p.description = TRY(row.get<OptText>("description"));
    p.vat_exemption_reason_type = TRY(row.get<OptText>("vat_exemption_reason_type"));
    p.vat_exemption_reason = TRY(row.get<OptText>("vat_exemption_reason"));
    p.deposit_per_unit = TRY(row.get<OptReal>("deposit_per_unit"));
    p.notes = TRY(row.get<OptText>("notes"));
    p.is_active = TRY(row.get<bool>("is_active"));
    p.created_at = TRY(row.get<std::string>("created_at"));
    p.updated_at = TRY(row.get<std::string>("updated_at"));
    return p;
}

std::span<const db::Column<ProductWrite>> product_write_columns() {
    using R = ProductWrite;
    using db::column;
    static constexpr std::array columns{
        column<&R::name>("name"),
        column<&R::unit>("unit"),
        column<&R::unit_net_price>("unit_net_price"),
        column<&R::quantity>("quantity"),
        column<&R::vat_rate>("vat_rate"),
        column<&R::pkwiu>("pkwiu"),
        column<&R::gtu_code>("gtu_code"),
        column<&R::cn_code>("cn_code"),
        column<&R::currency_code>("currency_code"),
        column<&R::discount_percent>("discount_percent"),
        column<&R::description>("description"),
        column<&R::vat_exemption_reason_type>("vat_exemption_reason_type"),
        column<&R::vat_exemption_reason>("vat_exemption_reason"),
        column<&R::deposit_per_unit>("deposit_per_unit"),
        column<&R::notes>("notes"),
    };
    return columns;
}

Result<std::vector<Product>> select_products(db::Connection& connection, std::int64_t company_id,
                                             const std::optional<std::string>& search, bool active_only) {
    const std::string sql =
        fmt::format("SELECT * FROM products WHERE {}company_id = ? {}ORDER BY name",
                    active_only ? "is_active = 1 AND " : "", search ? "AND (name LIKE ? OR pkwiu LIKE ?) " : "");
    if (search) {
        const std::string pattern = fmt::format("%{}%", *search);
        return connection.query_all(sql, read_product_row, company_id, pattern, pattern);
    }
    return connection.query_all(sql, read_product_row, company_id);
}

Result<std::optional<Product>> select_product(db::Connection& connection, std::int64_t company_id,
                                              std::int64_t product_id) {
    return connection.query_optional("SELECT * FROM products WHERE id = ? AND company_id = ?", read_product_row,
                                     product_id, company_id);
}

Result<std::vector<Product>> select_all_products(db::Connection& connection, std::int64_t company_id) {
    return connection.query_all("SELECT * FROM products WHERE company_id = ?", read_product_row, company_id);
}

Result<std::int64_t> insert_product(db::Connection& connection, std::int64_t company_id, const ProductWrite& row) {
    const auto columns = product_write_columns();
    static const std::string sql = fmt::format("INSERT INTO products (company_id, {}) VALUES (?, {})",
                                               db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_after(connection, sql, company_id, columns, row));
    return connection.last_insert_rowid();
}

Result<std::int64_t> update_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                    const ProductWrite& row) {
    const auto columns = product_write_columns();
    static const std::string sql =
        fmt::format("UPDATE products SET {}, updated_at=datetime('now') WHERE id=? AND company_id=?",
                    db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, row, product_id, company_id);
}

Result<std::int64_t> deactivate_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id) {
    return connection.execute(
        "UPDATE products SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", product_id,
        company_id);
}

Result<std::optional<std::int64_t>> find_imported_bank_account(db::Connection& c, const db::models::BankAccount& a,
                                                               std::int64_t company_id) {
    const auto id_of = [](const db::Row& row) { return row.get_first<std::int64_t>(); };
    if (a.kind == "other") {
        if (!a.identifier) return std::optional<std::int64_t>{};
        return c.query_optional("SELECT id FROM bank_accounts WHERE kind = 'other' AND identifier = ? AND "
                                "account_name = ? AND company_id = ? AND is_active = 1",
                                id_of, *a.identifier, a.account_name, company_id);
    }
    if (!a.account_number.empty() && !a.iban.empty())
        return c.query_optional("SELECT id FROM bank_accounts WHERE account_number = ? AND iban = ? AND "
                                "company_id = ? AND is_active = 1",
                                id_of, a.account_number, a.iban, company_id);
    return c.query_optional("SELECT id FROM bank_accounts WHERE ((account_number != '' AND account_number = ?) "
                            "OR (iban != '' AND iban = ?)) AND company_id = ? AND is_active = 1",
                            id_of, a.account_number, a.iban, company_id);
}

Result<std::int64_t> update_imported_bank_account(db::Connection& c, const db::models::BankAccount& a, std::int64_t id,
                                                  std::int64_t company_id) {
    return c.execute(
        "UPDATE bank_accounts SET kind=?, account_name=?, account_number=?, iban=?, swift=?, bank_name=?, "
        "identifier=?, description=?, currency_code=?, send_opis_rachunku=?, updated_at=datetime('now') WHERE id=? "
        "AND company_id=?",
        a.kind, a.account_name, a.account_number, a.iban, a.swift, a.bank_name, a.identifier, a.description,
        a.currency_code, a.send_opis_rachunku, id, company_id);
}

Result<void> insert_imported_bank_account(db::Connection& c, const db::models::BankAccount& a,
                                          std::int64_t company_id) {
    TRY(c.execute("INSERT INTO bank_accounts (kind, account_name, account_number, iban, swift, bank_name, identifier, "
                  "description, currency_code, is_default, send_opis_rachunku, company_id) VALUES (?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?)",
                  a.kind, a.account_name, a.account_number, a.iban, a.swift, a.bank_name, a.identifier, a.description,
                  a.currency_code, a.is_default, a.send_opis_rachunku, company_id));
    return {};
}

Result<void> insert_imported_contractor(db::Connection& c, const db::models::CreateContractorPayload& k,
                                        const db::models::AddressLines& lines, std::int64_t company_id) {
    TRY(c.execute("INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, regon, street, "
                  "building_number, apartment_number, postal_code, city, country_code, address_line1, "
                  "address_line2, email, phone, notes, is_jst, is_gv, email_language, company_id) VALUES (?, ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  k.name, k.short_name, k.nip, k.tax_id_type.value_or("NIP"), k.tax_id_value, k.regon, k.street,
                  k.building_number, k.apartment_number, k.postal_code, k.city, k.country_code.value_or("PL"),
                  lines.line1, lines.line2, k.email, k.phone, k.notes, k.is_jst, k.is_gv,
                  db::to_text(k.email_language.value_or(db::EmailLanguage::Pl)), company_id));
    return {};
}

} // namespace app_lib::registers
