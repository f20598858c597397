// Offline-certificate keys made by the tests, and the checks of what they sign.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"

namespace pdf_test {

// Makes throwaway RSA or P-256 key pairs as DER strings and checks signatures made with them over
// SHA-256. The kind stored with the key decides how a signature is verified: RSA as PSS, P-256
// after its raw r and s are turned into DER. Nothing is kept between calls.
enum class KeyKind { Rsa, P256 };

struct TestKey {
    KeyKind kind;
    std::string private_der;
    std::string public_der;
};

inline TestKey make_key(KeyKind kind) {
    // The RSA size passes through variadic arguments, where OpenSSL reads a size_t; a plain int
    // would not be converted.
    EVP_PKEY* key = kind == KeyKind::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    TestKey out{kind, {}, {}};
    unsigned char* buffer = nullptr;
    // Stored as the certificate upload stores it: a PrivateKeyInfo.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, &buffer);
    out.private_der.assign(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    PKCS8_PRIV_KEY_INFO_free(info);
    // i2d_PUBKEY allocates only when given a null pointer; otherwise it would write into the
    // memory just freed.
    buffer = nullptr;
    length = i2d_PUBKEY(key, &buffer);
    out.public_der.assign(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    EVP_PKEY_free(key);
    return out;
}

// `signature_url` is URL-safe Base64 without padding.
// The DER form OpenSSL verifies, from the 64-byte r and s of an ECDSA signature.
inline std::string ecdsa_der_from_raw(const std::string& raw) {
    // Any other length comes back unchanged.
    if (raw.size() != 64) return raw;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // sig takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

inline bool verify(const TestKey& key, const std::string& message, std::string signature_url) {
    // Undoes the URL-safe form: a 64-byte signature arrives as 86 characters and gets two '=' to
    // reach 88.
    for (char& c : signature_url) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (signature_url.size() % 4) signature_url += '=';
    auto signature = app_lib::crypto::base64_decode(signature_url);
    if (!signature) return false;
    // d2i_PUBKEY moves the pointer it is given, hence a local one.
    const auto* data = reinterpret_cast<const unsigned char*>(key.public_der.data());
    EVP_PKEY* public_key = d2i_PUBKEY(nullptr, &data, static_cast<long>(key.public_der.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* key_context = nullptr;
    bool ok = EVP_DigestVerifyInit(context, &key_context, EVP_sha256(), nullptr, public_key) == 1;
    // PSS must be set before verifying, since RSA would otherwise default to PKCS#1 v1.5 padding;
    // the salt must be exactly 32 bytes, the length of a SHA-256 digest.
    if (ok && key.kind == KeyKind::Rsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) == 1;
    if (key.kind != KeyKind::Rsa) *signature = ecdsa_der_from_raw(*signature); // r and s, 32 bytes each
    ok = ok && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Also frees key_context, which belongs to it.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(public_key);
    return ok;
}

inline std::string sha256_url(const std::string& bytes) {
    return app_lib::crypto::base64url_encode_unpadded(app_lib::crypto::sha256(bytes));
}

} // namespace pdf_test
