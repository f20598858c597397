// Signing with a company's KSeF private key (DER, as the certificate store
// keeps it): RSA keys sign with RSA-PSS over SHA-256 with a 32-byte salt,
// P-256 keys with ECDSA over SHA-256 (DER-encoded signature). Any other key
// is refused.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::ksef {

Result<std::string> sign_with_private_key(std::string_view private_key_der, std::string_view message);

} // namespace app_lib::ksef
