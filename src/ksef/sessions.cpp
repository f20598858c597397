/*
 * Carries invoices into KSeF through an encrypted session. open_online_session draws the key and
 * vector and returns them with KSeF's reference number; send_session_invoice then needs that same
 * object, because KSeF was given this key and vector at opening. The status, close and UPO calls
 * need just the reference and a token, so they work without the key. Local encryption failures,
 * HTTP refusals and unusable bodies all come back as KsefError, and no state is kept here between
 * calls.
 */
#include "ksef/sessions.hpp"

#include <fmt/format.h>

#include "ksef/types.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view sessions_log_target = "app_lib::ksef::sessions";

constexpr std::string_view encryption_text = "Nie udało się zaszyfrować faktury do wysyłki w KSeF.";

// Every local crypto failure gets the same Polish sentence, with the technical cause passed beside
// it rather than inside it.
KsefError encryption_failure(const Error& error) { return crypto_failure(std::string(encryption_text), error.text()); }

// The answer body of a judged-here answer; an unreadable one is logged and read as empty.
std::string error_body(const net::Response& response, const char* log_format) {
    // A body that can't be read must not hide the refusal itself: the caller still builds its Http
    // error from the status, with an empty text.
    auto text = net::body_text(response);
    if (text) return std::move(*text);
    // The format arrives as a parameter, so fmt can't check it at compile time and fmt::runtime is
    // required. Each caller must pass exactly one `{}`, for the read error.
    log::warn(sessions_log_target, fmt::runtime(log_format), text.error().text());
    return {};
}

} // namespace

// All key work comes before the request, so a crypto failure returns with nothing sent and
// `answered_status` untouched. The reference number is filled in last; a caller never receives a
// session without KSeF's answer to the opening.
KsefResult<OnlineSession> open_online_session(const KsefClient& client, std::string_view access_token,
                                              const crypto::RsaPublicKey& public_key, long* answered_status) {
    OnlineSession session;
    auto key = crypto::generate_aes_key();
    if (!key) return ksef_fail(encryption_failure(key.error()));
    session.key = *key;
    // The Result still holds a second copy of the key after the assignment; wiping it here leaves
    // the session's copy as the one to look after.
    key->wipe();
    auto iv = crypto::generate_aes_iv();
    if (!iv) return ksef_fail(encryption_failure(iv.error()));
    session.iv = *iv;
    auto encrypted_key = crypto::rsa_oaep_encrypt(public_key, session.key.view());
    if (!encrypted_key) return ksef_fail(encryption_failure(encrypted_key.error()));
    // The key travels RSA-encrypted, the vector merely Base64-encoded: a CBC vector isn't secret,
    // but KSeF needs it to decrypt.
    const std::string body = open_online_session_request_to_json(
        {fa3_form_code(), {crypto::base64_encode(*encrypted_key), crypto::base64_encode(session.iv.view())}});
    auto opened = TRY(ksef_post_json_noting_status<SessionOpenResponse>(client, "/sessions/online", body, access_token,
                                                                        answered_status));
    // Logged before the moves below, which would leave the reference empty.
    log::info(sessions_log_target, "KSeF session opened: ref={}", opened.reference_number);
    session.reference_number = std::move(opened.reference_number);
    session.valid_until = std::move(opened.valid_until);
    return session;
}

// The invoice goes out encrypted, with digest and size given both for the plain bytes and for the
// ciphertext. The session is const, so one session can carry several invoices, each under the same
// key and vector.
KsefResult<std::string> send_session_invoice(const KsefClient& client, std::string_view access_token,
                                             const OnlineSession& session, std::string_view invoice,
                                             long* answered_status) {
    auto ciphertext = crypto::aes256_cbc_encrypt(session.key, session.iv, invoice);
    if (!ciphertext) return ksef_fail(encryption_failure(ciphertext.error()));
    // Digests and sizes describe the raw bytes, not the Base64 text sent as content. A SHA-256
    // digest is 32 bytes, so each one appears as 44 Base64 characters. The order of the values
    // must follow the request's fields.
    const std::string body = send_invoice_request_to_json({
        crypto::sha256_base64(invoice),
        invoice.size(),
        crypto::sha256_base64(*ciphertext),
        ciphertext->size(),
        crypto::base64_encode(*ciphertext),
    });
    const std::string path = fmt::format("/sessions/online/{}/invoices", path_segment(session.reference_number));
    auto sent =
        TRY(ksef_post_json_noting_status<InvoiceSendResponse>(client, path, body, access_token, answered_status));
    log::info(sessions_log_target, "KSeF invoice sent within session {}: ref={}", session.reference_number,
              sent.reference_number);
    return std::move(sent.reference_number);
}

// Asks once. `invoice_reference` is the value send_session_invoice returned, not the KSeF number
// that fetch_session_upo takes.
KsefResult<InvoiceStatusResponse> get_session_invoice_status(const KsefClient& client, std::string_view access_token,
                                                             std::string_view session_reference,
                                                             std::string_view invoice_reference) {
    return ksef_get_json<InvoiceStatusResponse>(
        client,
        fmt::format("/sessions/{}/invoices/{}", path_segment(session_reference), path_segment(invoice_reference)),
        access_token);
}

KsefResult<void> close_online_session(const KsefClient& client, Token access_token,
                                      std::string_view session_reference) {
    auto response = TRY(ksef_post_empty_raw(
        client, fmt::format("/sessions/online/{}/close", path_segment(session_reference)), access_token));
    // Any 2xx counts as closed and its body is ignored; any other status that reaches this point
    // becomes an Http error with the body's text.
    if (response.status >= 200 && response.status <= 299) {
        log::info(sessions_log_target, "KSeF session closed: ref={}", session_reference);
        return {};
    }
    std::string body = error_body(response, "Failed to read session close response body: {}");
    log::error(sessions_log_target, "KSeF session close HTTP {}: {}", net::status_text(response.status), body);
    return ksef_fail(KsefError::Http{static_cast<std::uint16_t>(response.status), readable_body_text(body)});
}

// The statuses are sorted in order: 429 first, then 2xx with three checks on the body, then
// everything else as Http. An answer of 2xx without a usable document is a ResponseParse error, so
// callers can tell it from a refusal.
KsefResult<std::string> fetch_session_upo(const KsefClient& client, Token access_token,
                                          std::string_view session_reference, std::string_view ksef_number) {
    const std::string path =
        fmt::format("/sessions/{}/invoices/ksef/{}/upo", path_segment(session_reference), path_segment(ksef_number));
    auto response = TRY(ksef_get_xml(client, path, access_token));
    const long status = response.status;
    // Has its own error type because it carries the seconds to wait; further down it would become
    // a plain Http error and lose them.
    if (status == 429) {
        const auto seconds = parse_retry_after(response);
        log::warn(sessions_log_target, "KSeF rate limited on UPO fetch {}, retry after {}s", path, seconds);
        return ksef_fail(KsefError::RateLimited{seconds});
    }
    if (status >= 200 && status <= 299) {
        auto text = net::body_text(response);
        if (!text) {
            log::error(sessions_log_target, "Failed to read UPO XML body: {}", text.error().text());
            return ksef_fail(KsefError::ResponseParse{fmt::format("Failed to read UPO XML: {}", text.error().text())});
        }
        if (text->empty()) {
            log::error(sessions_log_target, "KSeF returned empty UPO response for {} in session {}", ksef_number,
                       session_reference);
            return ksef_fail(KsefError::ResponseParse{"KSeF returned empty UPO response body"});
        }
        // Looks at the first character after leading white space and parses nothing: "\n<?xml"
        // passes, "{" fails. A body of white space alone gets past the empty check above and is
        // refused here. The log takes at most 200 characters of it.
        if (!util::trim_start(*text).starts_with('<')) {
            log::error(sessions_log_target, "KSeF UPO response does not appear to be XML (first 200 chars): {}",
                       util::first_chars(*text, 200));
            return ksef_fail(KsefError::ResponseParse{"KSeF UPO response is not valid XML"});
        }
        log::info(sessions_log_target, "UPO fetched for invoice {} in session {} ({} bytes)", ksef_number,
                  session_reference, text->size());
        return std::move(*text);
    }
    std::string body = error_body(response, "Failed to read UPO response body: {}");
    // These three statuses are logged as warnings and with the path, others as errors; the caller
    // gets the same Http error either way.
    if (status == 400 || status == 404 || status == 406)
        log::warn(sessions_log_target, "KSeF UPO fetch HTTP {} for {}: {}", net::status_text(status), path, body);
    else
        log::error(sessions_log_target, "KSeF UPO fetch HTTP {}: {}", net::status_text(status), body);
    return ksef_fail(KsefError::Http{static_cast<std::uint16_t>(status), readable_body_text(body)});
}

} // namespace app_lib::ksef
