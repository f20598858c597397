/*
 * Runs one background synchronisation of one company, either the active one, whose subject types
 * sync_company works through, or another one, whose subject types are run here one by one with a
 * re-authentication after a 401. Both entry points take the environment generation before anything
 * else, work under a lease that the caller owns, and pass the end of the run to
 * record_sync_attempt whatever came of it. In between, the run checks again and again whether the
 * work was stopped, whether KSeF set a rate limit, and whether the environment changed. These
 * checks come before a failure is written against the company, so that a result which says nothing
 * of the company does not count against it.
 */
#include "background/company_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/credential_error.hpp"
#include "companies/store_ksef.hpp"
#include "db/sqlite.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/sync/export_chunk.hpp"
#include "ksef/sync/forward.hpp"
#include "ksef/sync_failures.hpp"
#include "net/http.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::orchestration {

namespace {

namespace bo = background_outcome;

// Whether the stop of the work (the thread's net::StopScope) ended the run:
// what KSeF left unanswered then says nothing of KSeF or of the company.
bool stopped() { return net::current_stop().stop_requested(); }

constexpr std::string_view background_target = "app_lib::ksef::orchestration::background_sync";
// Log target for events of the retry after a 401: a repeated renewal, a 429 during the retry and a
// late second 401. The other lines here go to background_target.
constexpr std::string_view inactive_retry_target = "app_lib::ksef::orchestration::inactive_retry";
// What the company's line and its recorded refusal say; the same words as the
// active company's pass, so a refusal reads alike whichever pass met it.
constexpr std::string_view persistent_401_text =
    "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — wygeneruj nowy "
    "token i zapisz go na stronie KSeF.";

void emit_rate_limited(core_events::EventSink& sink, std::uint64_t seconds) {
    sink.emit(core_events::CoreEvent::KsefRateLimited, core_events::event_value(RateLimitedPayload{seconds}));
}

std::string company_text(const std::optional<std::int64_t>& id) {
    return id ? std::to_string(*id) : std::string("none");
}

// Step 2 of the active pass: a context that could not be built.
BackgroundSyncOutcome active_context_failure(app_state::AppState& app, core_events::EventSink& sink,
                                             std::int64_t company_id, util::EpochToken generation,
                                             const Error& failure) {
    const std::string& text = failure.text();
    // A 429 is handled before the switch checks below, because the wait KSeF asked for has to be
    // recorded even when the user has changed the company meanwhile.
    if (rate_limit_wait(failure)) {
        // The context is built for the company that is active at that moment, so the 429 may
        // belong to another company than the one this run was asked for. The block goes to the
        // company charged here, not blindly to company_id.
        const std::int64_t charged = attribute_sync_context_failure(app.ksef_session, company_id);
        if (charged != company_id)
            log::warn(background_target,
                      "bg sync: active company changed from {} to {} during context preparation — any 429 back-off "
                      "is charged to {}",
                      company_id, charged, charged);
        const auto recorded = record_rate_limit_from(rate_limit_parts(app), charged, failure, generation);
        if (std::holds_alternative<RateLimitDiscarded>(recorded)) return bo::EnvironmentSwitched{};
        if (const auto* block = std::get_if<RateLimitRecorded>(&recorded)) {
            emit_rate_limited(sink, block->retry_after_secs);
            return bo::RateLimited{block->retry_after_secs};
        }
        // Neither discarded nor recorded: no block stands, so the error is passed on as an
        // ordinary failure.
        return bo::Failed{failure};
    }
    // A generation that is no longer current means the failure came from the environment the user
    // has left, so it is logged and not reported as the company's.
    if (!app.environment_epoch.check(generation)) {
        log::info(background_target,
                  "bg sync: context failure for company {} landed after an environment switch — aborting instead of "
                  "reporting it: {}",
                  company_id, text);
        return bo::EnvironmentSwitched{};
    }
    // The failure is this company's only while it is still the active one; otherwise the run ends
    // as a company switch.
    if (app_state::read_active_company_id(app) == company_id) return bo::Failed{failure};
    log::info(background_target,
              "bg sync: context failure for company {} landed after a company switch — aborting instead of reporting "
              "it: {}",
              company_id, text);
    return bo::CompanySwitched{};
}

} // namespace

// Gives the sentence for a run that was cut short. Completed and Failed yield none: the first has
// a result and the second carries its own error.
std::optional<std::string> background_sync_abort_message(const BackgroundSyncOutcome& outcome) {
    if (std::holds_alternative<bo::EnvironmentSwitched>(outcome))
        return std::string("Synchronizacja przerwana — zmieniono środowisko");
    if (std::holds_alternative<bo::CompanySwitched>(outcome))
        return std::string("Synchronizacja przerwana — zmieniono firmę");
    if (const auto* lease = std::get_if<bo::LeaseAborted>(&outcome))
        return std::string(coordination::lease_lost_sync_text(lease->reason));
    if (const auto* limited = std::get_if<bo::RateLimited>(&outcome)) return rate_limit_message(limited->seconds);
    // The outcome holds no cause of the stop, so the text for Stopping is used.
    if (std::holds_alternative<bo::Stopped>(outcome)) return sync::sync_stopped_text(net::StopCause::Stopping);
    return std::nullopt;
}

// Writes the present time as RFC 3339 text. A pool or write error goes back to the caller;
// run_inactive only logs it, because the synchronisation itself is already done by then.
Result<void> stamp_background_sync(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    TRY(companies::set_last_background_sync_at(*connection, company_id, util::rfc3339(util::now())));
    return {};
}

namespace {

// The steps of the active pass without the record of the attempt, which background_sync_active
// makes from the returned outcome. subject_failure is an output filled only once sync_company has
// completed; on the earlier exits it stays empty and the caller takes the reason from the outcome.
BackgroundSyncOutcome run_active(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                                 std::int64_t company_id, coordination::SyncLease& lease, const SyncCompanyHooks& hooks,
                                 util::EpochToken generation, std::optional<SyncRunFailure>& subject_failure) {
    auto& app = *state;
    const auto switched = [&] { return !app.environment_epoch.check(generation); };

    auto context = build_active_sync_context(auth_parts(app));
    if (!context) {
        // Asked before the failure is observed, since a request cut off by the stop would
        // otherwise be taken for a sign of KSeF's availability.
        if (stopped()) return bo::Stopped{};
        // After a switch the failure concerns the former environment and must not change what is
        // known of KSeF in the present one.
        if (!switched()) observe_ksef_failure(context.error(), app.ksef_availability, *sink);
        return active_context_failure(app, *sink, company_id, generation, context.error());
    }
    if (switched()) {
        log::info(background_target, "Environment switched during background sync context preparation — aborting");
        return bo::EnvironmentSwitched{};
    }
    // Two changes are possible: the context may have been built for another company, or the user
    // may have switched just after it was built. For a run asked for company 3, a context for 5
    // ends it, and so does a context for 3 when the active company now reads 5.
    const auto active = app_state::read_active_company_id(app);
    if (context->company_id != company_id || active != context->company_id) {
        log::info(background_target,
                  "bg sync: active company changed from {} to {} during context preparation — aborting, the next "
                  "poll re-enumerates",
                  company_id, company_text(active));
        return bo::CompanySwitched{};
    }
    // A block that still stands ends the run before any subject type is asked for, so a company
    // under a 429 sends no synchronisation requests.
    if (const auto remaining = nip_rate_limit_remaining(rate_limit_parts(app), company_id)) {
        // The cast drops the fraction, so 59.9 s is reported as 59 and anything under a second as
        // 0. The lower bound of 0 below keeps a negative remainder from turning into a huge
        // unsigned number.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*remaining).count();
        log::info(background_target, "bg sync: company {} blocked by KSeF 429 — skipping this tick", company_id);
        const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
        emit_rate_limited(*sink, whole);
        return bo::RateLimited{whole};
    }
    // The handle is copied once, so the subject lookup and the saving of failures at the end use
    // the same pool.
    const db::Pool pool = *app_state::read_db_pool(app);
    auto subject_types = load_auth_context_idwew(pool, company_id);
    if (!subject_types) {
        if (switched()) {
            log::info(background_target, "Environment switched during background sync subject lookup — aborting");
            return bo::EnvironmentSwitched{};
        }
        return bo::Failed{std::move(subject_types.error())};
    }

    auto run = sync_company(*subject_types, state, background_sync_label, *context, lease, sink, company_id,
                            SyncDirection::Forward, generation, hooks);
    // Checked before the result is looked at, because a stopped run can come back as a failure or
    // as completed with errors, and neither should be reported or recorded as such.
    if (stopped()) {
        log::info(background_target, "bg sync: company {}: the work's stop ended the run", company_id);
        return bo::Stopped{};
    }
    if (std::holds_alternative<EnvironmentSwitched>(run)) return bo::EnvironmentSwitched{};
    if (const auto* lost = std::get_if<coordination::LeaseLost>(&run)) return bo::LeaseAborted{*lost};
    if (const auto* limited = std::get_if<RateLimited>(&run)) {
        emit_rate_limited(*sink, limited->retry_after_secs);
        return bo::RateLimited{limited->retry_after_secs};
    }
    if (auto* failed = std::get_if<Failed>(&run)) return bo::Failed{std::move(failed->error)};

    // Completed means that the subject runs came to their end, not that they succeeded: an outcome
    // may still hold an error, which feeds the outage state, the recorded failure and the merge.
    const auto& outcomes = std::get<Completed>(run).outcomes;
    (void)update_outage_state(outcomes, app.ksef_availability, *sink);
    // Taken before the merge, because a failed merge returns early and background_sync_active
    // prefers this failure to the merge's own error.
    subject_failure = subject_run_failure(outcomes);
    auto merged = merge_subject_results(background_sync_label, outcomes);
    if (!merged) {
        if (!switched()) return bo::Failed{std::move(merged.error())};
        log::info(background_target, "Environment switched during background sync — aborting");
        return bo::EnvironmentSwitched{};
    }
    // Reached only after a successful merge; a failed one leaves the saved list of failures as it
    // was.
    save_last_sync_failures(pool, company_id, merged->failures);
    return bo::Completed{std::move(*merged)};
}

} // namespace

BackgroundSyncOutcome background_sync_active(const app_state::SharedAppState& state,
                                             const core_events::EventSinkPtr& sink, std::int64_t company_id,
                                             coordination::SyncLease& lease, const SyncCompanyHooks& hooks) {
    // Taken before the first step, so that a switch at any later point of the run makes this
    // generation stale.
    const util::EpochToken generation = state->environment_epoch.current();
    std::optional<SyncRunFailure> subject_failure;
    auto outcome = run_active(state, sink, company_id, lease, hooks, generation, subject_failure);
    // Stays as constructed for a switched environment, a switched company and a stop: these ends
    // name no failure, yet the attempt is still handed to record_sync_attempt.
    SyncRunEnd end;
    // A completed run may still carry a subject failure, when some subject types failed and the
    // merge nevertheless gave a result.
    if (std::holds_alternative<bo::Completed>(outcome))
        end.ended_with(std::move(subject_failure));
    else if (const auto* limited = std::get_if<bo::RateLimited>(&outcome))
        end.ended(rate_limit_message(limited->seconds));
    else if (const auto* failed = std::get_if<bo::Failed>(&outcome))
        end.ended_with(subject_failure ? std::move(subject_failure) : sync_run_failure(failed->error));
    else if (const auto* lost = std::get_if<bo::LeaseAborted>(&outcome))
        end.lease_lost(lost->reason);
    record_sync_attempt(*state, generation, company_id, end);
    return outcome;
}

// Builds the context for a company named by the caller, not for the active one. The first step
// that fails ends it with that error. It does not look at the environment generation, so
// run_inactive checks for a switch after calling it.
Result<SyncContext> background_sync_prepare(const AuthParts& parts, std::int64_t company_id) {
    SyncContext context;
    context.company_id = company_id;
    // One copy serves both the context and the client, so the two name the same environment even
    // if the user switches in between.
    context.environment = parts.environment.copy();
    context.client = TRY(ksef_client_for_environment(parts.session, context.environment));
    context.access_token = TRY(ensure_session(parts, company_id));
    TRY(sync::sync_encryption_key(*context.client)); // into the client's cache, which the orders read
    return context;
}

// Returns true when the result must be thrown away; the caller then ends with the
// environment-switched error and leaves the company's error entry alone. False means the
// generation is still current and the caller may record.
bool tick_after_environment_switch(const util::EnvironmentEpoch& epoch, util::EpochToken generation,
                                   std::int64_t company_id, std::string_view message) {
    if (epoch.check(generation)) return false;
    log::info(background_target,
              "bg sync (inactive {}): tick landed after an environment switch — discarding it instead of touching "
              "sync_errors: {}",
              company_id, message);
    return true;
}

std::string detail_or_placeholder(const std::optional<std::string>& text) {
    return text ? *text : std::string("KSeF nie podał szczegółów");
}

// A failure is kept in one place only. When record_credential_error takes it, the entry in the
// background errors is cleared; otherwise the failure is recorded there with its text.
void record_background_sync_error(app_state::BackgroundSyncErrors& errors, const db::Pool& pool,
                                  core_events::EventSink& sink, const Error& error, std::int64_t company_id,
                                  const std::optional<std::string>& fingerprint) {
    if (record_credential_error(pool, company_id, error, fingerprint, sink)) {
        app_state::clear_background_sync_error(errors, company_id);
        return;
    }
    (void)app_state::record_background_sync_failure(errors, company_id, error.text());
}

namespace {

// The whole pass of a company that is not active. It has two outputs besides its result:
// subject_failure, filled just before the bookkeeping, and lease_lost, which lets the caller tell
// a lost lease from an ordinary error.
Result<SyncResult> run_inactive(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                                std::int64_t company_id, coordination::SyncLease& lease, const SyncCompanyHooks& hooks,
                                util::EpochToken generation, std::optional<SyncRunFailure>& subject_failure,
                                std::optional<coordination::LeaseLost>& lease_lost) {
    auto& app = *state;
    const auto switched = [&] { return !app.environment_epoch.check(generation); };
    // The hook can supply the clock by which the age of a renewed session is judged; without it
    // the steady clock is used, which changes of the system time do not move.
    const auto steady_now = [&] { return hooks.steady_now ? hooks.steady_now() : std::chrono::steady_clock::now(); };
    // Only wraps the error. An exit that should leave an entry against the company calls
    // record_error first; a rate limit and a lost lease do not.
    const auto give_up = [](Error error) -> Result<SyncResult> { return fail(std::move(error)); };
    const auto environment_switched = []() -> Result<SyncResult> {
        return fail(ErrorKind::EnvironmentSwitched, std::string(background_environment_switched_text));
    };
    const db::Pool pool = *app_state::read_db_pool(app);
    // Read before the first authentication, so an error met later is recorded with the fingerprint
    // of the credentials as they stood when the run began.
    const auto fingerprint = current_credential_fingerprint(pool, company_id);
    const auto record_error = [&](const Error& error) {
        record_background_sync_error(app.bg_sync_errors, pool, *sink, error, company_id, fingerprint);
    };
    // The end of the pass when the failure is KSeF's 429; none for any other failure.
    const auto rate_limit_end = [&](const Error& failure) -> std::optional<Result<SyncResult>> {
        const auto recorded = record_rate_limit_from(rate_limit_parts(app), company_id, failure, generation);
        if (std::holds_alternative<RateLimitDiscarded>(recorded)) return environment_switched();
        if (const auto* block = std::get_if<RateLimitRecorded>(&recorded)) return give_up(Error(block->message));
        return std::nullopt;
    };
    // The end of the pass when a run met a 429 that was recorded.
    const auto rate_limit_run_end = [&](const SubjectSyncOutcome& outcome,
                                        auto&& on_recorded) -> std::optional<Result<SyncResult>> {
        // Here the wait comes from a subject run's outcome, not from an error as in
        // rate_limit_end. on_recorded runs only when a block was really recorded, so its log line
        // never speaks of a discarded one.
        if (!outcome.rate_limit_wait) return std::nullopt;
        const auto recorded =
            record_rate_limit(rate_limit_parts(app), company_id, *outcome.rate_limit_wait, generation);
        if (std::holds_alternative<RateLimitDiscarded>(recorded)) return environment_switched();
        if (const auto* block = std::get_if<RateLimitRecorded>(&recorded)) {
            on_recorded();
            return give_up(Error(block->message));
        }
        return std::nullopt;
    };

    const auto stopped_end = [&]() -> Result<SyncResult> {
        log::info(background_target, "bg sync (inactive {}): the work's stop ended the run", company_id);
        return fail(sync::sync_stopped_text(net::current_stop_cause()));
    };
    auto context = background_sync_prepare(auth_parts(app), company_id);
    if (!context) {
        // The order matters: a stop says nothing of the company, a 429 becomes a block and not an
        // error entry, and a failure from the former environment is dropped. Only what is left is
        // recorded.
        if (stopped()) return stopped_end();
        const std::string text = context.error().text();
        if (auto end = rate_limit_end(context.error())) return std::move(*end);
        if (tick_after_environment_switch(app.environment_epoch, generation, company_id, text))
            return environment_switched();
        record_error(context.error());
        return give_up(std::move(context.error()));
    }
    if (switched()) {
        log::info(background_target, "bg sync (inactive {}): env switched during context preparation — aborting",
                  company_id);
        return environment_switched();
    }
    auto subject_types = load_auth_context_idwew(pool, company_id);
    if (!subject_types) {
        const std::string text = subject_types.error().text();
        if (tick_after_environment_switch(app.environment_epoch, generation, company_id, text))
            return environment_switched();
        record_error(subject_types.error());
        return give_up(std::move(subject_types.error()));
    }

    const auto run_subject = [&](SubjectType subject_type, const SyncContext& with) {
        // The context is a parameter because the retry after a 401 replaces it. A hook takes the
        // place of the real synchronisation and receives the access token, which shows whether the
        // renewed one is used.
        if (hooks.run_subject) return hooks.run_subject(subject_type, SyncDirection::Forward, with.access_token);
        const sync::SyncRunContext run{state, pool, with.client, with.access_token, sink, {}, generation};
        return sync::forward_sync(run, company_id, subject_type);
    };
    const auto lease_end = [&](std::string_view when) -> std::optional<Result<SyncResult>> {
        // Confirms that this process still holds the lease before the run goes on. A loss is
        // stored in lease_lost as well as returned, so that background_sync_inactive records it as
        // a lost lease.
        auto renewed = coordination::confirm_sync_lease(lease);
        if (renewed) return std::nullopt;
        log::error(background_target, "bg sync (inactive {}): sync lease: {}{}", company_id,
                   coordination::lease_lost_text(renewed.error()), when);
        lease_lost = renewed.error();
        return give_up(coordination::lease_lost_error(renewed.error()));
    };

    SubjectOutcomes outcomes;
    // An error of one subject type does not end the loop. If the first of two types fails, the
    // second still runs, and the error is dealt with after the loop. A stop, a recorded 429, a
    // switch or a lost lease does end it.
    for (const auto subject_type : *subject_types) {
        const auto phase = subject_type_short_name(subject_type);
        auto outcome = run_subject(subject_type, *context);
        if (stopped()) return stopped_end();
        if (auto end = rate_limit_run_end(outcome, [&] {
                log::warn(background_target, "bg sync (inactive {}): KSeF 429 on {} — stopping this tick", company_id,
                          phase);
            }))
            return std::move(*end);
        outcomes.emplace_back(subject_type, std::move(outcome));
        if (switched()) {
            log::info(background_target, "bg sync (inactive {}): env switched after {} phase — aborting", company_id,
                      phase);
            return environment_switched();
        }
        if (auto end = lease_end(fmt::format(" after {} phase — aborting", phase))) return std::move(*end);
    }

    // After a 401: a fresh authentication (again when it grew older than a
    // minute) and a second run of each refused subject type.
    const auto first_unauthorised =
        std::ranges::find_if(outcomes, [](const auto& entry) { return met_unauthorised(entry.second); });
    if (first_unauthorised != outcomes.end()) {
        log::warn(background_target, "bg sync (inactive {}): 401 detected — clearing session, full re-auth",
                  company_id);
        // Copied now, because the retry below overwrites the outcome it is read from, and the
        // message for a failed renewal still quotes this first refusal.
        const std::optional<std::string> detail = first_unauthorised->second.error->text();
        std::optional<std::chrono::steady_clock::time_point> renewed_at;
        bool persistent = false;
        std::optional<Error> renewal_error;
        bool renewal_error_repeated = false;
        for (auto& [subject_type, outcome] : outcomes) {
            if (!met_unauthorised(outcome)) continue;
            const auto phase = subject_type_short_name(subject_type);
            // One renewal serves several refused types while it is fresh. With a session renewed
            // at 0 s, a type retried at 40 s uses it as it is, while one whose turn comes at 95 s
            // gets a new session first, with repeated set to true.
            if (!renewed_at || steady_now() - *renewed_at > renewal_fresh_for) {
                const bool repeated = renewed_at.has_value();
                if (repeated)
                    log::info(inactive_retry_target,
                              "bg sync (inactive {}): session renewed over a minute ago — renewing again before "
                              "retrying {}",
                              company_id, phase);
                // Checked before the cache is cleared, so that a run from the former environment
                // does not remove a session made in the new one.
                if (switched()) return environment_switched();
                // Without this the preparation could take the refused session from the cache
                // again.
                clear_cached_session(app.ksef_session, company_id);
                auto fresh = background_sync_prepare(auth_parts(app), company_id);
                if (!fresh) {
                    // Ends the retries but not yet the pass: types already retried keep their new
                    // outcomes, the others keep their 401, and the error is judged after the loop.
                    renewal_error = fresh.error();
                    renewal_error_repeated = repeated;
                    break;
                }
                context = std::move(fresh);
                // Set after the preparation, so the time the authentication took does not count
                // towards the session's age.
                renewed_at = steady_now();
                if (switched()) return environment_switched();
            }
            // Replaces the refused outcome in place, so the bookkeeping and the merge see the
            // result of the retry.
            outcome = run_subject(subject_type, *context);
            if (stopped()) return stopped_end();
            if (auto end = rate_limit_run_end(outcome, [&] {
                    log::warn(inactive_retry_target, "bg sync (inactive {}): KSeF 429 on the 401 retry — stopping",
                              company_id);
                }))
                return std::move(*end);
            // A 401 ten seconds after the renewal speaks against the token itself. One that comes
            // back 70 seconds after it may only mean that the session aged during a long run, so
            // the token is not judged and the outcome keeps its error for the bookkeeping.
            if (met_unauthorised(outcome)) {
                if (steady_now() - *renewed_at <= renewal_fresh_for)
                    persistent = true;
                else
                    log::warn(inactive_retry_target,
                              "bg sync (inactive {}): 401 again on {} long after the re-auth — not judging the token, "
                              "the next cycle retries",
                              company_id, phase);
            }
        }
        // Looked at before the renewal error: if one type was refused right after a renewal and a
        // later renewal failed, the refusal of the token is what gets reported.
        if (persistent) {
            if (tick_after_environment_switch(app.environment_epoch, generation, company_id, persistent_401_text))
                return environment_switched();
            log::error(background_target, "bg sync (inactive {}): {}", company_id, persistent_401_text);
            const Error refused = refused_after_reauthentication(std::string(persistent_401_text));
            record_error(refused);
            return give_up(refused);
        }
        if (renewal_error) {
            // A 429 met while renewing becomes a block for the company, not an error entry.
            if (auto end = rate_limit_end(*renewal_error)) return std::move(*end);
            const std::string& renewal_text = renewal_error->text();
            if (tick_after_environment_switch(app.environment_epoch, generation, company_id, renewal_text))
                return environment_switched();
            // A repeated renewal follows one that worked, so some types may already have good
            // results. Unless the failure concerns the credentials, the pass goes on to the
            // bookkeeping to keep them. A failed first renewal, or a credential refusal at any
            // renewal, ends the pass.
            if (renewal_error_repeated && !classify_credential_error(*renewal_error)) {
                log::warn(background_target,
                          "bg sync (inactive {}): renewing the session again failed: {} — the next cycle retries",
                          company_id, renewal_text);
            } else {
                // The renewal's kind and codes stay with the longer text; our
                // sentence comes first, KSeF's first refusal on a line of its own.
                Error failure = *renewal_error;
                failure.set_text(
                    fmt::format("Ponowne uwierzytelnienie KSeF nie powiodło się: {}\nPierwsza odmowa KSeF: {}",
                                renewal_text, detail_or_placeholder(detail)));
                record_error(failure);
                return give_up(std::move(failure));
            }
        }
    }

    // Bookkeeping: the company's error entry, its stamp, the merge.
    if (auto end = lease_end(" — aborting before bookkeeping")) return std::move(*end);
    // The first error in the order of the subject types stands for the company's entry. It is
    // picked after the retry, so a 401 that the retry cured is no longer among them.
    std::optional<Error> subject_error;
    const auto failed =
        std::ranges::find_if(outcomes, [](const auto& entry) { return entry.second.error.has_value(); });
    if (failed != outcomes.end()) subject_error = failed->second.error;
    subject_failure = subject_run_failure(outcomes);
    // Also asked when there was no error, since clearing the entry is a write too and must not
    // rest on a result from the former environment.
    if (tick_after_environment_switch(app.environment_epoch, generation, company_id,
                                      subject_error ? subject_error->text()
                                                    : "(no subject error — the clear was discarded too)"))
        return environment_switched();
    if (subject_error)
        record_error(*subject_error);
    else
        app_state::clear_background_sync_error(app.bg_sync_errors, company_id);
    // The stamp is written even when a subject type failed: it marks that the pass took place, not
    // that it succeeded. If the write fails, the pass still returns its result.
    if (auto stamped = stamp_background_sync(pool, company_id); !stamped)
        log::error(background_target, "bg sync (inactive {}): failed to update last_background_sync_at: {}", company_id,
                   stamped.error().text());
    // A merge error leaves here after the entry and the stamp are written, but before the list of
    // failures is saved.
    auto merged = TRY(merge_subject_results(inactive_sync_label, outcomes));
    save_last_sync_failures(pool, company_id, merged.failures);
    return merged;
}

} // namespace

Result<SyncResult> background_sync_inactive(const app_state::SharedAppState& state,
                                            const core_events::EventSinkPtr& sink, std::int64_t company_id,
                                            coordination::SyncLease& lease, const SyncCompanyHooks& hooks) {
    const util::EpochToken generation = state->environment_epoch.current();
    std::optional<SyncRunFailure> subject_failure;
    std::optional<coordination::LeaseLost> lease_lost;
    auto result = run_inactive(state, sink, company_id, lease, hooks, generation, subject_failure, lease_lost);
    // Stays as constructed after an environment switch or a stop, which are not failures of the
    // company.
    SyncRunEnd end;
    // lease_lost is tested before the error kind because a lost lease also arrives as an error.
    // For the remaining errors a subject failure, when there is one, goes before the returned
    // error, as in the active pass.
    if (result)
        end.ended_with(std::move(subject_failure));
    else if (lease_lost)
        end.lease_lost(*lease_lost);
    else if (result.error().kind != ErrorKind::EnvironmentSwitched && !stopped())
        end.ended_with(subject_failure ? std::move(subject_failure) : sync_run_failure(result.error()));
    record_sync_attempt(*state, generation, company_id, end);
    return result;
}

} // namespace app_lib::ksef::orchestration
