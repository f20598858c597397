/*
 * Exchanges a KSeF token or a certificate signature for an access token and a refresh token. Both
 * ways request a challenge, build a proof that contains it, post the proof and get back a
 * reference number with a temporary authentication token; redeem_auth_tokens then does the rest
 * for both. The order is fixed, because each step needs a value from the reply before it. Nothing
 * is kept between calls, and apart from single failed polls an error at any step ends the whole
 * attempt.
 */
#include "ksef/auth.hpp"

#include <fmt/format.h>

#include "crypto/wipe.hpp"
#include "crypto/xades.hpp"
#include "ksef/api_records.hpp"
#include "util/log.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view auth_log_target = "app_lib::ksef::auth";
// 30 attempts with 2000 ms before each make the 60 seconds named in auth_not_confirmed_text; a
// change to either number has to change that text too.
constexpr int auth_poll_attempts = 30;
// Compared with ">", so four failures in a row are tolerated and the fifth ends the polling.
constexpr std::uint32_t max_consecutive_failures = 4;
constexpr std::chrono::milliseconds auth_poll_interval{2000};

// Joins for the log: {"a", "b"} gives "a; b", and an empty list gives an empty text.
std::string joined_details(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
    return out;
}

} // namespace

KsefResult<RedeemedTokens> redeem_auth_tokens(const KsefClient& client, std::string_view reference_number,
                                              std::string_view authentication_token) {
    // The reference number comes from a reply, so it is percent-encoded; a "/" or "?" in it would
    // otherwise change which address is asked.
    const std::string path = "/auth/" + path_segment(reference_number);
    std::uint32_t failures = 0;
    bool confirmed = false;
    const auto interval = client.poll_interval(auth_poll_interval);
    // The pause stands before each request, the first one included, and a true result means the
    // work was told to stop. Leaving the loop unconfirmed means the attempts ran out.
    for (int attempt = 1; attempt <= auth_poll_attempts && !confirmed; ++attempt) {
        if (client.pause(interval))
            return ksef_fail(KsefError::Message{
                fmt::format("Uwierzytelnianie KSeF przerwane — {}", net::stop_reason_text(net::current_stop_cause()))});
        auto answer = ksef_get_json<AuthStatusResponse>(client, path, authentication_token);
        if (!answer) {
            // KSeF asks the NIP to wait: that is its block (at least a minute,
            // longer than the polling lasts), which the caller records, and no
            // poll goes before it ends.
            if (answer.error().is<KsefError::RateLimited>()) {
                log::warn(auth_log_target, "KSeF auth poll attempt {}: {} — polling ends", attempt,
                          answer.error().display());
                return ksef_fail(std::move(answer.error()));
            }
            // The last error is handed on only when the limit is passed. If just attempts 27 to 30
            // fail, the count is 4, the loop ends by itself and the caller gets the "not
            // confirmed" text instead.
            ++failures;
            log::warn(auth_log_target, "KSeF auth poll attempt {} error ({} consecutive): {}", attempt, failures,
                      answer.error().display());
            if (failures > max_consecutive_failures) return ksef_fail(std::move(answer.error()));
            continue;
        }
        // Any answer that reads ends the run of failures, even one that says the authentication is
        // still in progress.
        failures = 0;
        const StatusInfo& status = answer->status;
        log::info(auth_log_target, "KSeF auth poll attempt {}: code={}, description={}", attempt, status.code,
                  status.description);
        // An answer of 100 uses up one of the 30 attempts.
        if (status.code == 100) continue;
        if (status.code == 200) {
            confirmed = true;
            break;
        }
        // The details are copied out because the log line needs them before they are moved into
        // the error.
        auto details = status.details.value_or(std::vector<std::string>{});
        log::warn(auth_log_target, "KSeF auth rejected: code={}, description={}, details={}", status.code,
                  status.description, joined_details(details));
        return ksef_fail(KsefError::AuthFailed{status.description, std::move(details), status.code});
    }
    if (!confirmed) return ksef_fail(KsefError::Message{std::string(auth_not_confirmed_text)});
    // The authentication token, not an access token, authorizes the redeem call. It is sent only
    // after status 200.
    auto redeemed = TRY(ksef_post_empty<TokenRedeemResponse>(client, "/auth/token/redeem", authentication_token));
    return RedeemedTokens{std::move(redeemed.access_token.token), std::move(redeemed.refresh_token.token)};
}

std::string auth_context_text(const AuthContext& context) {
    return fmt::format("{} {}", context.kind == AuthContext::Kind::Nip ? "NIP" : "IDWew", context.value);
}

// The token "abc" and the time 1700000000000 give the plaintext "abc|1700000000000". The time has
// to be the one that came with the challenge the request will name.
Result<std::string> encrypt_ksef_token(const crypto::RsaPublicKey& key, std::string_view token,
                                       std::uint64_t timestamp_ms) {
    std::string plaintext = fmt::format("{}|{}", token, timestamp_ms);
    auto encrypted = crypto::rsa_oaep_encrypt(key, plaintext);
    // Wiped before the result is checked, so that the plaintext with the token is cleared on
    // failure as well as on success.
    crypto::wipe(plaintext);
    if (!encrypted) return fail(std::move(encrypted.error()));
    return crypto::base64_encode(*encrypted);
}

namespace {

KsefResult<ChallengeResponse> request_challenge(const KsefClient& client) {
    // The API defines no body for the challenge.
    return ksef_post_empty<ChallengeResponse>(client, "/auth/challenge", std::nullopt);
}

} // namespace

// The challenge is requested afresh on each call, and its text and its timestamp both go into the
// proof: the text openly in the JSON body, the timestamp inside the encrypted token.
KsefResult<RedeemedTokens> authenticate_with_token(const KsefClient& client, const AuthContext& context,
                                                   const Secret& token, const crypto::RsaPublicKey& key) {
    log::info(auth_log_target, "KSeF auth: requesting challenge for {}", auth_context_text(context));
    const auto challenge = TRY(request_challenge(client));
    log::info(auth_log_target, "KSeF auth: got challenge {}, timestampMs={}", challenge.challenge,
              challenge.timestamp_ms);
    const std::size_t token_length = token.reveal().size();
    // Only lengths are logged, never the token. A token of 40 bytes, the "|" and a 13-digit time
    // make 54 bytes, which helps when RSA refuses a plaintext as too long.
    log::info(auth_log_target, "KSeF auth: encrypting token (token_len={}, plaintext_len={} bytes)", token_length,
              token_length + 1 + std::to_string(challenge.timestamp_ms).size());
    auto encrypted = encrypt_ksef_token(key, token.reveal(), challenge.timestamp_ms);
    // The technical cause goes to the log through crypto_failure; the error carries the Polish
    // sentence alone.
    if (!encrypted)
        return ksef_fail(
            crypto_failure("Nie udało się zaszyfrować tokenu KSeF do uwierzytelnienia.", encrypted.error().text()));
    const std::string body = ksef_token_request_to_json(
        KsefTokenAuthRequest{challenge.challenge, context_identifier(context), std::move(*encrypted)});
    const auto started = TRY(ksef_post_json<AuthTokenResponse>(client, "/auth/ksef-token", body, std::nullopt));
    log::info(auth_log_target, "KSeF auth: got authentication token, reference: {}", started.reference_number);
    auto tokens =
        TRY(redeem_auth_tokens(client, started.reference_number, started.authentication_token.token.reveal()));
    log::info(auth_log_target, "KSeF auth: tokens redeemed successfully");
    return tokens;
}

// Here the proof is a signature, so nothing is encrypted and no Ministry key is needed, and the
// challenge's timestamp is used for the log alone.
KsefResult<RedeemedTokens> authenticate_with_certificate(const KsefClient& client, const AuthContext& context,
                                                         std::string_view certificate_der,
                                                         const crypto::SigningPrivateKey& key) {
    log::info(auth_log_target, "KSeF cert auth: requesting challenge for {}", auth_context_text(context));
    const auto challenge = TRY(request_challenge(client));
    log::info(auth_log_target, "KSeF cert auth: got challenge {}, timestampMs={}", challenge.challenge,
              challenge.timestamp_ms);
    const std::string request = build_auth_token_request(challenge.challenge, context);
    // The signature covers the request's content, so the signed text is posted exactly as
    // returned; editing it afterwards would make the signature invalid.
    auto signed_request =
        crypto::sign_auth_token_request(request, ksef::auth_token_request_namespace, key, certificate_der);
    if (!signed_request)
        return ksef_fail(crypto_failure("Nie udało się podpisać certyfikatem żądania uwierzytelnienia w KSeF.",
                                        signed_request.error().text()));
    log::info(auth_log_target, "KSeF cert auth: signed AuthTokenRequest ({} bytes)", signed_request->size());
    const auto started = TRY(ksef_post_xml<AuthTokenResponse>(client, "/auth/xades-signature", *signed_request));
    log::info(auth_log_target, "KSeF cert auth: got authentication token, reference: {}", started.reference_number);
    auto tokens =
        TRY(redeem_auth_tokens(client, started.reference_number, started.authentication_token.token.reveal()));
    log::info(auth_log_target, "KSeF cert auth: tokens redeemed successfully");
    return tokens;
}

} // namespace app_lib::ksef
