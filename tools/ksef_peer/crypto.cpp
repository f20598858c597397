/*
 * Makes RSA and P-256 keys and X.509 certificates in memory with OpenSSL, and wraps the digest,
 * cipher and encoding calls around them. A KeySet builds three self-signed pairs: two decrypt OAEP
 * ciphertexts, and the third signs what issue() hands out and is the sole trust anchor in
 * chains_to_ca(). Errors take two routes: a failure while producing keys, certificates or
 * ciphertext throws through crypto_failure, while input that does not decode, decrypt or parse
 * comes back as nothing, false or an empty string. After construction the KeySet methods just read
 * its state, so one instance can serve many callers.
 */
#include "crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

namespace ksef_peer {

// Owners of OpenSSL objects; named (not anonymous) since KeyPair, declared
// in the header, holds them.
namespace openssl {

// These deleters let unique_ptr release OpenSSL handles on every exit, including when
// crypto_failure throws halfway through a function.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
// BIO_free releases a single BIO, not a chain, which suits the lone memory BIOs that issue()
// creates.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

} // namespace openssl

namespace {

using openssl::BioFree;
using openssl::Cert;
using openssl::CipherFree;
using openssl::CtxFree;
using openssl::Pkey;

// Being noreturn, it lets callers use a pointer right after the check that guards it. The text
// names the failed step; OpenSSL's error queue is not consulted.
[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

Pkey generate(KeyKind kind) {
    EVP_PKEY* key = kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (!key) crypto_failure("key generation");
    return Pkey(key);
}

// Encodes in two passes: i2d_X509 with a null target returns the length, then the second call
// fills a buffer of exactly that size.
Bytes to_der(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) crypto_failure("certificate encoding");
    Bytes out(static_cast<std::size_t>(len));
    // i2d_X509 advances the pointer it is given, so it gets a copy and the vector's own start
    // stays untouched.
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Yields a null Cert when the bytes do not parse; callers must test for that before use.
Cert from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Appends one attribute at the end of the name, so the order of calls is the order in the subject.
// An empty value adds nothing, which is how issue() leaves out the organization when none is
// given.
void add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
    if (value.empty()) return;
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0))
        crypto_failure("certificate name");
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so `value` must be self-contained and cannot refer to
    // named sections.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) crypto_failure("certificate extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate valid from one day ago for two years, signed by `issuer_key`
// (self-signed when `issuer` is null).
Cert make_certificate(EVP_PKEY* subject_key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    Cert cert(X509_new());
    if (!cert) crypto_failure("certificate allocation");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    Bytes serial = random_bytes(16);
    // Clearing the top bit keeps the DER integer at 16 bytes or fewer: a first byte of 0x9c would
    // need a zero byte in front to stay positive, while 0x1c does not.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both times are offsets from now, so the whole span is 731 days. Starting a day back keeps a
    // new certificate valid for a verifier whose clock is somewhat slow.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    // The certificate copies the name, so the caller keeps ownership of `subject` and frees it.
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509* issuer_cert = issuer ? issuer : cert.get();
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // Signing comes last because the signature covers all the fields set above; a change after
    // this point would invalidate it.
    if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) crypto_failure("certificate signature");
    return cert;
}

// Sets SHA-256 for both the OAEP digest and MGF1, since OpenSSL would otherwise use SHA-1 and
// refuse ciphertexts made with SHA-256. A failed setup and a refused ciphertext look the same to
// the caller.
std::optional<Bytes> oaep_decrypt(EVP_PKEY* key, const Bytes& ciphertext) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return std::nullopt;
    std::size_t out_len = 0;
    // The first call reports an upper bound, 256 bytes for a 2048-bit key; the second sets the
    // real length. A 32-byte AES key thus ends as 32 bytes after the resize.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, ciphertext.data(), ciphertext.size()) <= 0) return std::nullopt;
    Bytes out(out_len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, ciphertext.data(), ciphertext.size()) <= 0)
        return std::nullopt;
    out.resize(out_len);
    return out;
}

// ASN.1 times are in UTC, hence timegm; mktime would shift the result by the local time zone.
std::chrono::system_clock::time_point asn1_time_point(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

} // namespace

struct KeyPair {
    openssl::Pkey key;
    openssl::Cert cert;
};

// Every started group of three bytes takes four characters, so 5 bytes give 8. EVP_EncodeBlock
// also writes a terminating zero, which lands on the string's own terminator.
std::string base64_encode(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock tolerates surrounding white space, so the alphabet is checked here first.
    // Callers with line-wrapped text must strip it beforehand.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                  (c == '=' && i + 2 >= text.size());
        if (!ok) return std::nullopt;
    }
    Bytes out(text.size() / 4 * 3);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: for "QQ==" it returns 3, and taking
    // off 2 leaves the single byte 0x41.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

Bytes sha256(const unsigned char* data, std::size_t size) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Throws rather than returning a buffer that was not filled with random data; a count of zero
// gives an empty result.
Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) crypto_failure("random bytes");
    return out;
}

// Writes the high half of each byte first, so 0xA7 becomes "A7" and 12 bytes give 24 characters.
std::string random_hex(std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : random_bytes(count)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes aes256_cbc_encrypt(const Bytes& key, const Bytes& iv, const unsigned char* data, std::size_t size) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds 1 to 16 bytes, a full block when the input is already aligned: 20 bytes become
    // 32, and 32 become 48.
    Bytes out(size + 16);
    int len1 = 0, len2 = 0;
    // The lengths are tested first because OpenSSL receives bare pointers and would read past a
    // short key or IV.
    if (key.size() != 32 || iv.size() != 16 ||
        !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) ||
        !EVP_EncryptUpdate(ctx.get(), out.data(), &len1, data, static_cast<int>(size)) ||
        !EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2))
        crypto_failure("AES encryption");
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

std::optional<Bytes> aes256_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    if (key.size() != 32 || iv.size() != 16 || data.empty() || data.size() % 16 != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 16);
    int len1 = 0, len2 = 0;
    // The final call checks the padding. A wrong key can by chance leave well-formed padding, so a
    // result does not prove that the key was right.
    if (!EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) ||
        !EVP_DecryptUpdate(ctx.get(), out.data(), &len1, data.data(), static_cast<int>(data.size())) ||
        !EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

// Generates three RSA keys, which makes construction slow. The validity times exposed by the set
// are those of the token certificate; the DER copies let the accessors return references without
// encoding again.
KeySet::KeySet() {
    auto self_signed = [](const char* cn, bool is_ca) {
        auto pair = std::make_unique<KeyPair>();
        pair->key = generate(KeyKind::Rsa);
        X509_NAME* name = X509_NAME_new();
        add_name_entry(name, "C", "PL");
        add_name_entry(name, "O", "KSeF peer");
        add_name_entry(name, "CN", cn);
        pair->cert = make_certificate(pair->key.get(), name, nullptr, pair->key.get(), is_ca);
        X509_NAME_free(name);
        return pair;
    };
    token_ = self_signed("KSeF peer token encryption", false);
    symmetric_ = self_signed("KSeF peer symmetric key encryption", false);
    ca_ = self_signed("KSeF peer test CA", true);
    token_cert_der_ = to_der(token_->cert.get());
    symmetric_cert_der_ = to_der(symmetric_->cert.get());
    ca_cert_der_ = to_der(ca_->cert.get());
    valid_from_ = asn1_time_point(X509_get0_notBefore(token_->cert.get()));
    valid_to_ = asn1_time_point(X509_get0_notAfter(token_->cert.get()));
}

// Defined here because unique_ptr needs the complete KeyPair to destroy it, and the header only
// declares that type.
KeySet::~KeySet() = default;

std::optional<Bytes> KeySet::decrypt_token(const Bytes& ciphertext) const {
    return oaep_decrypt(token_->key.get(), ciphertext);
}

std::optional<Bytes> KeySet::decrypt_symmetric_key(const Bytes& ciphertext) const {
    return oaep_decrypt(symmetric_->key.get(), ciphertext);
}

// Creates a fresh key and has the test authority sign its certificate. The set keeps no copy of
// the key, so the returned structure is the caller's one chance to store it and its password.
IssuedCertificate KeySet::issue(std::string_view subject_serial, KeyKind kind, std::string_view common_name,
                                std::string_view organization) const {
    Pkey key = generate(kind);
    X509_NAME* name = X509_NAME_new();
    add_name_entry(name, "C", "PL");
    add_name_entry(name, "O", organization);
    add_name_entry(name, "serialNumber", subject_serial);
    add_name_entry(name, "CN", common_name);
    Cert cert = make_certificate(key.get(), name, ca_->cert.get(), ca_->key.get(), false);
    X509_NAME_free(name);

    IssuedCertificate out;
    out.certificate_der = to_der(cert.get());
    out.password = random_hex(12);
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    // OpenSSL 3 writes PBES2 with PBKDF2 and HMAC-SHA-256 for a cipher given here.
    std::unique_ptr<BIO, BioFree> der_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> pem_bio(BIO_new(BIO_s_mem()));
    // The key is encrypted twice, each time with a new salt and IV. The PEM is therefore not the
    // DER bytes re-wrapped, though the same password opens both.
    if (!i2d_PKCS8PrivateKey_bio(der_bio.get(), key.get(), cipher, out.password.data(),
                                 static_cast<int>(out.password.size()), nullptr, nullptr) ||
        !PEM_write_bio_PKCS8PrivateKey(pem_bio.get(), key.get(), cipher, out.password.data(),
                                       static_cast<int>(out.password.size()), nullptr, nullptr))
        crypto_failure("private key encoding");
    // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied out
    // while both BIOs are alive.
    char* data = nullptr;
    long len = BIO_get_mem_data(der_bio.get(), &data);
    out.encrypted_key_der.assign(data, data + len);
    len = BIO_get_mem_data(pem_bio.get(), &data);
    out.encrypted_key_pem.assign(data, static_cast<std::size_t>(len));
    return out;
}

// No intermediates are supplied, so a certificate passes when the authority signed it directly, or
// when it is the authority's own.
bool KeySet::chains_to_ca(const Bytes& certificate_der, std::chrono::system_clock::time_point at) const {
    Cert cert = from_der(certificate_der);
    if (!cert) return false;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_->cert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, store, cert.get(), nullptr) == 1) {
        // Must follow the init call, which resets the verification parameters. It makes the
        // validity check use `at` instead of the current clock.
        X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(at));
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

// The function-local static is built once even under concurrent first calls; if construction
// throws, the next call tries again.
const KeySet& shared_keys() {
    static const KeySet keys;
    return keys;
}

// A separate static, hence different keys and a different authority from those of shared_keys().
const KeySet& rotated_keys() {
    static const KeySet keys;
    return keys;
}

std::string certificate_subject_identifier(const Bytes& certificate_der) {
    Cert cert = from_der(certificate_der);
    if (!cert) return {};
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (int nid : {NID_serialNumber, NID_organizationIdentifier}) {
        int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) continue;
        // This pointer belongs to the certificate and must not be freed, unlike the UTF-8 buffer
        // allocated from it below.
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, value);
        if (len < 0) continue;
        std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
        return out;
    }
    return {};
}

} // namespace ksef_peer
