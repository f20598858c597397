/*
 * Moves the active company's `last_sync_at` markers to a moment chosen by the user. The target
 * text is checked and brought to one UTC form before the database is touched. Then one transaction
 * reads the old marker of each subject type, writes the new one and commits. The old values serve
 * only the closing log record, and the caller gets back the stored text.
 */
#include "ksef/orchestration/rewind.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.hpp"
#include "db/sqlite.hpp"
#include "ksef/sync/backward.hpp"
#include "ksef/sync/months.hpp"
#include "ksef/sync/store_markers.hpp"
#include "ksef/sync_failures.hpp"
#include "records/record.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::string_view rewind_target = "app_lib::ksef::orchestration::rewind";

} // namespace

Result<util::SysTime> validate_rewind_date(std::string_view target, util::SysTime now) {
    const auto moment = util::parse_rfc3339(target);
    if (!moment)
        return fail(fmt::format("Nieprawidłowy format daty '{}' (oczekiwano RFC 3339): {}", target,
                                "to nie jest data z godziną i strefą czasu, np. 2026-03-01T00:00:00Z"));
    // Compared by UTC calendar day, so an offset can move the target to the day before:
    // 2026-03-01T00:30:00+01:00 counts as 2026-02-28.
    if (util::utc_date(*moment) < sync::ksef_start_date)
        return fail(fmt::format("Data {} jest wcześniejsza niż obowiązkowy start KSeF ({}). Wybierz późniejszą datę.",
                                target, util::format_date(sync::ksef_start_date)));
    if (*moment > now)
        return fail(fmt::format("Data {} jest w przyszłości. Wybierz datę nie późniejszą niż teraz.", target));
    return *moment;
}

Result<std::string> rewind_sync_markers(const app_state::KsefSession& session,
                                        const std::shared_ptr<db::GuardedPool>& guarded, std::string_view target_date) {
    const auto moment = TRY(validate_rewind_date(target_date, util::now()));
    const std::string target = sync::sync_timestamp(moment);
    const auto company_id = TRY(app_state::require_active_company_id(session));
    // The guard is a temporary that ends with this statement; the copied pool is what the rest of
    // the method works with.
    const db::Pool pool = *app_state::PoolReadGuard(guarded);

    const auto opened = [](const Error& error) {
        return util::log_error_with_context(error, "Nie udało się otworzyć transakcji");
    };
    // Declared before the transaction and therefore destroyed after it, so the transaction never
    // outlives its connection.
    auto connection = pool->acquire();
    if (!connection) return fail(opened(connection.error()));
    auto transaction = db::Transaction::begin(**connection);
    if (!transaction) return fail(opened(transaction.error()));

    const auto subject_types = TRY(load_auth_context_idwew(pool, company_id));
    // All old markers are read before the first write, otherwise the log would show the new
    // values. A marker never set appears as NULL.
    std::vector<std::string> previous;
    for (const auto subject_type : subject_types) {
        auto value = sync::read_last_sync_at_on(transaction->connection(), company_id, subject_type);
        if (!value)
            return fail(util::log_error_with_context(value.error(), "Błąd odczytu last_sync_at przed cofnięciem"));
        previous.push_back(fmt::format("{}={}", records::enum_text(subject_type), value->value_or("NULL")));
    }
    // A failure at any subject type returns before the commit, so the types already written in
    // this loop are not kept either.
    for (const auto subject_type : subject_types)
        if (auto stored = sync::store_last_sync_at_on(transaction->connection(), company_id, subject_type, target);
            !stored)
            return fail(util::log_error_with_context(
                stored.error(), fmt::format("Nie udało się cofnąć last_sync_at dla subject_type='{}'",
                                            records::enum_text(subject_type))));
    if (auto committed = transaction->commit(); !committed)
        return fail(util::log_error_with_context(committed.error(), "Nie udało się zatwierdzić transakcji cofnięcia"));

    log::info(rewind_target, "KSeF rewind (company {}): last_sync_at {} → {}", company_id, fmt::join(previous, ", "),
              target);
    return target;
}

} // namespace app_lib::ksef::orchestration
