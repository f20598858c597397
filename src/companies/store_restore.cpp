#include "companies/store_restore.hpp"

#include <array>

#include <fmt/format.h>

#include "db/columns.hpp"

namespace app_lib::companies {

namespace {

using C = db::models::CompanyConfig;
using db::column;
constexpr std::array restored_columns{
    column<&C::company_name>("company_name"),
    column<&C::nip>("nip"),
    column<&C::regon>("regon"),
    column<&C::krs>("krs"),
    column<&C::street>("street"),
    column<&C::building_number>("building_number"),
    column<&C::apartment_number>("apartment_number"),
    column<&C::postal_code>("postal_code"),
    column<&C::city>("city"),
    column<&C::country_code>("country_code"),
    column<&C::address_line1>("address_line1"),
    column<&C::address_line2>("address_line2"),
    column<&C::email>("email"),
    column<&C::phone>("phone"),
    column<&C::invoice_number_pattern>("invoice_number_pattern"),
    column<&C::download_filename_pattern>("download_filename_pattern"),
    column<&C::correction_number_pattern>("correction_number_pattern"),
    column<&C::next_correction_sequence>("next_correction_sequence"),
    column<&C::last_correction_period>("last_correction_period"),
};

} // namespace

Result<std::int64_t> update_restored_company(db::Connection& connection, std::int64_t id,
                                             const db::models::CompanyConfig& company,
                                             const std::optional<std::string>& auth_context_idwew) {
    const std::span<const db::Column<C>> columns(restored_columns);
    static const std::string sql = fmt::format(
        "UPDATE company_config SET {}, auth_context_idwew=?, updated_at=datetime('now') WHERE id=? AND is_active = 1",
        db::column_assignments(columns));
    return db::execute_before(connection, sql, columns, company, auth_context_idwew, id);
}

} // namespace app_lib::companies
