// Sending one issued invoice to KSeF and storing what came of it: the one
// send routine behind every send of the program, its acceptance step (UPO,
// verification data), the environment guard and the wait for the company's
// sync lease.
//
// Invariants: every statement on `invoices` selects the row by id and
// company; the statement that marks it `sending` takes it only as the send
// read it (the queue's send only while it is still queued), before KSeF is
// asked anything for it (the login first), so what a user withdrew or changed
// meanwhile stays as the user left it and no login, failure or outage is of
// it; an invoice taken whose send stopped before anything went to KSeF goes
// back to where it was taken from, in the database it was taken in; after
// the invoice is marked `sending` nothing is written into the database of
// another environment; `rejected` comes from KSeF's verdict on
// the document alone: its refusal of the upload or of the document's status,
// and its third cancellation of the document in a row. A failure before KSeF
// judged the document (the login, a renewal, the Ministry's key, a session
// KSeF refused to open or that refused the upload) leaves it queued with the
// cause in the user's words, and KSeF's refusal of the credentials is the
// company's credential problem; a lost answer, a 5xx, a 429 or failed
// polling after the upload leave it `pending` with the error. An invoice
// left in the queue for a reason that ends (KSeF silent, a 429 block, KSeF's
// call to send again) holds its company's queue until then
// (app_state::QueueHold), which the background work keeps; a time the row
// names is the time the queue goes, and where no background work of the
// process takes the queue up, the row says to send it again.
// The callers hold the company's sync lease for the whole send; a send the
// user asked for marks the user's own work (app_state::UserWorkWaiting), to
// which this process's background work gives way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/send.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::send {

inline constexpr std::string_view log_target = "app_lib::commands::ksef_send";
inline constexpr std::string_view short_abort_text = "Wysyłka przerwana — zmieniono środowisko";
inline constexpr std::string_view long_abort_text =
    "Wysyłka przerwana — zmieniono środowisko w trakcie wysyłki. Sprawdź stan faktury po powrocie do "
    "poprzedniego środowiska.";

using ksef::SendInvoiceResult;

// What one session send gave: accepted, rejected, pending (timed out) or failed.
using SendOutcome = ksef::orchestration::SessionSendOutcome;

std::string describe_send_outcome(const SendOutcome& outcome);

// What came of one send, as the user is told of it and as a queue counts it:
// KSeF accepted the invoice; KSeF holds its upload but has not told its
// status (pending, or queued again after KSeF lost the session of the
// upload), so it waits for its KSeF number; or it was not sent.
enum class SendVerdict { Sent, AwaitingKsefNumber, NotSent };
SendVerdict send_verdict(const SendInvoiceResult& result);

// An invoice's status in the user's words ("przyjęta przez KSeF", …).
std::string_view status_words(db::KsefStatus status);

// Passes while the environment is the one of `token`; otherwise a WARN and
// the epoch's failure with `abort_text`.
Result<void> check_send_environment(const util::EnvironmentEpoch& epoch, util::EpochToken token,
                                    std::int64_t invoice_id, std::optional<std::string_view> outcome_text,
                                    std::string_view abort_text = short_abort_text);

// KSeF access of a send: the company's access token (cached or newly
// authenticated), its renewal after a 401, and the client of an environment.
// An empty member stands for the state's own: `ensure_session`,
// `refresh_or_reauthenticate` and `ksef_client_for_environment`.
struct SendAccess {
    std::function<Result<std::string>(std::int64_t company_id)> ensure_session;
    std::function<Result<std::string>(std::int64_t company_id)> refresh_or_reauthenticate;
    std::function<Result<std::shared_ptr<ksef::KsefClient>>(db::KsefEnvironment)> client_for_environment;
};

inline constexpr const char* send_environment_switched_text = "Wysyłka przerwana — zmieniono środowisko";
// A received invoice is the seller's to send, never ours.
inline constexpr const char* only_issued_sent_text = "Tylko faktury wystawione mogą być wysłane do KSeF";

// The waits of acquire_send_lease; empty members: the steady clock and a
// sleep that a stop of the work ends. `on_held` hears once, with the holder
// written "{owner} (PID {pid})", that the wait began (a console tells its user).
struct LeaseWait {
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(const std::string& holder)> on_held{};
};

// The company's sync lease for a send from the window: tried at once, then
// every 2 s until `limit`; one "waiting_for_lease" progress event while
// another process holds it; stops when the environment moved from
// `environment_mark`. This process's own background work gives way to it:
// its lease is looked at every 100 ms and waited for up to four times `limit`.
Result<coordination::SyncLease> acquire_send_lease(std::chrono::milliseconds limit, app_state::AppState& state,
                                                   core_events::EventSink& sink, util::EpochToken environment_mark,
                                                   std::int64_t company_id, std::int64_t invoice_id,
                                                   const LeaseWait& wait = {});

// How long a send waits for the company's sync lease.
inline constexpr std::chrono::seconds send_lease_limit{60};

// KSeF cancels a send (status 550) or fails it (500) and asks for the
// document again: it goes back to the queue, but the third such answer in a
// row stands as KSeF's refusal, so a document KSeF keeps cancelling is not
// uploaded at every queue pass for ever. The count is kept with the invoice
// across restarts; KSeF's final word on it (accepted, rejected) clears it.
inline constexpr std::int64_t cancelled_sends_limit = 3;
// When a queued invoice goes again after KSeF asked for it again (a
// cancellation) or its sessions refused the upload: the company's queue is
// held until then.
inline constexpr std::chrono::seconds queue_retry_after{60};

enum class AdoptDuplicate : bool { No = false, Yes = true };

// Which invoice a send may take. The queue takes one only while it is still
// queued (`ready_to_send`); the user's send of one invoice takes it as the
// send read it, a draft or a queued invoice, so a draft goes only when the
// user sends that very draft. Either way the statement that marks it
// `sending` takes it only as it was read: one withdrawn, edited or taken by
// another send since is left as it is, and the send fails with kind
// ChangedMeanwhile (the race text for the user's send).
enum class Taken { FromQueue, ByTheUser };

Result<SendInvoiceResult> send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                            const SendAccess& access, util::EpochToken environment_generation,
                                            std::int64_t company_id, std::int64_t invoice_id, AdoptDuplicate adopt,
                                            Taken taken);

// The retry: a rejected, pending or suspended invoice back to draft and sent
// again at once, with duplicates adopted; for pending and sending the stored
// document goes again.
Result<SendInvoiceResult> retry_send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                                  const SendAccess& access, std::int64_t company_id,
                                                  std::int64_t invoice_id, const LeaseWait& wait = {});

// What a send of one invoice does with an invoice it finds in `sending` or
// `pending` once it holds the company's lease: no live process sends it then
// (every send holds the lease), so an earlier run left it so (a send cut off,
// or one whose status KSeF did not tell in time), and the recovery of
// interrupted sends settles it with KSeF under that lease and the send's
// environment mark. None: the invoice is refused for its status.
using InterruptedSendRecovery =
    std::function<Result<SendInvoiceResult>(coordination::SyncLease& lease, util::EpochToken environment_mark)>;

// One invoice under its company's sync lease: one wait for the lease (at most
// send_lease_limit), the send core (or `recover` for an invoice an earlier
// run left in `sending` or `pending`), the release whatever the send gave. When the
// holder sent the invoice while this one waited, the answer says so
// ("Faktura została już wysłana (…)") instead of the status refusal; when
// the wait ended while the holder still sends it, the refusal names it.
Result<SendInvoiceResult> send_invoice_with_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                  const SendAccess& access, std::int64_t company_id,
                                                  std::int64_t invoice_id, const LeaseWait& wait = {},
                                                  const InterruptedSendRecovery& recover = {});

// send_invoice_with_lease that ends within `limit`, for a caller that waits
// for it (the service answering the window): when the limit passes, the send
// stops where it stands as at a stop of the work (the lease wait gives up, a
// request in flight ends, a status poll ends with the invoice pending), and
// what it came to is recorded and answered at once; a failure then says that
// KSeF kept it waiting. The stop of the thread's net::StopScope ends it too.
Result<SendInvoiceResult> send_invoice_within(std::chrono::milliseconds limit, app_state::AppState& state,
                                              core_events::EventSink& sink, const SendAccess& access,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const InterruptedSendRecovery& recover = {});

// How far before an invoice's last change (this machine's clock) the look-up
// for its upload reaches: its send opens the session within minutes of the
// change, and KSeF reads the window by its own clock, which may be behind this
// machine's by up to an hour.
inline constexpr std::chrono::minutes held_upload_lookback{10 + 60};

// A document KSeF holds: its session and its entry there.
struct HeldUpload {
    std::string session_reference;
    ksef::InvoiceStatusResponse status;
};

// The company's online sessions opened since `since`, searched for the
// document of that SHA-256 (Base64); none when no session lists it but as
// cancelled by KSeF.
// A 401 is answered once with a renewed token; a 429 that the renewal met
// is the failure, for the caller to keep as the NIP's block.
KsefResult<std::optional<HeldUpload>> find_held_upload(const ksef::KsefClient& client,
                                                       ksef::orchestration::AccessHolder& access, util::SysTime since,
                                                       std::string_view hash);

// A stored "YYYY-MM-DD HH:MM:SS" (UTC) as a time; now when it does not read.
util::SysTime stored_utc_time(std::string_view stored);

// An invoice whose document KSeF already holds, from a send that was cut off
// (`known`: where the recovery found it) or whose polling ran out (pending:
// the session its send noted, else the session that lists its document):
// its status is followed with the send's budget and stored as the send
// stores it (accepted with UPO, rejected, back in the queue, or pending).
// Nothing is uploaded; a pending document that no session lists goes back
// to the queue.
Result<SendInvoiceResult> settle_held_invoice(app_state::AppState& state, core_events::EventSink& sink,
                                              const SendAccess& access, util::EpochToken environment_generation,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const std::optional<HeldUpload>& known = std::nullopt);

} // namespace app_lib::ksef::send
