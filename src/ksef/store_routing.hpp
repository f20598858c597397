// The reads of the routing rules (`profile_name_routes`); their writes stand
// in ksef/store.hpp. A rule matches its NIP and party name exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// The company of the rule for (NIP, party name); none without one.
Result<std::optional<std::int64_t>> select_profile_route(db::Connection& connection, std::string_view nip,
                                                         std::string_view party_name);

// Columns id, nip, party_name, company_id, company_name ('' without the
// company's row) of every rule, by NIP and name; read by `reader`.
template <class Reader> auto select_profile_routes(db::Connection& connection, Reader&& reader) {
    return connection.query_all(
        "SELECT r.id, r.nip, r.party_name, r.company_id, COALESCE(c.company_name, '') AS company_name "
        "FROM profile_name_routes r LEFT JOIN company_config c ON c.id = r.company_id ORDER BY r.nip, r.party_name",
        std::forward<Reader>(reader));
}

} // namespace app_lib::ksef
