// Private keys of KSeF certificates: opening a password-protected PKCS#8 key
// (EncryptedPrivateKeyInfo) and reading the decrypted PrivateKeyInfo as a key
// ready for signing.
//
// Exactly one protection scheme is accepted: PBES2 with PBKDF2-HMAC-SHA256
// (the prf stated explicitly) and AES-256-CBC. Every other variant is refused
// with a text naming what was expected. The DER is walked by a small reader
// of our own, so each refusal names the field it stopped at. The password's
// derived key is wiped on every path; decrypted key bytes belong to the
// caller, who wipes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct evp_pkey_st;

namespace app_lib::crypto {

struct DerElement {
    std::uint8_t tag = 0;
    std::string_view content;
    std::string_view rest;
};

// One TLV: a one-byte tag, a short or 1-4-byte long length, the content.
Result<DerElement> read_der_element(std::string_view bytes);
Result<DerElement> expect_der_sequence(std::string_view bytes);
Result<DerElement> expect_der_oid(std::string_view bytes);

// The decrypted PrivateKeyInfo DER (only its outer SEQUENCE is checked here).
// Wrong passwords fail with "Nieprawidłowe hasło do klucza prywatnego".
Result<std::string> decrypt_encrypted_private_key(std::string_view der, std::string_view password);

// A certificate's private key, RSA or ECDSA on P-256; never stored.
class SigningPrivateKey {
  public:
    enum class Kind : std::uint8_t { Rsa, EcdsaP256 };
    SigningPrivateKey(Kind kind, std::shared_ptr<evp_pkey_st> key) : kind_(kind), key_(std::move(key)) {}
    Kind kind() const noexcept { return kind_; }
    evp_pkey_st* get() const noexcept { return key_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<evp_pkey_st> key_;
};

// Reads a PrivateKeyInfo (RFC 5958, unencrypted) as an RSA key, else as a P-256 key.
Result<SigningPrivateKey> read_rsa_private_key(std::string_view private_key_info);
Result<SigningPrivateKey> read_p256_private_key(std::string_view private_key_info);
// Either of the two; otherwise logs and fails naming both readers' reasons.
Result<SigningPrivateKey> parse_signing_private_key(std::string_view private_key_info);

} // namespace app_lib::crypto
