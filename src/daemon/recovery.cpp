/*
 * Settles documents left in `sending` by an upload that was cut off. A pass lists them, takes the
 * company's lease, reverts received documents, and for an issued one asks KSeF whether it holds
 * the upload before storing its status or sending it again. A cycle repeats passes for companies
 * still stuck until its window closes, then logs the result and stores and emits one notice. The
 * user's paths run the same `Pass` code under a lease the caller holds. An epoch taken at the
 * start is compared along the way, so that work begun in one environment stops after a switch.
 */
#include "daemon/recovery.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.hpp"
#include "companies/background.hpp"
#include "companies/credential_error.hpp"
#include "coordination/lease.hpp"
#include "coordination/waits.hpp"
#include "crypto/primitives.hpp"
#include "invoices/store_status.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/send.hpp"
#include "ksef/send.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::daemon {

namespace {

using Ids = std::vector<std::int64_t>;

// Goes to the log and into the outcome, but is not written to the rows: without a confirmed lease
// another process may be working on them.
constexpr std::string_view lease_lost_reason = "lease utracony albo niepotwierdzony";

std::string id_list(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Gives for instance "[12: Sent(pending), 13: LeftSending(timeout)]". An id can occur more than
// once after several passes, since the entries are kept in the order they were added.
std::string resent_list(const std::vector<std::pair<std::int64_t, ResendOutcome>>& resent) {
    std::vector<std::string> entries;
    for (const auto& [id, outcome] : resent)
        entries.push_back(fmt::format("{}: {}", id, describe_resend_outcome(outcome)));
    return fmt::format("[{}]", fmt::join(entries, ", "));
}

// `from` must not exceed the size. With ids [5, 8, 9] and from 1 the result is [8, 9]: the
// document in hand and those after it.
Ids tail_ids(const std::vector<std::int64_t>& ids, std::size_t from) { return Ids(ids.begin() + from, ids.end()); }

void append(Ids& to, const Ids& ids) { to.insert(to.end(), ids.begin(), ids.end()); }

// The documents' rows, `by` naming what the ids stand for.
Result<std::vector<RecoveredDocument>> load_recovered_documents(const db::Pool& pool, invoices::store::RecoveredBy by,
                                                                std::span<const std::int64_t> ids) {
    std::vector<RecoveredDocument> documents;
    // An empty list is answered without a connection, so a notice with nothing in one of its
    // groups costs no query for it.
    if (ids.empty()) return documents;
    auto connection = TRY(pool->acquire());
    TRY(invoices::store::visit_recovered_documents(
        *connection, by, Ids(ids.begin(), ids.end()), [&](const db::Row& row) -> Result<void> {
            // The columns are taken by position, so their order in the query is part of this code.
            // A value that cannot be read fails the whole list; no half-filled result is returned.
            documents.push_back(RecoveredDocument{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::string>(1)),
                                                  TRY(row.get_at<std::string>(2)), TRY(row.get_at<std::int64_t>(3)),
                                                  TRY(row.get_at<std::string>(4))});
            return {};
        }));
    return documents;
}

// What the revert is about to overwrite on an issued document.
struct SentDocument {
    std::string updated_at; // as stored: "YYYY-MM-DD HH:MM:SS", UTC
    std::optional<std::string> xml;
    // Compared with the text about to be stored, to tell whether an earlier cycle has already
    // reported this reason.
    std::optional<std::string> send_error;
};

// Has to run before a pass writes to the rows, as both the look-up in KSeF and the check for a
// repeated reason need the values from before. A document that was not visited has no entry, and
// the callers handle that case.
Result<std::map<std::int64_t, SentDocument>> read_sent_documents(const db::Pool& pool, const Ids& ids) {
    std::map<std::int64_t, SentDocument> documents;
    if (ids.empty()) return documents;
    auto connection = TRY(pool->acquire());
    TRY(invoices::store::visit_sending_documents(*connection, ids, [&](const db::Row& row) -> Result<void> {
        documents[TRY(row.get_at<std::int64_t>(0))] =
            SentDocument{TRY(row.get_at<std::string>(1)), TRY(row.get_at<std::optional<std::string>>(2)),
                         TRY(row.get_at<std::optional<std::string>>(3))};
        return {};
    }));
    return documents;
}

// The stored text and the text `leave_sending` compares with must come from this one function. If
// the two differed in a single character, a document waiting for the same reason would be reported
// again in every cycle.
std::string reason_text(std::string_view reason) {
    return fmt::format("{}. Ponowna wysyłka nie ruszyła: {}", interrupted_send_text, reason);
}

// "{interim text}. Ponowna wysyłka nie ruszyła: {reason}" by one of the two
// reason writes (`write(connection, ids, text)`); a failure is logged.
template <class Write>
void store_reason(const db::Pool& pool, Write&& write, std::span<const std::int64_t> invoice_ids,
                  std::string_view reason) {
    if (invoice_ids.empty()) return;
    const std::string text = reason_text(reason);
    const Ids ids(invoice_ids.begin(), invoice_ids.end());
    // The lambda is called on the spot and gives TRY something to return from, as the function
    // itself returns nothing. A reason that could not be stored changes neither the outcome nor
    // the document's state.
    auto stored = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return write(*connection, ids, text);
    }();
    if (!stored)
        log::error(recovery_log_target,
                   "Odzyskiwanie 'sending': nie udało się zapisać przyczyny przy dokumentach {}: {}", id_list(ids),
                   stored.error().text());
}

// None when the document has no row.
Result<std::optional<std::string>> read_status(const db::Pool& pool, std::int64_t invoice_id) {
    auto connection = TRY(pool->acquire());
    return invoices::store::read_status_text(*connection, invoice_id);
}

// The working state of one pass, or of one recovery asked for by the user. `run` fills in
// `generation` and `pool` itself; a caller that goes to `handle_company` directly has to set both
// first, and to add its company to `background_companies`.
struct Pass {
    Pass(app_state::AppState& state, core_events::EventSink& sink, const RecoveryTimings& timings, std::stop_token stop)
        : state(state), sink(sink), timings(timings), stop(std::move(stop)) {}

    app_state::AppState& state;
    core_events::EventSink& sink;
    // A reference, like `state` and `sink`: the caller's object must outlive the pass, so a
    // temporary must not be given to a named Pass.
    const RecoveryTimings& timings;
    std::stop_token stop;
    util::EpochToken generation{};
    // Taken once and used for the whole pass, so that reads and writes of one pass go to the same
    // database even when the environment is switched meanwhile.
    db::Pool pool;
    std::set<std::int64_t> background_companies;
    std::map<std::int64_t, SentDocument> sent; // the company's issued documents in hand
    SendingRecoverySummary outcome;
    // Filled only when a document ended with a result from the send code. The user's paths look
    // here for their answer; the background cycle does not use it.
    std::map<std::int64_t, ksef::SendInvoiceResult> results; // of the documents the send routine settled

    // The epoch check fails once the environment has moved on from `generation`, so a failed check
    // means switched.
    bool switched() const { return !state.environment_epoch.check(generation); }

    // A company listed here is what makes the cycle run another pass. The search keeps it listed
    // once, however many of its steps failed.
    void stuck(std::int64_t company_id) {
        if (std::ranges::find(outcome.stuck_companies, company_id) == outcome.stuck_companies.end())
            outcome.stuck_companies.push_back(company_id);
    }

    // Why the company's documents wait in `sending`, and whether a later pass
    // of the cycle may find it otherwise (a rate limit, KSeF unreachable).
    struct Wait {
        std::string reason;
        bool retry = false;
        // The reason is the failure's own text: no rate limit or switch of environment stands for it.
        bool own_failure = false;
    };

    // A KSeF failure met before a document's look-up: counted for the outage,
    // a 429 recorded; the wait it means for the company's documents.
    Wait ksef_failure_wait(std::int64_t company_id, const Error& error) {
        ksef::orchestration::observe_ksef_failure(error, state.ksef_availability, sink);
        // Three ways on. A limit discarded because the epoch is old means the environment was
        // switched, and waiting would not help. A limit recorded means a wait that ends, so a
        // later pass may try. Anything else keeps the failure's own text, and `is_transient`
        // decides whether to retry.
        const auto limited = ksef::orchestration::record_rate_limit_from(ksef::orchestration::rate_limit_parts(state),
                                                                         company_id, error, generation);
        if (std::holds_alternative<ksef::orchestration::RateLimitDiscarded>(limited))
            return {std::string(environment_switched_reason), false};
        if (std::holds_alternative<ksef::orchestration::RateLimitRecorded>(limited))
            return {std::string(rate_limit_wait_reason), true};
        return {error.text(), is_transient(error), true};
    }

    // None: KSeF may be asked about the company's documents.
    std::optional<Wait> company_decision(std::int64_t company_id) {
        // The order goes from what is known locally to what costs a call: a company outside the
        // background work, one whose environment was switched or one under a rate limit is turned
        // away before any login is tried.
        if (!background_companies.contains(company_id)) return Wait{std::string(outside_background_reason), false};
        if (switched()) return Wait{std::string(environment_switched_reason), false};
        if (ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(state), company_id))
            return Wait{std::string(rate_limit_wait_reason), true};
        // Read before the login, so that it stands for the credentials stored when the attempt
        // began. Read afterwards, it could name newer ones that the failure says nothing about.
        const auto fingerprint = ksef::current_credential_fingerprint(pool, company_id);
        // Only success or failure matters here; the session is dropped and `held_upload` asks for
        // it again when a document needs it.
        auto session = ksef::orchestration::ensure_session(ksef::orchestration::auth_parts(state), company_id);
        if (session) return std::nullopt;
        Wait wait = ksef_failure_wait(company_id, session.error());
        // A failure counts against the credentials only when it is lasting and speaks for itself:
        // neither a rate limit, nor a switch, nor something that may pass. For a transient failure
        // `retry` is true and nothing is recorded.
        const bool credentials = !wait.retry && wait.own_failure;
        if (credentials && !switched())
            ksef::record_credential_error(pool, company_id, session.error(), fingerprint, sink);
        return wait;
    }

    // The documents stay in `sending`, each with the reason, for a later pass
    // or the next cycle (or the user's retry) to settle.
    // A document an earlier cycle left for the same reason is not told of again.
    void leave_sending(std::int64_t company_id, const Ids& ids, const Wait& wait) {
        log::warn(recovery_log_target, "Odzyskiwanie 'sending': firma {} — dokumenty {} zostają w 'sending': {}",
                  company_id, id_list(ids), wait.reason);
        store_reason(pool, invoices::store::set_reason_while_sending, ids, wait.reason);
        const std::string text = reason_text(wait.reason);
        for (const auto id : ids) {
            const auto known = sent.find(id);
            // `send_error` is the value from before this pass, read ahead of the write above, so
            // the comparison still sees the old text. If it already holds exactly this reason, no
            // entry is added and the notice stays silent about the document.
            if (known == sent.end() || known->second.send_error != text)
                outcome.resent.emplace_back(id, ResendLeftSending{wait.reason});
        }
        // Only a wait that may end brings the company back in this cycle. For a lasting one, such
        // as a company outside the background work, further passes would find the same.
        if (wait.retry) stuck(company_id);
    }

    // KSeF's word on a document left by a cut-off send: held (its session and
    // entry), not held, or no answer (the failure).
    Result<std::optional<ksef::send::HeldUpload>> held_upload(std::int64_t company_id, const SentDocument* before) {
        // Without stored XML there is no hash to look for, so the answer is "not held" and
        // `settle` goes on to send the document.
        if (!before || !before->xml || before->xml->empty()) return std::optional<ksef::send::HeldUpload>();
        using namespace ksef::orchestration;
        auto token = ensure_session(auth_parts(state), company_id);
        if (!token) return fail(token.error());
        // The holder gets a way to renew the access as well as the token, so a token that runs out
        // during the search need not end it.
        AccessHolder access(std::move(*token),
                            [&] { return refresh_or_reauthenticate(auth_parts(state), company_id); });
        const auto client = TRY(ksef_client_for_environment(state.ksef_session, app_state::read_environment(state)));
        // The search begins `held_upload_lookback` before the row's last change, which leaves room
        // for an upload recorded slightly earlier than the row says. The match is by the SHA-256
        // of the XML, so the XML has to be the very bytes stored with the document.
        return ksef::to_result(ksef::send::find_held_upload(
            *client, access, ksef::send::stored_utc_time(before->updated_at) - ksef::send::held_upload_lookback,
            crypto::sha256_base64(*before->xml)));
    }

    // Not held: the document goes back to the queue, then is sent again at once.
    Result<ksef::SendInvoiceResult> requeue_and_send(std::int64_t company_id, std::int64_t invoice_id) {
        auto requeued = [&]() -> Result<std::int64_t> {
            // The guard is held across the epoch check and the update, so a switch that needs the
            // pool for writing has to wait until the row is written. Guard and connection end with
            // the lambda, before the send starts, because a send may take long.
            auto guard = app_state::read_db_pool(state);
            TRY(state.environment_epoch.check(generation, ksef::send::short_abort_text));
            auto connection = TRY(pool->acquire());
            return invoices::store::requeue_from_sending(*connection, invoice_id, interrupted_send_text);
        }();
        if (!requeued) return fail(requeued.error());
        // The update reports how many rows it changed. With 0 the document was no longer in
        // `sending`, and an event telling of that change would be false.
        if (*requeued == 1)
            sink.emit(core_events::CoreEvent::InvoiceStatusChanged,
                      core_events::event_value(core_events::InvoiceStatusChangedPayload{
                          invoice_id, db::KsefStatus::Sending, db::KsefStatus::ReadyToSend, std::nullopt, std::nullopt,
                          std::string(interrupted_send_text)}));
        // FromQueue fits because the row has just gone back to `ready_to_send`. The epoch of the
        // pass is handed on, so the send is bound to the same environment as the check above.
        return ksef::send::send_invoice_core(state, sink, {}, generation, company_id, invoice_id,
                                             ksef::send::AdoptDuplicate::Yes, ksef::send::Taken::FromQueue);
    }

    void note_failed_resend(std::int64_t invoice_id, std::int64_t company_id, const Error& failure) {
        const auto limited = ksef::orchestration::record_rate_limit_from(ksef::orchestration::rate_limit_parts(state),
                                                                         company_id, failure, generation);
        // Two texts are kept apart: `error` is the failure itself, for the log and the outcome,
        // while `reason` is what the document shows. With a recorded 429 the document shows
        // `rate_limit_reason`, but the log keeps the original message.
        const std::string& error = failure.text();
        std::string reason = error;
        if (std::holds_alternative<ksef::orchestration::RateLimitDiscarded>(limited))
            reason = environment_switched_reason;
        else if (std::holds_alternative<ksef::orchestration::RateLimitRecorded>(limited))
            reason = rate_limit_reason;
        const Ids one{invoice_id};
        // The failure alone does not tell how far the send came, so the row is asked. Its state
        // decides between the three outcomes below.
        auto status = read_status(pool, invoice_id);
        if (!status) {
            log::warn(recovery_log_target,
                      "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie powiodła się ({}), a stanu "
                      "dokumentu nie udało się odczytać ({}); stan nieznany",
                      invoice_id, error, status.error().text());
            // Still tried when the state could not be read, since the database may answer again by
            // now. The outcome stays "unknown" either way.
            store_resend_reason(pool, one, reason);
            outcome.resent.emplace_back(invoice_id, ResendStateUnknown{error});
        } else if (*status == "sending") {
            log::warn(recovery_log_target,
                      "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} przerwała się po oznaczeniu 'sending' "
                      "({}); dokument zostaje w 'sending' do następnego przebiegu",
                      invoice_id, error);
            // The company is not marked as stuck here, so this document alone causes no further
            // pass in the cycle. Its next turn comes with the next listing that includes it.
            outcome.resent.emplace_back(invoice_id, ResendLeftSending{error});
        } else {
            // Reached for every state but `sending`, and also when the document has no row,
            // because an empty optional never equals a text.
            log::warn(recovery_log_target,
                      "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie powiodła się ({}), dokument "
                      "czeka w kolejce z przyczyną: {}",
                      invoice_id, error, reason);
            store_resend_reason(pool, one, reason);
            outcome.resent.emplace_back(invoice_id, ResendNotStarted{error});
        }
    }

    // Each document: KSeF asked first, then the row changed once from its answer.
    void settle(std::int64_t company_id, const Ids& candidates, coordination::SyncLease& lease,
                const std::map<std::int64_t, SentDocument>& before) {
        // The checks are repeated for every document, since a send can take long enough for the
        // lease, the environment or a limit to change. When one of them stops the work, `rest`
        // holds the current document and all later ones: at k = 1 of [5, 8, 9] these are 8 and 9.
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::int64_t invoice_id = candidates[k];
            const Ids rest = tail_ids(candidates, k);
            // The pause lies between documents, so a single one is never delayed. A stop during
            // the pause leaves the rest without an entry or a stored reason, and `interrupted`
            // tells why they are absent.
            if (k > 0 && wait_unless_stopped(timings.resend_pause)) {
                log::info(recovery_log_target,
                          "Odzyskiwanie 'sending': firma {} — proces się zamyka; dokumenty {} zostają w 'sending'",
                          company_id, id_list(rest));
                outcome.interrupted = true;
                return;
            }
            std::optional<std::string_view> stop_reason;
            if (switched())
                stop_reason = environment_switched_reason;
            else if (!coordination::confirm_sync_lease(lease))
                stop_reason = lease_lost_reason;
            if (stop_reason) {
                log::error(recovery_log_target,
                           "Odzyskiwanie 'sending': firma {} — {}; dokumenty {} zostają w 'sending'", company_id,
                           *stop_reason, id_list(rest));
                // Every remaining document gets an entry, which is how the notice learns of them.
                // The rows are not touched, as they may belong to another lease holder or to an
                // environment that was left.
                for (const auto id : rest)
                    outcome.resent.emplace_back(id, ResendLeftSending{std::string(*stop_reason)});
                return;
            }
            if (ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(state), company_id))
                return leave_sending(company_id, rest, {std::string(rate_limit_wait_reason), true});
            if (ksef::orchestration::ksef_outage_in_force(state.ksef_availability))
                return leave_sending(company_id, rest, {std::string(outage_reason), true});

            const auto found = before.find(invoice_id);
            auto held = held_upload(company_id, found == before.end() ? nullptr : &found->second);
            if (!held) {
                log::warn(recovery_log_target,
                          "Odzyskiwanie 'sending': nie udało się sprawdzić w KSeF, czy dokument {} firmy {} tam "
                          "dotarł ({})",
                          invoice_id, company_id, held.error().text());
                // No answer is not the same as "not held". Sending now could put the same invoice
                // into KSeF twice, so this document and those after it wait.
                return leave_sending(company_id, rest, ksef_failure_wait(company_id, held.error()));
            }
            // A value only to start from, as the variable is declared before the branch is known;
            // both branches below assign it.
            Result<ksef::SendInvoiceResult> result = fail("");
            if (*held) {
                log::info(recovery_log_target,
                          "Odzyskiwanie 'sending': dokument {} firmy {} jest już w KSeF (sesja {}, {}); zapis bez "
                          "ponownej wysyłki",
                          invoice_id, company_id, (*held)->session_reference, (*held)->status.reference_number);
                // KSeF has the upload, so its status is stored without another one. The session
                // and entry just found are passed along and need not be searched for again.
                result = ksef::send::settle_held_invoice(state, sink, {}, generation, company_id, invoice_id, *held);
            } else {
                log::info(recovery_log_target, "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} firmy {}",
                          invoice_id, company_id);
                result = requeue_and_send(company_id, invoice_id);
            }
            if (!result) {
                note_failed_resend(invoice_id, company_id, result.error());
                // One failed document does not end the company's turn. If the cause was a limit or
                // an outage, the checks at the head of the next round see it and leave the rest.
                continue;
            }
            // A result can be a success for this code and still carry a 429. Recording it here is
            // what lets the next round stop: after a 429 on 5 of [5, 8, 9], the documents 8 and 9
            // are left in `sending` while the limit lasts.
            if (result->retry_after_secs) {
                const auto limited = ksef::orchestration::record_rate_limit(
                    ksef::orchestration::rate_limit_parts(state), company_id, *result->retry_after_secs, generation);
                if (const auto* recorded = std::get_if<ksef::orchestration::RateLimitRecorded>(&limited))
                    log::warn(recovery_log_target,
                              "Odzyskiwanie 'sending': 429 przy dokumencie {} firmy {} — blokada {} s", invoice_id,
                              company_id, recorded->retry_after_secs);
            }
            // Copies the status before the next line moves the result away, so the two lines
            // cannot change places.
            outcome.resent.emplace_back(invoice_id, ResendSent{result->ksef_status});
            results.insert_or_assign(invoice_id, std::move(*result));
        }
    }

    // True when a stop cut the pause short.
    bool wait_unless_stopped(std::chrono::milliseconds pause) const {
        // A pass for the user is built with an empty stop token, which can never be triggered;
        // such a pass uses the pause that takes no token.
        if (stop.stop_possible()) return coordination::wait_tick_or_shutdown(pause, stop);
        return coordination::pause_unless_stopped(pause);
    }

    void company(std::int64_t company_id, const std::vector<SendingRow>& rows) {
        auto acquired = coordination::acquire_sync_lease(pool, company_id,
                                                         coordination::LeaseOwner{state.process_kind, state.process_id},
                                                         coordination::LeaseRuntime{&state.background});
        if (!acquired) {
            log::error(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta: {}", company_id,
                       acquired.error().text());
            // A failed request for the lease and a lease held elsewhere are treated alike: nothing
            // was touched, and a later pass of the cycle may have better luck.
            stuck(company_id);
            return;
        }
        if (const auto* held = std::get_if<coordination::LeaseHeld>(&*acquired)) {
            log::info(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta — lease trzyma {}", company_id,
                      held->holder.display());
            stuck(company_id);
            return;
        }
        coordination::SyncLease lease = std::move(std::get<coordination::LeaseAcquired>(*acquired).lease);
        // The work sits in a method of its own so that its early returns all come back here and
        // the lease is released on each of those paths.
        handle_company(company_id, rows, lease);
        coordination::release_sync_lease(std::move(lease));
    }

    void handle_company(std::int64_t company_id, const std::vector<SendingRow>& rows, coordination::SyncLease& lease) {
        Ids issued, received;
        // Only an issued document can have reached KSeF. With 3 issued and 4 received, 4 is
        // reverted at once and 3 goes on to be asked about.
        for (const auto& row : rows) (row.issued ? issued : received).push_back(row.invoice_id);
        auto before = read_sent_documents(pool, issued);
        // If the issued rows could not be read, the received ones are not reverted either. The
        // company is then stuck as a whole and the next pass finds it unchanged.
        Result<void> reverted = before ? [&]() -> Result<void> {
            auto connection = TRY(pool->acquire());
            return invoices::store::revert_sending(*connection, received, interrupted_send_text);
        }()
            : Result<void>(fail(before.error()));
        if (!reverted) {
            log::error(recovery_log_target, "Nie udało się cofnąć utkniętych faktur firmy {}: {}", company_id,
                       reverted.error().text());
            stuck(company_id);
            return;
        }
        append(outcome.reverted, received);
        if (issued.empty()) return;
        // Replaces what the previous company left. It must be in place before the decision below,
        // since `leave_sending` looks up the old reasons in it.
        sent = std::move(*before);
        if (auto wait = company_decision(company_id)) return leave_sending(company_id, issued, *wait);
        settle(company_id, issued, lease, sent);
    }

    SendingRecoverySummary run(const std::optional<Ids>& only_companies) {
        // Epoch first, pool second. If a switch falls between the two, the epoch is already out of
        // date and the next check stops the pass. The other way round, an old pool would be paired
        // with a new epoch and the mismatch would go unnoticed.
        generation = state.environment_epoch.current();
        pool = app_state::read_db_pool(state).get();
        auto rows = list_sending_rows(pool);
        Result<std::vector<app_lib::companies::BackgroundCompany>> companies =
            rows ? app_lib::companies::list_background_companies(pool)
                 : Result<std::vector<app_lib::companies::BackgroundCompany>>(fail(rows.error()));
        if (!companies) {
            log::error(recovery_log_target, "Odzyskiwanie wysyłek przerwane: {}", companies.error().text());
            outcome.listing_failed = true;
            // A failed listing hands back the companies it was asked for, so the next pass keeps
            // the same limits. When all were asked for, the list is empty and `listing_failed`
            // alone keeps the cycle going.
            outcome.stuck_companies = only_companies.value_or(Ids{});
            // `outcome` is a member, which a return statement would copy; the pass is over, so it
            // is moved out.
            return std::move(outcome);
        }
        for (const auto& company : *companies) background_companies.insert(company.id);
        std::map<std::int64_t, std::vector<SendingRow>> by_company;
        for (auto& row : *rows) {
            // No list means every company, while an empty list would mean none at all.
            if (only_companies && std::ranges::find(*only_companies, row.company_id) == only_companies->end()) continue;
            by_company[row.company_id].push_back(row);
        }
        for (const auto& [company_id, company_rows] : by_company) company(company_id, company_rows);
        return std::move(outcome);
    }
};

// The cycle's notice, or none when there is nothing to tell.
std::optional<SendingRecoveredPayload> make_notice(const db::Pool& pool, const SendingRecoverySummary& cycle) {
    Ids resent, reverted = cycle.reverted, left;
    bool state_unread = false;
    // A document a later pass of the cycle settled counts by its last outcome.
    std::map<std::int64_t, const ResendOutcome*> last;
    // Later entries overwrite earlier ones, so the map ends up pointing at the last outcome of
    // each id. The loop below compares addresses and skips the others: a document left in
    // `sending` by the first pass and sent by the third counts only as sent.
    for (const auto& [id, outcome] : cycle.resent) last[id] = &outcome;
    for (const auto& [id, entry] : cycle.resent) {
        if (last[id] != &entry) continue;
        const ResendOutcome& outcome = entry;
        if (std::holds_alternative<ResendSent>(outcome))
            resent.push_back(id);
        else if (std::holds_alternative<ResendNotStarted>(outcome))
            reverted.push_back(id);
        else if (std::holds_alternative<ResendLeftSending>(outcome))
            left.push_back(id);
        else
            state_unread = true;
    }
    std::ranges::sort(reverted);
    // After a shutdown the companies were not stuck, the work was merely cut short, so neither
    // they nor a failed listing are reported.
    const Ids stuck_companies = cycle.interrupted ? Ids{} : cycle.stuck_companies;
    SendingRecoveredPayload notice;
    // A document whose state could not be read has no group to go into. It shows in the notice
    // only through this flag.
    notice.listing_failed = state_unread || (cycle.listing_failed && !cycle.interrupted);
    auto looked_up = [&]() -> Result<void> {
        notice.resent = TRY(load_recovered_documents_by_ids(pool, resent));
        notice.reverted = TRY(load_recovered_documents_by_ids(pool, reverted));
        notice.stuck = TRY(load_sending_documents_of(pool, stuck_companies));
        // A document left in `sending` may belong to a stuck company too: listed once.
        for (auto& document : TRY(load_recovered_documents_by_ids(pool, left)))
            if (std::ranges::none_of(notice.stuck,
                                     [&](const RecoveredDocument& d) { return d.invoice_id == document.invoice_id; }))
                notice.stuck.push_back(std::move(document));
        return {};
    }();
    if (!looked_up) {
        log::warn(recovery_log_target,
                  "Powiadomienie o odzyskiwaniu 'sending' bez numerów dokumentów: odczyt nie "
                  "powiódł się: {}",
                  looked_up.error().text());
        // The groups are filled together or not at all: a failure in the third query also replaces
        // the two lists already loaded, so real and placeholder entries are never mixed.
        notice.resent = placeholder_recovered_documents(resent);
        notice.reverted = placeholder_recovered_documents(reverted);
        notice.stuck = placeholder_recovered_documents(left);
        // The documents of stuck companies are known only from the query that failed. There are no
        // ids to make placeholders from, so the flag has to say that something is missing.
        notice.listing_failed = notice.listing_failed || !stuck_companies.empty();
    }
    if (notice.resent.empty() && notice.reverted.empty() && notice.stuck.empty() && !notice.listing_failed)
        return std::nullopt;
    return notice;
}

void warn_notice_skipped(const SendingRecoverySummary& cycle) {
    log::warn(recovery_log_target,
              "Powiadomienie o odzyskiwaniu 'sending' pominięte: w trakcie przebiegu zmieniono środowisko (wysłane "
              "ponownie {}, cofnięte {})",
              resent_list(cycle.resent), id_list(cycle.reverted));
}

} // namespace

std::string describe_resend_outcome(const ResendOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, ResendSent>) return fmt::format("Sent({})", o.ksef_status);
            if constexpr (std::is_same_v<O, ResendNotStarted>) return fmt::format("NotStarted({})", o.error);
            if constexpr (std::is_same_v<O, ResendLeftSending>) return fmt::format("LeftSending({})", o.error);
            if constexpr (std::is_same_v<O, ResendStateUnknown>) return fmt::format("StateUnknown({})", o.error);
        },
        outcome);
}

// What was done adds up, and what remains is replaced. With companies [1, 4] stuck and a newer
// pass that settled 1, the list becomes [4]. This holds because the newer pass was run for exactly
// the companies that were stuck before.
void merge_recovery_summary(SendingRecoverySummary& running, SendingRecoverySummary newer) {
    running.resent.insert(running.resent.end(), std::make_move_iterator(newer.resent.begin()),
                          std::make_move_iterator(newer.resent.end()));
    append(running.reverted, newer.reverted);
    running.stuck_companies = std::move(newer.stuck_companies);
    running.listing_failed = newer.listing_failed;
}

void log_recovery_summary(const SendingRecoverySummary& summary) {
    // Trouble is logged even when no document was settled; a cycle with neither writes no line at
    // all.
    const bool troubled = summary.listing_failed || !summary.stuck_companies.empty();
    if (!summary.resent.empty() || !summary.reverted.empty() || troubled)
        log::info(recovery_log_target, "Odzyskiwanie dokumentów w stanie 'sending': wysłane ponownie {}, cofnięte {}",
                  resent_list(summary.resent), id_list(summary.reverted));
    if (summary.interrupted) {
        log::info(recovery_log_target,
                  "Odzyskiwanie dokumentów w stanie 'sending' przerwane zamknięciem procesu (firmy {}, odczyt listy "
                  "nieudany: {}): dokumenty zostają w 'sending' do następnego przebiegu odzyskiwania",
                  id_list(summary.stuck_companies), summary.listing_failed);
    } else if (troubled) {
        log::warn(recovery_log_target,
                  "Odzyskiwanie dokumentów w stanie 'sending' nie skończyło się w {} s (firmy {}, odczyt listy "
                  "nieudany: {}): lease zajęty albo błąd bazy, zob. wcześniejsze wpisy — dokumenty zostają w "
                  "'sending' do następnego przebiegu odzyskiwania",
                  150, id_list(summary.stuck_companies), summary.listing_failed);
    }
}

Result<std::vector<SendingRow>> list_sending_rows(const db::Pool& pool) {
    auto rows = [&]() -> Result<std::vector<SendingRow>> {
        auto connection = TRY(pool->acquire());
        std::vector<SendingRow> rows;
        TRY(invoices::store::visit_sending_invoices(*connection, [&](const db::Row& row) -> Result<void> {
            // Any direction other than the text "issued" counts as received, and so leads to a
            // revert and never to an upload.
            rows.push_back(SendingRow{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::int64_t>(1)),
                                      TRY(row.get_at<std::string>(2)) == "issued"});
            return {};
        }));
        return rows;
    }();
    if (!rows)
        return fail(fmt::format("Nie udało się odczytać dokumentów w stanie 'sending': {}", rows.error().text()));
    return rows;
}

void store_resend_reason(const db::Pool& pool, std::span<const std::int64_t> invoice_ids, std::string_view reason) {
    store_reason(
        pool,
        [](db::Connection& connection, const Ids& ids, std::string_view text) {
            return invoices::store::set_reason_while_queued(connection, ids, text, interrupted_send_text);
        },
        invoice_ids, reason);
}

Result<std::vector<RecoveredDocument>> load_recovered_documents_by_ids(const db::Pool& pool,
                                                                       std::span<const std::int64_t> invoice_ids) {
    return load_recovered_documents(pool, invoices::store::RecoveredBy::Ids, invoice_ids);
}

Result<std::vector<RecoveredDocument>> load_sending_documents_of(const db::Pool& pool,
                                                                 std::span<const std::int64_t> company_ids) {
    return load_recovered_documents(pool, invoices::store::RecoveredBy::SendingOfCompanies, company_ids);
}

std::vector<RecoveredDocument> placeholder_recovered_documents(std::span<const std::int64_t> invoice_ids) {
    std::vector<RecoveredDocument> documents;
    for (const auto id : invoice_ids) documents.push_back(unknown_recovered_document(id));
    return documents;
}

SendingRecoverySummary run_sending_recovery_pass(app_state::AppState& state, core_events::EventSink& sink,
                                                 const std::optional<std::vector<std::int64_t>>& only_companies,
                                                 const RecoveryTimings& timings, const std::stop_token& stop) {
    // A Pass serves one call only, so the sets and results of one pass cannot leak into the next.
    return Pass(state, sink, timings, stop).run(only_companies);
}

SendingRecoverySummary run_sending_recovery_cycle(app_state::AppState& state, core_events::EventSink& sink,
                                                  const std::stop_token& shutdown, const RecoveryTimings& timings) {
    // Each pass takes an epoch of its own. This one spans the whole cycle and catches a switch
    // between two passes, which neither of them would notice.
    const util::EpochToken generation = state.environment_epoch.current();
    const auto started = std::chrono::steady_clock::now();
    SendingRecoverySummary cycle = run_sending_recovery_pass(state, sink, std::nullopt, timings, shutdown);
    // The window is looked at between passes only: no new pass starts once it has closed, but one
    // already running is not cut short by it.
    while ((!cycle.stuck_companies.empty() || cycle.listing_failed) &&
           std::chrono::steady_clock::now() - started < timings.window) {
        if (coordination::wait_tick_or_shutdown(timings.pass_pause, shutdown)) {
            cycle.interrupted = true;
            break;
        }
        // With stuck companies, the next pass is limited to them. If only the listing failed,
        // `only` stays empty and every company is looked at again.
        std::optional<Ids> only;
        if (!cycle.stuck_companies.empty()) only = cycle.stuck_companies;
        merge_recovery_summary(cycle, run_sending_recovery_pass(state, sink, only, timings, shutdown));
    }
    log_recovery_summary(cycle);

    const db::Pool pool = app_state::read_db_pool(state).get();
    // The ids in `cycle` belong to the environment the cycle began in. Looked up in another
    // database, they could name quite different documents.
    if (!state.environment_epoch.check(generation)) {
        warn_notice_skipped(cycle);
        return cycle;
    }
    auto notice = make_notice(pool, cycle);
    if (!notice) return cycle;
    // Checked a second time because building the notice reads the database and takes time; a
    // switch during those reads must not bring the old environment's notice into the new one.
    if (!state.environment_epoch.check(generation)) {
        warn_notice_skipped(cycle);
        return cycle;
    }
    auto value = records::to_value(*notice);
    // The JSON value is made first, since this line moves the notice away. Storing comes before
    // the event, so that a receiver asking for the kept notice on hearing of it finds it there.
    app_state::store_sending_recovery_notice(state.sending_recovery_notice, std::move(*notice));
    sink.emit(core_events::CoreEvent::KsefSendingRecovered, nlohmann::json(std::move(value)));
    return cycle;
}

namespace {

// Why a document the user's recovery did not settle stays where it is.
Error unsettled(const SendingRecoverySummary& outcome, std::int64_t invoice_id) {
    for (const auto& [id, resent] : outcome.resent) {
        if (id != invoice_id) continue;
        if (const auto* left = std::get_if<ResendLeftSending>(&resent))
            return Error(fmt::format("Wysyłka tej faktury została wcześniej przerwana, a jej stanu w KSeF nie udało "
                                     "się jeszcze sprawdzić: {}",
                                     left->error));
        if (const auto* not_started = std::get_if<ResendNotStarted>(&resent)) return Error(not_started->error);
        if (const auto* unknown = std::get_if<ResendStateUnknown>(&resent)) return Error(unknown->error);
    }
    // A document in `reverted` was a received one, and the answer to the user is that only issued
    // invoices are sent.
    if (std::ranges::find(outcome.reverted, invoice_id) != outcome.reverted.end())
        return Error(ksef::send::only_issued_sent_text);
    // The last resort when the pass left no entry for the document, for instance because the
    // company's revert failed and only the log tells why.
    return Error(fmt::format("Przerwanej wcześniej wysyłki faktury {} nie udało się rozstrzygnąć; szczegóły są w "
                             "dzienniku programu.",
                             invoice_id));
}

// The company's documents in `sending` (only `only_invoice`, when given)
// settled as a pass settles them, under the lease the caller holds, whether or
// not the company is in the background work: the user sends them.
Result<SendingRecoverySummary> settle_for_the_user(Pass& pass, std::int64_t company_id, coordination::SyncLease& lease,
                                                   std::optional<std::int64_t> only_invoice) {
    pass.pool = app_state::read_db_pool(pass.state).get();
    // Lets the company through the first test of `company_decision`, which would otherwise leave
    // its documents waiting.
    pass.background_companies.insert(company_id);
    auto rows = TRY(list_sending_rows(pass.pool));
    std::erase_if(rows, [&](const SendingRow& row) {
        return row.company_id != company_id || (only_invoice && row.invoice_id != *only_invoice);
    });
    // Nothing in `sending` is not an error. The empty outcome goes back, and the caller finds no
    // result for its document in it.
    if (rows.empty()) return pass.outcome;
    Ids ids;
    for (const auto& row : rows) ids.push_back(row.invoice_id);
    log::info(recovery_log_target, "Odzyskiwanie 'sending': wysyłka dokumentów {} firmy {} przez użytkownika",
              id_list(ids), company_id);
    // Goes past `company`, which would ask for a lease: the caller already has it, and also
    // releases it.
    pass.handle_company(company_id, rows, lease);
    return pass.outcome;
}

} // namespace

Result<ksef::SendInvoiceResult> recover_interrupted_send(app_state::AppState& state, core_events::EventSink& sink,
                                                         std::int64_t company_id, std::int64_t invoice_id,
                                                         coordination::SyncLease& lease, util::EpochToken generation) {
    auto status = read_status(app_state::read_db_pool(state).get(), invoice_id);
    if (!status) return fail(status.error());
    // KSeF has its upload and no answer was stored: its status is asked for, never a second upload.
    if (*status == db::to_text(db::KsefStatus::Pending)) {
        log::info(recovery_log_target, "Odzyskiwanie: stan oczekującego dokumentu {} firmy {} sprawdzany w KSeF",
                  invoice_id, company_id);
        return ksef::send::settle_held_invoice(state, sink, {}, generation, company_id, invoice_id);
    }
    // Kept in a named variable because the pass stores a reference to it.
    const RecoveryTimings timings;
    Pass pass(state, sink, timings, {});
    // The caller's epoch, not the current one: a switch since the caller began has to stop this
    // work as well.
    pass.generation = generation;
    const auto outcome = TRY(settle_for_the_user(pass, company_id, lease, invoice_id));
    // Only a document that was settled has a result here. All else becomes an error whose text
    // says where the document stands.
    if (const auto found = pass.results.find(invoice_id); found != pass.results.end()) return found->second;
    return fail(unsettled(outcome, invoice_id));
}

std::vector<ksef::orchestration::SettledInvoice>
recover_interrupted_sends(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          coordination::SyncLease& lease, util::EpochToken generation) {
    const RecoveryTimings timings;
    Pass pass(state, sink, timings, {});
    pass.generation = generation;
    // No single invoice is given, so every document of the company in `sending` takes part.
    const auto listed = settle_for_the_user(pass, company_id, lease, std::nullopt);
    if (!listed) {
        log::error(recovery_log_target, "Odzyskiwanie wysyłek przerwane: {}", listed.error().text());
        return {};
    }
    const SendingRecoverySummary& outcome = *listed;
    Ids ids;
    // Keeps each id once, in the order the pass reached it. Received documents are in `reverted`
    // and not in this list, so they do not appear in the answer.
    for (const auto& [id, resent] : outcome.resent)
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    // Read after the settling, so the status is the one the document has now. If the read fails,
    // document 12 is shown as "#12" with the status "unknown".
    auto documents = load_recovered_documents_by_ids(pass.pool, ids);
    std::vector<ksef::orchestration::SettledInvoice> settled;
    for (const auto id : ids) {
        std::string number = fmt::format("#{}", id);
        std::string status = "unknown";
        if (documents)
            for (const auto& document : *documents)
                if (document.invoice_id == id) {
                    number = document.invoice_number;
                    status = document.ksef_status;
                }
        if (const auto found = pass.results.find(id); found != pass.results.end()) {
            settled.push_back({id, std::move(number), found->second});
            continue;
        }
        // Where it stays, and why.
        settled.push_back({id, std::move(number),
                           ksef::SendInvoiceResult{std::move(status), std::nullopt, std::nullopt,
                                                   unsettled(outcome, id).text(), std::nullopt}});
    }
    return settled;
}

ksef::send::InterruptedSendRecovery settling_recovery(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      std::optional<ksef::orchestration::SettledInvoice>& settled) {
    return
        [&state, &sink, company_id, invoice_id, &settled](coordination::SyncLease& lease, util::EpochToken generation) {
            auto result = recover_interrupted_send(state, sink, company_id, invoice_id, lease, generation);
            // On a failure `settled` keeps what it held, so a caller can tell by it whether the
            // recovery settled the invoice.
            if (!result) return result;
            const std::int64_t ids[] = {invoice_id};
            const auto documents = load_recovered_documents_by_ids(app_state::read_db_pool(state).get(), ids);
            settled = ksef::orchestration::SettledInvoice{
                invoice_id,
                documents && !documents->empty() ? documents->front().invoice_number : fmt::format("#{}", invoice_id),
                *result};
            return result;
        };
}

std::vector<ksef::orchestration::SettledInvoice>
settle_before_the_queue(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id) {
    const db::Pool pool = app_state::read_db_pool(state).get();
    // Read before the lease is asked for: a company with nothing to settle leaves it alone.
    auto held = [&]() -> Result<std::vector<std::pair<std::int64_t, std::string>>> {
        auto connection = TRY(pool->acquire());
        std::vector<std::pair<std::int64_t, std::string>> rows;
        TRY(invoices::store::visit_issued_invoices_in(
            *connection, company_id, db::KsefStatus::Pending, [&](const db::Row& row) -> Result<void> {
                rows.emplace_back(TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("invoice_number")));
                return {};
            }));
        return rows;
    }();
    auto sending = list_sending_rows(pool);
    // Both lists are needed to know what there is to do. If either is missing, nothing is settled,
    // and no lease has been taken yet.
    if (!held || !sending) {
        log::error(recovery_log_target, "Odzyskiwanie wysyłek przerwane: {}",
                   (!held ? held.error() : sending.error()).text());
        return {};
    }
    std::erase_if(*sending, [&](const SendingRow& row) { return row.company_id != company_id; });
    if (held->empty() && sending->empty()) return {};
    auto acquired = coordination::acquire_sync_lease(state, company_id);
    if (!acquired) {
        log::error(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta: {}", company_id,
                   acquired.error().text());
        return {};
    }
    if (const auto* other = std::get_if<coordination::LeaseHeld>(&*acquired)) {
        log::info(recovery_log_target, "Odzyskiwanie 'sending': firma {} pominięta — lease trzyma {}", company_id,
                  other->holder.display());
        return {};
    }
    auto lease = std::move(std::get<coordination::LeaseAcquired>(*acquired).lease);
    const util::EpochToken generation = state.environment_epoch.current();
    // The pending ones were read before the others were settled, so none is asked about twice.
    auto settled = recover_interrupted_sends(state, sink, company_id, lease, generation);
    for (auto& [id, number] : *held) {
        // Reads the document's status afresh. One still pending is asked about in KSeF; one that
        // has moved on since the list was read is not treated as pending.
        auto result = recover_interrupted_send(state, sink, company_id, id, lease, generation);
        // Still KSeF's to decide when it could not be asked.
        settled.push_back(
            {id, std::move(number),
             result ? *result
                    : ksef::SendInvoiceResult{std::string(db::to_text(db::KsefStatus::Pending)), std::nullopt,
                                              std::nullopt, result.error().text(), std::nullopt}});
    }
    // Held over both groups, so no other lease holder comes between the interrupted documents and
    // the pending ones. The early returns above happen before the lease is obtained.
    coordination::release_sync_lease(std::move(lease));
    return settled;
}

background::CompanySyncServices settling_sync_services() {
    auto services = background::production_sync_services();
    // The other services stay as production has them. Only the queue is replaced, so that
    // interrupted sends are settled first, under the lease and epoch the queue hands to the
    // function.
    services.process_ready_queue = [](const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                      std::int64_t company_id, const std::function<bool()>& waiting) {
        const ksef::orchestration::SettleInterruptedSends settle_first = [&](coordination::SyncLease& lease,
                                                                             util::EpochToken generation) {
            return recover_interrupted_sends(*app, *sink, company_id, lease, generation);
        };
        return ksef::orchestration::process_ready_queues(*app, *sink, company_id, {}, waiting, settle_first);
    };
    return services;
}

void recover_sending_documents(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                               const std::stop_token& shutdown, std::chrono::seconds period) {
    for (;;) {
        // The first cycle runs at once, without waiting for a period to pass.
        run_sending_recovery_cycle(*state, *sink, shutdown);
        // A period of zero or less means a single cycle; otherwise the loop goes on until a
        // shutdown ends the wait.
        if (period <= std::chrono::seconds::zero()) return;
        if (coordination::wait_tick_or_shutdown(period, shutdown)) return;
    }
}

} // namespace app_lib::daemon
