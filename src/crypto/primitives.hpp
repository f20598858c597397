// The cryptographic primitives of the program, on OpenSSL's EVP layer: secure
// random bytes, Base64 (standard with padding, URL-safe without), SHA-256,
// AES-256-CBC with PKCS#7 padding and RSA-OAEP with SHA-256.
//
// Invariants: the Base64 decoder accepts only the canonical standard form
// (padding to a multiple of four, no white space, no stray bits in the last
// character); key material held in `AesKey` is overwritten with zeros when the
// object goes; nothing here logs or keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::crypto {

// Bytes from the operating system's cryptographically secure generator.
Result<std::string> random_bytes(std::size_t count);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_unpadded(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// The 32-byte digest.
std::string sha256(std::string_view bytes);
std::string sha256_base64(std::string_view bytes);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// An AES-256 key; its bytes are wiped when the object goes.
class AesKey {
  public:
    static constexpr std::size_t size = 32;
    static Result<AesKey> from_bytes(std::string_view bytes);
    AesKey() = default;
    AesKey(const AesKey&) = default;
    AesKey& operator=(const AesKey&) = default;
    ~AesKey();
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), size}; }
    const unsigned char* data() const { return bytes_.data(); }
    void wipe();

  private:
    std::array<unsigned char, size> bytes_{};
    friend Result<AesKey> generate_aes_key();
};

struct AesIv {
    static constexpr std::size_t size = 16;
    static Result<AesIv> from_bytes(std::string_view bytes);
    std::array<unsigned char, size> bytes{};
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

Result<AesKey> generate_aes_key();
Result<AesIv> generate_aes_iv();

// The ciphertext is (length / 16 + 1) * 16 bytes long: a whole block of
// padding follows input whose length is a multiple of 16.
Result<std::string> aes256_cbc_encrypt(const AesKey& key, const AesIv& iv, std::string_view data);
// Fails on a length that is not a whole number of blocks and on bad padding.
Result<std::string> aes256_cbc_decrypt(const AesKey& key, const AesIv& iv, std::string_view data);

// An RSA public key: modulus and public exponent, big-endian, without
// leading zero bytes.
struct RsaPublicKey {
    std::string modulus;
    std::string exponent;
    friend bool operator==(const RsaPublicKey&, const RsaPublicKey&) = default;
};

// RSAES-OAEP (RFC 8017) with SHA-256, MGF1-SHA-256 and an empty label; the
// result is as long as the modulus. Fails with "RSA-OAEP encryption error: {}"
// for a message longer than the modulus length less 66 bytes or a key the
// RSA routine refuses.
Result<std::string> rsa_oaep_encrypt(const RsaPublicKey& key, std::string_view message);

// OpenSSL's description of the oldest error on this thread's queue, which it
// empties; "unknown error" when the queue is empty.
std::string openssl_error_text();

} // namespace app_lib::crypto
