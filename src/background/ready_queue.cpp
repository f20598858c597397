/*
 * Works one company's send queue: it settles invoices KSeF may already hold, sends those ready to
 * go, then fetches missing UPOs. Control runs from process_ready_queues through run_queue_pass,
 * which checks whether a pass may start and takes the lease, to process_ready_queue, which has a
 * Pass do the work when there are rows. The Pass and its caller share one PassTally, so the totals
 * count an invoice once, by its last end. A step that answers false ends the pass, in most cases
 * after setting a hold that says when the queue may go again. The environment generation is taken
 * before the lease and compared again along the way, so that work begun in one environment does
 * not go on in another.
 */
#include "background/ready_queue.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "companies/companies.hpp"
#include "companies/credential_error.hpp"
#include "coordination/waits.hpp"
#include "core_events/payloads.hpp"
#include "invoices/store_status.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/send.hpp"
#include "ksef/send_preflight.hpp"
#include "ksef/send_queue_blocker.hpp"
#include "ksef/upo_fetch.hpp"
#include "ksef/upo_lookup.hpp"
#include "net/http.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::ksef::orchestration {

namespace {

// process_ready_queues logs its outcome under this target; the rest of the file logs under
// ready_queue_log_target.
constexpr std::string_view auto_sync_log_target = "app_lib::background::auto_sync";

// A copy of what the pass needs of an invoice, so that the database connection can go back before
// the slow work with KSeF begins. `issue_date` stays text until check_deadline parses it: a
// malformed date costs the deadline warning, not the send.
struct QueueRow {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
};

// The guard from read_db_pool lives until the end of this expression; the caller keeps the pool
// value and holds no guard while it works.
db::Pool pool_of(const app_state::AppState& state) { return app_state::read_db_pool(state).get(); }

// The 429 a send's result tells of, as the error its block is recorded from.
Error rate_limit_failure(std::uint64_t seconds) { return KsefError(KsefError::RateLimited{seconds}).to_error(); }

// True when a stop of the work cut the pause short.
bool wait_between_requests(const QueuePause& pause) {
    // The built-in pause can be cut short by a stop and says so. A pause handed in by the caller
    // returns nothing, so with it the answer is false and a stop does not end the pass here.
    if (!pause) return coordination::pause_unless_stopped(queue_send_pause);
    pause(queue_send_pause);
    return false;
}

// The company's issued invoices in the status, oldest first: `ready_to_send`
// for the queue, and `pending`, which KSeF holds (or may) and is asked about
// before the queue goes on.
Result<std::vector<QueueRow>> select_rows(const db::Pool& pool, std::int64_t company_id, db::KsefStatus status,
                                          std::string_view failure_context) {
    // The lambda gathers the failures of the connection, the query and the column reads in one
    // result, so the context and the log entry are added once below. The connection is also given
    // up when the lambda returns, before any invoice is worked.
    auto rows = [&]() -> Result<std::vector<QueueRow>> {
        auto connection = TRY(pool->acquire());
        std::vector<QueueRow> read;
        TRY(invoices::store::visit_issued_invoices_in(
            *connection, company_id, status, [&](const db::Row& row) -> Result<void> {
                read.push_back(QueueRow{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("invoice_number")),
                                        TRY(row.get<std::string>("issue_date"))});
                return {};
            }));
        return read;
    }();
    if (!rows) return fail(util::logged_error(rows.error().context(failure_context)));
    return rows;
}

// Where an invoice the pass found queued or settled ended it.
enum class PassEnd { Sent, AwaitingKsefNumber, NotSent, LeftInQueue };

// NotSent leaves the switch and is answered by the last return. LeftInQueue does not come from a
// verdict: PassTally::settled and PassTally::queued give it.
PassEnd end_of(ksef::send::SendVerdict verdict) {
    switch (verdict) {
    case ksef::send::SendVerdict::Sent: return PassEnd::Sent;
    case ksef::send::SendVerdict::AwaitingKsefNumber: return PassEnd::AwaitingKsefNumber;
    case ksef::send::SendVerdict::NotSent: break;
    }
    return PassEnd::NotSent;
}

// Each invoice of a pass with the last word on it, in the order first met: a
// later word replaces the earlier, so an invoice counts once, by its end.
class PassTally {
  public:
    // What settling an earlier run's send came to. One put back in the queue
    // with no copy at KSeF waits there for this pass's send, and is left in
    // the queue until one reaches it.
    void settled(std::int64_t id, const SendInvoiceResult& result) {
        // The status decides between two ends of an unsent invoice: back in `ready_to_send` it is
        // LeftInQueue, since this pass may still send it, and in another status it is NotSent and
        // counts as failed.
        const auto verdict = ksef::send::send_verdict(result);
        end(id, verdict == ksef::send::SendVerdict::NotSent &&
                        result.ksef_status == db::to_text(db::KsefStatus::ReadyToSend)
                    ? PassEnd::LeftInQueue
                    : end_of(verdict));
    }
    // What this pass's send of it came to.
    void sent(std::int64_t id, const SendInvoiceResult& result) { end(id, end_of(ksef::send::send_verdict(result))); }
    // Refused before KSeF took it, or its send failed.
    void not_sent(std::int64_t id) { end(id, PassEnd::NotSent); }
    // Listed in the queue; an earlier word on it (its settling) stands until this pass sends it.
    void queued(std::int64_t id) {
        // Adds a word only for an id without one. Calling this after a send cannot turn a Sent
        // invoice back into one left in the queue.
        if (std::ranges::find(ends_, id, &Entry::first) == ends_.end()) ends_.emplace_back(id, PassEnd::LeftInQueue);
    }
    // Gone from the queue but not sent (returned to draft, withdrawn, taken by another): in no count.
    void forget(std::int64_t id) {
        // Erasing an id that is not there does nothing. A later word on the same id would enter it
        // again, at the end of the list.
        std::erase_if(ends_, [&](const Entry& entry) { return entry.first == id; });
    }

    std::uint32_t count(PassEnd which) const {
        return static_cast<std::uint32_t>(std::ranges::count(ends_, which, &Entry::second));
    }
    // The totals, the one count every door reports.
    void count_into(QueuePassSummary& summary) const {
        // Overwrites the four counts and touches nothing else in the summary, so it has to run
        // after the last word on an invoice. process_ready_queue calls it once the pass is over.
        summary.sent = count(PassEnd::Sent);
        summary.failed = count(PassEnd::NotSent);
        summary.awaiting_ksef_number = count(PassEnd::AwaitingKsefNumber);
        summary.left_in_queue = count(PassEnd::LeftInQueue);
    }

  private:
    using Entry = std::pair<std::int64_t, PassEnd>;
    // Replaces the word on a known id in its place. Example: settling puts invoice 7 back in the
    // queue (LeftInQueue), queued(7) changes nothing, and sent(7) then makes it Sent; the totals
    // show one sent and none left.
    void end(std::int64_t id, PassEnd end) {
        if (auto found = std::ranges::find(ends_, id, &Entry::first); found != ends_.end())
            found->second = end;
        else
            ends_.emplace_back(id, end);
    }
    std::vector<Entry> ends_;
};

// One pass over the rows, its counters and its end.
class Pass {
  public:
    // Keeps references to the lease, the pause, the user check and the tally, so these must
    // outlive the object. process_ready_queue builds the Pass and runs it in one expression, which
    // ensures that.
    Pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id, util::EpochToken generation,
         coordination::SyncLease& lease, const QueuePause& pause, const UserWaiting& user_waiting, PassTally& tally)
        : state_(state), sink_(sink), company_id_(company_id), generation_(generation), lease_(lease), pause_(pause),
          user_waiting_(user_waiting), environment_(app_state::read_environment(state)), tally_(tally) {}

    // Settles, lists the queue, sends, sees to the UPOs and closes with finish(), in that order.
    // An abort skips the remaining requests but still reaches finish(). If the queue cannot be
    // listed, the error leaves before finish(); no invoice was sent or returned to draft by then,
    // so there is no overdue or returned one to tell of.
    Result<QueuePassSummary> run(const db::Pool& pool, const std::vector<QueueRow>& pending) {
        // Taken before the first request and handed over with a later credential error, so the
        // error is tied to the credentials in place when the pass began, even if the user saves
        // new ones meanwhile.
        fingerprint_ = ksef::current_credential_fingerprint(pool, company_id_);
        // One local date for the whole pass, so that a pass running over midnight judges all its
        // invoices by the same day.
        today_ = util::today_local();
        if (!pending.empty()) log::info(ready_queue_log_target, "Settling {} pending invoices", pending.size());
        for (const auto& row : pending)
            if (!settle(row)) {
                aborted_ = true;
                break;
            }
        // Read after the settling, so that an invoice KSeF turned out not to hold goes in this pass;
        // read also when the pass stops here, for the totals to say what it left in the queue.
        const auto rows =
            TRY(select_rows(pool, company_id_, db::KsefStatus::ReadyToSend, "Nie udało się pobrać faktur do wysłania"));
        // Each listed invoice gets a word before the first send, so those the loop never reaches
        // are still counted. Example: five rows, two sent, then the lease is lost before the
        // third: 2 sent and 3 left in the queue.
        for (const auto& row : rows) tally_.queued(row.id);
        if (!aborted_) log::info(ready_queue_log_target, "Processing {} ReadyToSend invoices", rows.size());
        if (!aborted_)
            for (const auto& row : rows)
                if (!step(row)) {
                    aborted_ = true;
                    break;
                }
        std::uint32_t upo_missing = 0;
        if (!aborted_) {
            // The receipts come after the sends, so an invoice sent by this pass can have its UPO
            // fetched at once. `missing` is what remains after the fetching.
            const auto upos = fetch_missing_upos(auth_parts(state_), state_.ksef_availability, sink_, company_id_,
                                                 generation_, lease_, user_waiting_);
            upo_missing = upos.missing;
        } else {
            // An aborted pass asks KSeF for nothing more; the database alone gives the number for
            // the summary.
            upo_missing = count_missing_upos(pool);
        }
        finish(pool);
        QueuePassSummary summary;
        summary.upo_missing = upo_missing;
        // Moves the list out, so run() is meant to be called once per object. The sent and failed
        // counts are not filled here: the caller takes them from the tally it shares with the
        // pass.
        summary.settled = std::move(settled_);
        return summary;
    }

    // A failed read gives 0 instead of an error, so this figure cannot fail a pass whose sends are
    // already done.
    std::uint32_t count_missing_upos(const db::Pool& pool) const {
        auto ids = [&]() -> Result<std::vector<invoices::store::MissingUpo>> {
            auto connection = TRY(pool->acquire());
            return invoices::store::invoices_missing_upo(*connection, company_id_);
        }();
        return ids ? static_cast<std::uint32_t>(ids->size()) : 0;
    }

  private:
    // The epoch's check answers true while the generation is still the current one, hence the
    // negation.
    bool switched() const { return !state_.environment_epoch.check(generation_); }
    std::uint32_t sent() const { return tally_.count(PassEnd::Sent); }
    std::uint32_t failed() const { return tally_.count(PassEnd::NotSent); }

    // The queue waits for the reason the pass stops at.
    void hold(const app_state::QueueHold& hold) {
        // The hold is stored under the environment read when the pass was built, not under the one
        // a switch may have brought since.
        app_state::hold_queue(state_.ksef_availability, environment_, company_id_, hold);
    }
    // Rounds up, so the hold cannot end before the block does: 1500.2 ms left become a hold of
    // 1501 ms. If the block has run out by the time it is read, no hold is set and the queue is
    // free to go.
    void hold_for_rate_limit() {
        if (auto remaining = nip_rate_limit_remaining(rate_limit_parts(state_), company_id_))
            hold(app_state::hold_until(util::now() + std::chrono::ceil<std::chrono::milliseconds>(*remaining)));
    }
    // After a send that left the invoice queued: whether it held the queue until a time (KSeF asked
    // for the invoice again, its sessions refused the upload), which the rest of the queue waits for too.
    bool held_until_a_time() const {
        // process_ready_queue released the hold before the pass, so a hold found here was set
        // after that. One that waits for KSeF to answer instead of for a time does not count.
        const auto held = app_state::queue_hold(state_.ksef_availability, environment_, company_id_);
        return held && held->until == app_state::QueueHold::Until::Time;
    }

    // Whether KSeF may be asked now about the row (`what`: "sending invoice"); false: abort the pass.
    bool may_ask_ksef(const QueueRow& row, std::string_view what) {
        // The three reasons to stop differ in what they leave behind. A switch sets no hold, an
        // outage holds the queue until KSeF answers, and a 429 block holds it until the block
        // ends.
        if (switched()) {
            log::warn(ready_queue_log_target,
                      "Queue: environment switched before {} {} — aborting after {} sent, {} failed", what, row.id,
                      sent(), failed());
            return false;
        }
        if (ksef_outage_in_force(state_.ksef_availability)) {
            log::warn(ready_queue_log_target, "KSeF outage detected before {} {} — aborting after {} sent, {} failed",
                      what, row.id, sent(), failed());
            hold(app_state::hold_until_ksef_answers(state_.ksef_availability));
            return false;
        }
        if (nip_rate_limit_remaining(rate_limit_parts(state_), company_id_)) {
            log::warn(ready_queue_log_target,
                      "Queue: blokada 429 NIP-u firmy {} przed fakturą {} — przebieg przerwany po {} wysłanych, {} "
                      "nieudanych",
                      company_id_, row.id, sent(), failed());
            hold_for_rate_limit();
            return false;
        }
        return true;
    }

    // Whether this process still holds the company's lease; false: abort the pass.
    bool lease_confirmed() {
        // Asked before each invoice, since the lease can be lost while the pass waits or talks to
        // KSeF. Once it is lost, another holder may be working the same queue, and going on could
        // send an invoice twice. The queue is looked at again after queue_busy_recheck.
        auto renewed = coordination::confirm_sync_lease(lease_);
        if (renewed) return true;
        log::error(ready_queue_log_target, "Queue: firma {} — {}; aborting after {} sent, {} failed", company_id_,
                   coordination::lease_lost_text(renewed.error()), sent(), failed());
        hold(app_state::hold_until(util::now() + queue_busy_recheck));
        return false;
    }

    // False when a stop of the work came during the pause: the pass ends.
    bool pause_between_requests() {
        // The first request goes at once and each later one waits first. Settling and sending
        // share the counter: two pending and three sendable invoices make five requests and four
        // pauses, one of them between the last settling and the first send.
        if (attempted_++ == 0) return true;
        if (!wait_between_requests(pause_)) return true;
        log::info(ready_queue_log_target, "Queue: stop requested — aborting after {} sent, {} failed", sent(),
                  failed());
        return false;
    }

    // The user's own work waits for this process: the pass ends before its
    // next invoice, and its queue goes again as soon as the loop may.
    bool gives_way() {
        // An empty `user_waiting_` means that there is no user work to give way to.
        if (!user_waiting_ || !user_waiting_()) return false;
        log::info(ready_queue_log_target, "Queue: firma {} — użytkownik czeka, przebieg ustępuje po {} wysłanych",
                  company_id_, sent());
        // A hold until now is over as soon as it is set: run_queue_pass skips while now is before
        // the hold's time, so the next request for this queue is let through.
        hold(app_state::hold_until(util::now()));
        return true;
    }

    // A pending invoice: its status looked up and stored, never a new upload. False: abort the pass.
    bool settle(const QueueRow& row) {
        // The order matters: may_ask_ksef comes after the pause, because a switch, an outage or a
        // 429 block can arrive while the pass waits. The checks before the pause spare a wait that
        // would lead nowhere.
        if (gives_way()) return false;
        if (!lease_confirmed()) return false;
        if (!pause_between_requests()) return false;
        if (!may_ask_ksef(row, "the status of invoice")) return false;
        log::info(ready_queue_log_target, "Queue: status of pending invoice {} ({})", row.id, row.invoice_number);
        auto result = ksef::send::settle_held_invoice(state_, sink_, {}, generation_, company_id_, row.id);
        if (!result) {
            // A failed lookup tells nothing about the invoice, so it is reported as still
            // `pending`, with the error text beside it, and not as a failed send.
            const std::string& text = result.error().text();
            log::error(ready_queue_log_target, "Queue: status of pending invoice {} unknown: {}", row.id, text);
            // Still KSeF's to decide.
            settled_.push_back(SettledInvoice{row.id, row.invoice_number,
                                              SendInvoiceResult{std::string(db::to_text(db::KsefStatus::Pending)),
                                                                std::nullopt, std::nullopt, text, std::nullopt}});
            tally_.settled(row.id, settled_.back().result);
            // The answer means "go on", so it is the negation: a 429 ends the pass, and after
            // another failure the next pending invoice is tried.
            return !rate_limited(row, result.error());
        }
        settled_.push_back(SettledInvoice{row.id, row.invoice_number, *result});
        tally_.settled(row.id, *result);
        // A result that is not an error can still carry a 429 in `retry_after_secs`. It is turned
        // into the matching error, so that both forms record the block and hold the queue in the
        // same way.
        if (result->retry_after_secs && rate_limited(row, rate_limit_failure(*result->retry_after_secs))) return false;
        return true;
    }

    // Whether the failure was KSeF's 429: then its block is recorded, the queue held until it ends, and the pass stops.
    bool rate_limited(const QueueRow& row, const Error& failure) {
        // True also after an environment switch: note_queue_rate_limit discards the block then,
        // but the pass has to stop all the same.
        if (!note_queue_rate_limit(rate_limit_parts(state_), state_.ksef_session, sink_, company_id_, row.id, failure,
                                   generation_))
            return false;
        hold_for_rate_limit();
        return true;
    }

    // False: abort the pass.
    bool step(const QueueRow& row) {
        // True means that the queue goes on, not that this invoice was sent: refused, withdrawn
        // and failed invoices answer true as well, unless the cause would stop the next ones too.
        if (gives_way()) return false;
        if (ksef_outage_in_force(state_.ksef_availability)) {
            log::warn(ready_queue_log_target,
                      "KSeF outage detected during queue processing — aborting after {} sent, {} failed", sent(),
                      failed());
            hold(app_state::hold_until_ksef_answers(state_.ksef_availability));
            return false;
        }
        if (switched()) {
            log::warn(ready_queue_log_target,
                      "Queue: environment switched during processing — aborting after {} sent, {} failed", sent(),
                      failed());
            return false;
        }
        // Confirmed before the preflight and not just before the send, because the preflight can
        // already move the invoice back to draft.
        if (!lease_confirmed()) return false;
        // A refusal concerns this invoice, so the next one is tried. It comes before the pause, so
        // a refused invoice neither waits nor counts as an attempt.
        if (!preflight(row)) return true;

        if (!pause_between_requests()) return false;
        // Repeats the outage and switch checks made above and adds the 429 block, since the pause
        // and the preflight took time in which the answers may have changed.
        if (!may_ask_ksef(row, "sending invoice")) return false;
        check_deadline(row);

        log::info(ready_queue_log_target, "Queue: sending invoice {} ({})", row.id, row.invoice_number);
        auto result = ksef::send::send_invoice_core(state_, sink_, {}, generation_, company_id_, row.id,
                                                    ksef::send::AdoptDuplicate::No, ksef::send::Taken::FromQueue);
        // Withdrawn, edited or sent by another since the pass listed it: left as it is now.
        if (!result && result.error().kind == ErrorKind::ChangedMeanwhile) {
            log::warn(ready_queue_log_target, "Queue: {}", result.error().text());
            tally_.forget(row.id);
            return true;
        }
        if (!result) {
            // Counted first, so that the abort messages below include this invoice in their number
            // of failed ones.
            tally_.not_sent(row.id);
            const std::string& text = result.error().text();
            log::error(ready_queue_log_target, "Queue: failed to send invoice {}: {}", row.id, text);
            if (rate_limited(row, result.error())) return false;
            // After a switch the failure belongs to the environment the pass came from and is not
            // recorded as the company's credential error. Without a switch, a credential error
            // ends the pass, because the next invoices would go out with the same credentials.
            if (!switched() &&
                ksef::record_credential_error(pool_of(state_), company_id_, result.error(), fingerprint_, sink_)) {
                log::warn(ready_queue_log_target,
                          "Queue: błąd danych logowania firmy {} — przebieg przerwany po {} wysłanych, {} nieudanych",
                          company_id_, sent(), failed());
                return false;
            }
            return true;
        }
        tally_.sent(row.id, *result);
        // This switch just logs: the count was made above, and none of the three verdicts ends the
        // pass by itself.
        switch (ksef::send::send_verdict(*result)) {
        case ksef::send::SendVerdict::Sent: break;
        case ksef::send::SendVerdict::AwaitingKsefNumber:
            log::warn(ready_queue_log_target, "Queue: invoice {} awaits its KSeF number (status {}): {}", row.id,
                      result->ksef_status, result->error.value_or("no error message"));
            break;
        case ksef::send::SendVerdict::NotSent:
            log::warn(ready_queue_log_target, "Queue: invoice {} finished with status {}: {}", row.id,
                      result->ksef_status, result->error.value_or("no error message"));
            break;
        }
        if (result->retry_after_secs && rate_limited(row, rate_limit_failure(*result->retry_after_secs))) return false;
        // Still `ready_to_send` after a send means that the invoice stays queued. With a hold
        // until a time the remaining invoices wait for that time too, so the pass ends; without
        // one the next invoice is tried.
        if (result->ksef_status == db::to_text(db::KsefStatus::ReadyToSend) && held_until_a_time()) {
            log::warn(ready_queue_log_target,
                      "Queue: invoice {} waits for KSeF's next try — aborting after {} sent, {} failed", row.id, sent(),
                      failed());
            return false;
        }
        return true;
    }

    // True: send the invoice.
    bool preflight(const QueueRow& row) {
        // One outcome lets the invoice be sent, the last branch. The others differ in the count:
        // an invoice returned to draft or gone from the queue is forgotten, while one stopped by
        // the company's configuration or by a failed check counts as not sent.
        auto outcome = preflight_queued_document(pool_of(state_), company_id_, row.id);
        if (auto* returned = std::get_if<core_events::ReturnedToDraft>(&outcome)) {
            log::warn(ready_queue_log_target, "Queue: invoice {} ({}) returned to draft: {}", row.id,
                      row.invoice_number, returned->reason);
            sink_.emit(core_events::CoreEvent::InvoiceStatusChanged,
                       core_events::event_value(core_events::InvoiceStatusChangedPayload{
                           row.id, db::KsefStatus::ReadyToSend, db::KsefStatus::Draft, std::nullopt, std::nullopt,
                           returned->reason}));
            // Moved last: the log entry and the event above still read `returned->reason`.
            returned_.push_back(std::move(*returned));
            tally_.forget(row.id);
        } else if (auto* left = std::get_if<QueuedLeftQueue>(&outcome)) {
            log::warn(ready_queue_log_target, "Queue: {}", left->text);
            tally_.forget(row.id);
        } else if (auto* blocked = std::get_if<QueuedBlockedByCompany>(&outcome)) {
            tally_.not_sent(row.id);
            log::error(ready_queue_log_target, "Queue: invoice {} ({}) blocked by company config: {}", row.id,
                       row.invoice_number, blocked->text);
            // Keeps the first reason met in the pass; finish() hands it to decide_blocker_verdict.
            // The pass itself goes on, and later invoices blocked in the same way are counted and
            // logged.
            if (!company_blocker_reason_) company_blocker_reason_ = blocked->text;
        } else if (auto* failed = std::get_if<QueuedFailed>(&outcome)) {
            tally_.not_sent(row.id);
            log::error(ready_queue_log_target, "Queue: preflight of invoice {} ({}) failed: {}", row.id,
                       row.invoice_number, failed->text);
        } else {
            return true;
        }
        return false;
    }

    // Warns and collects, but never keeps an invoice from being sent. It runs before the send, so
    // an overdue invoice is listed even if its send then fails.
    void check_deadline(const QueueRow& row) {
        auto issued = util::parse_date(row.issue_date);
        if (!issued) {
            log::warn(ready_queue_log_target,
                      "Queue: failed to parse issue_date '{}' for invoice {} — skipping offline24 deadline check: {}",
                      row.issue_date, row.id, "not a YYYY-MM-DD date");
            return;
        }
        const auto deadline = offline24_deadline(*issued);
        // The deadline day itself is still in time. With a deadline on Monday, an invoice sent on
        // Monday passes and one sent on Tuesday is overdue.
        if (std::chrono::sys_days{today_} <= std::chrono::sys_days{deadline}) return;
        log::warn(ready_queue_log_target,
                  "Queue: invoice {} (id={}) is past offline24 deadline (issued {}, deadline {}, today {}) — sending "
                  "anyway",
                  row.invoice_number, row.id, row.issue_date, util::format_date(deadline), util::format_date(today_));
        // Collected here and told in one event by finish(), instead of one event for each invoice.
        overdue_.push_back(row.invoice_number);
    }

    // Runs after aborted passes too, so what was found before the stop is still told. The
    // company's name is read from the database just when there are overdue or returned invoices to
    // name it for.
    void finish(const db::Pool& pool) {
        std::string name;
        if (!overdue_.empty() || !returned_.empty()) name = companies::load_company_name(pool, company_id_);
        if (!overdue_.empty())
            sink_.emit(
                core_events::CoreEvent::KsefQueueOverdue,
                nlohmann::json{{"invoice_numbers", overdue_}, {"company_id", company_id_}, {"company_name", name}});
        // Has to come before the call below, which moves `returned_` away; its size could no
        // longer be relied on afterwards.
        log::info(ready_queue_log_target,
                  "ReadyToSend queue processing complete: {} sent, {} failed, {} returned to draft", sent(), failed(),
                  returned_.size());
        core_events::emit_queue_returned_to_draft(sink_, std::move(returned_),
                                                  core_events::NamedCompany{company_id_, name});
        // What this pass learned belongs to the environment it started in, so after a switch the
        // stored blocker is neither set nor cleared.
        if (switched()) {
            log::warn(ready_queue_log_target, "Queue: environment switched — blocker of company {} left as is",
                      company_id_);
            return;
        }
        // The verdict is given `aborted_` because a pass that stopped early has not looked at the
        // whole queue. The generation goes along since a switch can still come after the check
        // above.
        set_send_queue_blocker(state_.environment_epoch, state_.db_pool, sink_, company_id_, generation_,
                               decide_blocker_verdict(pool, company_id_, company_blocker_reason_, aborted_));
    }

    app_state::AppState& state_;
    core_events::EventSink& sink_;
    const std::int64_t company_id_;
    const util::EpochToken generation_;
    // Held by the caller, which also releases it; the pass confirms it and hands it to the UPO
    // catch-up.
    coordination::SyncLease& lease_;
    const QueuePause& pause_;
    const UserWaiting& user_waiting_;
    const db::KsefEnvironment environment_;
    // Belongs to process_ready_queue, which enters what the earlier settling came to before the
    // pass and reads the totals after it.
    PassTally& tally_;

    // Set at the start of run(), as is `today_`; neither has a useful value before that.
    std::optional<std::string> fingerprint_;
    std::chrono::year_month_day today_{};
    // Counts the requests let through to the pause, settlings and sends alike, so that just the
    // first one goes without waiting.
    std::uint32_t attempted_ = 0;
    // Has an entry for each pending invoice whose status was asked for, including the ones whose
    // lookup failed.
    std::vector<SettledInvoice> settled_;
    std::vector<std::string> overdue_;
    std::vector<core_events::ReturnedToDraft> returned_;
    // Without a value when no preflight met a problem with the company's configuration.
    std::optional<std::string> company_blocker_reason_;
    // Set when settle() or step() answers false. It decides whether missing UPOs are fetched or
    // merely counted, and it goes into the blocker's verdict.
    bool aborted_ = false;
};

} // namespace

// The pointer is never read; its type selects this overload. The description is built on the first
// call and lives until the program ends, so the returned reference stays valid.
const records::RecordDesc& describe(const SettledInvoice*) {
    using R = SettledInvoice;
    static const records::RecordDesc desc("SettledInvoice", {
                                                                records::field<&R::invoice_id>("invoice_id"),
                                                                records::field<&R::invoice_number>("invoice_number"),
                                                                records::flatten<&R::result>(),
                                                            });
    return desc;
}

// Failures are logged and turned into holds, not returned. `missing` starts at the number found
// and drops by one with each fetch, so it is right at whatever point the catch-up stops: five
// missing, two fetched, then a 429 gives fetched 2 and missing 3. The caller must hold the
// company's lease, which is confirmed between requests.
UpoCatchUp fetch_missing_upos(const AuthParts& parts, app_state::KsefAvailability& availability,
                              core_events::EventSink& sink, std::int64_t company_id,
                              util::EpochToken environment_generation, coordination::SyncLease& lease,
                              const UserWaiting& user_waiting) {
    UpoCatchUp result;
    if (!parts.epoch.check(environment_generation)) return result;
    const RateLimitParts limits{parts.environment, parts.epoch, parts.pool, availability};
    // Reads the pool anew at each call, so that no read guard is held across the requests to KSeF.
    const auto pool = [&] { return app_state::PoolReadGuard(parts.pool).get(); };
    auto missing = [&]() -> Result<std::vector<invoices::store::MissingUpo>> {
        auto connection = TRY(pool()->acquire());
        return invoices::store::invoices_missing_upo(*connection, company_id);
    }();
    if (!missing) {
        log::warn(ready_queue_log_target, "Queue: nie udało się odczytać faktur bez UPO firmy {}: {}", company_id,
                  missing.error().text());
        return result;
    }
    result.missing = static_cast<std::uint32_t>(missing->size());
    if (missing->empty()) return result;
    // A catch-up that stops for a reason that ends goes on once it has: the
    // company's queue is held until then, and its next pass fetches the rest.
    const auto resume_when = [&](app_state::QueueHold hold) {
        app_state::hold_queue(availability, parts.environment.copy(), company_id, hold);
    };
    const auto resume_after_block = [&] {
        if (auto left = nip_rate_limit_remaining(limits, company_id))
            resume_when(app_state::hold_until(util::now() + std::chrono::ceil<std::chrono::milliseconds>(*left)));
    };
    // Asked before the first request, by the session lookup it is passed to, and before each UPO.
    // The answer false has already set the fitting hold, so callers just stop.
    const auto may_go_on = [&] {
        if (user_waiting && user_waiting()) {
            log::info(ready_queue_log_target, "Queue: UPO firmy {} — użytkownik czeka, pobieranie UPO odłożone",
                      company_id);
            resume_when(app_state::hold_until(util::now()));
            return false;
        }
        // A switch or a stop sets no hold: neither is a state of this company's queue that ends at
        // a time or with KSeF's answer.
        if (!parts.epoch.check(environment_generation) || net::current_stop().stop_requested()) return false;
        if (ksef_outage_in_force(availability)) {
            resume_when(app_state::hold_until_ksef_answers(availability));
            return false;
        }
        if (nip_rate_limit_remaining(limits, company_id)) {
            resume_after_block();
            return false;
        }
        if (!coordination::confirm_sync_lease(lease)) {
            resume_when(app_state::hold_until(util::now() + queue_busy_recheck));
            return false;
        }
        return true;
    };
    // A failure on the way counts for the outage and records a 429's block;
    // the catch-up ends, and goes on when KSeF answers or the block ends.
    const auto ended_by = [&](const Error& error) {
        // The error counts for the outage state first, then for the rate limit. A 429 or a passing
        // failure also holds the queue; after any other error it stays free, as there is nothing
        // to wait for.
        observe_ksef_failure(error, availability, sink);
        (void)record_rate_limit_from(limits, company_id, error, environment_generation);
        if (is_rate_limited(error))
            resume_after_block();
        else if (is_transient(error))
            resume_when(app_state::hold_until_ksef_answers(availability));
    };
    if (!may_go_on()) return result;

    // The sessions of the invoices the map does not know, looked up together.
    std::vector<std::string> unmapped;
    // Picks just the invoices whose session is still unknown. When all are known, no access to
    // KSeF is set up here and the fetching starts directly.
    for (const auto& invoice : *missing)
        if (!ksef::known_invoice_session(pool(), company_id, invoice.ksef_number))
            unmapped.push_back(invoice.ksef_number);
    if (!unmapped.empty()) {
        auto token = ensure_session(parts, company_id);
        if (!token) {
            log::warn(ready_queue_log_target, "Queue: UPO firmy {} — brak dostępu do KSeF: {}", company_id,
                      token.error().text());
            ended_by(token.error());
            return result;
        }
        // The renewal callback refers to `parts` and `company_id` of this call, so the holder must
        // not outlive the function.
        AccessHolder access(std::move(*token), [&] { return refresh_or_reauthenticate(parts, company_id); });
        auto client = ksef_client_for_environment(parts.session, parts.environment.copy());
        if (!client) return result;
        const auto map = [&](const std::string& used) {
            return ksef::map_invoice_sessions(**client, used, pool(), company_id, unmapped, may_go_on);
        };
        // Kept as a copy, because renewed_after_401 has to be told which token KSeF refused.
        const std::string first = access.current();
        // The lookup is tried again once, and only after a 401 with a renewed token. If the
        // renewal fails, `mapped` keeps the first 401; if the second try fails, it holds that
        // error. Both end the catch-up below.
        auto mapped = map(first);
        if (const auto* http = mapped ? nullptr : mapped.error().as<ksef::KsefError::Http>();
            http && http->status == 401)
            if (auto renewed = access.renewed_after_401(first)) mapped = map(*renewed);
        if (!mapped) {
            log::warn(ready_queue_log_target, "Queue: UPO firmy {} — sesji nie udało się przejrzeć: {}", company_id,
                      mapped.error().display());
            ended_by(mapped.error().to_error());
            return result;
        }
    }

    std::int64_t processed = 0;
    const auto total = static_cast<std::int64_t>(missing->size());
    for (const auto& invoice : *missing) {
        // An invoice whose session the lookup did not find is passed over. It stays in `missing`
        // and does not move the progress on.
        if (!ksef::known_invoice_session(pool(), company_id, invoice.ksef_number)) continue;
        if (!may_go_on()) break;
        // Sent before the fetch with the number already tried: three invoices with known sessions
        // give 0 of 3, 1 of 3 and 2 of 3. The total includes the invoices passed over above.
        sink.emit(core_events::CoreEvent::KsefSyncProgress,
                  core_events::event_value(core_events::SyncProgressPayload{
                      core_events::UpoCatchUpProgress{company_id, processed++, total}}));
        auto fetched =
            upo_fetch::fetch_company_upo(parts, availability, company_id, invoice.id, environment_generation);
        if (fetched) {
            log::info(ready_queue_log_target, "Queue: UPO of invoice {} fetched", invoice.id);
            ++result.fetched;
            --result.missing;
            continue;
        }
        const Error& error = fetched.error();
        log::warn(ready_queue_log_target, "Queue: UPO of invoice {} still missing: {}", invoice.id, error.text());
        observe_ksef_failure(error, availability, sink);
        // A 429 or a passing failure would meet the next invoice as well, so the loop ends and the
        // queue is held. Any other error is taken as this invoice's own, and the next one is
        // tried.
        if (is_rate_limited(error)) {
            resume_after_block();
            break;
        }
        if (is_transient(error)) {
            resume_when(app_state::hold_until_ksef_answers(availability));
            break;
        }
    }
    return result;
}

// The next day, moved to Monday when it falls on a weekend. Issued on Thursday: Friday. Issued on
// Friday: Saturday plus two days, Monday. Issued on Saturday: Sunday plus one day, Monday. `day`
// is taken before the shift, so at most one of the two applies, and counting in days carries over
// the ends of months and years.
std::chrono::year_month_day offline24_deadline(std::chrono::year_month_day issue_date) {
    std::chrono::sys_days next = std::chrono::sys_days{issue_date} + std::chrono::days{1};
    const std::chrono::weekday day{next};
    if (day == std::chrono::Saturday) next += std::chrono::days{2};
    if (day == std::chrono::Sunday) next += std::chrono::days{1};
    return std::chrono::year_month_day{next};
}

// True tells the caller to stop its pass: either a block was recorded, or the environment changed
// and the block was discarded. False means that the failure brought no block, and the caller
// handles it as an ordinary error.
bool note_queue_rate_limit(const RateLimitParts& limits, const app_state::KsefSession& session,
                           core_events::EventSink& sink, std::int64_t company_id, std::int64_t invoice_id,
                           const Error& failure, util::EpochToken environment_generation) {
    const auto outcome = record_rate_limit_from(limits, company_id, failure, environment_generation);
    if (std::holds_alternative<RateLimitDiscarded>(outcome)) {
        log::warn(ready_queue_log_target, "Queue: przełączono środowisko przy 429 faktury {} — przebieg przerwany",
                  invoice_id);
        return true;
    }
    const auto* recorded = std::get_if<RateLimitRecorded>(&outcome);
    if (!recorded) return false;
    log::warn(ready_queue_log_target, "Queue: 429 przy fakturze {} firmy {} — blokada {} s, przebieg przerwany",
              invoice_id, company_id, recorded->retry_after_secs);
    // The block is recorded for whichever company it is, but the event goes out just for the
    // active one, so the user is not told of a limit on a company not in view.
    if (session.active_company_id.copy() == company_id)
        sink.emit(core_events::CoreEvent::KsefRateLimited,
                  core_events::event_value(RateLimitedPayload{recorded->retry_after_secs}));
    return true;
}

// Requires the company's lease and a generation taken before it. An error comes back when the
// invoices cannot be listed; trouble with single invoices shows in the summary instead.
Result<QueuePassSummary> process_ready_queue(app_state::AppState& state, core_events::EventSink& sink,
                                             std::int64_t company_id, util::EpochToken environment_generation,
                                             coordination::SyncLease& lease, const QueuePause& pause,
                                             const UserWaiting& user_waiting,
                                             const SettleInterruptedSends& settle_first) {
    // The queue is worked now; whatever stops this pass holds it again.
    app_state::release_queue_hold(state.ksef_availability, app_state::read_environment(state), company_id);
    const db::Pool pool = pool_of(state);
    // Read before the settling, so that what it leaves pending is not asked about twice in one pass.
    const auto pending =
        TRY(select_rows(pool, company_id, db::KsefStatus::Pending, "Nie udało się pobrać faktur oczekujących w KSeF"));
    // The step is optional: with an empty function there is nothing to settle from interrupted
    // sends and the list stays empty.
    const std::vector<SettledInvoice> settled =
        settle_first ? settle_first(lease, environment_generation) : std::vector<SettledInvoice>{};
    // Read after the settling, which may have put invoices back in the queue. This list just
    // decides whether there is work; the pass reads its own, later one, since its settling can add
    // to the queue again.
    const auto rows =
        TRY(select_rows(pool, company_id, db::KsefStatus::ReadyToSend, "Nie udało się pobrać faktur do wysłania"));
    PassTally tally;
    // Entered before the pass, so that its own word on the same invoice replaces this one.
    for (const auto& invoice : settled) tally.settled(invoice.invoice_id, invoice.result);
    QueuePassSummary summary;
    // With nothing to send or ask about, no invoice can be blocked, so the blocker is cleared and
    // the UPO catch-up runs alone. The tally may still hold invoices settled just before.
    if (rows.empty() && pending.empty()) {
        set_send_queue_blocker(state.environment_epoch, state.db_pool, sink, company_id, environment_generation,
                               BlockerVerdict::clear());
        summary.upo_missing = fetch_missing_upos(auth_parts(state), state.ksef_availability, sink, company_id,
                                                 environment_generation, lease, user_waiting)
                                  .missing;
    } else {
        summary = TRY(Pass(state, sink, company_id, environment_generation, lease, pause, user_waiting, tally)
                          .run(pool, pending));
    }
    tally.count_into(summary);
    // Put in front, so that the list follows the order in which the invoices were settled.
    summary.settled.insert(summary.settled.begin(), settled.begin(), settled.end());
    return summary;
}

// Answers a skip when the pass may not start now, and otherwise the pass's result or error. The
// checks go from the state of this process to the lease, so a blocked or held queue does not take
// the lease for nothing.
QueuePassRun run_queue_pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                            const QueuePause& pause, const UserWaiting& user_waiting,
                            const SettleInterruptedSends& settle_first) {
    const auto environment = app_state::read_environment(state);
    // A skipped pass holds the queue until its reason may have ended.
    const auto hold_until = [&](util::SysTime at) {
        app_state::hold_queue(state.ksef_availability, environment, company_id, app_state::hold_until(at));
    };
    // Tests and sets in one atomic step, so of two callers arriving together just one goes on. The
    // flag belongs to the whole application state, not to a company: a pass of one company keeps
    // out another's.
    if (state.queue_pass_running.exchange(true)) {
        log::info(ready_queue_log_target, "Queue processing already in progress — skipping");
        hold_until(util::now() + queue_busy_recheck);
        return QueuePassSkipped{false, "w tym procesie trwa już wysyłka kolejki"};
    }
    // Built only after the flag was won, so a skipped caller cannot clear the flag of the pass
    // that is running. From here on it is cleared on each way out.
    struct ClearFlag {
        app_state::AppState& state;
        ~ClearFlag() { state.queue_pass_running.store(false); }
    } clear_flag{state};
    // Taken before the lease, because acquiring that can take a while; the comparison afterwards
    // catches a switch made in between.
    const util::EpochToken generation = state.environment_epoch.current();
    if (auto remaining = nip_rate_limit_remaining(rate_limit_parts(state), company_id)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*remaining).count();
        log::info(ready_queue_log_target, "Queue: firma {} — blokada 429 jej NIP-u jeszcze {} s, przebieg pominięty",
                  company_id, seconds);
        hold_until(util::now() + std::chrono::ceil<std::chrono::milliseconds>(*remaining));
        // The log rounds the rest down and this text rounds it up, so nobody is told a time that
        // is too short: with 90.4 s left the log says 90 and the text 91. The lower bound of 0
        // keeps a negative rest from becoming a huge unsigned number.
        return QueuePassSkipped{false, rate_limit_message(static_cast<std::uint64_t>(std::max<std::int64_t>(
                                           std::chrono::ceil<std::chrono::seconds>(*remaining).count(), 0)))};
    }
    // A queue held until a time goes then, as its rows say, whatever asks for it sooner.
    if (const auto held = app_state::queue_hold(state.ksef_availability, environment, company_id);
        held && held->until == app_state::QueueHold::Until::Time && util::now() < held->at) {
        log::info(ready_queue_log_target, "Queue: firma {} — kolejka wstrzymana do {}, przebieg pominięty", company_id,
                  util::local_clock_time(held->at));
        // The last value marks the queue as held, which process_ready_queues takes as nothing more
        // to do. No new hold is set, as the existing one already names the time.
        return QueuePassSkipped{false, fmt::format("kolejka czeka do {}", util::local_clock_time(held->at)), true};
    }
    auto acquired = coordination::acquire_sync_lease(state, company_id);
    // A failure to ask for the lease is an error of the run, not a skip; a lease held by someone
    // else is the skip below.
    if (!acquired) return Result<QueuePassSummary>(fail(acquired.error()));
    if (auto* held = std::get_if<coordination::LeaseHeld>(&*acquired)) {
        const std::string holder = fmt::format("{} (PID {})", held->holder.owner, held->holder.pid);
        log::info(ready_queue_log_target, "Queue: firma {} — lease trzyma {}, przebieg pominięty", company_id, holder);
        hold_until(util::now() + queue_busy_recheck);
        return QueuePassSkipped{false, fmt::format("Trwa synchronizacja w tle ({})", holder)};
    }
    // Refers into `acquired`, which must stay alive and unchanged until the lease is released.
    auto& lease = std::get<coordination::LeaseAcquired>(*acquired).lease;
    if (!state.environment_epoch.check(generation)) {
        log::info(ready_queue_log_target,
                  "Queue: firma {} — przełączono środowisko przy pobraniu lease, przebieg przerwany", company_id);
        coordination::release_sync_lease(std::move(lease));
        return QueuePassSkipped{true, "przełączono środowisko"};
    }
    auto result = process_ready_queue(state, sink, company_id, generation, lease, pause, user_waiting, settle_first);
    // Reached after a failed pass too, since process_ready_queue returns its errors as values. The
    // result is kept first, because the lease has to cover the whole pass.
    coordination::release_sync_lease(std::move(lease));
    return result;
}

// Answers whether the request is dealt with. False is left for skips that ask for another try: a
// pass already running, a 429 block, or a lease held elsewhere. A pass that ran answers true even
// when it failed, and its failure goes out as an event.
bool process_ready_queues(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          const QueuePause& pause, const UserWaiting& user_waiting,
                          const SettleInterruptedSends& settle_first) {
    auto run = run_queue_pass(state, sink, company_id, pause, user_waiting, settle_first);
    // A held queue comes back at its time by itself.
    if (const auto* skipped = std::get_if<QueuePassSkipped>(&run))
        return skipped->environment_switched || skipped->held;
    const auto& result = std::get<Result<QueuePassSummary>>(run);
    const std::string name = companies::load_company_name(pool_of(state), company_id);
    if (!result) {
        log::error(auto_sync_log_target, "ReadyToSend queue of company {} failed: {}", company_id,
                   result.error().text());
        sink.emit(core_events::CoreEvent::KsefQueueProcessingFailed,
                  nlohmann::json{{"error", result.error().text()}, {"company_id", company_id}, {"company_name", name}});
    } else if (result->sent + result->failed + result->awaiting_ksef_number + result->left_in_queue > 0) {
        // Told when at least one of the four invoice counts is above zero. Missing UPOs alone make
        // neither a log entry nor an event, so an idle queue stays quiet.
        log::info(auto_sync_log_target,
                  "ReadyToSend queue of company {} processed: {} sent, {} failed, {} awaiting their KSeF number, {} "
                  "left in the queue, {} UPO missing",
                  company_id, result->sent, result->failed, result->awaiting_ksef_number, result->left_in_queue,
                  result->upo_missing);
        sink.emit(core_events::CoreEvent::KsefQueueProcessed,
                  nlohmann::json{{"sent", result->sent},
                                 {"failed", result->failed},
                                 {"upo_missing", result->upo_missing},
                                 {"awaiting_ksef_number", result->awaiting_ksef_number},
                                 {"left_in_queue", result->left_in_queue},
                                 {"company_id", company_id},
                                 {"company_name", name}});
    }
    return true;
}

} // namespace app_lib::ksef::orchestration
