// Recovery of documents left in `sending` by a process that ended in the
// middle of a send: the background task that finds them, returns them to a
// state from which they can be sent, re-sends the issued ones the background
// work may send, and tells the user what it did through one notice.
//
// Invariants: a company's documents are touched only while this process holds
// the company's sync lease, taken per company and released before the next;
// a company whose lease another process holds keeps its documents in
// `sending`. An issued document leaves `sending` only with KSeF's word on it:
// KSeF is asked first whether the cut-off send reached it (the company's
// online sessions, matched by the document's SHA-256), and the row changes
// once from the answer: a document KSeF holds is followed to KSeF's verdict
// and recorded (accepted with its UPO, rejected, pending), never uploaded a
// second time; one KSeF does not hold goes back to the queue and is sent at
// once; one that cannot be looked up (no answer, a 429, no credentials, a
// company outside the background work) stays in `sending` untouched but for
// the reason, for the next pass, cycle or the user's retry. No issued
// document is ever turned back into a draft, whatever moment the process is
// stopped at.
// No failure ends the task; every one is logged and lands in the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_state_fwd.hpp"
#include "background/auto_sync.hpp"
#include "background/ready_queue.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "daemon/records.hpp"
#include "db/connection_pool.hpp"
#include "ksef/send.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::daemon {

inline constexpr std::string_view recovery_log_target = "app_lib::daemon::recovery";

// Written on every reverted document.
inline constexpr std::string_view interrupted_send_text = "Wysyłanie przerwane przez restart aplikacji";
inline constexpr std::string_view outside_background_reason =
    "firma nie jest w pracy w tle (praca w tle wyłączona, wstrzymana po błędzie danych logowania KSeF, brak tokenu "
    "i certyfikatu albo firma usunięta). Wyślij fakturę ręcznie";
inline constexpr std::string_view rate_limit_reason =
    "KSeF ograniczył liczbę zapytań dla NIP-u tej firmy. Wyślij fakturę ręcznie, gdy limit minie";
inline constexpr std::string_view environment_switched_reason = "przełączono środowisko";
// On documents that wait in `sending` for KSeF to be asked about them.
inline constexpr std::string_view rate_limit_wait_reason =
    "KSeF ograniczył liczbę zapytań dla NIP-u tej firmy; stan faktury zostanie sprawdzony w KSeF, gdy limit minie";
inline constexpr std::string_view outage_reason =
    "KSeF nie odpowiada; stan faktury zostanie sprawdzony w KSeF, gdy znów odpowie";

struct RecoveryTimings {
    std::chrono::milliseconds pass_pause{std::chrono::seconds(15)};
    std::chrono::milliseconds window{std::chrono::seconds(150)};
    std::chrono::milliseconds resend_pause{std::chrono::seconds(2)};
};

// One row of the listing of documents in `sending`.
struct SendingRow {
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;
    bool issued = false; // `direction` is exactly "issued"
    friend bool operator==(const SendingRow&, const SendingRow&) = default;
};

// The outcome of one re-send.
struct ResendSent {
    std::string ksef_status;
    friend bool operator==(const ResendSent&, const ResendSent&) = default;
};
// The send failed and the document is not in `sending` afterwards.
struct ResendNotStarted {
    std::string error;
    friend bool operator==(const ResendNotStarted&, const ResendNotStarted&) = default;
};
// The document is still in `sending`: the re-send failed after marking it,
// or KSeF could not be asked about it (the text says why).
struct ResendLeftSending {
    std::string error;
    friend bool operator==(const ResendLeftSending&, const ResendLeftSending&) = default;
};
// The send failed and the document's status could not be read.
struct ResendStateUnknown {
    std::string error;
    friend bool operator==(const ResendStateUnknown&, const ResendStateUnknown&) = default;
};
using ResendOutcome = std::variant<ResendSent, ResendNotStarted, ResendLeftSending, ResendStateUnknown>;

// "Sent(accepted)", "NotStarted(text)", …
std::string describe_resend_outcome(const ResendOutcome& outcome);

// The outcome of one pass and, merged, of one cycle.
struct SendingRecoverySummary {
    std::vector<std::pair<std::int64_t, ResendOutcome>> resent;
    std::vector<std::int64_t> reverted;
    std::vector<std::int64_t> stuck_companies;
    bool interrupted = false;
    bool listing_failed = false;
    friend bool operator==(const SendingRecoverySummary&, const SendingRecoverySummary&) = default;
};

// Appends the newer lists, takes its stuck companies and listing flag, keeps `interrupted`.
void merge_recovery_summary(SendingRecoverySummary& running, SendingRecoverySummary newer);
void log_recovery_summary(const SendingRecoverySummary& summary);

// The documents in `sending`, by company and id.
Result<std::vector<SendingRow>> list_sending_rows(const db::Pool& pool);

// Stores "{interim text}. Ponowna wysyłka nie ruszyła: {reason}" on the queued
// documents that still carry the interim text; a failure is logged.
void store_resend_reason(const db::Pool& pool, std::span<const std::int64_t> invoice_ids, std::string_view reason);

// The documents with those ids, or the documents in `sending` of those companies.
Result<std::vector<RecoveredDocument>> load_recovered_documents_by_ids(const db::Pool& pool,
                                                                       std::span<const std::int64_t> invoice_ids);
Result<std::vector<RecoveredDocument>> load_sending_documents_of(const db::Pool& pool,
                                                                 std::span<const std::int64_t> company_ids);
std::vector<RecoveredDocument> placeholder_recovered_documents(std::span<const std::int64_t> invoice_ids);

// One pass over every company with documents in `sending` (only those given,
// when given). Never fails. A stop ends it at the next pause between two
// documents (the stop of the thread's net::StopScope when `stop` has none).
SendingRecoverySummary run_sending_recovery_pass(app_state::AppState& state, core_events::EventSink& sink,
                                                 const std::optional<std::vector<std::int64_t>>& only_companies,
                                                 const RecoveryTimings& timings = {}, const std::stop_token& stop = {});

// The user's own send of an invoice that an earlier run left in `sending` or
// `pending`, under the company's lease the caller holds (so no live process
// sends it): one in `sending` settled as a pass settles it, KSeF asked first
// whether the cut-off send reached it, whether or not the company is in the
// background work; one in `pending` (KSeF has its upload) by KSeF's status of
// it, never uploaded again. The send routine's result, or why the document
// stays where it is.
Result<ksef::SendInvoiceResult> recover_interrupted_send(app_state::AppState& state, core_events::EventSink& sink,
                                                         std::int64_t company_id, std::int64_t invoice_id,
                                                         coordination::SyncLease& lease, util::EpochToken generation);

// The same for every document of the company an earlier run left in
// `sending`, before the user's queue goes: what came of each, in the order
// settled (one that stays `sending` with the reason why).
std::vector<ksef::orchestration::SettledInvoice>
recover_interrupted_sends(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          coordination::SyncLease& lease, util::EpochToken generation);

// The recovery a user's send of one invoice hands to send_invoice_with_lease:
// recover_interrupted_send of that invoice, and, once it gave a result, that
// result with the invoice's number in `settled`, for the user to be told.
ksef::send::InterruptedSendRecovery settling_recovery(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      std::optional<ksef::orchestration::SettledInvoice>& settled);

// For a queue ordered from another process (the service's send-now): every
// document of the company an earlier run left in `sending` (through
// recover_interrupted_sends) or `pending` (through recover_interrupted_send),
// settled under the company's lease, taken once without waiting and
// released; what came of each, in the order settled. A lease held elsewhere
// is a live run's, which keeps its own: nothing is settled then, and nothing
// when the company has no such document (the lease is not taken).
std::vector<ksef::orchestration::SettledInvoice>
settle_before_the_queue(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id);

// The passes of the background work (the service's, the desktop program's
// own): each queue pass first settles, under its lease, what an earlier run
// of the company left `sending` (recover_interrupted_sends), which the
// recovery's next cycle would otherwise find, before it takes new invoices.
background::CompanySyncServices settling_sync_services();

// One cycle: passes until nothing is stuck or the window ends, the summary
// log, then the notice (stored in the state and emitted). Answers the cycle's outcome.
SendingRecoverySummary run_sending_recovery_cycle(app_state::AppState& state, core_events::EventSink& sink,
                                                  const std::stop_token& shutdown, const RecoveryTimings& timings = {});

// The background task: a cycle at once, then one `period` after each cycle
// ends, until the stop; a zero period runs one cycle.
void recover_sending_documents(const app_state::SharedAppState& state, const core_events::EventSinkPtr& sink,
                               const std::stop_token& shutdown, std::chrono::seconds period);

} // namespace app_lib::daemon
