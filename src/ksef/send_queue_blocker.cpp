/*
 * Keeps a company's send-queue blocker in step with what a queue pass learned.
 * decide_blocker_verdict turns the end of a pass into blocked, clear or unknown;
 * set_send_queue_blocker then applies the verdict to the database and hands the resulting change
 * to the event sink. Unknown leaves the stored row alone, so a doubtful pass neither raises nor
 * lifts a blocker. Failures while applying are logged and not returned, which keeps them from
 * failing the pass.
 */
#include "ksef/send_queue_blocker.hpp"

#include "ksef/send_preflight.hpp"
#include "ksef/store_sending.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::ksef {

namespace {

// Used for the log text alone. Unknown leaves the switch and shares the final return, which also
// gives the function a result for a value outside the enumeration.
std::string_view verdict_name(BlockerVerdict::Kind kind) {
    switch (kind) {
    case BlockerVerdict::Kind::Blocked: return "blocked";
    case BlockerVerdict::Kind::Clear: return "clear";
    case BlockerVerdict::Kind::Unknown: break;
    }
    return "unknown";
}

// What the update changed, or the failure's text.
Result<core_events::BlockerChange> apply_verdict(const db::Pool& pool, std::int64_t company_id,
                                                 const BlockerVerdict& verdict) {
    // Unknown must not come in here: whatever is not Clear is written as a blocker with the
    // verdict's reason. set_send_queue_blocker returns early on Unknown for that reason.
    if (verdict.kind == BlockerVerdict::Kind::Clear) {
        constexpr std::string_view context = "Nie udało się zdjąć blokady kolejki wysyłki";
        auto connection = pool->acquire();
        if (!connection) return fail(util::logged_error(connection.error().context(context)));
        auto deleted = delete_send_queue_blocker(**connection, company_id);
        if (!deleted) return fail(util::logged_error(deleted.error().context(context)));
        // There was no blocker to delete, the usual case for a healthy company, so nothing is
        // logged or reported as cleared.
        if (*deleted == 0) return core_events::BlockerChange::unchanged();
        log::info(send_queue_blocker_log_target, "Queue: blocker of company {} cleared", company_id);
        return core_events::BlockerChange::cleared();
    }
    // The old reason has to be read before the upsert replaces it. With "A" stored, a verdict of
    // "A" still runs the upsert but is reported as unchanged, while "B" is reported as set.
    const auto current = TRY(get_send_queue_blocker_row(pool, company_id));
    const bool changed = !current || current->reason != verdict.reason;
    constexpr std::string_view context = "Nie udało się zapisać blokady kolejki wysyłki";
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context(context)));
    auto written = upsert_send_queue_blocker(**connection, company_id, verdict.reason);
    if (!written) return fail(util::logged_error(written.error().context(context)));
    // An upsert that hands back no row has nothing to report, so it counts as unchanged too; past
    // this line the row can be dereferenced.
    if (!changed || !*written) return core_events::BlockerChange::unchanged();
    return core_events::BlockerChange::set(std::move(**written));
}

} // namespace

BlockerVerdict decide_blocker_verdict(const db::Pool& pool, std::int64_t company_id,
                                      const std::optional<std::string>& company_blocker_reason, bool aborted) {
    // A reason found during the pass wins even if the pass was cut short, because the defect was
    // seen. Without a reason, an aborted pass proves nothing, so it ends as unknown before the
    // company is read.
    if (company_blocker_reason) return BlockerVerdict::blocked(*company_blocker_reason);
    if (aborted) return BlockerVerdict::unknown();
    // No company reason came up, but the invoices may have had stored documents, for which the
    // company is not looked at. The company is therefore checked directly before the blocker is
    // lifted.
    auto company = load_company_config_for_send(pool, company_id);
    if (company) return BlockerVerdict::clear();
    switch (company.error().kind) {
    // Still unknown rather than blocked: the defect exists, but no document was held up by it in
    // this pass. An existing blocker stays as it is.
    case PreflightError::Kind::CompanyData:
        log::warn(send_queue_blocker_log_target, "Queue: company {} profile still defective, no document blocked: {}",
                  company_id, company.error().error.text());
        break;
    case PreflightError::Kind::Database:
        log::warn(send_queue_blocker_log_target, "Queue: profile of company {} not re-checked: {}", company_id,
                  company.error().error.text());
        break;
    // load_company_config_for_send does not produce this kind, so it is logged as an error; the
    // case also keeps the switch complete.
    case PreflightError::Kind::InvoiceData:
        log::error(send_queue_blocker_log_target, "Queue: unexpected document error re-checking company {}: {}",
                   company_id, company.error().error.text());
        break;
    }
    return BlockerVerdict::unknown();
}

void set_send_queue_blocker(const util::EnvironmentEpoch& epoch, const std::shared_ptr<db::GuardedPool>& guarded,
                            core_events::EventSink& sink, std::int64_t company_id,
                            util::EpochToken environment_generation, const BlockerVerdict& verdict) {
    // Checked before the pool is touched: after a switch of environment the verdict describes a
    // company of the previous one and must not be written to the current database.
    if (!epoch.check(environment_generation)) {
        log::warn(send_queue_blocker_log_target, "Queue: environment switched — blocker of company {} left as is",
                  company_id);
        return;
    }
    if (verdict.kind == BlockerVerdict::Kind::Unknown) return;
    // The guard lives to the end of the function, so it covers the update and the event alike.
    const app_state::PoolReadGuard pool(guarded);
    auto change = apply_verdict(pool.get(), company_id, verdict);
    if (!change) {
        log::error(send_queue_blocker_log_target, "Queue: blocker of company {} not updated (verdict {}): {}",
                   company_id, verdict_name(verdict.kind), change.error().text());
        return;
    }
    // Called for an unchanged result too, so leaving out the event in that case is up to the
    // callee.
    core_events::emit_queue_blocker_changed(sink, company_id, *change);
}

// The outer Result carries a failure to read, the inner optional an absent blocker; callers must
// test both before using the row.
Result<std::optional<core_events::SendQueueBlocker>> get_send_queue_blocker_row(const db::Pool& pool,
                                                                                std::int64_t company_id) {
    constexpr std::string_view context = "Nie udało się odczytać blokady kolejki wysyłki";
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context(context)));
    auto read = select_send_queue_blocker(**connection, company_id);
    if (!read) return fail(util::logged_error(read.error().context(context)));
    return std::move(*read);
}

} // namespace app_lib::ksef
