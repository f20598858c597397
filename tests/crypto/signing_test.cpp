/*
 * Checks the signatures made by the crypto functions against two outside references: the published
 * RFC 6979 vectors for P-256, and OpenSSL's own verification with the public key of a freshly
 * issued certificate. A P-256 signature is handled as 64 raw bytes, r then s, so verifies()
 * rebuilds the DER form that OpenSSL reads before it checks one. Signing the same text twice shows
 * which schemes are deterministic.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/xades.hpp"
#include "ksef_peer/crypto.hpp"

using namespace app_lib;
using crypto::SigningPrivateKey;

namespace {

// Two digits become one byte, so 64 digits give the 32 bytes of r or s with leading zeros kept:
// "019F" becomes 0x01 0x9F. An odd last digit is dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The P-256 key of RFC 6979, appendix A.2.5, from its private scalar.
SigningPrivateKey rfc6979_key() {
    BIGNUM* scalar = nullptr;
    // BN_hex2bn allocates the number because the pointer it is given holds null.
    BN_hex2bn(&scalar, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps a pointer to the scalar until OSSL_PARAM_BLD_to_param copies it, so the
    // scalar may be freed only after that call.
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(scalar);
    // The shared_ptr takes over the key and releases it through EVP_PKEY_free.
    return SigningPrivateKey(SigningPrivateKey::Kind::EcdsaP256, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

TEST(DeterministicEcdsa, MatchesTheP256Sha256VectorsOfRfc6979) {
    const auto key = rfc6979_key();
    struct Case {
        const char* message;
        const char* r;
        const char* s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    // The comparison is byte for byte, so it holds only while the nonce is derived from key and
    // message; a random one would give another r and s.
    for (const auto& c : cases)
        EXPECT_EQ(MUST(crypto::compute_signature_value(key, c.message)), unhex(c.r) + unhex(c.s)) << c.message;
}

// Verifies with the public half of the issued certificate.
bool verifies(const ksef_peer::Bytes& certificate_der, std::string_view message, std::string signature, bool pss) {
    // d2i_X509 advances the pointer it is given, hence a local one.
    const unsigned char* data = certificate_der.data();
    X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(certificate_der.size()));
    // Borrowed from the certificate, which therefore has to live until the verification is done.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        // The set0 call hands both numbers to sig, and ECDSA_SIG_free releases them with it.
        ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
        unsigned char* der = nullptr;
        // With der null, i2d allocates the buffer, which OPENSSL_free gives back.
        const int length = i2d_ECDSA_SIG(sig, &der);
        signature.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* key_context = nullptr;
    // key_context belongs to context and goes with it, so it is not freed on its own.
    bool ok = EVP_DigestVerifyInit(context, &key_context, EVP_sha256(), nullptr, key) == 1;
    // The salt length has to match the one used in signing: 32 bytes, the size of a SHA-256
    // digest.
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) == 1;
    // A failure can be zero or negative, so success is tested as exactly 1.
    ok = ok && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    X509_free(certificate);
    return ok;
}

TEST(CertificateSignatures, ShapeAndDeterminismByKeyKind) {
    const auto& keys = ksef_peer::shared_keys();
    for (auto kind : {ksef_peer::KeyKind::Rsa, ksef_peer::KeyKind::EcP256}) {
        const bool rsa = kind == ksef_peer::KeyKind::Rsa;
        const auto issued = keys.issue("VATPL-5265877635", kind, "Test");
        const auto info = MUST(crypto::decrypt_encrypted_private_key(
            std::string(issued.encrypted_key_der.begin(), issued.encrypted_key_der.end()), issued.password));
        const auto key = MUST(crypto::parse_signing_private_key(info));

        const auto value = MUST(crypto::compute_signature_value(key, "<ds:SignedInfo>"));
        // 256 bytes is the size of a 2048-bit RSA modulus; 64 is 32 for r plus 32 for s.
        EXPECT_EQ(value.size(), rsa ? 256u : 64u);
        EXPECT_EQ(MUST(crypto::compute_signature_value(key, "<ds:SignedInfo>")), value);
        if (rsa)
            EXPECT_TRUE(verifies(issued.certificate_der, "<ds:SignedInfo>", value, false));
        else
            EXPECT_TRUE(verifies(issued.certificate_der, "<ds:SignedInfo>", value, false));

        // The verification link: RSA-PSS with a fresh salt, ECDSA as above.
        const auto first = MUST(crypto::sign_with_private_key(info, "qr-test/certificate"));
        const auto second = MUST(crypto::sign_with_private_key(info, "qr-test/certificate"));
        // One comparison covers both kinds: the two RSA signatures must differ and the two ECDSA
        // ones must agree.
        EXPECT_EQ(first != second, rsa);
        EXPECT_TRUE(verifies(issued.certificate_der, "qr-test/certificate", first, rsa));
        EXPECT_TRUE(verifies(issued.certificate_der, "qr-test/certificate", second, rsa));
    }
    auto refused = crypto::sign_with_private_key("not a key", "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(
        "Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: not a PrivateKeyInfo"));
}

} // namespace
