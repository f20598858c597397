// The two ways a company proves to KSeF that it may act in a context (its
// KSeF token encrypted for the Ministry of Finance, or an XAdES-signed
// request made with its certificate) and their shared second stage: poll the
// authentication's status until KSeF confirms it, then redeem the
// authentication token for the access and refresh tokens.
//
// The poll makes at most 30 status requests, each after a 2-second pause of
// the client; five failed requests in a row end it with the last error, a
// refusal ends it at once with `AuthFailed`, and a 429 ends it at once with
// `RateLimited`, the NIP's block for the caller to record. Tokens never
// reach the log.
#pragma once

#include <string_view>

#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/primitives.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "util/secret.hpp"

namespace app_lib::ksef {

struct RedeemedTokens {
    Secret access_token;
    Secret refresh_token;
};

inline constexpr std::string_view auth_not_confirmed_text =
    "KSeF nie potwierdził uwierzytelnienia w ciągu 60 sekund. Spróbuj ponownie za chwilę.";

KsefResult<RedeemedTokens> redeem_auth_tokens(const KsefClient& client, std::string_view reference_number,
                                              std::string_view authentication_token);

// "token|timestampMs" under RSA-OAEP-SHA-256 with a fresh seed, as Base64.
Result<std::string> encrypt_ksef_token(const crypto::RsaPublicKey& key, std::string_view token,
                                       std::uint64_t timestamp_ms);

// Challenge, POST /auth/ksef-token with the encrypted token, confirmation and redeem.
KsefResult<RedeemedTokens> authenticate_with_token(const KsefClient& client, const AuthContext& context,
                                                   const Secret& token, const crypto::RsaPublicKey& key);
// Challenge, POST /auth/xades-signature with the signed AuthTokenRequest, confirmation and redeem.
KsefResult<RedeemedTokens> authenticate_with_certificate(const KsefClient& client, const AuthContext& context,
                                                         std::string_view certificate_der,
                                                         const crypto::SigningPrivateKey& key);

// "NIP 5265877635" or "IDWew 5265877635-00001".
std::string auth_context_text(const AuthContext& context);

} // namespace app_lib::ksef
