// Certificates and signatures of the KSeF authentication: reading the public
// keys that the Ministry of Finance publishes in its certificates.
//
// Everything here is synchronous, stateless and logs nothing; failures are
// error texts.
#pragma once

#include <string_view>

#include "crypto/primitives.hpp"
#include "util/result.hpp"

namespace app_lib::crypto {

// The RSA public key of a DER X.509 certificate's subject public key info.
// Fails with "Failed to parse X.509 DER: {}", "Failed to encode SPKI to DER: {}"
// or, for a key that is not RSA, "Failed to parse RSA public key from SPKI: {}".
Result<RsaPublicKey> parse_mf_public_key(std::string_view certificate_der);

} // namespace app_lib::crypto
