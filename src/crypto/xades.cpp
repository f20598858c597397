#include "crypto/xades.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/wipe.hpp"

namespace app_lib::crypto {

namespace {

struct CertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct CertificateKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateBignumFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};

std::string bignum_bytes(const BIGNUM* number) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

} // namespace

Result<RsaPublicKey> parse_mf_public_key(std::string_view certificate_der) {
    ERR_clear_error();
    const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, CertificateFree> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
    if (!certificate) return fail(fmt::format("Failed to parse X.509 DER: {}", openssl_error_text()));

    unsigned char* spki = nullptr;
    const int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &spki);
    if (spki_length <= 0) return fail(fmt::format("Failed to encode SPKI to DER: {}", openssl_error_text()));
    const unsigned char* spki_cursor = spki;
    std::unique_ptr<EVP_PKEY, CertificateKeyFree> key(d2i_PUBKEY(nullptr, &spki_cursor, spki_length));
    OPENSSL_free(spki);

    auto not_rsa = [](std::string reason) {
        return fail(fmt::format("Failed to parse RSA public key from SPKI: {}", reason));
    };
    if (!key) return not_rsa(openssl_error_text());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return not_rsa(fmt::format("the key is {}, not RSA", OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()))));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        return not_rsa(openssl_error_text());
    }
    std::unique_ptr<BIGNUM, CertificateBignumFree> modulus(n);
    std::unique_ptr<BIGNUM, CertificateBignumFree> exponent(e);
    return RsaPublicKey{bignum_bytes(modulus.get()), bignum_bytes(exponent.get())};
}

} // namespace app_lib::crypto

namespace app_lib::crypto {

namespace {

struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr std::size_t p256_bytes = 32;

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &length);
    return out;
}

Result<std::string> fixed_bytes(const BIGNUM* number) {
    std::string out(p256_bytes, '\0');
    if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
        return fail(signature_failed_text);
    return out;
}

Bn bn_from(std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// ECDSA on P-256 over a SHA-256 digest with the nonce of RFC 6979, section 3.2.
// The digest and the order are both 256 bits, so bits2int is the plain
// big-endian reading and bits2octets a single reduction.
Result<std::string> ecdsa_p256_deterministic(EVP_PKEY* key, std::string_view digest) {
    BIGNUM* raw_scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) return fail(signature_failed_text);
    Bn x(raw_scalar);
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
    if (!group || !context) return fail(signature_failed_text);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());

    Bn h = bn_from(digest);
    Bn h_reduced(BN_new());
    if (!h || !h_reduced || BN_nnmod(h_reduced.get(), h.get(), order, context.get()) != 1)
        return fail(signature_failed_text);
    std::string x_octets = TRY(fixed_bytes(x.get()));
    WipeOnExit wiped_x(x_octets);
    const std::string h_octets = TRY(fixed_bytes(h_reduced.get()));

    std::string v(32, '\x01');
    std::string k(32, '\0');
    WipeOnExit wiped_v(v);
    WipeOnExit wiped_k(k);
    k = hmac_sha256(k, v + '\x00' + x_octets + h_octets);
    v = hmac_sha256(k, v);
    k = hmac_sha256(k, v + '\x01' + x_octets + h_octets);
    v = hmac_sha256(k, v);

    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    Bn r(BN_new()), s(BN_new()), k_inverse(BN_new()), product(BN_new());
    if (!point || !r || !s || !k_inverse || !product) return fail(signature_failed_text);
    for (;;) {
        v = hmac_sha256(k, v); // one HMAC output is exactly the 256 bits needed
        Bn nonce = bn_from(v);
        if (!nonce) return fail(signature_failed_text);
        BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
        if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), order) < 0) {
            if (EC_POINT_mul(group.get(), point.get(), nonce.get(), nullptr, nullptr, context.get()) != 1 ||
                EC_POINT_get_affine_coordinates(group.get(), point.get(), r.get(), nullptr, context.get()) != 1 ||
                BN_nnmod(r.get(), r.get(), order, context.get()) != 1)
                return fail(signature_failed_text);
            // s = k^-1 (h + r x) mod n
            if (!BN_is_zero(r.get())) {
                if (BN_mod_inverse(k_inverse.get(), nonce.get(), order, context.get()) == nullptr ||
                    BN_mod_mul(product.get(), r.get(), x.get(), order, context.get()) != 1 ||
                    BN_mod_add(product.get(), product.get(), h_reduced.get(), order, context.get()) != 1 ||
                    BN_mod_mul(s.get(), k_inverse.get(), product.get(), order, context.get()) != 1)
                    return fail(signature_failed_text);
                if (!BN_is_zero(s.get())) return TRY(fixed_bytes(r.get())) + TRY(fixed_bytes(s.get()));
            }
        }
        k = hmac_sha256(k, v + '\x00');
        v = hmac_sha256(k, v);
    }
}

Result<std::string> rsa_sign(EVP_PKEY* key, std::string_view message, int padding) {
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;
    if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key) != 1)
        return fail(openssl_error_text());
    if (EVP_PKEY_CTX_set_rsa_padding(key_context, padding) != 1) return fail(openssl_error_text());
    if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) != 1)
        return fail(openssl_error_text());
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) return fail(openssl_error_text());
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       message.size()) != 1)
        return fail(openssl_error_text());
    signature.resize(length);
    return signature;
}

} // namespace

Result<std::string> compute_signature_value(const SigningPrivateKey& key, std::string_view bytes) {
    if (key.kind() == SigningPrivateKey::Kind::Rsa) {
        auto signature = rsa_sign(key.get(), bytes, RSA_PKCS1_PADDING);
        if (!signature) return fail(signature_failed_text);
        return signature;
    }
    return ecdsa_p256_deterministic(key.get(), sha256(bytes));
}

Result<std::string> sign_with_private_key(std::string_view private_key_info, std::string_view message) {
    auto rsa = read_rsa_private_key(private_key_info);
    if (rsa) {
        auto signature = rsa_sign(rsa->get(), message, RSA_PKCS1_PSS_PADDING);
        if (!signature) return fail(fmt::format("RSA-PSS signing error: {}", signature.error().message));
        return signature;
    }
    auto ec = read_p256_private_key(private_key_info);
    if (ec) return ecdsa_p256_deterministic(ec->get(), sha256(message));
    return fail(fmt::format("Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: {}. Błąd "
                            "ECDSA P-256: {}.",
                            rsa.error().message, ec.error().message));
}

} // namespace app_lib::crypto
