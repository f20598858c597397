#include "commands/background_work.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "coordination/companies.hpp"
#include "db/sqlite.hpp"
#include "util/log.hpp"

namespace app_lib::commands::background_work {

namespace {
constexpr std::string_view companies_target = "app_lib::background::companies";
}

const records::RecordDesc& describe(const CompanyBackgroundState*) {
    using R = CompanyBackgroundState;
    using records::field;
    static const records::RecordDesc desc("CompanyBackgroundState",
                                          {
                                              field<&R::company_id>("company_id"),
                                              field<&R::background_enabled>("background_enabled"),
                                              field<&R::has_credentials>("has_credentials"),
                                              field<&R::credential_error>("credential_error", records::optional),
                                              field<&R::ready_to_send_count>("ready_to_send_count"),
                                          });
    return desc;
}

Result<void> set_company_background_enabled(const CommandContext& context, std::int64_t company_id, bool enabled) {
    auto guard = app_state::read_db_pool(*context.state);
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY((*guard)->acquire());
        return connection->execute("UPDATE company_config SET background_enabled = ?, updated_at = datetime('now') "
                                   "WHERE id = ? AND is_active = 1",
                                   static_cast<std::int64_t>(enabled ? 1 : 0), company_id);
    }();
    if (!changed) {
        log::error(companies_target, "Nie udało się zapisać pracy w tle firmy {}: {}", company_id,
                   changed.error().message);
        return fail("Nie udało się zapisać ustawienia pracy w tle");
    }
    if (*changed == 0)
        return fail(
            fmt::format("Nie udało się zapisać ustawienia pracy w tle: nie znaleziono firmy o id {}", company_id));
    log::info(companies_target, "Praca w tle firmy {}: {}", company_id, enabled ? "włączona" : "wyłączona");
    return {};
}

Result<std::vector<CompanyBackgroundState>> list_background_states(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    auto rows = [&]() -> Result<std::vector<CompanyBackgroundState>> {
        auto connection = TRY(pool->acquire());
        return connection->query_all(
            fmt::format("SELECT cc.id, cc.background_enabled, {} AS has_credentials, (SELECT COUNT(*) FROM invoices i "
                        "WHERE i.company_id = cc.id AND i.ksef_status = 'ready_to_send' AND i.direction = 'issued' "
                        "AND i.document_kind = 'invoice') AS ready_to_send_count FROM company_config cc WHERE "
                        "cc.is_active = 1 ORDER BY cc.id",
                        coordination::has_credentials_sql),
            [](const db::Row& row) -> Result<CompanyBackgroundState> {
                CompanyBackgroundState state;
                state.company_id = row.int64(0);
                state.background_enabled = row.int64(1) != 0;
                state.has_credentials = row.int64(2) != 0;
                state.ready_to_send_count = row.int64(3);
                return state;
            });
    }();
    if (!rows) return fail(fmt::format("Nie udało się odczytać stanu pracy w tle: {}", rows.error().message));
    for (auto& state : *rows) state.credential_error = TRY(ksef::load_credential_error(pool, state.company_id));
    return rows;
}

std::vector<CommandRow> background_work_command_rows() {
    return {
        command("list_background_states", RunMode::Task, ErrorForm::Text, &list_background_states),
        command("set_company_background_enabled", RunMode::Task, ErrorForm::Text, &set_company_background_enabled,
                param<std::int64_t>("companyId"), param<bool>("enabled")),
    };
}

} // namespace app_lib::commands::background_work
