// The second stage of a KSeF authentication, shared by the token and the
// certificate paths: poll the authentication's status until KSeF confirms it,
// then redeem the authentication token for the access and refresh tokens.
//
// The poll makes at most 30 status requests, each after a 2-second pause of
// the client; five failed requests in a row end it with the last error, a
// refusal ends it at once with `AuthFailed`. Tokens never reach the log.
#pragma once

#include <string_view>

#include "ksef/client.hpp"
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

} // namespace app_lib::ksef
