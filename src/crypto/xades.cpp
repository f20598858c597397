#include "crypto/xades.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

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
