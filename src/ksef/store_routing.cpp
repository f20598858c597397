/*
 * Looks up which company a NIP and party name route to; both must match as stored, and a pair
 * without a rule gives an empty optional.
 */
#include "ksef/store_routing.hpp"

namespace app_lib::ksef {

Result<std::optional<std::int64_t>> select_profile_route(db::Connection& connection, std::string_view nip,
                                                         std::string_view party_name) {
    return connection.query_optional(
        "SELECT company_id FROM profile_name_routes WHERE nip = ? AND party_name = ?",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, nip, party_name);
}

} // namespace app_lib::ksef
