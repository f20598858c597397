/*
 * Runs the two invoice-related statements that need no caller's row mapper: one claims a shared
 * contractor, the other looks up a default account.
 */
#include "registers/store_invoice_refs.hpp"

namespace app_lib::registers {

Result<std::int64_t> adopt_shared_contractor(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    // The NULL test lets only the first claim succeed; a contractor that already has a company
    // matches no row.
    return connection.execute("UPDATE contractors SET company_id = ? WHERE id = ? AND company_id IS NULL", company_id,
                              id);
}

Result<std::optional<std::int64_t>> default_bank_account_id(db::Connection& connection, std::int64_t company_id,
                                                            std::string_view currency_code) {
    // Only the stored code is upper-cased: a stored "pln" matches "PLN", but passing "pln" finds
    // nothing.
    return connection.query_optional(
        "SELECT id FROM bank_accounts WHERE company_id = ? AND is_active = 1 AND is_default = 1 AND "
        "upper(currency_code) = ? ORDER BY id LIMIT 1",
        [](const db::Row& row) { return row.get_first<std::int64_t>(); }, company_id, currency_code);
}

} // namespace app_lib::registers
