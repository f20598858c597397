// Offline-certificate keys made by the tests, and the checks of what they sign.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"

namespace pdf_test {

enum class KeyKind { Rsa, P256 };

// Both keys are DER bytes held in strings: the private one in its type's own format (PKCS#1 for
// RSA, SEC1 for EC), the public one as SubjectPublicKeyInfo, which `verify` reads back.
struct TestKey {
    KeyKind kind;
    std::string private_der;
    std::string public_der;
};

inline TestKey make_key(KeyKind kind) {
    // The size is read as a `size_t` variadic argument, so a plain int would have the wrong type.
    EVP_PKEY* key = kind == KeyKind::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    TestKey out{kind, {}, {}};
    unsigned char* buffer = nullptr;
    int length = i2d_PrivateKey(key, &buffer);
    out.private_der.assign(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    // A null pointer makes OpenSSL allocate the output. Without this reset the second call would
    // write into the freed buffer.
    buffer = nullptr;
    length = i2d_PUBKEY(key, &buffer);
    out.public_der.assign(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    EVP_PKEY_free(key);
    return out;
}

// `signature_url` is URL-safe Base64 without padding.
inline bool verify(const TestKey& key, const std::string& message, std::string signature_url) {
    // Restores the standard alphabet, then the padding: a 256-byte RSA signature has 342
    // characters and gets two "=".
    for (char& c : signature_url) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (signature_url.size() % 4) signature_url += '=';
    auto signature = app_lib::crypto::base64_decode(signature_url);
    if (!signature) return false;
    // `d2i_PUBKEY` moves the pointer it is given, so it gets a local one.
    const auto* data = reinterpret_cast<const unsigned char*>(key.public_der.data());
    EVP_PKEY* public_key = d2i_PUBKEY(nullptr, &data, static_cast<long>(key.public_der.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Belongs to `context` once set and is freed with it, so it has no free of its own.
    EVP_PKEY_CTX* key_context = nullptr;
    bool ok = EVP_DigestVerifyInit(context, &key_context, EVP_sha256(), nullptr, public_key) == 1;
    // PSS must be chosen after the init and before the verify, as RSA otherwise defaults to PKCS#1
    // v1.5 padding. P-256 needs no setting, but its signature must be DER-encoded.
    if (ok && key.kind == KeyKind::Rsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) == 1;
    ok = ok && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(public_key);
    return ok;
}

inline std::string sha256_url(const std::string& bytes) {
    return app_lib::crypto::base64url_encode_unpadded(app_lib::crypto::sha256(bytes));
}

} // namespace pdf_test
