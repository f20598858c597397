#include "coordination/companies.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace app_lib::coordination {

std::string load_company_name(const db::Pool& pool, std::int64_t company_id) {
    auto name = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return connection->query_optional(
            "SELECT company_name FROM company_config WHERE id = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, company_id);
    }();
    if (!name) {
        log::warn("app_lib::background::companies", "Nie udało się odczytać nazwy firmy {}: {}", company_id,
                  name.error().message);
        return fmt::format("Firma {}", company_id);
    }
    if (!*name) return fmt::format("Firma {}", company_id);
    return std::move(**name);
}

} // namespace app_lib::coordination
