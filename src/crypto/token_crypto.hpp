// Secrets kept in the database (KSeF tokens, certificates and their private
// keys, the SMTP password) as "enc1:" + Base64(IV) + ":" + Base64(ciphertext):
// AES-256-CBC with PKCS#7 padding under a key bound to this machine, so a
// copied database does not carry usable secrets to another machine.
//
// Invariants: the stored format, the domain label and the derivation
// (SHA-256 over the label followed by the machine identifier) never change,
// since stored databases rely on them. The key never comes from a fixed text:
// without a machine identifier it is derived from a random installation
// secret created once in the configuration folder; when that fails too,
// encryption and decryption fail. A stored value without the "enc1:" prefix
// is a secret kept in the clear and reads back unchanged. The process key is
// derived once, on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "util/result.hpp"

namespace app_lib::platform {
class MachineIdentity;
}

namespace app_lib::crypto {

inline constexpr std::string_view stored_secret_prefix = "enc1:";
inline constexpr const char* installation_secret_file = "installation-secret";

// Whether a stored value is in the protected form (at least the prefix, byte for byte).
bool is_protected_stored_secret(std::string_view stored) noexcept;

// The key from the machine identifier, else from the installation secret in
// `config_dir` (created there when missing, mode 0600), with a WARN naming
// why the identifier was unreadable.
Result<AesKey> derive_stored_secret_key(const platform::MachineIdentity& identity,
                                        const std::optional<std::filesystem::path>& config_dir);

Result<std::string> encrypt_stored_secret_with(const AesKey& key, std::string_view secret);
Result<std::string> decrypt_stored_secret_with(const AesKey& key, std::string_view stored);

// The same under this process's key (this machine's identity and the
// application's configuration folder).
Result<std::string> encrypt_stored_secret(std::string_view secret);
Result<std::string> decrypt_stored_secret(std::string_view stored);

} // namespace app_lib::crypto
