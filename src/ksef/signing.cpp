/*
 * Signs a message with a DER private key by trying it as RSA first and as EC second. Both attempts
 * share parse_private_key and sign_digest, and both report through OpenSSL's per-thread error
 * queue, so the queue has to be read and emptied between them. When neither fits, the returned
 * error names both causes.
 */
#include "ksef/signing.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace app_lib::ksef {

namespace {

// OpenSSL objects must go back through their own free functions; these deleters let the early
// returns below release them.
struct SigningKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SigningContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using SigningKeyPtr = std::unique_ptr<EVP_PKEY, SigningKeyFree>;
using SigningContextPtr = std::unique_ptr<EVP_MD_CTX, SigningContextFree>;

// Takes the oldest queued error, then drops the rest so that the next attempt can't report it. An
// empty queue gives "unknown error".
std::string signing_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

SigningKeyPtr parse_private_key(std::string_view der, int type) {
    // d2i_AutoPrivateKey moves the pointer it is given, hence a local one.
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    // PKCS#8 or the key type's own structure.
    SigningKeyPtr key(d2i_AutoPrivateKey(nullptr, &data, static_cast<long>(der.size())));
    if (!key) return nullptr;
    // A readable key of another type also gives null, but this check queues no OpenSSL error.
    if (EVP_PKEY_get_base_id(key.get()) != type) return nullptr;
    return key;
}

bool is_p256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    // A key whose group name can't be read counts as not P-256. The curve has two accepted names,
    // OpenSSL's and NIST's.
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length)) return false;
    return std::string_view(group, length) == "prime256v1" || std::string_view(group, length) == "P-256";
}

// Takes the message itself, as the SHA-256 hashing happens inside. `rsa_pss` must match the key:
// the padding calls fail on an EC key.
Result<std::string> sign_digest(EVP_PKEY* key, std::string_view message, bool rsa_pss) {
    SigningContextPtr context(EVP_MD_CTX_new());
    // Belongs to the digest context and is freed with it.
    EVP_PKEY_CTX* key_context = nullptr;
    if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key) != 1)
        return fail(signing_error_text());
    if (rsa_pss && (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) != 1))
        return fail(signing_error_text());
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // With no buffer this call just reports the largest possible size.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) return fail(signing_error_text());
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       message.size()) != 1)
        return fail(signing_error_text());
    // An ECDSA signature in DER varies in length: for P-256 up to 72 bytes are reserved, and 70 or
    // 71 may be written. Without the cut, zero bytes would trail it.
    signature.resize(length);
    return signature;
}

} // namespace

Result<std::string> sign_with_private_key(std::string_view private_key_der, std::string_view message) {
    ERR_clear_error();
    // Once the key has parsed as RSA, a signing failure is final and EC isn't tried.
    if (SigningKeyPtr rsa = parse_private_key(private_key_der, EVP_PKEY_RSA)) {
        auto signature = sign_digest(rsa.get(), message, true);
        if (!signature) return fail(fmt::format("RSA-PSS signing error: {}", signature.error().message));
        return signature;
    }
    // Must be read before the EC attempt, which uses the same queue.
    const std::string rsa_error = signing_error_text();
    SigningKeyPtr ec = parse_private_key(private_key_der, EVP_PKEY_EC);
    // A P-384 key, for example, parses as EC, fails is_p256 and keeps this curve message; a failed
    // P-256 signing replaces it below.
    std::string ec_error = ec ? "the key is not on the P-256 curve" : signing_error_text();
    if (ec && is_p256(ec.get())) {
        auto signature = sign_digest(ec.get(), message, false);
        if (signature) return signature;
        ec_error = signature.error().message;
    }
    return fail(fmt::format("Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: {}. Błąd "
                            "ECDSA P-256: {}.",
                            rsa_error.empty() ? "not an RSA key" : rsa_error, ec_error));
}

} // namespace app_lib::ksef
