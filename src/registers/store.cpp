/*
 * Runs the SQL of the product, bank account and contractor registers on a connection the caller
 * supplies, and opens no transaction, so grouping several calls into one is the caller's job. Each
 * table has one list of writable columns, from which the insert and update texts are built and
 * their values bound, so text and values keep the same order. Reads go through a row reader that
 * turns a row into a model or fails. Deactivation clears is_active and leaves the row in place, so
 * whether a query tests that flag decides if it still sees a deleted entry.
 */
#include "registers/store.hpp"

#include <array>

#include <fmt/format.h>

#include "identifiers/nip.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"

namespace app_lib::registers {

namespace {
using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;
using db::Row;
} // namespace

// The unnamed pointer only picks the overload by type and is never read, so a null pointer of the
// right type will do. The fields marked optional are the same ones read_product_row reads as
// std::optional; keep the two in step when a field is added.
const records::RecordDesc& describe(const Product*) {
    using R = Product;
    using records::field;
    using records::optional;
    // Built once, on the first call, and kept until the program ends, which is what makes
    // returning a reference valid.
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

// Columns are found by name, so the column order behind "SELECT *" does not matter, but a renamed
// or dropped column breaks every product query. The first column that cannot be read ends the
// function with its error, and no half-filled product gets out.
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

// The columns a product write may set, in the order their values are bound. A column added here
// reaches both insert_product and update_product. The id, company_id, is_active and both
// timestamps are left out on purpose of the update: editing a product can neither move it to
// another company nor bring a deactivated one back.
std::span<const db::Column<ProductWrite>> product_write_columns() {
    using R = ProductWrite;
    using db::column;
    // The array has to be static, because the returned span only points at it and would dangle
    // after the return if it were an ordinary local.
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

// Only fixed fragments are formatted into the SQL; the search text is bound as a value. With
// active_only and no search the text becomes "SELECT * FROM products WHERE is_active = 1 AND
// company_id = ? ORDER BY name", so each optional fragment must keep its trailing space. A row
// whose company_id is NULL does not match, unlike in the contractor queries.
Result<std::vector<Product>> select_products(db::Connection& connection, std::int64_t company_id,
                                             const std::optional<std::string>& search, bool active_only) {
    // Letters are compared without regard to case, Polish ones too, as the invoice list compares them.
    const std::string sql = fmt::format("SELECT * FROM products WHERE {}company_id = ? {}ORDER BY name",
                                        active_only ? "is_active = 1 AND " : "",
                                        search ? "AND (contains_folded(name, ?) OR contains_folded(pkwiu, ?)) " : "");
    // The values must match the placeholders in number and order: company, then the text once for
    // name and once for pkwiu. An empty search string still counts as a search and takes this
    // branch.
    if (search) return connection.query_all(sql, read_product_row, company_id, *search, *search);
    return connection.query_all(sql, read_product_row, company_id);
}

// A deactivated product is found as well, so a caller that needs an active one must look at
// is_active. A product of another company comes back as none.
Result<std::optional<Product>> select_product(db::Connection& connection, std::int64_t company_id,
                                              std::int64_t product_id) {
    return connection.query_optional("SELECT * FROM products WHERE id = ? AND company_id = ?", read_product_row,
                                     product_id, company_id);
}

// Includes deactivated products and sets no order, so callers must not rely on the sequence.
Result<std::vector<Product>> select_all_products(db::Connection& connection, std::int64_t company_id) {
    return connection.query_all("SELECT * FROM products WHERE company_id = ?", read_product_row, company_id);
}

// Here company_id is the first placeholder, so the column values are bound after it, hence
// execute_after. The other inserts and updates built from a column list put their extra values
// last and use execute_before.
Result<std::int64_t> insert_product(db::Connection& connection, std::int64_t company_id, const ProductWrite& row) {
    const auto columns = product_write_columns();
    static const std::string sql = fmt::format("INSERT INTO products (company_id, {}) VALUES (?, {})",
                                               db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_after(connection, sql, company_id, columns, row));
    // The row id belongs to the connection, so it must be read on the same one before another
    // insert runs there.
    return connection.last_insert_rowid();
}

// The WHERE clause carries the company, so an id of another company changes nothing. Deactivated
// products are updated too and stay deactivated.
Result<std::int64_t> update_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                    const ProductWrite& row) {
    const auto columns = product_write_columns();
    static const std::string sql =
        fmt::format("UPDATE products SET {}, updated_at=datetime('now') WHERE id=? AND company_id=?",
                    db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, row, product_id, company_id);
}

// Does not test is_active, so repeating it on a deactivated product only moves updated_at forward.
Result<std::int64_t> deactivate_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id) {
    return connection.execute(
        "UPDATE products SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", product_id,
        company_id);
}

// Finds the company's active account that an imported one stands for, or none. Deactivated
// accounts are passed over, so importing an account that was deleted earlier does not find its old
// row.
Result<std::optional<std::int64_t>> find_imported_bank_account(db::Connection& c, const db::models::BankAccount& a,
                                                               std::int64_t company_id) {
    const auto id_of = [](const db::Row& row) { return row.get_first<std::int64_t>(); };
    // Accounts of kind "other" are recognised by identifier and name together. Without an
    // identifier there is nothing to compare, so the answer is none and no query runs.
    if (a.kind == "other") {
        if (!a.identifier) return std::optional<std::int64_t>{};
        return c.query_optional("SELECT id FROM bank_accounts WHERE kind = 'other' AND identifier = ? AND "
                                "account_name = ? AND company_id = ? AND is_active = 1",
                                id_of, *a.identifier, a.account_name, company_id);
    }
    // When the import has both numbers, both must agree: a stored account with the same
    // account_number but a different iban is a different account.
    if (!a.account_number.empty() && !a.iban.empty())
        return c.query_optional("SELECT id FROM bank_accounts WHERE account_number = ? AND iban = ? AND "
                                "company_id = ? AND is_active = 1",
                                id_of, a.account_number, a.iban, company_id);
    // At least one number is blank here, so a match on the other is enough. The "!= ''" tests keep
    // blanks from matching each other: with account_number "" and a filled iban, only the iban can
    // match, and with both blank the result is none.
    return c.query_optional("SELECT id FROM bank_accounts WHERE ((account_number != '' AND account_number = ?) "
                            "OR (iban != '' AND iban = ?)) AND company_id = ? AND is_active = 1",
                            id_of, a.account_number, a.iban, company_id);
}

// is_default is not in the list, so an ordinary edit cannot change which account is the default.
// That flag is set on insertion and afterwards by the clear, mark and unmark functions below.
std::span<const db::Column<BankAccountWrite>> bank_account_write_columns() {
    using R = BankAccountWrite;
    using db::column;
    static constexpr std::array columns{
        column<&R::kind>("kind"),
        column<&R::account_name>("account_name"),
        column<&R::account_number>("account_number"),
        column<&R::iban>("iban"),
        column<&R::swift>("swift"),
        column<&R::bank_name>("bank_name"),
        column<&R::identifier>("identifier"),
        column<&R::description>("description"),
        column<&R::currency_code>("currency_code"),
        column<&R::send_opis_rachunku>("send_opis_rachunku"),
    };
    return columns;
}

// Fills the struct by position, so the order must follow its declaration; most neighbours are
// texts, and a swap would compile. The account's id and is_default are not carried over.
BankAccountWrite bank_account_write(const db::models::BankAccount& a) {
    return BankAccountWrite{a.kind,      a.account_name, a.account_number, a.iban,          a.swift,
                            a.bank_name, a.identifier,   a.description,    a.currency_code, a.send_opis_rachunku};
}

// The result type has no place for "none", unlike select_active_contractor, so a missing,
// deactivated or foreign account cannot be told apart from the value alone.
Result<db::models::BankAccount> select_active_bank_account(db::Connection& connection, std::int64_t id,
                                                           std::int64_t company_id) {
    return connection.query_one("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ? AND is_active = 1",
                                bank_accounts::read_bank_account_row, id, company_id);
}

// Sorted by currency first, so accounts of one currency stand together, by name within it.
Result<std::vector<db::models::BankAccount>> select_active_bank_accounts(db::Connection& connection,
                                                                         std::int64_t company_id) {
    return connection.query_all(
        "SELECT * FROM bank_accounts WHERE is_active = 1 AND company_id = ? ORDER BY currency_code, account_name",
        bank_accounts::read_bank_account_row, company_id);
}

// is_default and company_id follow the listed columns in the SQL and must be passed in that order.
// Inserting with is_default true does not take the flag from another account;
// clear_default_bank_accounts does that and has to run before this insert, or it would clear the
// new row too.
Result<std::int64_t> insert_bank_account(db::Connection& connection, std::int64_t company_id,
                                         const BankAccountWrite& row, bool is_default) {
    const auto columns = bank_account_write_columns();
    static const std::string sql =
        fmt::format("INSERT INTO bank_accounts ({}, is_default, company_id) VALUES ({}, ?, ?)",
                    db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_before(connection, sql, columns, row, is_default, company_id));
    return connection.last_insert_rowid();
}

// The is_active test means a deactivated account cannot be edited, in contrast to update_product
// and update_imported_bank_account.
Result<std::int64_t> update_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id,
                                         const BankAccountWrite& row) {
    const auto columns = bank_account_write_columns();
    static const std::string sql =
        fmt::format("UPDATE bank_accounts SET {}, updated_at=datetime('now') WHERE id=? AND company_id=? AND "
                    "is_active = 1",
                    db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, row, id, company_id);
}

// Leaves is_default as it was; the listing and lookup of active accounts skip the row through
// is_active.
Result<std::int64_t> deactivate_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    return connection.execute(
        "UPDATE bank_accounts SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", id,
        company_id);
}

// Works per currency: clearing for PLN leaves the company's EUR default alone. Deactivated
// accounts are cleared as well, and updated_at is not touched.
Result<void> clear_default_bank_accounts(db::Connection& connection, std::string_view currency_code,
                                         std::int64_t company_id) {
    TRY(connection.execute(
        "UPDATE bank_accounts SET is_default = 0 WHERE currency_code = ? AND is_default = 1 AND company_id = ?",
        currency_code, company_id));
    return {};
}

// Sets the flag on one row only. To keep a single default per currency,
// clear_default_bank_accounts must run first and in the same transaction; in the reverse order it
// would remove the flag just set.
Result<std::int64_t> mark_default_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    return connection.execute(
        "UPDATE bank_accounts SET is_default = 1, updated_at = datetime('now') WHERE id = ? AND company_id = ?", id,
        company_id);
}

// An account that is deactivated or not the default does not match, so its updated_at stays
// unchanged.
Result<std::int64_t> unmark_default_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    return connection.execute(
        "UPDATE bank_accounts SET is_default = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ? AND "
        "is_active = 1 AND is_default = 1",
        id, company_id);
}

// Takes the id that find_imported_bank_account returned. The imported is_default is not written,
// so the stored account keeps its own flag.
Result<std::int64_t> update_imported_bank_account(db::Connection& c, const db::models::BankAccount& a, std::int64_t id,
                                                  std::int64_t company_id) {
    const auto columns = bank_account_write_columns();
    static const std::string sql =
        fmt::format("UPDATE bank_accounts SET {}, updated_at=datetime('now') WHERE id=? AND company_id=?",
                    db::column_assignments(columns));
    return db::execute_before(c, sql, columns, bank_account_write(a), id, company_id);
}

// A new account does take over the imported is_default, unlike an update of an existing one. The
// new row id is dropped.
Result<void> insert_imported_bank_account(db::Connection& c, const db::models::BankAccount& a,
                                          std::int64_t company_id) {
    TRY(insert_bank_account(c, company_id, bank_account_write(a), a.is_default));
    return {};
}

// company_id is not in the list, which is why updating a shared contractor leaves it shared (NULL)
// instead of handing it to the company that edited it.
std::span<const db::Column<ContractorWrite>> contractor_write_columns() {
    using R = ContractorWrite;
    using db::column;
    static constexpr std::array columns{
        column<&R::name>("name"),
        column<&R::short_name>("short_name"),
        column<&R::nip>("nip"),
        column<&R::tax_id_type>("tax_id_type"),
        column<&R::tax_id_value>("tax_id_value"),
        column<&R::regon>("regon"),
        column<&R::street>("street"),
        column<&R::building_number>("building_number"),
        column<&R::apartment_number>("apartment_number"),
        column<&R::postal_code>("postal_code"),
        column<&R::city>("city"),
        column<&R::country_code>("country_code"),
        column<&R::address_line1>("address_line1"),
        column<&R::address_line2>("address_line2"),
        column<&R::email>("email"),
        column<&R::phone>("phone"),
        column<&R::notes>("notes"),
        column<&R::is_jst>("is_jst"),
        column<&R::is_gv>("is_gv"),
        db::column<&R::email_language>("email_language"),
    };
    return columns;
}

// The country and the address lines come in separately, so the caller settles them first, and the
// payload's own country_code is not read here. A missing tax_id_type becomes "NIP" and a missing
// language Pl; an empty tax_id_type would be kept as it is. Values are placed by position, in the
// order of ContractorWrite.
ContractorWrite contractor_write(const db::models::CreateContractorPayload& p, std::string country_code,
                                 const db::models::AddressLines& lines) {
    return ContractorWrite{p.name,
                           p.short_name,
                           p.nip,
                           p.tax_id_type.value_or("NIP"),
                           p.tax_id_value,
                           p.regon,
                           p.street,
                           p.building_number,
                           p.apartment_number,
                           p.postal_code,
                           p.city,
                           std::move(country_code),
                           lines.line1,
                           lines.line2,
                           p.email,
                           p.phone,
                           p.notes,
                           p.is_jst,
                           p.is_gv,
                           p.email_language.value_or(db::EmailLanguage::Pl)};
}

// The parentheses around the company test are essential, here and in the queries below: AND binds
// tighter than OR, so without them any active shared contractor would match, whatever its id.
Result<std::optional<db::models::Contractor>> select_active_contractor(db::Connection& connection,
                                                                       std::int64_t company_id, std::int64_t id) {
    return connection.query_optional(
        "SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL) AND is_active = 1",
        contractors::read_contractor_row, id, company_id);
}

// Compares the text exactly, so "123-456-32-18" does not find "1234563218"; the caller must pass
// the form that is stored. LIMIT 1 has no ORDER BY, so which row wins is not fixed if several
// match.
Result<std::optional<db::models::Contractor>> select_contractor_by_nip(db::Connection& connection, std::string_view nip,
                                                                       std::int64_t company_id) {
    return connection.query_optional(
        "SELECT * FROM contractors WHERE nip = ? AND (company_id = ? OR company_id IS NULL) AND is_active = 1 LIMIT 1",
        contractors::read_contractor_row, nip, company_id);
}

// Both sides go through LOWER, which folds ASCII letters only: "Firma" equals "FIRMA", but "ŁAD"
// and "ład" differ. The search in select_contractors folds Polish letters as well.
Result<std::optional<db::models::Contractor>>
select_contractor_by_name(db::Connection& connection, std::string_view name, std::int64_t company_id) {
    return connection.query_optional("SELECT * FROM contractors WHERE LOWER(name) = LOWER(?) AND (company_id = ? OR "
                                     "company_id IS NULL) AND is_active = 1 LIMIT 1",
                                     contractors::read_contractor_row, name, company_id);
}

// The company's own contractors come first, then the shared ones, each group sorted by name. For
// company 7, a row with company_id 7 ranks 0 and one with NULL ranks 1.
Result<std::vector<db::models::Contractor>> select_contractors(db::Connection& connection, std::int64_t company_id,
                                                               const std::optional<std::string>& search,
                                                               bool active_only) {
    constexpr std::string_view visible = "(company_id = ? OR company_id IS NULL)";
    constexpr std::string_view order =
        "ORDER BY CASE WHEN company_id = ? THEN 0 WHEN company_id IS NULL THEN 1 ELSE 2 END, name";
    // As the invoice list searches: letters without regard to case, a NIP by its digits.
    constexpr std::string_view matches =
        "AND (contains_folded(name, ?) OR contains_folded(nip, ?) OR contains_folded(tax_id_value, ?)) ";
    // The company id appears twice in the text, in the filter and in the ORDER BY, so it is bound
    // twice even when there is no search.
    const std::string sql =
        fmt::format("SELECT * FROM contractors WHERE {}{} {}{}", active_only ? "is_active = 1 AND " : "", visible,
                    search ? matches : std::string_view(), order);
    // Five values in placeholder order: company, text for name, digits for nip, text for
    // tax_id_value, company again for the sorting. The nip column gets the converted text, while
    // tax_id_value is searched with the text as typed.
    if (search)
        return connection.query_all(sql, contractors::read_contractor_row, company_id, *search,
                                    identifiers::nip_search_text(*search), *search, company_id);
    return connection.query_all(sql, contractors::read_contractor_row, company_id, company_id);
}

// Gives the stored country of an active, visible contractor, or none if there is no such row. An
// update that relies on it must read and write in one transaction, or another writer could change
// it in between.
Result<std::optional<std::string>> select_contractor_country(db::Connection& connection, std::int64_t company_id,
                                                             std::int64_t id) {
    return connection.query_optional(
        "SELECT country_code FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL) AND "
        "is_active = 1",
        [](const db::Row& row) { return row.get<std::string>("country_code"); }, id, company_id);
}

// Does not test is_active, so the name of a deleted contractor can still be shown.
Result<std::optional<std::string>> select_contractor_name(db::Connection& connection, std::int64_t company_id,
                                                          std::int64_t id) {
    return connection.query_optional(
        "SELECT name FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL)",
        [](const db::Row& row) { return row.get<std::string>("name"); }, id, company_id);
}

// Counts deactivated contractors as existing. EXISTS yields one row holding 0 or 1 even when
// nothing matches, so there is a value to read either way.
Result<bool> contractor_exists(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    return connection.query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL))", id,
        company_id);
}

// A shared contractor is a single row, so deactivating it hides it from every company. The result
// says nothing about whether a row matched; contractor_exists answers that.
Result<void> deactivate_contractor(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    TRY(connection.execute("UPDATE contractors SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND "
                           "(company_id = ? OR company_id IS NULL)",
                           id, company_id));
    return {};
}

// The new contractor belongs to the given company; a shared one cannot be made this way, since
// company_id here is a plain number and never NULL.
Result<std::int64_t> insert_contractor(db::Connection& connection, std::int64_t company_id,
                                       const ContractorWrite& row) {
    const auto columns = contractor_write_columns();
    static const std::string sql = fmt::format("INSERT INTO contractors ({}, company_id) VALUES ({}, ?)",
                                               db::column_names(columns), db::column_placeholders(columns));
    TRY(db::execute_before(connection, sql, columns, row, company_id));
    return connection.last_insert_rowid();
}

// Reaches shared contractors too, so the edit is visible to all companies. A deactivated
// contractor does not match and stays as it was.
Result<std::int64_t> update_contractor(db::Connection& connection, std::int64_t company_id, std::int64_t id,
                                       const ContractorWrite& row) {
    const auto columns = contractor_write_columns();
    static const std::string sql =
        fmt::format("UPDATE contractors SET {}, updated_at=datetime('now') WHERE id=? AND (company_id = ? OR "
                    "company_id IS NULL) AND is_active = 1",
                    db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, row, id, company_id);
}

// Matches on id alone, so the caller must already have found the row as visible to its company.
// The NIP is passed apart from the snapshot and wins over the one in it. regon, email, phone,
// notes, is_jst, is_gv and email_language are not listed and keep their stored values.
Result<std::int64_t> update_contractor_from_snapshot(db::Connection& connection, std::int64_t id,
                                                     const db::models::ContractorSnapshot& s, std::string_view nip) {
    return connection.execute(
        "UPDATE contractors SET name=?, short_name=?, nip=?, tax_id_type=?, tax_id_value=?, street=?, "
        "building_number=?, apartment_number=?, postal_code=?, city=?, country_code=?, address_line1=?, "
        "address_line2=?, updated_at=datetime('now') WHERE id=?",
        s.name, s.short_name, nip, s.tax_id_type, s.tax_id_value, s.street, s.building_number, s.apartment_number,
        s.postal_code, s.city, s.country_code, s.address_line1, s.address_line2, id);
}

// Lists its columns by hand, in the same order as the update above and with company_id last, so a
// new snapshot field must be added to the column list, the placeholders and the values of both.
// Columns not named get the table's defaults.
Result<std::int64_t> insert_contractor_from_snapshot(db::Connection& connection,
                                                     const db::models::ContractorSnapshot& s, std::int64_t company_id) {
    TRY(connection.execute(
        "INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, street, building_number, "
        "apartment_number, postal_code, city, country_code, address_line1, address_line2, company_id) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.name, s.short_name, s.nip, s.tax_id_type, s.tax_id_value, s.street, s.building_number, s.apartment_number,
        s.postal_code, s.city, s.country_code, s.address_line1, s.address_line2, company_id));
    return connection.last_insert_rowid();
}

// Unlike an update, there is no stored country to fall back on, so a missing one becomes "PL". The
// address lines must be worked out by the caller, and the contractor becomes the given company's
// own.
Result<void> insert_imported_contractor(db::Connection& c, const db::models::CreateContractorPayload& k,
                                        const db::models::AddressLines& lines, std::int64_t company_id) {
    TRY(insert_contractor(c, company_id, contractor_write(k, k.country_code.value_or("PL"), lines)));
    return {};
}

} // namespace app_lib::registers
