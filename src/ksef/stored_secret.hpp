// Secrets kept in the database (KSeF tokens, certificate keys, the SMTP
// password) as "enc1:" + Base64(IV) + ":" + Base64(ciphertext): AES-256-CBC
// with PKCS#7 padding under a key derived from this machine's identity, so a
// copied database does not carry usable secrets to another machine.
//
// A stored value without the "enc1:" prefix is a secret kept in the clear
// and reads back unchanged. The key is derived once per process.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::ksef {

std::string encrypt_stored_secret(std::string_view secret);
Result<std::string> decrypt_stored_secret(std::string_view stored);

} // namespace app_lib::ksef
