// A company's register of bank accounts ("bank") and other payment methods
// ("other"), one table `bank_accounts`, and the checks every entry passes
// before it is written.
//
// Values are stored exactly as entered; the checks look at them as received
// (an IBAN is upper-cased for its test only). Within a company at most one
// entry per currency carries `is_default` after the commands that raise the
// flag, which clear it on the currency's other entries in the same
// transaction; nothing promotes an entry when the default goes. Rows are
// never removed: deleting clears `is_active`. An entry of another company
// behaves as if it did not exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/registers.hpp"
#include "db/validation.hpp"
#include "util/result.hpp"

namespace app_lib::registers::bank_accounts {

// A row of "SELECT * FROM bank_accounts", columns found by name.
Result<db::models::BankAccount> read_bank_account_row(const db::Row& row);

// The register's own check of an entry's values, for the other doors that
// write entries (the backup restore): the first refusal, naming its field.
Result<void> check_bank_account_fields(const db::models::CreateBankAccountPayload& payload);

// The entry's check: passes when it may be written, else the first failing
// rule's refusal naming the payload key it is about. Absent texts come as empty
// ones; `lenient` skips the NRB and IBAN checksums only.
enum class Checksums { Checked, Skipped };
// The account's texts by the invoice's text rule, the refusal naming the
// field; for the create and update payloads and the stored or imported
// record alike (their fields have the same names).
template <class Account> Result<void> check_bank_account_texts(const Account& a) {
    return db::check_text_fields({
        {"Rodzaj konta", "kind", a.kind, db::fa3_code_chars, db::Identifier::Yes},
        {"Nazwa konta", "account_name", a.account_name, db::fa3_text_chars},
        {"Numer konta", "account_number", a.account_number, db::fa3_code_chars, db::Identifier::Yes},
        {"IBAN", "iban", a.iban, db::fa3_code_chars, db::Identifier::Yes},
        {"SWIFT", "swift", a.swift, db::fa3_code_chars, db::Identifier::Yes},
        {"Nazwa banku", "bank_name", a.bank_name, db::fa3_text_chars},
        {"Identyfikator konta", "identifier", a.identifier, db::fa3_text_chars, db::Identifier::Yes},
        {"Opis rachunku", "description", a.description, db::fa3_text_chars},
        {"Waluta konta", "currency_code", a.currency_code, db::fa3_code_chars, db::Identifier::Yes},
    });
}

Result<void> validate_payment_entry(std::string_view kind, std::string_view account_name,
                                    std::string_view account_number, std::string_view iban, std::string_view swift,
                                    std::string_view identifier, Checksums checksums);

// An active entry of the company; no such row is the database layer's row-not-found text.
Result<db::models::BankAccount> fetch_active_bank_account(const db::Pool& pool, std::int64_t id,
                                                          std::int64_t company_id);

Result<std::vector<db::models::BankAccount>> list_bank_accounts_for_company(const db::Pool& pool,
                                                                            std::int64_t company_id);
Result<db::models::BankAccount> create_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                                const db::models::CreateBankAccountPayload& payload);
Result<db::models::BankAccount> update_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                                std::int64_t id,
                                                                const db::models::CreateBankAccountPayload& payload);
Result<void> delete_bank_account_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id);
Result<db::models::BankAccount> set_default_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                                     std::int64_t id);
Result<db::models::BankAccount> unset_default_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                                       std::int64_t id);

// The same on the caller's connection, inside the caller's transaction (the
// pool forms above run each in a transaction of its own).
Result<db::models::BankAccount> fetch_active_bank_account(db::Connection& connection, std::int64_t id,
                                                          std::int64_t company_id);
Result<db::models::BankAccount> create_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                                const db::models::CreateBankAccountPayload& payload);
Result<db::models::BankAccount> update_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                                std::int64_t id,
                                                                const db::models::CreateBankAccountPayload& payload);
Result<void> delete_bank_account_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t id);
Result<db::models::BankAccount> set_default_bank_account_for_company(db::Connection& connection,
                                                                     std::int64_t company_id, std::int64_t id);
Result<db::models::BankAccount> unset_default_bank_account_for_company(db::Connection& connection,
                                                                       std::int64_t company_id, std::int64_t id);

} // namespace app_lib::registers::bank_accounts
