/*
 * Resolves a party's NIP to the id of an active contractor row that belongs to the given company,
 * or to an empty optional when none matches.
 */
#include "registers/store_ksef.hpp"

namespace app_lib::registers {

Result<std::optional<std::int64_t>> find_company_contractor_id(db::Connection& connection, std::string_view nip,
                                                               std::int64_t company_id) {
    return connection.query_optional(
        "SELECT id FROM contractors WHERE nip = ? AND company_id = ? AND is_active = 1",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, nip, company_id);
}

} // namespace app_lib::registers
