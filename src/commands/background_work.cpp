/*
 * Answers the front-end's questions about background work per company and stores its switch. The
 * list is put together under one read guard in two stages: rows, queue counts and sync outcomes
 * over one connection, then the credential errors and the served list through the pool. The stages
 * are joined by company id, with the company rows deciding which states exist and in what order.
 */
#include "commands/background_work.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/background.hpp"
#include "companies/store.hpp"
#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "ksef/store_sync_failures.hpp"
#include "ksef/sync_failures.hpp"
#include "util/log.hpp"

namespace app_lib::commands::background_work {

namespace {
constexpr std::string_view companies_target = "app_lib::background::companies";
}

const records::RecordDesc& describe(const CompanyBackgroundState*) {
    using R = CompanyBackgroundState;
    using records::field;
    // The keys here are the names the answer carries; the fields marked optional are those that
    // may hold nothing.
    static const records::RecordDesc desc(
        "CompanyBackgroundState", {
                                      field<&R::company_id>("company_id"),
                                      field<&R::background_enabled>("background_enabled"),
                                      field<&R::has_credentials>("has_credentials"),
                                      field<&R::credential_error>("credential_error", records::optional),
                                      field<&R::ready_to_send_count>("ready_to_send_count"),
                                      field<&R::sending_count>("sending_count"),
                                      field<&R::served>("served"),
                                      field<&R::last_successful_sync_at>("last_successful_sync_at", records::optional),
                                      field<&R::last_failed_sync_at>("last_failed_sync_at", records::optional),
                                      field<&R::last_sync_failure>("last_sync_failure", records::optional),
                                      field<&R::last_sync_failure_stands>("last_sync_failure_stands"),
                                  });
    return desc;
}

Result<void> set_company_background_enabled(const CommandContext& context, std::int64_t company_id, bool enabled) {
    auto guard = app_state::read_db_pool(*context.state);
    // A failed acquire and a failed update meet in one result: the log gets the cause, the
    // front-end only the general text.
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY((*guard)->acquire());
        return companies::set_background_enabled(*connection, company_id, enabled);
    }();
    if (!changed) {
        log::error(companies_target, "Nie udało się zapisać pracy w tle firmy {}: {}", company_id,
                   changed.error().text());
        return fail("Nie udało się zapisać ustawienia pracy w tle");
    }
    // The update of an unknown id is no database error, it just changes no row. Without this test
    // the command would report success for a company that does not exist.
    if (*changed == 0)
        return fail(
            fmt::format("Nie udało się zapisać ustawienia pracy w tle: nie znaleziono firmy o id {}", company_id));
    log::info(companies_target, "Praca w tle firmy {}: {}", company_id, enabled ? "włączona" : "wyłączona");
    return {};
}

Result<std::vector<CompanyBackgroundState>> list_background_states(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    // The connection lives only inside this lambda, so it is given back before the steps below ask
    // the pool again.
    auto rows = [&]() -> Result<std::vector<CompanyBackgroundState>> {
        auto connection = TRY(pool->acquire());
        // Company id to the pair of invoices ready and being sent. A company without a row here
        // keeps the zeros its state starts with.
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> queued;
        TRY(invoices::store::visit_queued_counts(*connection, [&](const db::Row& row) -> Result<void> {
            queued[row.int64(0)] = {row.int64(1), row.int64(2)};
            return {};
        }));
        std::map<std::int64_t, ksef::StoredSyncAttempts> attempts;
        // Keyed by company, as company_sync_outcomes looks the stored attempts up there and joins
        // them with what the state of this process holds.
        for (auto& row : TRY(ksef::select_sync_attempts(*connection))) attempts[row.company_id] = std::move(row);
        std::vector<CompanyBackgroundState> states;
        for (const auto& row : TRY(companies::list_company_background_rows(*connection))) {
            CompanyBackgroundState state;
            state.company_id = row.company_id;
            state.background_enabled = row.background_enabled;
            state.has_credentials = row.has_credentials;
            if (auto found = queued.find(row.company_id); found != queued.end())
                std::tie(state.ready_to_send_count, state.sending_count) = found->second;
            auto outcomes = ksef::company_sync_outcomes(*context.state, attempts, row.company_id);
            // Worked out before the three moves below, which empty the outcomes it is computed
            // from.
            state.last_sync_failure_stands =
                ksef::sync_failure_stands(ksef::latest_success(outcomes), outcomes.failed_at);
            state.last_successful_sync_at = std::move(outcomes.succeeded_at);
            state.last_failed_sync_at = std::move(outcomes.failed_at);
            state.last_sync_failure = std::move(outcomes.failure);
            states.push_back(std::move(state));
        }
        return states;
    }();
    if (!rows) return fail(fmt::format("Nie udało się odczytać stanu pracy w tle: {}", rows.error().text()));
    // One read per company, and the first that fails ends the whole command: a list with an unread
    // credential error would look like one without errors.
    for (auto& state : *rows) state.credential_error = TRY(ksef::load_credential_error(pool, state.company_id));
    // Whether work runs is the background loop's own list, not a rule repeated here.
    const auto served = TRY(companies::list_background_companies(pool));
    // Matched by id over the whole served list for each state. A company missing there gets false,
    // even with its switch on and credentials stored.
    for (auto& state : *rows)
        state.served = std::ranges::any_of(served, [&](const auto& company) { return company.id == state.company_id; });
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
