// One invoice sent to KSeF in an online session: open, send, close, then
// poll the invoice's status every 2 s (at most 30 times), with the verdict of
// each status answer and the resolution of a duplicate answer.
//
// Invariants: the session is closed on every path after it was opened; the
// outcome says whether KSeF took the invoice (its send request was answered
// with a reference number, or the invoice was found in the session's list
// after a lost answer), so that no caller ever takes an invoice KSeF may hold
// for a refused one; a duplicate is taken over only after both documents were
// compared, or KSeF holds the very same bytes (a 440 naming an earlier copy
// of this document ends accepted under that copy's number whatever the
// caller allowed). Nothing is stored here; waits go through the client's pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "crypto/primitives.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::orchestration {

inline constexpr std::string_view send_log_target = "app_lib::ksef::orchestration::send";
inline constexpr int status_poll_attempts = 30;

// ---- the access token of one company's KSeF work

// Every request of the work takes the current token, and a 401 renews it
// (once per token it refused), so a token that expires in the middle of a
// send (between the upload and the status, between the status and the UPO)
// never travels again once a newer one exists. The holder serves the whole
// work; how often one call of it may renew is the call's rule: a loop of
// requests (the status polls) renews once, and a later 401 is its error.
class AccessHolder {
  public:
    using Renew = std::function<Result<std::string>()>;
    AccessHolder(std::string token, Renew renew) : token_(std::move(token)), renew_(std::move(renew)) {}
    AccessHolder(const AccessHolder&) = delete;
    AccessHolder& operator=(const AccessHolder&) = delete;

    std::string current() const;
    // After KSeF answered 401 to `used`: the token to try again with (a newer
    // one when another step renewed meanwhile, else a renewal), or the
    // renewal's failure.
    Result<std::string> renewed_after_401(const std::string& used);

  private:
    mutable std::mutex mutex_;
    std::string token_;
    Renew renew_;
};

// ---- the verdict of one status answer

struct VerdictAccepted {
    std::string reference_number;
    std::string ksef_number;
    std::string session_reference_number;
};
struct VerdictRejected {
    std::string reference_number;
    std::string reason;
};
struct VerdictFailed {
    KsefError error;
};
struct VerdictProcessing {};
struct VerdictDuplicate {
    std::string ksef_number;              // the earlier invoice's
    std::string session_reference_number; // the earlier session, else the current one
};
// KSeF gave up on the invoice for reasons of its own (500, 550): it does not
// hold it, and the same document may be sent again.
struct VerdictRetry {
    std::string reference_number;
    std::string reason;
};
using StatusVerdict =
    std::variant<VerdictAccepted, VerdictRejected, VerdictFailed, VerdictProcessing, VerdictDuplicate, VerdictRetry>;

// KSeF gave up on the invoice for reasons of its own (500, 550): it holds no
// copy of it, and the same document may be sent again.
bool cancelled_by_ksef(const StatusInfo& status);

// The reason a refused invoice keeps: on its first line what KSeF refused
// and what to do next, in the user's words by the status code; on the next,
// after "Odpowiedź KSeF: ", KSeF's own description and bracketed details.
std::string rejection_reason(const StatusInfo& status);

StatusVerdict interpret_send_status(const InvoiceStatusResponse& status, std::string_view reference_number,
                                    std::string_view session_reference_number, bool adopt_duplicate_ksef_number);

// ---- one session send

struct SessionAccepted {
    std::string reference_number;
    std::string ksef_number;
    std::string session_reference_number;
};
struct SessionRejected {
    std::string reference_number;
    std::string description;
};
// KSeF had not decided within the attempts.
struct SessionTimedOut {
    std::string reference_number;
    std::string session_reference_number{};
};
// KSeF dropped the invoice and asks for it again (status 500 or 550).
struct SessionRetry {
    std::string reference_number;
    std::string description;
};
struct SessionFailed {
    KsefError error;
    // KSeF holds the invoice: its send request was answered, or the invoice
    // was found in the session after the answer was lost.
    bool handed_over = false;
    // KSeF answered the open or the send request with a 4xx other than 429
    // (or the send could not be made at all): the invoice is not in KSeF.
    bool refused = false;
    std::optional<std::string> reference_number{};
    std::optional<std::string> session_reference_number{};
    // Nothing was uploaded, for certain: the session did not open, KSeF
    // answered the upload with a 429, or a lost upload is absent from the
    // session's list. The same document may simply go again.
    bool not_uploaded = false;
    // The session refused the upload (session_refusal_codes) in every session
    // tried: KSeF never judged the document, which stays to be sent.
    bool session_refused = false;
    // KSeF refused to open the session (a 4xx other than 401 and 429, also
    // with its public key fetched again) or the session's key could not be
    // encrypted: the document never went, and KSeF never judged it.
    bool open_refused = false;
};
using SessionSendOutcome = std::variant<SessionAccepted, SessionRejected, SessionTimedOut, SessionFailed, SessionRetry>;

// KSeF's refusals of an upload that concern the session, not the document:
// its invoice limit reached (21155), the session unknown (21173), its status
// allowing no sends (21180). The invoice goes again in a new session.
inline constexpr std::int32_t session_refusal_codes[] = {21155, 21173, 21180};
// New sessions opened after a session refused the upload.
inline constexpr int session_refusal_retries = 2;
bool is_session_refusal(const KsefError& error);
// KSeF no longer knows the session (21173), as after a restart of its own:
// what was sent in it can be followed there no more.
inline constexpr std::int32_t session_unknown_code = 21173;
bool is_session_unknown(const KsefError& error);

// A 429 is the NIP's block (at least a minute, as the recorder keeps it),
// longer than the polling lasts: a status poll answered 429 ends the polling,
// and so does a block found in force before a poll (recorded by another step
// of the send, or another process). The invoice stays as KSeF holds it, and
// its status is asked once the block has ended.
struct SessionSend {
    const KsefClient& client;
    AccessHolder& access;
    std::string_view xml; // sent as its bytes; compared again on a duplicate
    const crypto::RsaPublicKey& public_key;
    core_events::EventSink& sink;
    std::int64_t invoice_id = 0; // progress events only
    bool adopt_duplicate_ksef_number = false;
    // Every 429 met on the way (a status poll, the duplicate's fetch, the
    // close, a session's list) recorded as the company's block: the block in
    // force, or none when nothing was recorded (the environment was switched).
    std::function<std::optional<RateLimitRecorded>(std::uint64_t seconds)> record_rate_limit;
    // KSeF's availability in this process: every status poll KSeF leaves
    // unanswered (no answer in time, refused, a 5xx) counts one failure, as a
    // failed send does, and once an outage stands the polling ends (the
    // invoice stays as KSeF may hold it). None: the polls count nothing.
    app_state::KsefAvailability* availability = nullptr;
    // What is left of a block on the company's NIP, recorded in this process
    // or another one; none: KSeF may be asked. Asked before every status poll.
    std::function<std::optional<std::chrono::seconds>()> block_in_force{};
};

SessionSendOutcome send_invoice_in_session(const SessionSend& send);

// The status of an invoice KSeF already holds, polled as a send polls it
// (every 2 s, at most 30 times; a stop of the work ends it as still
// processing, a 429 or a block as failed with the block's wait), to its
// verdict; nothing is uploaded. The send's `xml` is the document KSeF holds.
SessionSendOutcome follow_invoice_status(const SessionSend& send, const std::string& session_reference,
                                         const std::string& reference);

// The entry of a session's invoice list (all pages) whose document hash is
// `invoice_hash`, or none.
KsefResult<std::optional<InvoiceStatusResponse>> find_session_invoice_by_hash(const KsefClient& client,
                                                                              std::string_view access_token,
                                                                              std::string_view session_reference,
                                                                              std::string_view invoice_hash);

} // namespace app_lib::ksef::orchestration
