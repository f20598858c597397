#include "companies/store_ksef_context.hpp"

namespace app_lib::companies {

Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT auth_context_idwew FROM company_config WHERE id = ?",
        [](const db::Row& r) { return r.get_at<std::optional<std::string>>(0); }, id);
}

} // namespace app_lib::companies
