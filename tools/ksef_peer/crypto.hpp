// The peer's key material and the cryptographic primitives of the KSeF wire
// format: the two RSA-2048 certificates whose public keys clients encrypt
// with, the test certificate authority that issues authentication
// certificates, and the AES, RSA-OAEP, SHA-256 and Base64 helpers.
//
// A KeySet is made once per process (`shared_keys`): RSA key generation is the
// slow part of starting a peer, and every peer of a test executable may share
// the same keys. All members are immutable after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksef_peer {

using Bytes = std::vector<unsigned char>;

std::string base64_encode(const unsigned char* data, std::size_t size);
inline std::string base64_encode(const Bytes& data) { return base64_encode(data.data(), data.size()); }
inline std::string base64_encode(std::string_view data) {
    return base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
// Strict RFC 4648 Base64 with padding; nothing on failure.
std::optional<Bytes> base64_decode(std::string_view text);

Bytes sha256(const unsigned char* data, std::size_t size);
inline Bytes sha256(std::string_view data) {
    return sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
inline Bytes sha256(const Bytes& data) { return sha256(data.data(), data.size()); }

Bytes random_bytes(std::size_t count);
// Upper-case hexadecimal of `count` random bytes.
std::string random_hex(std::size_t count);

// AES-256-CBC with PKCS#7 padding. Decryption fails (nothing) on a wrong
// length or padding.
Bytes aes256_cbc_encrypt(const Bytes& key, const Bytes& iv, const unsigned char* data, std::size_t size);
std::optional<Bytes> aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& data);

enum class KeyKind { Rsa, EcP256 };

// A certificate issued by the peer's test authority for certificate
// authentication, with its private key as PKCS#8 encrypted under
// PBES2 (PBKDF2-HMAC-SHA256, AES-256-CBC) with `password`.
struct IssuedCertificate {
    Bytes certificate_der;
    Bytes encrypted_key_der;
    std::string encrypted_key_pem;
    std::string password;
};

struct KeyPair; // OpenSSL objects, private to crypto.cpp

class KeySet {
  public:
    KeySet();
    ~KeySet();
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    const Bytes& token_certificate_der() const { return token_cert_der_; }
    const Bytes& symmetric_certificate_der() const { return symmetric_cert_der_; }
    const Bytes& ca_certificate_der() const { return ca_cert_der_; }

    // RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) with the private key of
    // the KsefTokenEncryption or the SymmetricKeyEncryption certificate.
    std::optional<Bytes> decrypt_token(const Bytes& ciphertext) const;
    std::optional<Bytes> decrypt_symmetric_key(const Bytes& ciphertext) const;

    // `subject_serial` is the SERIALNUMBER attribute of the subject, such as
    // "VATPL-5265877635" or "PNOPL-80010112345"; it maps the certificate to
    // an account. `organization` names the company in the subject (optional).
    IssuedCertificate issue(std::string_view subject_serial, KeyKind kind, std::string_view common_name,
                            std::string_view organization = {}) const;

    // Whether the certificate chains to the test authority and is valid at `at`.
    bool chains_to_ca(const Bytes& certificate_der, std::chrono::system_clock::time_point at) const;

    std::chrono::system_clock::time_point valid_from() const { return valid_from_; }
    std::chrono::system_clock::time_point valid_to() const { return valid_to_; }

  private:
    std::unique_ptr<KeyPair> token_, symmetric_, ca_;
    Bytes token_cert_der_, symmetric_cert_der_, ca_cert_der_;
    std::chrono::system_clock::time_point valid_from_, valid_to_;
};

// The key set of this process, made on first use.
const KeySet& shared_keys();
// A second key set of this process, made on first use: the encryption keys a
// restarted peer changes to (its authority stays that of shared_keys()).
const KeySet& rotated_keys();

// The SERIALNUMBER and organizationIdentifier values of a certificate's
// subject, in that order of preference; empty when it has neither or does not read.
std::string certificate_subject_identifier(const Bytes& certificate_der);

} // namespace ksef_peer
