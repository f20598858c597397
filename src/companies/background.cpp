/*
 * Lists the companies for background work, each with the time of its last sync and, where a
 * credential error is stored, the time of that refusal. One query reads the candidates, then the
 * stored errors are loaded company by company. A failure in either step fails the whole list,
 * while a badly written time does not.
 */
#include "companies/background.hpp"

#include <fmt/format.h>

#include "companies/credential_error.hpp"
#include "companies/store_ksef.hpp"
#include "util/log.hpp"

namespace app_lib::companies {

namespace {
constexpr std::string_view background_companies_target = "app_lib::background::companies";
}

// None stands for both a missing and an unreadable time; only the unreadable one is logged.
std::optional<util::SysTime> parse_last_background_sync_at(const std::optional<std::string>& text,
                                                           std::int64_t company_id) {
    if (!text) return std::nullopt;
    if (auto parsed = util::parse_rfc3339(*text)) return parsed;
    log::warn(background_companies_target, "praca w tle: zły last_background_sync_at '{}' firmy {}: {}", *text,
              company_id, "nie jest to czas RFC 3339 z przesunięciem strefy");
    return std::nullopt;
}

Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool) {
    struct Row {
        std::int64_t id = 0;
        std::string nip;
        std::optional<std::string> stamp;
        bool has_credential_error = false;
    };
    // The lambda runs at once and releases its connection on return, before load_credential_error
    // uses the same pool. The numbers in it are positions in the query's column list.
    auto rows = [&]() -> Result<std::vector<Row>> {
        auto connection = TRY(pool->acquire());
        return select_background_candidates(*connection, [](const db::Row& row) -> Result<Row> {
            return Row{row.int64(0), row.text(1), row.opt_text(2), row.int64(3) != 0};
        });
    }();
    if (!rows) return fail(fmt::format("Nie udało się odczytać listy firm do pracy w tle: {}", rows.error().text()));

    std::vector<BackgroundCompany> companies;
    for (auto& row : *rows) {
        std::optional<util::SysTime> refused_at;
        if (row.has_credential_error) {
            // The flag spares companies without an error this second read. If the error is gone by
            // now, refused_at stays empty.
            auto error = ksef::load_credential_error(pool, row.id);
            if (!error)
                return fail(fmt::format("Nie udało się odczytać listy firm do pracy w tle: {}", error.error().text()));
            // An unreadable time counts as now: the company waits its interval.
            if (*error) refused_at = util::parse_rfc3339((*error)->occurred_at).value_or(util::now());
        }
        companies.push_back({row.id, std::move(row.nip), parse_last_background_sync_at(row.stamp, row.id), refused_at});
    }
    return companies;
}

} // namespace app_lib::companies
