/*
 * Turns a password-protected PKCS#8 file into plain PrivateKeyInfo bytes, and such bytes into a
 * key for signing. Decryption walks the nested DER one element at a time, going down through an
 * element's `content` and on to its sibling through `rest`, then derives the AES key from the
 * password and decrypts. The result is the input of the RSA and P-256 readers, which share one
 * OpenSSL parse and then check the kind of key. Unsupported schemes fail under the field
 * "encryption", wrong passwords under "password".
 */
#include "crypto/pkcs8_decrypt.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"
#include "crypto/wipe.hpp"
#include "util/log.hpp"

namespace app_lib::crypto {

namespace {

constexpr std::string_view auth_target = "app_lib::ksef::orchestration::auth";

// Complete OID content bytes.
constexpr std::string_view oid_pbes2{"\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D", 9};
constexpr std::string_view oid_pbkdf2{"\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0C", 9};
constexpr std::string_view oid_hmac_sha256{"\x2A\x86\x48\x86\xF7\x0D\x02\x09", 8};
constexpr std::string_view oid_aes256_cbc{"\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 9};

constexpr std::string_view unencrypted_key_text =
    "Klucz prywatny nie jest zaszyfrowany, a program przyjmuje tylko klucz zaszyfrowany hasłem (AES-256-CBC). "
    "Zaszyfruj go w terminalu poleceniem: openssl pkcs8 -topk8 -v2 aes-256-cbc -in klucz.key -out klucz-aes256.key "
    "(zapyta o nowe hasło) i wskaż nowy plik.";

// Whole identifier bytes, not bare tag numbers: SEQUENCE is number 0x10 with the constructed bit
// 0x20 set, hence 0x30.
constexpr std::uint8_t tag_integer = 0x02;
constexpr std::uint8_t tag_octet_string = 0x04;
constexpr std::uint8_t tag_oid = 0x06;
constexpr std::uint8_t tag_sequence = 0x30;

// Looks at the first element alone; whatever follows it is handed back in `rest` for the caller to
// read on or refuse.
Result<DerElement> expect_tag(std::string_view bytes, std::uint8_t tag, std::string_view what) {
    auto element = TRY(read_der_element(bytes));
    if (element.tag != tag) return fail(fmt::format("Oczekiwano {}, otrzymano 0x{:02X}", what, element.tag));
    return element;
}

// PBKDF2-HMAC-SHA256 with the full iteration count of the file, one 32-byte block.
Result<std::string> derive_pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint64_t iterations) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), &EVP_KDF_free);
    if (!kdf) return fail(openssl_error_text());
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!context) return fail(openssl_error_text());
    // A writable array because the parameter constructor takes a `char*`; the length 0 given for
    // it below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    int pkcs5 = 1; // no lower bounds on salt or count: the file decides
    // The parameters hold pointers, not copies: password, salt, `iterations` and `digest` must all
    // stay alive until EVP_KDF_derive returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    std::string key(AesKey::size, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1) {
        wipe(key);
        return fail(openssl_error_text());
    }
    return key;
}

// Handed to the shared_ptr when the key is made. The shared_ptr remembers it, so a
// SigningPrivateKey can be destroyed in code that sees just the header's forward declaration of
// evp_pkey_st.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

// The PrivateKeyInfo's algorithm OID and the key it holds.
struct ReadKey {
    int algorithm = NID_undef;
    std::shared_ptr<EVP_PKEY> key;
};

Result<ReadKey> read_private_key_info(std::string_view der) {
    // openssl_error_text reports the oldest queued error, so leftovers of earlier calls must go
    // first or they would be named as the reason here.
    ERR_clear_error();
    // d2i moves the pointer it is given past the bytes it has read, so it gets this local one.
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size())));
    if (!info) return fail(fmt::format("not a PrivateKeyInfo ({})", openssl_error_text()));
    // Points into `info` and is not owned; it may be used only while `info` lives.
    const ASN1_OBJECT* algorithm = nullptr;
    if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1)
        return fail(fmt::format("not a PrivateKeyInfo ({})", openssl_error_text()));
    ReadKey read;
    read.algorithm = OBJ_obj2nid(algorithm);
    // Checked before the key itself is built, so another type is refused by its OID. The final 1
    // below asks for dotted numbers: an Ed25519 key is reported as 1.3.101.112.
    if (read.algorithm != NID_rsaEncryption && read.algorithm != NID_X9_62_id_ecPublicKey) {
        std::array<char, 80> dotted{};
        OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), algorithm, 1);
        return fail(fmt::format("unsupported key algorithm {}", dotted.data()));
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
    if (!key) return fail(fmt::format("the key does not read ({})", openssl_error_text()));
    read.key = std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
    return read;
}

} // namespace

// The views in the result point into `bytes`, nothing is copied, so the caller's buffer must
// outlive every element taken from it.
Result<DerElement> read_der_element(std::string_view bytes) {
    if (bytes.empty()) return fail("Nieoczekiwany koniec danych DER");
    if (bytes.size() < 2) return fail("Brak pola długości DER");
    const auto tag = static_cast<std::uint8_t>(bytes[0]);
    const auto first = static_cast<std::uint8_t>(bytes[1]);
    std::size_t offset = 2;
    std::uint64_t length = first;
    // Long form: the low seven bits say how many length bytes follow. For 30 82 01 0A, `first` is
    // 0x82, `count` 2, the length 0x010A = 266 and the content starts at offset 4. A count of 0 is
    // BER's indefinite form, which DER forbids.
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || bytes.size() - offset < count) return fail("Nieprawidłowa długość DER");
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
        offset += count;
    }
    // `offset` is at most the size here, so the subtraction cannot wrap. A length equal to what
    // remains is fine and leaves `rest` empty.
    if (length > bytes.size() - offset) return fail("Dane DER krótsze niż zadeklarowana długość");
    return DerElement{tag, bytes.substr(offset, length), bytes.substr(offset + length)};
}

Result<DerElement> expect_der_sequence(std::string_view bytes) {
    return expect_tag(bytes, tag_sequence, "SEQUENCE (0x30)");
}

Result<DerElement> expect_der_oid(std::string_view bytes) { return expect_tag(bytes, tag_oid, "OID (0x06)"); }

Result<std::string> decrypt_encrypted_private_key(std::string_view der, std::string_view password) {
    const auto outer = TRY(expect_der_sequence(der));
    // A plain key (PKCS#8, PKCS#1 or SEC1) opens with its version number where a protected one has its scheme.
    if (const auto first = read_der_element(outer.content); first && first->tag == tag_integer)
        return fail(std::string(unencrypted_key_text));
    // The outer SEQUENCE holds the algorithm (scheme OID and its parameters), then an OCTET STRING
    // with the ciphertext, which is therefore found in `algorithm.rest`.
    const auto algorithm = TRY(expect_der_sequence(outer.content));
    const auto encrypted =
        TRY(expect_tag(algorithm.rest, tag_octet_string, "OCTET STRING (0x04) z zaszyfrowanymi danymi"));

    const auto scheme = TRY(expect_der_oid(algorithm.content));
    if (scheme.content != oid_pbes2)
        return fail_field("encryption", "Nieobsługiwany algorytm szyfrowania — wymagany PBES2");
    // Two SEQUENCEs stand side by side in here: the key derivation, read first, and the cipher,
    // reached further down through `kdf.rest`.
    const auto pbes2_params = TRY(expect_der_sequence(scheme.rest));
    const auto kdf = TRY(expect_der_sequence(pbes2_params.content));

    const auto kdf_oid = TRY(expect_der_oid(kdf.content));
    if (kdf_oid.content != oid_pbkdf2) return fail_field("encryption", "Nieobsługiwana funkcja KDF — wymagana PBKDF2");
    const auto pbkdf2_params = TRY(expect_der_sequence(kdf_oid.rest));
    const auto salt = TRY(expect_tag(pbkdf2_params.content, tag_octet_string, "OCTET STRING (salt)"));
    const auto count = TRY(expect_tag(salt.rest, tag_integer, "INTEGER (iterationCount)"));
    if (count.rest.empty())
        return fail_field("encryption", "Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256");
    // The optional keyLength INTEGER would stand between the count and the prf. A file that states
    // it is refused here, with 0x02 as the tag received.
    const auto prf = TRY(expect_der_sequence(count.rest));
    const auto prf_oid = TRY(expect_der_oid(prf.content));
    if (prf_oid.content != oid_hmac_sha256)
        return fail_field("encryption", "Nieobsługiwana funkcja PRF — wymagana hmacWithSHA256");

    const auto encryption = TRY(expect_der_sequence(kdf.rest));
    const auto cipher_oid = TRY(expect_der_oid(encryption.content));
    if (cipher_oid.content != oid_aes256_cbc)
        return fail_field("encryption", "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc");
    const auto iv = TRY(expect_tag(cipher_oid.rest, tag_octet_string, "OCTET STRING (IV)"));

    // Big-endian into 32 bits: only the last four bytes of a longer encoding count.
    std::uint32_t iterations = 0;
    // The bytes 08 00 give 2048; a leading sign byte does no harm, as 00 C3 50 gives 50000.
    for (char byte : count.content) iterations = (iterations << 8) | static_cast<std::uint8_t>(byte);
    // PBKDF2 is defined only for one iteration or more, so a count of 0 is run as 1.
    std::string derived = TRY(derive_pbkdf2_sha256(password, salt.content, iterations == 0 ? 1 : iterations));
    WipeOnExit wiped(derived);
    // Has to precede the MUST below, which relies on the IV having the right length.
    if (iv.content.size() != AesIv::size) return fail(fmt::format("Nieprawidłowa długość IV: {}", iv.content.size()));
    auto key = TRY(AesKey::from_bytes(derived));
    auto plain = aes256_cbc_decrypt(key, MUST(AesIv::from_bytes(iv.content)), encrypted.content);
    // `key` is a second copy of the derived bytes; it is cleared as soon as the decryption is over
    // instead of at the end of the function.
    key.wipe();
    if (!plain) return fail_field("password", "Nieprawidłowe hasło do klucza prywatnego");
    // About one wrong password in 256 still ends in valid padding; its text
    // is then no DER structure, which tells it from a key.
    const auto key_info = read_der_element(*plain);
    // A real key is one SEQUENCE that fills the plaintext to its last byte, so a non-empty `rest`
    // also counts as a wrong password.
    if (!key_info || key_info->tag != 0x30 || !key_info->rest.empty()) {
        wipe(*plain);
        return fail_field("password", "Nieprawidłowe hasło do klucza prywatnego");
    }
    // Without the move the caller would get a copy, and the key bytes left in `plain` would be
    // released without being wiped.
    return std::move(*plain);
}

Result<SigningPrivateKey> read_rsa_private_key(std::string_view private_key_info) {
    auto read = TRY(read_private_key_info(private_key_info));
    // The shared reader lets both RSA and EC through, so the stated OID and the type of the key
    // OpenSSL built are both compared here.
    if (read.algorithm != NID_rsaEncryption || EVP_PKEY_get_base_id(read.key.get()) != EVP_PKEY_RSA)
        return fail("not an RSA key");
    return SigningPrivateKey(SigningPrivateKey::Kind::Rsa, std::move(read.key));
}

Result<SigningPrivateKey> read_p256_private_key(std::string_view private_key_info) {
    auto read = TRY(read_private_key_info(private_key_info));
    if (read.algorithm != NID_X9_62_id_ecPublicKey || EVP_PKEY_get_base_id(read.key.get()) != EVP_PKEY_EC)
        return fail("not an EC key");
    std::array<char, 64> group{};
    std::size_t length = 0;
    // prime256v1 is OpenSSL's name for P-256. Other curves share the same algorithm OID, so only
    // the group name tells them apart.
    if (EVP_PKEY_get_utf8_string_param(read.key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                       &length) != 1 ||
        std::string_view(group.data(), length) != "prime256v1")
        return fail(fmt::format("the curve is not P-256 ({})", std::string_view(group.data(), length)));
    // The scalar is in range and a stated public key belongs to it.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, read.key.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return fail(fmt::format("the key pair does not check ({})", openssl_error_text()));
    return SigningPrivateKey(SigningPrivateKey::Kind::EcdsaP256, std::move(read.key));
}

Result<SigningPrivateKey> parse_signing_private_key(std::string_view private_key_info) {
    // For an EC key this first attempt fails with "not an RSA key"; that reason is dropped once
    // the second reader succeeds. A key of a third type fails in the shared reader, so both halves
    // of the message then give the same reason.
    auto rsa = read_rsa_private_key(private_key_info);
    if (rsa) return rsa;
    auto ec = read_p256_private_key(private_key_info);
    if (ec) return ec;
    log::error(auth_target, "Failed to parse private key — RSA: {}, ECDSA P-256: {}", rsa.error().text(),
               ec.error().text());
    return fail(fmt::format("Nie udało się odczytać klucza prywatnego. RSA: {}, ECDSA P-256: {}", rsa.error().text(),
                            ec.error().text()));
}

} // namespace app_lib::crypto
