#include "coordination/companies.hpp"

#include <fmt/format.h>

#include "ksef/credential_error.hpp"
#include "ksef/store.hpp"
#include "util/log.hpp"

namespace app_lib::coordination {

namespace {
constexpr std::string_view companies_target = "app_lib::background::companies";
}

std::optional<util::SysTime> parse_last_background_sync_at(const std::optional<std::string>& text,
                                                           std::int64_t company_id) {
    if (!text) return std::nullopt;
    if (auto parsed = util::parse_rfc3339(*text)) return parsed;
    log::warn(companies_target, "praca w tle: zły last_background_sync_at '{}' firmy {}: {}", *text, company_id,
              "nie jest to czas RFC 3339 z przesunięciem strefy");
    return std::nullopt;
}

Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool) {
    auto rows = [&]() -> Result<std::vector<ksef::BackgroundCandidateRow>> {
        auto connection = TRY(pool->acquire());
        return ksef::list_background_candidates(*connection);
    }();
    if (!rows) return fail(fmt::format("Nie udało się odczytać listy firm do pracy w tle: {}", rows.error().message));

    std::vector<BackgroundCompany> companies;
    for (auto& row : *rows) {
        if (row.has_credential_error) {
            auto error = ksef::load_credential_error(pool, row.id);
            if (!error)
                return fail(fmt::format("Nie udało się odczytać listy firm do pracy w tle: {}", error.error().message));
            if (*error) {
                log::debug(companies_target, "praca w tle: firma {} pominięta — błąd danych logowania", row.id);
                continue;
            }
        }
        companies.push_back({row.id, std::move(row.nip), parse_last_background_sync_at(row.stamp, row.id)});
    }
    return companies;
}

std::string load_company_name(const db::Pool& pool, std::int64_t company_id) {
    auto name = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return connection->query_optional(
            "SELECT company_name FROM company_config WHERE id = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, company_id);
    }();
    if (!name) {
        log::warn(companies_target, "Nie udało się odczytać nazwy firmy {}: {}", company_id, name.error().message);
        return fmt::format("Firma {}", company_id);
    }
    if (!*name) return fmt::format("Firma {}", company_id);
    return std::move(**name);
}

} // namespace app_lib::coordination
