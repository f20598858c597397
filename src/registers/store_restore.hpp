// The registers' part of a backup's restore: removing a company's products,
// contractors and bank accounts before it, and inserting the archived rows.
//
// An archived row keeps its id while no row of its table holds it, else the
// database gives it a new one; each insert answers the id the row got. The
// register's checks have already passed on the rows. Everything runs on the
// caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/registers.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::registers {

// ---- a company's rows; each answers the rows deleted

Result<std::int64_t> delete_company_products(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_contractors(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> delete_company_bank_accounts(db::Connection& connection, std::int64_t company_id);
// The shared contractors (no company) that no document, template, schedule
// or further party of any company names.
Result<std::int64_t> delete_unused_shared_contractors(db::Connection& connection);

// ---- archived rows

// A product as the archive gives it, each field as read: a field the archive
// lacks stays NULL, and the table's own rules refuse what they refuse.
struct RestoredProduct {
    std::optional<std::string> name;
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
    bool is_active = true;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};
Result<std::int64_t> insert_restored_product(db::Connection& connection, std::int64_t company_id,
                                             std::optional<std::int64_t> archived_id, const RestoredProduct& product);

// Whether a shared contractor (no company) has the id.
Result<bool> shared_contractor_exists(db::Connection& connection, std::int64_t id);
// Overwrites the shared contractor of the archived row's id with the row.
Result<std::int64_t> update_restored_shared_contractor(db::Connection& connection,
                                                       const db::models::Contractor& contractor);
// The row under `company_id`, or shared without one.
Result<std::int64_t> insert_restored_contractor(db::Connection& connection, const db::models::Contractor& contractor,
                                                std::optional<std::int64_t> company_id);

Result<std::int64_t> insert_restored_bank_account(db::Connection& connection, const db::models::BankAccount& account,
                                                  std::int64_t company_id);

} // namespace app_lib::registers
