// The registers of each company: products (its catalogue of ready-made
// invoice lines), contractors and bank accounts. Every statement is bound to
// one company and never touches another's rows. Rows of products are never
// removed: deleting clears `is_active`. Callers check what they write; the
// store only binds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/columns.hpp"
#include "db/models/invoice.hpp"
#include "db/models/party_address.hpp"
#include "db/models/registers.hpp"
#include "db/sqlite.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::registers {

// ---- products

// One row of `products`.
struct Product {
    std::int64_t id = 0;
    std::optional<std::int64_t> company_id;
    std::string name;
    std::optional<std::string> unit;
    double unit_net_price = 0;
    std::optional<double> quantity;
    std::string vat_rate;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::string currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;
    bool is_active = false;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const Product&, const Product&) = default;
};
const records::RecordDesc& describe(const Product*);

// A row of "SELECT * FROM products", columns found by name.
Result<Product> read_product_row(const db::Row& row);

// The columns a product's creation and change write, checked and rounded.
struct ProductWrite {
    std::string name;
    std::optional<std::string> unit;
    double unit_net_price = 0;
    std::optional<double> quantity;
    std::string vat_rate;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::string currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;
};
std::span<const db::Column<ProductWrite>> product_write_columns();

// By name; `search` matches the name or the PKWiU anywhere.
Result<std::vector<Product>> select_products(db::Connection& connection, std::int64_t company_id,
                                             const std::optional<std::string>& search, bool active_only);
// Active or not; none when it is another company's.
Result<std::optional<Product>> select_product(db::Connection& connection, std::int64_t company_id,
                                              std::int64_t product_id);
// Every product of the company, active or not, in the table's order.
Result<std::vector<Product>> select_all_products(db::Connection& connection, std::int64_t company_id);
// The new row's id.
Result<std::int64_t> insert_product(db::Connection& connection, std::int64_t company_id, const ProductWrite& row);
// The number of rows changed: 0 when it is not the company's.
Result<std::int64_t> update_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                    const ProductWrite& row);
Result<std::int64_t> deactivate_product(db::Connection& connection, std::int64_t company_id, std::int64_t product_id);

// ---- bank accounts

// Every account of the company, removed ones included, read by
// `read_bank_account_row` (registers/bank_accounts.hpp).
template <class Reader>
auto select_company_bank_accounts(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM bank_accounts WHERE company_id = ?", std::forward<Reader>(reader),
                                company_id);
}
// The accounts in use with the columns a configuration export writes.
template <class Reader>
auto select_exported_bank_accounts(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all(
        "SELECT id, kind, account_name, account_number, iban, swift, bank_name, identifier, description, "
        "currency_code, is_default, is_active, send_opis_rachunku, company_id, created_at, updated_at FROM "
        "bank_accounts WHERE is_active = 1 AND company_id = ?",
        std::forward<Reader>(reader), company_id);
}
// An account's kind, name and identifier, as a payment form checks it; none when it is another company's.
template <class Reader>
auto select_payment_entry(db::Connection& connection, std::int64_t id, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional(
        "SELECT kind, account_name, identifier FROM bank_accounts WHERE id = ? AND company_id = ?",
        std::forward<Reader>(reader), id, company_id);
}
// The accounts in use, those of `currency` first, then the default, then by id.
template <class Reader>
auto select_accounts_for_currency(db::Connection& connection, std::int64_t company_id, std::string_view currency,
                                  Reader&& reader) {
    return connection.query_all("SELECT * FROM bank_accounts WHERE company_id = ? AND is_active = 1 "
                                "ORDER BY (currency_code = ?) DESC, "
                                "is_default DESC, id ASC",
                                std::forward<Reader>(reader), company_id, currency);
}
// Id, number, IBAN, currency and the default and active flags of every account, by id.
template <class Reader>
auto select_account_summaries(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT id, account_number, iban, currency_code, is_default, is_active FROM "
                                "bank_accounts WHERE company_id = ? ORDER BY id",
                                std::forward<Reader>(reader), company_id);
}

// The columns an account's creation and change write, in their order; a
// creation writes `is_default` after them.
struct BankAccountWrite {
    std::string kind;
    std::string account_name;
    std::string account_number;
    std::string iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::string currency_code;
    bool send_opis_rachunku = false;
};
std::span<const db::Column<BankAccountWrite>> bank_account_write_columns();
// The written columns of a stored or imported account.
BankAccountWrite bank_account_write(const db::models::BankAccount& account);

// An account in use of the company; the access layer's no-row failure without one.
Result<db::models::BankAccount> select_active_bank_account(db::Connection& connection, std::int64_t id,
                                                           std::int64_t company_id);
// The accounts in use by currency, then by name.
Result<std::vector<db::models::BankAccount>> select_active_bank_accounts(db::Connection& connection,
                                                                         std::int64_t company_id);
// The new row's id.
Result<std::int64_t> insert_bank_account(db::Connection& connection, std::int64_t company_id,
                                         const BankAccountWrite& row, bool is_default);
// Only an account in use; the number of rows changed.
Result<std::int64_t> update_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id,
                                         const BankAccountWrite& row);
Result<std::int64_t> deactivate_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id);
// No account of the currency stays the default.
Result<void> clear_default_bank_accounts(db::Connection& connection, std::string_view currency_code,
                                         std::int64_t company_id);
Result<std::int64_t> mark_default_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id);
// Only an account in use that is the default.
Result<std::int64_t> unmark_default_bank_account(db::Connection& connection, std::int64_t company_id, std::int64_t id);

// The account in use that an imported one stands for: an "other" entry by its
// identifier and name, a bank account by its number and IBAN, or by either
// when one of them is blank.
Result<std::optional<std::int64_t>>
find_imported_bank_account(db::Connection& connection, const db::models::BankAccount& account, std::int64_t company_id);
Result<std::int64_t> update_imported_bank_account(db::Connection& connection, const db::models::BankAccount& account,
                                                  std::int64_t id, std::int64_t company_id);
Result<void> insert_imported_bank_account(db::Connection& connection, const db::models::BankAccount& account,
                                          std::int64_t company_id);

// ---- contractors

// The company's contractors and the shared ones, removed ones included.
template <class Reader>
auto select_company_contractors(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM contractors WHERE company_id = ? OR company_id IS NULL",
                                std::forward<Reader>(reader), company_id);
}
// The company's contractors and the shared ones in use.
template <class Reader>
auto select_exported_contractors(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all(
        "SELECT * FROM contractors WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL)",
        std::forward<Reader>(reader), company_id);
}
// The columns a contractor's creation and change write, in their order.
struct ContractorWrite {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    bool is_jst = false;
    bool is_gv = false;
    db::EmailLanguage email_language = db::EmailLanguage::Pl;
};
std::span<const db::Column<ContractorWrite>> contractor_write_columns();
// A checked payload with its settled country and address lines.
ContractorWrite contractor_write(const db::models::CreateContractorPayload& payload, std::string country_code,
                                 const db::models::AddressLines& lines);

// The contractors a company sees are its own and the shared ones (no company).
Result<std::optional<db::models::Contractor>> select_active_contractor(db::Connection& connection,
                                                                       std::int64_t company_id, std::int64_t id);
Result<std::optional<db::models::Contractor>> select_contractor_by_nip(db::Connection& connection, std::string_view nip,
                                                                       std::int64_t company_id);
// The name compared without regard to case.
Result<std::optional<db::models::Contractor>> select_contractor_by_name(db::Connection& connection,
                                                                        std::string_view name, std::int64_t company_id);
// The company's own first, then the shared ones, each by name; `search`
// matches the name, the NIP or the identifier anywhere.
Result<std::vector<db::models::Contractor>> select_contractors(db::Connection& connection, std::int64_t company_id,
                                                               const std::optional<std::string>& search,
                                                               bool active_only);
// The stored country of an active contractor; none without one.
Result<std::optional<std::string>> select_contractor_country(db::Connection& connection, std::int64_t company_id,
                                                             std::int64_t id);
// The name of a contractor of the company, active or not (one just deleted); none without the row.
Result<std::optional<std::string>> select_contractor_name(db::Connection& connection, std::int64_t company_id,
                                                          std::int64_t id);
// Active or not.
Result<bool> contractor_exists(db::Connection& connection, std::int64_t company_id, std::int64_t id);
Result<void> deactivate_contractor(db::Connection& connection, std::int64_t company_id, std::int64_t id);
// The new row's id.
Result<std::int64_t> insert_contractor(db::Connection& connection, std::int64_t company_id, const ContractorWrite& row);
// The number of rows changed: 0 when no active contractor of the company has the id.
Result<std::int64_t> update_contractor(db::Connection& connection, std::int64_t company_id, std::int64_t id,
                                       const ContractorWrite& row);
// An invoice's inline party over a stored contractor (`nip` trimmed), or as a new one.
Result<std::int64_t> update_contractor_from_snapshot(db::Connection& connection, std::int64_t id,
                                                     const db::models::ContractorSnapshot& snapshot,
                                                     std::string_view nip);
Result<std::int64_t> insert_contractor_from_snapshot(db::Connection& connection,
                                                     const db::models::ContractorSnapshot& snapshot,
                                                     std::int64_t company_id);

// An imported contractor with its checked address lines, as the company's own.
Result<void> insert_imported_contractor(db::Connection& connection,
                                        const db::models::CreateContractorPayload& contractor,
                                        const db::models::AddressLines& lines, std::int64_t company_id);

} // namespace app_lib::registers
