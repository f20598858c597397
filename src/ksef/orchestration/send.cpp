/*
 * Takes one invoice document through a KSeF online session: open, upload, close, then poll the
 * invoice's status until there is a verdict, an error or no time left. `send_invoice_in_session`
 * repeats the whole round when the session itself refuses the invoice, while
 * `follow_invoice_status` enters at the polling. Both rely on `poll_status`, which turns the
 * verdict of `interpret_send_status` into the outcome. Requests share the token in `AccessHolder`,
 * which may be renewed between them. When the upload's answer is lost, the session's list is
 * searched by document hash before the invoice is reported as not uploaded.
 */
#include "ksef/orchestration/send.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core_events/ksef_records.hpp"
#include "core_events/payloads.hpp"
#include "crypto/primitives.hpp"
#include "ksef/duplicate_check.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/sessions.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::chrono::milliseconds poll_pause{2000};
// This limit ends the polling at once, while the total limit is looked at only after the last
// attempt. With 30 attempts, 16 errors means that more than half of them failed.
constexpr std::uint32_t consecutive_error_limit = 5;
constexpr std::uint32_t total_error_limit = 16;

void progress(const SessionSend& send, KsefSendStep step, std::optional<std::int64_t> attempt = std::nullopt) {
    send.sink.emit(core_events::CoreEvent::KsefSendProgress,
                   core_events::event_value(KsefSendProgressPayload{send.invoice_id, step, attempt}));
}

bool is_unauthorized(const KsefError& error) {
    const auto* http = error.as<KsefError::Http>();
    return http && http->status == 401;
}

// The answer to the send request may have been lost: KSeF may hold the invoice.
bool answer_lost(const KsefError& error, long answered_status) {
    // Status 0 means that no HTTP answer was seen. Only a network error then leaves the upload in
    // doubt; an error raised on this side does not.
    if (answered_status == 0) return error.is<KsefError::Network>();
    // A 2xx that still ended as an error counts as lost too, because KSeF accepted the request but
    // its reply could not be used. So 503 and 202 give true, 400 and 429 give false.
    return answered_status >= 500 || (answered_status >= 200 && answered_status <= 299);
}

// A 429 is the company's block whichever request met it; the block in force, or none.
std::optional<RateLimitRecorded> note_rate_limit(const SessionSend& send, const KsefError& error) {
    // None has two meanings here: the error is no 429, or no block was recorded. Callers that need
    // a wait then fall back to the one in the error.
    const auto* limited = error.as<KsefError::RateLimited>();
    if (!limited || !send.record_rate_limit) return std::nullopt;
    return send.record_rate_limit(limited->retry_after_secs);
}

// A failed close is only logged, so the error of the upload stays the one that decides the
// outcome.
void close_after_send_error(const SessionSend& send, const std::string& session_reference) {
    if (auto closed = close_online_session(send.client, send.access.current(), session_reference); !closed) {
        log::warn(send_log_target, "Failed to close session {} after send error: {}", session_reference,
                  closed.error().display());
        (void)note_rate_limit(send, closed.error());
    }
}

// 14.113: the earlier invoice fetched (after a 401 with a renewed token) and compared.
SessionSendOutcome resolve_duplicate(const SessionSend& send, const std::string& reference,
                                     const VerdictDuplicate& duplicate) {
    // Kept as a copy because `renewed_after_401` must be told which token was refused.
    std::string token = send.access.current();
    auto fetched = fetch_invoice_by_ksef_number(send.client, token, duplicate.ksef_number);
    std::optional<std::string> renewal_failure;
    // The renewal happens once. If the second fetch fails as well, even with another 401, its
    // error is handled below like any other.
    if (!fetched && is_unauthorized(fetched.error())) {
        auto renewed_token = send.access.renewed_after_401(token);
        if (renewed_token) {
            fetched = fetch_invoice_by_ksef_number(send.client, *renewed_token, duplicate.ksef_number);
        } else {
            log::warn(send_log_target, "KSeF: ponowne uwierzytelnienie przed pobraniem {} nie powiodło się: {}",
                      duplicate.ksef_number, renewed_token.error().text());
            renewal_failure = renewed_token.error().text();
        }
    }
    // The placeholder is replaced in every branch below. The renewal failure is tested before the
    // fetch error because `fetched` then still holds the old 401, which would hide the real
    // reason.
    Result<std::string> lookup = fail("");
    if (fetched) {
        lookup = std::move(*fetched);
    } else if (renewal_failure) {
        lookup = fail(fmt::format("ponowne uwierzytelnienie w KSeF nie powiodło się: {}", *renewal_failure));
    } else if (const auto* limited = fetched.error().as<KsefError::RateLimited>()) {
        const auto block = note_rate_limit(send, fetched.error());
        lookup =
            fail(block ? block->message : fmt::format("limit zapytań KSeF, ponów za {} s", limited->retry_after_secs));
    } else {
        lookup = fail(fetched.error().display());
    }
    // A failed lookup is passed on as well, so this call also decides about a document that could
    // not be read. Any text it returns becomes the reason of the rejection.
    if (auto differs = describe_duplicate_invoice(send.xml, lookup, duplicate.ksef_number))
        return SessionRejected{reference, std::move(*differs)};
    log::info(send_log_target, "KSeF: faktura {} zgodna z {} — odzyskano numer KSeF pierwotnej wysyłki", reference,
              duplicate.ksef_number);
    // The session reported is that of the earlier send, not the one just used, since the KSeF
    // number belongs there.
    return SessionAccepted{reference, duplicate.ksef_number, duplicate.session_reference_number};
}

// A 440 naming an earlier invoice whose document is byte for byte the one
// sent (a cut-off send of it reached KSeF): accepted under the earlier number.
std::optional<SessionAccepted> same_document_duplicate(const SessionSend& send, const InvoiceStatusResponse& status,
                                                       const std::string& session_reference,
                                                       const std::string& reference) {
    if (status.status.code != 440) return std::nullopt;
    const auto original = extension_value(status.status, "originalKsefNumber");
    if (!original) return std::nullopt;
    // There is no renewal after a 401 here. Any failed fetch gives none, and the caller goes on to
    // interpret the 440 as a plain rejection.
    auto fetched = fetch_invoice_by_ksef_number(send.client, send.access.current(), *original);
    if (!fetched) (void)note_rate_limit(send, fetched.error());
    if (!fetched || crypto::sha256_base64(*fetched) != crypto::sha256_base64(send.xml)) return std::nullopt;
    // Without a named original session the current one stands in. The value is a view into
    // `status` or the argument, so it is copied into the result.
    const auto session =
        extension_value(status.status, "originalSessionReferenceNumber").value_or(std::string_view(session_reference));
    log::info(send_log_target, "KSeF: faktura {} to ta sama faktura co {} (ten sam skrót) — przyjęta pod tym numerem",
              reference, *original);
    return SessionAccepted{reference, std::string(*original), std::string(session)};
}

// One status poll for KSeF's availability: left unanswered it counts a
// failure (the third in a row declares the outage), answered it ends one.
void observe_poll(const SessionSend& send, const KsefError* failure) {
    if (!send.availability) return;
    if (failure && is_outage_failure(*failure)) {
        if (app_state::note_ksef_failure(*send.availability))
            send.sink.emit(core_events::CoreEvent::KsefOutageDetected, nullptr);
        return;
    }
    // A failure of this side (a token that would not renew) says nothing of KSeF.
    if (failure && (failure->is<KsefError::Crypto>() || failure->is<KsefError::Message>())) return;
    // Errors that are no outage failures reach this line too: an answer that refuses the request
    // still shows that KSeF responds.
    if (app_state::report_ksef_outage_resolved(*send.availability))
        send.sink.emit(core_events::CoreEvent::KsefOutageResolved, nullptr);
}

// The whole seconds left of a block on the company's NIP; none when KSeF may be asked.
std::optional<std::uint64_t> block_left(const SessionSend& send) {
    if (!send.block_in_force) return std::nullopt;
    const auto left = send.block_in_force();
    // A block with nothing left counts as no block, which also keeps a negative count from
    // becoming a huge unsigned number.
    if (!left || left->count() <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(left->count());
}

// Each attempt pauses, checks for a block, asks once and then either returns or goes round again.
// Only a status still in processing, a renewed token or an error below the limits continues the
// loop.
SessionSendOutcome poll_status(const SessionSend& send, const std::string& session_reference,
                               const std::string& reference) {
    std::uint32_t consecutive = 0, total = 0;
    std::optional<KsefError> last_error;
    // A 401 renews the access once in this polling; a later one is an error
    // like any other, so a token KSeF keeps refusing ends the polling with
    // that error instead of a renewal at every attempt.
    bool renewed = false;
    // The invoice has been uploaded by now, so every failure carries both references; they are
    // what `follow_invoice_status` needs to take up the polling again.
    auto failed = [&](KsefError error) {
        return SessionFailed{std::move(error), true, false, reference, session_reference};
    };
    const auto interval = send.client.poll_interval(poll_pause);
    for (int attempt = 1; attempt <= status_poll_attempts; ++attempt) {
        // The pause also comes before the first poll, as a fresh upload needs time. At 2000 ms and
        // 30 attempts the pauses alone take 60 s. A true result means stop, and the invoice is
        // reported as timed out, not as failed.
        if (send.client.pause(interval)) {
            log::info(send_log_target,
                      "Invoice {}: polling stopped — the work is stopping or its time is up; still processing",
                      reference);
            return SessionTimedOut{reference, session_reference};
        }
        // Checked after the pause because a block may have been set while this thread slept. It is
        // already recorded, so nothing is noted again.
        if (const auto left = block_left(send)) {
            log::warn(send_log_target, "Invoice {}: blokada 429 NIP-u jeszcze {} s — polling ends", reference, *left);
            return failed(KsefError::RateLimited{*left});
        }
        progress(send, KsefSendStep::PollingStatus, attempt);
        const std::string token = send.access.current();
        auto status = get_session_invoice_status(send.client, token, session_reference, reference);
        // Must run before the error branches: the outage test further down has to see the failure
        // of this very poll.
        observe_poll(send, status ? nullptr : &status.error());
        if (status) {
            // Only the run of consecutive errors starts anew; `total` keeps counting, so failures
            // mixed with answers still add up.
            consecutive = 0;
            log::info(send_log_target, "KSeF invoice status poll attempt {}/30: code={}, desc={}", attempt,
                      status->status.code, status->status.description);
            // Used only when adoption is off. With adoption on, the 440 becomes a
            // `VerdictDuplicate` and `resolve_duplicate` does the comparison.
            if (!send.adopt_duplicate_ksef_number)
                if (auto same = same_document_duplicate(send, *status, session_reference, reference))
                    return std::move(*same);
            auto verdict =
                interpret_send_status(*status, reference, session_reference, send.adopt_duplicate_ksef_number);
            if (std::holds_alternative<VerdictProcessing>(verdict)) continue;
            if (auto* retry = std::get_if<VerdictRetry>(&verdict))
                return SessionRetry{retry->reference_number, retry->reason};
            if (auto* accepted = std::get_if<VerdictAccepted>(&verdict))
                return SessionAccepted{accepted->reference_number, accepted->ksef_number,
                                       accepted->session_reference_number};
            if (auto* rejected = std::get_if<VerdictRejected>(&verdict))
                return SessionRejected{rejected->reference_number, rejected->reason};
            if (auto* duplicate = std::get_if<VerdictDuplicate>(&verdict))
                return resolve_duplicate(send, reference, *duplicate);
            // The one alternative left after the tests above. A new verdict type without its own
            // branch would make this `std::get` throw.
            return failed(std::get<VerdictFailed>(verdict).error);
        }
        // The flag is set before the attempt, so a failed renewal uses up the single chance as
        // well.
        if (is_unauthorized(status.error()) && !renewed) {
            renewed = true;
            log::warn(send_log_target, "KSeF polling attempt {}/30: token expired (401), attempting re-auth...",
                      attempt);
            auto renewed_token = send.access.renewed_after_401(token);
            if (renewed_token) {
                log::info(send_log_target, "KSeF polling: token renewed after 401, continuing polling");
                // A successful renewal neither counts as an error nor resets the counters: four
                // errors, a renewed 401 and one more error make five and end the polling.
                continue;
            }
            log::error(send_log_target, "KSeF polling: re-auth after 401 failed: {}", renewed_token.error().text());
            // After a failed renewal the loop polls again with the old token, and a further 401
            // then lands in the general error branch.
            ++consecutive;
            ++total;
            last_error = KsefError::Message{fmt::format(
                "Ponowne uwierzytelnienie nie powiodło się podczas pollingu: {}", renewed_token.error().text())};
        } else if (const auto* limited = status.error().as<KsefError::RateLimited>()) {
            // KSeF asks the NIP to wait: the block is recorded and the polling
            // ends, for no poll may go before the block ends.
            const auto block = note_rate_limit(send, status.error());
            // The block in force is preferred to the wait in this answer, because the NIP may
            // already be blocked for longer.
            const std::uint64_t seconds = block ? block->retry_after_secs : limited->retry_after_secs;
            log::warn(send_log_target, "KSeF polling attempt {}/30: 429 — blokada NIP-u na {} s, polling ends", attempt,
                      seconds);
            return failed(KsefError::RateLimited{seconds});
        } else {
            ++consecutive;
            ++total;
            log::warn(send_log_target, "KSeF invoice status poll attempt {}/30 error ({} consecutive, {} total): {}",
                      attempt, consecutive, total, status.error().display());
            last_error = status.error();
            // Ends the polling as soon as the outage is declared, which may be before the
            // consecutive limit of five is reached.
            if (send.availability && is_outage_failure(status.error()) && ksef_outage_in_force(*send.availability)) {
                log::warn(send_log_target, "Invoice {}: KSeF out of reach while polling — polling ends", reference);
                return failed(std::move(*last_error));
            }
        }
        // `last_error` is set wherever `consecutive` is raised, so it holds a value here. A new
        // error branch must set both.
        if (consecutive >= consecutive_error_limit) return failed(std::move(*last_error));
    }
    // Reached when the attempts ran out without five errors in a row. With 15 errors the invoice
    // counts as still processing; with 16 the last error is reported.
    if (total >= total_error_limit) {
        log::error(send_log_target, "KSeF polling mostly failed ({}/30 errors) for invoice {}", total, reference);
        return failed(std::move(*last_error));
    }
    log::info(send_log_target, "Invoice {} polling timed out ({} errors in 30 attempts)", reference, total);
    return SessionTimedOut{reference, session_reference};
}

// The reason text of a final status: its description and bracketed details.
std::string status_reason(const StatusInfo& status) {
    // Description "A" with details "b" and "c" gives "A [b; c]"; with absent or empty details it
    // is just "A".
    if (!status.details || status.details->empty()) return status.description;
    return fmt::format("{} [{}]", status.description, fmt::join(*status.details, "; "));
}

// What a refusal of one status code means and what to do next.
struct RefusalWords {
    int code;
    std::string_view text;
};
// Code 440 is absent because its text depends on the answer, and `rejection_reason` builds it.
// Other codes not listed get a general sentence. The array size must follow the entries: a size
// too large would leave an empty entry with code 0.
constexpr std::array<RefusalWords, 6> refusal_words{{
    {405, "KSeF przerwał przetwarzanie faktury z powodu błędu sesji. Wyślij ją ponownie."},
    {410, "KSeF odrzucił fakturę: token albo certyfikat firmy nie daje uprawnień do wystawiania faktur. Sprawdź "
          "uprawnienia w KSeF albo zmień dane logowania na stronie KSeF, a potem wyślij ją ponownie."},
    {415, "KSeF odrzucił fakturę z załącznikiem: firma nie ma w KSeF zgody na wysyłanie faktur z załącznikami. "
          "Uzyskaj ją w KSeF albo wystaw fakturę bez załącznika."},
    {430, "KSeF odrzucił fakturę: jej dokument nie przeszedł kontroli struktury FA(3). Popraw fakturę według "
          "odpowiedzi KSeF i wyślij ją ponownie."},
    {435, "KSeF nie odszyfrował wysłanej faktury. Wyślij ją ponownie."},
    {450, "KSeF odrzucił treść faktury (błąd w danych dokumentu). Popraw fakturę według odpowiedzi KSeF i wyślij ją "
          "ponownie."},
}};

} // namespace

// Joins two parts: advice in the application's words, then KSeF's own answer on a new line. The
// second part is added for every code, so the details stay visible even when the advice is
// general.
std::string rejection_reason(const StatusInfo& status) {
    std::string words;
    if (status.code == 440) {
        const auto original = extension_value(status, "originalKsefNumber");
        words = fmt::format("KSeF odrzucił fakturę jako duplikat: ma już fakturę o tym numerze{}. Jeśli to ta sama "
                            "faktura, jest już w KSeF i nie trzeba jej wysyłać. Jeśli to inny dokument, nadaj tej "
                            "fakturze nowy numer i wyślij ją ponownie.",
                            original ? fmt::format(" (numer KSeF {})", *original) : std::string());
    } else if (const auto* known = std::ranges::find(refusal_words, status.code, &RefusalWords::code);
               known != refusal_words.end()) {
        words = known->text;
    } else {
        words = fmt::format("KSeF odrzucił fakturę (kod {}). Popraw ją według odpowiedzi KSeF i wyślij ponownie.",
                            status.code);
    }
    return fmt::format("{}\nOdpowiedź KSeF: {}", words, status_reason(status));
}

// Returns a copy made under the lock, so the caller's token stays valid text while another thread
// replaces the stored one.
std::string AccessHolder::current() const {
    std::lock_guard lock(mutex_);
    return token_;
}

// The lock is held during the renewal, so threads refused with the same token cause one renewal.
// If two both used T1, the first stores T2; the second then finds that `token_` differs from
// `used` and gets T2 without asking.
Result<std::string> AccessHolder::renewed_after_401(const std::string& used) {
    std::lock_guard lock(mutex_);
    if (token_ != used) return token_;
    if (!renew_) return fail("KSeF odrzucił token dostępu (401), a odnowienie nie jest tu możliwe");
    auto renewed = renew_();
    // A failed renewal leaves the old token in place, so the next call with that token tries to
    // renew again.
    if (!renewed) return fail(std::move(renewed.error()));
    token_ = std::move(*renewed);
    return token_;
}

// These are status codes of the invoice, not of the HTTP answer. Both are above 400, so this test
// has to come before the general rejection; otherwise an invoice that should be sent again would
// be reported as rejected.
bool cancelled_by_ksef(const StatusInfo& status) { return status.code == 500 || status.code == 550; }

// The order of the tests matters, as the ranges overlap: the adoptable duplicate first, then 200,
// the rest below 300, the cancelled codes and finally everything from 400 up. What remains, 300 to
// 399, is an unexpected status.
StatusVerdict interpret_send_status(const InvoiceStatusResponse& status, std::string_view reference_number,
                                    std::string_view session_reference_number, bool adopt_duplicate_ksef_number) {
    const auto code = status.status.code;
    if (code == 440 && adopt_duplicate_ksef_number) {
        // A 440 without the original's number cannot be compared with anything, so it falls
        // through and ends as a rejection.
        if (auto original = extension_value(status.status, "originalKsefNumber")) {
            auto session =
                extension_value(status.status, "originalSessionReferenceNumber").value_or(session_reference_number);
            log::info(send_log_target,
                      "KSeF: faktura {} to duplikat (440) faktury {} z sesji {} — porównanie treści przed przyjęciem "
                      "numeru",
                      reference_number, *original, session);
            return VerdictDuplicate{std::string(*original), std::string(session)};
        }
    }
    if (code == 200) {
        std::string ksef_number;
        if (status.ksef_number) {
            ksef_number = *status.ksef_number;
        } else {
            log::warn(send_log_target,
                      "KSeF returned status 200 for invoice {} but ksef_number is missing, using reference number as "
                      "fallback",
                      reference_number);
            ksef_number = reference_number;
        }
        return VerdictAccepted{std::string(reference_number), std::move(ksef_number),
                               std::string(session_reference_number)};
    }
    // Takes every code below 300 except 200, so 100 and 201 alike keep the polling going.
    if (code < 300) return VerdictProcessing{};
    if (cancelled_by_ksef(status.status)) {
        log::warn(send_log_target, "KSeF: faktura {} — status {} ({}): KSeF jej nie przyjął, do ponownej wysyłki",
                  reference_number, code, status.status.description);
        return VerdictRetry{std::string(reference_number), status_reason(status.status)};
    }
    if (code >= 400) return VerdictRejected{std::string(reference_number), rejection_reason(status.status)};
    // A status code of the invoice, not of the answer: KSeF's own words follow ours.
    return VerdictFailed{KsefError::Message{fmt::format("KSeF podał nieoczekiwany status faktury (kod {}).\nOdpowiedź "
                                                        "KSeF: {}",
                                                        code, status.status.description)}};
}

// Reads the session's list page by page up to the first matching hash. An empty result means that
// all pages were read without a match, whereas a failing page returns its error, as the invoice
// might be on it. Callers must keep the two apart.
KsefResult<std::optional<InvoiceStatusResponse>> find_session_invoice_by_hash(const KsefClient& client,
                                                                              std::string_view access_token,
                                                                              std::string_view session_reference,
                                                                              std::string_view invoice_hash) {
    const std::string path = fmt::format("/sessions/{}/invoices?pageSize=100", path_segment(session_reference));
    std::optional<std::string> continuation;
    do {
        auto page = TRY(ksef_get_json_with_continuation<SessionInvoicesResponse>(
            client, path, access_token, continuation ? Token(*continuation) : Token(std::nullopt)));
        for (auto& invoice : page.invoices)
            if (invoice.invoice_hash == invoice_hash) return std::optional(std::move(invoice));
        // The first request goes without a token. A missing token and an empty one both mark the
        // last page.
        continuation = std::move(page.continuation_token);
    } while (continuation && !continuation->empty());
    return std::optional<InvoiceStatusResponse>();
}

namespace {

// The session opened with `key`; KSeF's refusal of it (a 4xx but 401 and
// 429) fetches KSeF's certificates again and, under a key they name now,
// opens once more: KSeF changes its keys.
KsefResult<OnlineSession> open_session(const SessionSend& send, crypto::RsaPublicKey& key, long& status) {
    auto session = open_online_session(send.client, send.access.current(), key, &status);
    if (session || !definite_refusal(session.error(), status) || status == 401) return session;
    auto listed = refetch_public_key(send.client, "SymmetricKeyEncryption");
    if (!listed) {
        log::warn(send_log_target, "KSeF refused the session ({}); its certificates could not be fetched again: {}",
                  session.error().display(), listed.error().display());
        // The first refusal is returned, not the failed fetch, so the error still matches the
        // value in `status`.
        return session;
    }
    // With an unchanged key a second opening would only repeat what KSeF has just refused.
    if (*listed == key) return session;
    log::info(send_log_target, "KSeF refused the session ({}) and lists another key now — opening once more",
              session.error().display());
    // `key` belongs to the caller, so later sessions of the same send start with the new key at
    // once.
    key = std::move(*listed);
    // Cleared so that the status of the first refusal is not taken for that of the second opening
    // if the latter gets no answer.
    status = 0;
    return open_online_session(send.client, send.access.current(), key, &status);
}

// Runs one full round from opening to polling. The flags set on a failure tell how far it came:
// whether the opening or the session was refused, and whether the invoice is known not to have
// been uploaded.
SessionSendOutcome send_in_one_session(const SessionSend& send, crypto::RsaPublicKey& key) {
    progress(send, KsefSendStep::OpeningSession);
    long open_status = 0;
    auto session = open_session(send, key, open_status);
    if (!session) {
        // A 401 goes back for a renewal; any other refusal is no verdict on the document.
        const bool open_refused = definite_refusal(session.error(), open_status) && open_status != 401;
        return SessionFailed{.error = std::move(session.error()), .not_uploaded = true, .open_refused = open_refused};
    }
    const std::string session_reference = session->reference_number;

    progress(send, KsefSendStep::SendingXml);
    long send_status = 0;
    auto reference = send_session_invoice(send.client, send.access.current(), *session, send.xml, &send_status);
    if (!reference) {
        // Done before the error is judged, so that every failure path below has already tried to
        // close the session.
        close_after_send_error(send, session_reference);
        KsefError error = std::move(reference.error());
        // This flag makes `send_invoice_in_session` try again in a new session; the document
        // itself has not been judged.
        if (send_status == 400 && is_session_refusal(error))
            return SessionFailed{.error = std::move(error), .not_uploaded = true, .session_refused = true};
        if (!answer_lost(error, send_status)) {
            // Computed before the error is moved into the result, since it reads that error.
            const bool refused = definite_refusal(error, send_status);
            return SessionFailed{.error = std::move(error), .refused = refused, .not_uploaded = send_status == 429};
        }
        // KSeF may have taken the invoice: its session list tells.
        auto found = find_session_invoice_by_hash(send.client, send.access.current(), session_reference,
                                                  crypto::sha256_base64(send.xml));
        // The list could not be read, so the invoice may or may not be in KSeF. The original
        // upload error is returned without the claim that nothing was uploaded.
        if (!found) {
            (void)note_rate_limit(send, found.error());
            log::warn(send_log_target,
                      "KSeF: odpowiedź na wysyłkę w sesji {} utracona, a lista faktur sesji niedostępna: {}",
                      session_reference, found.error().display());
            return SessionFailed{.error = std::move(error)};
        }
        // Here the whole list was read and the hash is not in it, which is why `not_uploaded` may
        // be set.
        if (!*found) {
            log::warn(send_log_target, "KSeF: odpowiedź na wysyłkę w sesji {} utracona, faktury nie ma w sesji",
                      session_reference);
            return SessionFailed{.error = std::move(error), .not_uploaded = true};
        }
        log::info(send_log_target, "KSeF: odpowiedź na wysyłkę utracona, faktura {} odnaleziona w sesji {}",
                  (*found)->reference_number, session_reference);
        // The upload did succeed, so the reference from the list replaces the one lost with the
        // answer and polling goes on as usual.
        return poll_status(send, session_reference, (*found)->reference_number);
    }

    progress(send, KsefSendStep::ClosingSession);
    // The invoice is already uploaded, so a failed close must not turn into a failed send; polling
    // follows either way.
    if (auto closed = close_online_session(send.client, send.access.current(), session_reference); !closed) {
        log::warn(send_log_target, "Failed to close session {} after successful send: {}", session_reference,
                  closed.error().display());
        (void)note_rate_limit(send, closed.error());
    }
    return poll_status(send, session_reference, *reference);
}

} // namespace

bool is_session_unknown(const KsefError& error) {
    const auto* api = error.as<KsefError::Api>();
    // The error carries its code as text, so the number is converted before comparing.
    return api && api->code == std::to_string(session_unknown_code);
}

bool is_session_refusal(const KsefError& error) {
    const auto* api = error.as<KsefError::Api>();
    if (!api) return false;
    return std::ranges::any_of(session_refusal_codes,
                               [&](std::int32_t code) { return api->code == std::to_string(code); });
}

// Works on its own copy of the key, which `open_session` may replace and the next round then
// reuses. Only a session refusal repeats the round; with n permitted retries at most n + 1 rounds
// run, and the last refusal is returned as it is.
SessionSendOutcome send_invoice_in_session(const SessionSend& send) {
    crypto::RsaPublicKey key = send.public_key;
    for (int attempt = 0;; ++attempt) {
        auto outcome = send_in_one_session(send, key);
        auto* failed = std::get_if<SessionFailed>(&outcome);
        if (!failed || !failed->session_refused || attempt == session_refusal_retries) return outcome;
        log::warn(send_log_target, "KSeF: sesja odmówiła przyjęcia faktury {} ({}) — wysyłka w nowej sesji",
                  send.invoice_id, failed->error.display());
    }
}

// Takes up an invoice uploaded earlier, without opening a session or sending anything. `send.xml`
// must still be the document that was sent, because a duplicate answer is settled by comparing
// against it.
SessionSendOutcome follow_invoice_status(const SessionSend& send, const std::string& session_reference,
                                         const std::string& reference) {
    return poll_status(send, session_reference, reference);
}

} // namespace app_lib::ksef::orchestration
