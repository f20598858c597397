/*
 * Checks that the requested company can be chosen, stores the choice, then moves the sessions and
 * tells the window. The stored preference comes first because it is the step that can still refuse
 * the switch; what follows no longer fails the command.
 */
#include "commands/company_switch.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/companies.hpp"
#include "companies/companies.hpp"
#include "companies/store.hpp"
#include "db/app_preferences.hpp"
#include "ksef/orchestration/session.hpp"
#include "util/log.hpp"

namespace app_lib::commands {

namespace {

// These messages are logged under the companies target, not under this file's name.
constexpr std::string_view switch_target = "app_lib::commands::companies";

// A company whose column does not read is still chosen: the window gets it
// with that column's text in its place.
Result<db::models::CompanyConfigReading> read_and_choose_company(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    auto company = TRY(companies::select_active_company_reading(*connection, company_id));
    if (!company) return fail(ErrorKind::NotFound, "Firma nie istnieje lub jest nieaktywna");
    // Stored only after the row was found, so the preference is not pointed at an inactive or
    // absent company.
    TRY(db::store_active_company_id(*connection, company_id));
    return std::move(*company);
}

Result<nlohmann::ordered_json> switch_company(const CommandContext& context, std::int64_t company_id) {
    auto& state = *context.state;
    auto company = [&] {
        auto guard = app_state::read_db_pool(state);
        return read_and_choose_company(*guard, company_id);
    }();
    if (!company) return fail(std::move(company.error()));
    const auto previous = ksef::orchestration::switch_active_company(state.ksef_session, company_id);
    // Choosing the company that is already active keeps its background sync error; only a real
    // change clears it.
    if (previous != company_id) app_state::clear_background_sync_error(state.bg_sync_errors, company_id);
    auto value = company_commands::company_value(*company);
    // A lost event is logged and the command still succeeds, because the switch is already stored
    // and the caller gets the same value as its result.
    if (context.app.frontend) {
        if (auto sent = context.app.frontend->emit("company:switched", nlohmann::json(value)); !sent)
            log::error(switch_target, "Failed to emit company:switched event for company_id={}: {}", company_id,
                       sent.error().text());
    }
    return value;
}

} // namespace

std::vector<CommandRow> company_switch_command_rows() {
    return {
        command("switch_company", RunMode::Task, ErrorForm::Text, &switch_company, param<std::int64_t>("companyId")),
    };
}

} // namespace app_lib::commands
