// Token authentication against the KSeF peer through the product's client.
#pragma once

#include <string>

#include "crypto/primitives.hpp"
#include "ksef/auth.hpp"
#include "ksef/types.hpp"

namespace ksef_client_test {

// What log_in needs for redeeming: the reference and the authentication token, which is already
// revealed as plain text here.
struct StartedAuth {
    std::string reference;
    std::string token;
};

// Covers the steps up to the unredeemed token: challenge, key, encryption, request. The challenge
// comes first because its timestamp is part of what gets encrypted.
inline StartedAuth start_token_auth(const app_lib::ksef::KsefClient& client, const std::string& nip,
                                    const std::string& ksef_token) {
    using namespace app_lib::ksef;
    const auto challenge =
        MUST(app_lib::ksef::to_result(ksef_post_empty<ChallengeResponse>(client, "/auth/challenge", std::nullopt)));
    const auto key = MUST(app_lib::ksef::to_result(token_encryption_key(client)));
    // The plaintext joins the token and the timestamp with a bar: "token" and 1000 give
    // "token|1000". Timestamp and challenge string must come from the same answer, as both go into
    // one request.
    const auto encrypted =
        MUST(app_lib::crypto::rsa_oaep_encrypt(key, ksef_token + "|" + std::to_string(challenge.timestamp_ms)));
    const auto body =
        ksef_token_request_to_json({challenge.challenge, context_identifier({AuthContext::Kind::Nip, nip}),
                                    app_lib::crypto::base64_encode(encrypted)});
    const auto started = MUST(
        app_lib::ksef::to_result(ksef_post_json<AuthTokenResponse>(client, "/auth/ksef-token", body, std::nullopt)));
    return {started.reference_number, started.authentication_token.token.reveal()};
}

// The access token; the client's pause should not sleep.
inline std::string log_in(const app_lib::ksef::KsefClient& client, const std::string& nip,
                          const std::string& ksef_token) {
    // The authentication token only serves to redeem; callers get the access token that redeeming
    // returns.
    const auto started = start_token_auth(client, nip, ksef_token);
    return MUST(app_lib::ksef::to_result(redeem_auth_tokens(client, started.reference, started.token)))
        .access_token.reveal();
}

} // namespace ksef_client_test
