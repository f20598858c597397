/*
 * Syncs one company's subject types in two passes: the first runs them in order with the context's
 * token, the second retries those that KSeF answered with 401 under a renewed session. Both passes
 * share one list of outcomes, which the retry overwrites in place and which a completed run hands
 * back. A recorded 429, a switched environment, a lost lease or a failed renewal ends the run
 * early with an outcome of its own instead of that list. The context is built beforehand, so a
 * missing session or encryption key shows before any export.
 */
#include "ksef/orchestration/subject_sync.hpp"

#include <chrono>

#include "app_state.hpp"
#include "companies/credential_error.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync/backward.hpp"
#include "ksef/sync/forward.hpp"
#include "net/http.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::string_view retry_log_target = "app_lib::ksef::orchestration::auth";
constexpr const char* revoked_token_text = "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może "
                                           "być unieważniony — wygeneruj nowy token i zapisz go na stronie KSeF.";
constexpr const char* revoked_token_reason = "persistent 401 after re-authentication — token may be revoked";

// A renewal's outcome as the run's, when it is not Renewed.
CompanySyncOutcome renewal_as_run_outcome(RenewalOutcome renewal) {
    return std::visit(
        [](auto&& value) -> CompanySyncOutcome {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Renewed>)
                return Failed{Error("renewed")}; // never taken: Renewed does not end the run
            else
                return std::move(value);
        },
        std::move(renewal));
}

} // namespace

// The status alone is not enough: an outcome without an error is not retried.
bool met_unauthorised(const SubjectSyncOutcome& outcome) { return outcome.error && outcome.http_status == 401; }

// Stops at the first step that fails. The company id is read once and then passed on, so the
// session belongs to the same company as the context even if the active one changes meanwhile.
Result<SyncContext> build_active_sync_context(const AuthParts& parts) {
    SyncContext context;
    context.company_id = TRY(app_state::require_active_company_id(parts.session));
    context.environment = parts.environment.copy();
    context.access_token = TRY(ensure_session(parts, context.company_id));
    context.client = TRY(ksef_client_for_environment(parts.session, context.environment));
    // Fetched before the run, so that a run without KSeF's key fails before
    // its first order; each order reads it from the client's cache.
    TRY(sync::sync_encryption_key(*context.client));
    return context;
}

CompanySyncOutcome sync_company(std::span<const SubjectType> subject_types, const app_state::SharedAppState& state,
                                std::string_view label, const SyncContext& context, coordination::SyncLease& lease,
                                const core_events::EventSinkPtr& sink, std::int64_t company_id, SyncDirection direction,
                                util::EpochToken generation, const SyncCompanyHooks& hooks) {
    const auto steady_now = [&] { return hooks.steady_now ? hooks.steady_now() : std::chrono::steady_clock::now(); };
    // Copied under the guard once the generation is known to be the run's,
    // so it is the database of the environment the context belongs to.
    db::Pool pool;
    {
        // The guard lives only for this block, and the exports work on the copy without holding
        // the pool's lock. The environment can therefore change during the run, which is why the
        // generation is checked again after each phase.
        auto guard = app_state::read_db_pool(*state);
        if (!state->environment_epoch.check(generation)) {
            log::info(subject_sync_target, "{}: environment switched before the run — aborting", label);
            return EnvironmentSwitched{};
        }
        pool = guard.get();
    }
    // The token is a parameter because the retry pass runs with a renewed one, while the context
    // keeps the token the run began with.
    const auto run_subject = [&](SubjectType subject_type, const std::string& token) {
        if (hooks.run_subject) return hooks.run_subject(subject_type, direction, token);
        const sync::SyncRunContext run{state, pool, context.client, token, sink, {}, generation};
        return direction == SyncDirection::Forward ? sync::forward_sync(run, company_id, subject_type)
                                                   : sync::backward_sync(run, company_id, subject_type);
    };
    const auto renew = [&] {
        return hooks.renew ? hooks.renew()
                           : renew_session_or_fail(label, *sink, company_id, generation, auth_parts(*state),
                                                   state->ksef_availability);
    };
    const auto switched = [&] { return !state->environment_epoch.check(generation); };
    SubjectOutcomes outcomes;
    // A recorded 429 ends the run; none when there was no wait or it was not
    // recorded. What the run met before it still counts for the outage.
    const auto rate_limit_stop = [&](const SubjectSyncOutcome& outcome,
                                     auto&& on_recorded) -> std::optional<CompanySyncOutcome> {
        if (!outcome.rate_limit_wait) return std::nullopt;
        // A copy, because the first pass asks here before it adds the outcome to the list itself;
        // added to `outcomes` here, it would be there twice when the run goes on.
        SubjectOutcomes met = outcomes;
        met.emplace_back(SubjectType::Subject1, outcome);
        (void)update_outage_state(met, state->ksef_availability, *sink);
        auto recorded = record_rate_limit(rate_limit_parts(*state), company_id, *outcome.rate_limit_wait, generation);
        if (std::holds_alternative<RateLimitDiscarded>(recorded)) return EnvironmentSwitched{};
        if (auto* block = std::get_if<RateLimitRecorded>(&recorded)) {
            on_recorded();
            return RateLimited{block->message, block->retry_after_secs};
        }
        // The wait could not be recorded as a block, so the run goes on and the outcome stays an
        // ordinary entry of the list.
        return std::nullopt;
    };

    for (const auto subject_type : subject_types) {
        const auto name = subject_type_short_name(subject_type);
        auto outcome = run_subject(subject_type, context.access_token);
        if (auto stop = rate_limit_stop(outcome, [&] {
                log::warn(subject_sync_target, "{}: KSeF 429 on {} — stopping the subject loop", label, name);
            }))
            return std::move(*stop);
        // Moved from here on, so the 429 check has to come before. A 401 does not stop the loop:
        // the remaining types still run with the same token, and all refused ones are retried
        // together below.
        outcomes.emplace_back(subject_type, std::move(outcome));
        // The work's stop (it gives way, or stops) ends the run before the next subject type's export.
        if (net::current_stop().stop_requested()) break;
        if (switched()) {
            log::info(subject_sync_target, "{}: environment switched after the {} phase — aborting", label, name);
            return EnvironmentSwitched{};
        }
        if (auto renewed = coordination::confirm_sync_lease(lease); !renewed) {
            log::error(subject_sync_target, "{}: sync lease of company {}: {} after the {} phase — aborting", label,
                       company_id, coordination::lease_lost_text(renewed.error()), name);
            return renewed.error();
        }
    }

    // One renewal for the subject types KSeF refused with 401, renewed again when it grew old.
    const bool any_unauthorised =
        std::ranges::any_of(outcomes, [](const auto& entry) { return met_unauthorised(entry.second); });
    if (any_unauthorised) {
        auto renewal = renew();
        auto* renewed = std::get_if<Renewed>(&renewal);
        // Without a new session no retry makes sense; the renewal's result becomes the run's, and
        // the outcomes collected so far are not returned.
        if (!renewed) return renewal_as_run_outcome(std::move(renewal));
        std::string token = renewed->access_token;
        auto renewed_at = steady_now();
        // Judged only after the loop, so one type's second 401 does not take the retry from the
        // types after it. A 429 met on the way returns first and leaves the token unjudged.
        bool persistent = false;
        const auto whole_seconds_since = [&] {
            return std::chrono::duration_cast<std::chrono::seconds>(steady_now() - renewed_at).count();
        };
        for (auto& [subject_type, outcome] : outcomes) {
            if (!met_unauthorised(outcome)) continue;
            const auto name = subject_type_short_name(subject_type);
            // With two refused types, a first retry that outlasts `renewal_fresh_for` would leave
            // the second one with an old token, so the session is renewed again before it. An age
            // of exactly `renewal_fresh_for` still counts as fresh, here and in the check after
            // the retry.
            if (steady_now() - renewed_at > renewal_fresh_for) {
                log::info(retry_log_target, "{}: session renewed {} s ago — renewing again before retrying {}", label,
                          whole_seconds_since(), name);
                auto again = renew();
                auto* fresh = std::get_if<Renewed>(&again);
                if (!fresh) return renewal_as_run_outcome(std::move(again));
                token = fresh->access_token;
                renewed_at = steady_now();
            }
            log::info(retry_log_target, "{}: retrying {} after 401 re-authentication", label, name);
            outcome = run_subject(subject_type, token);
            if (met_unauthorised(outcome)) {
                // The age is taken after the retry has ended, so it includes the time the export
                // ran. A 401 within the window means that KSeF refused a new token, which points
                // to the credential; a later one may just be the token's expiry, and the type
                // keeps its 401 in the list.
                if (steady_now() - renewed_at <= renewal_fresh_for)
                    persistent = true;
                else
                    log::warn(retry_log_target,
                              "{}: 401 again while retrying {}, but the session was renewed {} s earlier — not "
                              "judging the token, the next cycle retries",
                              label, name, whole_seconds_since());
            }
            if (auto stop = rate_limit_stop(outcome, [&] {
                    log::warn(retry_log_target, "{}: KSeF 429 while retrying {} after 401 — stopping", label, name);
                }))
                return std::move(*stop);
        }
        if (persistent)
            return renewal_as_run_outcome(report_auth_expired(refused_after_reauthentication(revoked_token_text),
                                                              state->environment, state->environment_epoch, *sink,
                                                              label, revoked_token_reason, generation));
    }

    // Reached also when nothing was refused, and when a requested stop left the first loop before
    // its own checks, so a completed run has passed both the generation and the lease check.
    if (switched()) {
        log::info(subject_sync_target, "{}: environment switched during the 401 retry phase — aborting", label);
        return EnvironmentSwitched{};
    }
    if (auto renewed = coordination::confirm_sync_lease(lease); !renewed) {
        log::error(subject_sync_target, "{}: sync lease of company {}: {} during the 401 retry phase — aborting", label,
                   company_id, coordination::lease_lost_text(renewed.error()));
        return renewed.error();
    }
    // May hold fewer entries than `subject_types` after a stop, and its entries may carry errors:
    // completed means that the run reached its end, not that each type succeeded.
    return Completed{std::move(outcomes)};
}

} // namespace app_lib::ksef::orchestration
