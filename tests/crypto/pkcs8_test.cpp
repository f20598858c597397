/*
 * Builds encrypted private keys field by field and checks which of them
 * decrypt_encrypted_private_key opens and with what message it refuses the others. encrypted_key
 * turns a Layout into DER from the inside out by way of tlv, deriving the key with its own PBKDF2
 * call. Decrypted keys go on to parse_signing_private_key, which takes RSA and P-256 and turns
 * down the P-384 and Ed25519 fixtures. Messages are compared whole, so a change of wording in the
 * tested code has to be repeated here.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/primitives.hpp"
#include "ksef_peer/crypto.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using crypto::SigningPrivateKey;

namespace {

std::string decoded(std::string_view base64) { return MUST(crypto::base64_decode(base64)); }

// PrivateKeyInfo fixtures: P-256, P-384, Ed25519.
const std::string p256_key = decoded(
    ("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzyjj+w/KjV6i0FGNNgOjD8dvKB2fOuAaNxViqf0CrwmhRANCAARfatO6DNDybp3ee"
     "pPoF2j3nbHzln0bMNh/9Iw+1ArZpAo+5EKgsJ2WBjIB3AjfCV+LL89fJ8LzfFS0db6w4Qsc"));
const std::string p384_key = decoded(
    ("MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDDO/iHUFpMPIDFjea2arS1auNIOtsjXSAypcoqeBGU7kxdjxrB8mDzME4Mi9nDe8yqhZ"
     "ANiAAQnCPWxU1QWQKNLEEz2uCO62J47wBtJD5z3d3kUEmiX3qVrcx0x2Ypu6SBSOTQ5Fh54MOjlp2Bx3RM5kopLO7iORxH1671uZpABGnT790im1O"
     "oPmH0k9gurz2VPszwtEHU="));
const std::string ed25519_key = decoded(("MC4CAQAwBQYDK2VwBCIEIOQ586qGIkKfgorsmTYlIIMpRp3nPBKy2r8uBuTzXm3x"));

// The text expected when a PrivateKeyInfo is passed in without encryption. It includes a command
// for the user to run, and it too must match to the letter.
const std::string unencrypted_key =
    "Klucz prywatny nie jest zaszyfrowany, a program przyjmuje tylko klucz zaszyfrowany hasłem (AES-256-CBC). "
    "Zaszyfruj go w terminalu poleceniem: openssl pkcs8 -topk8 -v2 aes-256-cbc -in klucz.key -out klucz-aes256.key "
    "(zapyta o nowe hasło) i wskaż nowy plik.";

// Writes one DER element: tag, length, content. Nesting calls builds a structure from the inside
// out, and each outer length comes from the finished inner bytes, so no length has to be kept in
// step by hand.
std::string tlv(std::uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        // 0x82 announces two length bytes, high byte first: 300 bytes of content give 82 01 2C.
        // Two bytes reach up to 65535, so longer content does not fit this form.
        out += static_cast<char>(0x82);
        out += static_cast<char>(content.size() >> 8);
        out += static_cast<char>(content.size() & 0xFF);
    }
    return out.append(content);
}
std::string seq(std::string_view content) { return tlv(0x30, content); }
std::string oid(std::string_view content) { return tlv(0x06, content); }
std::string octets(std::string_view content) { return tlv(0x04, content); }

// The identifiers below are OID contents without tag and length, which oid() adds. The explicit
// lengths must match the literals, or bytes would be cut off or read past the end.
const std::string pbes2{"\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D", 9};
const std::string pbkdf2{"\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0C", 9};
const std::string hmac_sha256{"\x2A\x86\x48\x86\xF7\x0D\x02\x09", 8};
const std::string hmac_sha1{"\x2A\x86\x48\x86\xF7\x0D\x02\x07", 8};
const std::string aes256_cbc{"\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 9};
const std::string aes128_cbc{"\x60\x86\x48\x01\x65\x03\x04\x01\x02", 9};
const std::string scrypt{"\x2B\x06\x01\x04\x01\xDA\x47\x04\x0B", 9};
const std::string pbe_sha1_3des{"\x2A\x86\x48\x86\xF7\x0D\x01\x0C\x01\x03", 10};

// An EncryptedPrivateKeyInfo written field by field, so each variant changes one thing.
struct Layout {
    std::string scheme = pbes2;
    std::string kdf = pbkdf2;
    std::string count = "\x08\x00"; // 2048
    std::string extra_before_prf;   // a keyLength, say
    // Without a value the whole prf element is left out, which in PBKDF2 parameters stands for the
    // default, HMAC-SHA1.
    std::optional<std::string> prf = hmac_sha256;
    std::string cipher = aes256_cbc;
    std::string iv = std::string(16, '\x07');
    std::string password = "hasło";
    // Becomes the plaintext under the encryption, so a case can encrypt something other than a key
    // while the password and padding stay right.
    std::string content = p256_key;
};

// Produces the whole EncryptedPrivateKeyInfo. The key is derived with HMAC-SHA256 and the data
// encrypted with AES-256-CBC whatever identifiers the Layout names: changing scheme, kdf, prf or
// cipher alters just the label in the file. The salt and IV are fixed, so equal Layouts give equal
// bytes and the cases repeat exactly.
std::string encrypted_key(const Layout& l) {
    const std::string salt = "saltsaltsaltsalt";
    std::uint32_t iterations = 0;
    // Reads the count as a big-endian number in 32 bits, so higher bytes fall off the top: 01 00
    // 00 00 10 ends as 0x10, or 16. The five-byte case decrypts just if the decryptor arrives at
    // the same 16.
    for (char byte : l.count) iterations = (iterations << 8) | static_cast<std::uint8_t>(byte);
    std::string key(32, '\0');
    PKCS5_PBKDF2_HMAC(l.password.data(), static_cast<int>(l.password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      iterations == 0 ? 1 : static_cast<int>(iterations), EVP_sha256(), 32,
                      reinterpret_cast<unsigned char*>(key.data()));
    std::string iv = l.iv;
    // Encryption needs 16 bytes, so a shorter IV is padded for that step, while l.iv goes into the
    // file at its own length. That lets the 15-byte case get as far as the decryptor's length
    // check.
    iv.resize(16, '\0');
    const std::string cipher = MUST(crypto::aes256_cbc_encrypt(MUST(crypto::AesKey::from_bytes(key)),
                                                               MUST(crypto::AesIv::from_bytes(iv)), l.content));
    std::string kdf_params = octets(salt) + tlv(0x02, l.count) + l.extra_before_prf;
    // The prf is a sequence of its OID and a NULL (tag 0x05, no content).
    if (l.prf) kdf_params += seq(oid(*l.prf) + tlv(0x05, ""));
    // The two algorithm descriptions stand side by side, key derivation first and cipher second,
    // and the decryptor reads them by position.
    const std::string params = seq(oid(l.kdf) + seq(kdf_params)) + seq(oid(l.cipher) + octets(l.iv));
    return seq(seq(oid(l.scheme) + seq(params)) + octets(cipher));
}

TEST(Pkcs8Decrypt, OpensTheOneAcceptedSchemeAndRefusesTheRest) {
    struct Case {
        const char* name;
        Layout layout;
        std::string password;
        std::string error; // empty: decrypts to the key
    };
    // Starts from the accepted Layout and applies one change, so a refusal can be traced to that
    // field alone.
    auto with = [](auto change) {
        Layout l;
        change(l);
        return l;
    };
    // The rows that fail after decryption share the wrong-password message on purpose of the
    // check: a wrong key can by chance leave valid padding, and then just the DER reveals it. The
    // count-zero row works because encrypted_key derives with one iteration for a count of 0. In
    // the keyLength row an INTEGER stands where the prf sequence is expected, so it is refused by
    // its tag, 0x02.
    const Case cases[] = {
        {"accepted", {}, "hasło", ""},
        {"count zero means one", with([](Layout& l) { l.count = std::string(1, '\0'); }), "hasło", ""},
        {"count of five bytes", with([](Layout& l) { l.count = std::string("\x01\x00\x00\x00\x10", 5); }), "hasło", ""},
        {"empty password", with([](Layout& l) { l.password = ""; }), "", ""},
        {"wrong password", {}, "haslo", "Nieprawidłowe hasło do klucza prywatnego"},
        // What a wrong password gives when the padding happens to come out valid.
        {"valid padding, no DER", with([](Layout& l) { l.content = "\x02\x01\x00 rest"; }), "hasło",
         "Nieprawidłowe hasło do klucza prywatnego"},
        {"valid padding, bytes after the DER", with([](Layout& l) { l.content = p256_key + "x"; }), "hasło",
         "Nieprawidłowe hasło do klucza prywatnego"},
        {"no prf", with([](Layout& l) { l.prf.reset(); }), "hasło",
         "Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256"},
        {"hmacWithSHA1", with([](Layout& l) { l.prf = hmac_sha1; }), "hasło",
         "Nieobsługiwana funkcja PRF — wymagana hmacWithSHA256"},
        {"keyLength", with([](Layout& l) { l.extra_before_prf = tlv(0x02, "\x20"); }), "hasło",
         "Oczekiwano SEQUENCE (0x30), otrzymano 0x02"},
        {"AES-128", with([](Layout& l) { l.cipher = aes128_cbc; }), "hasło",
         "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc"},
        {"scrypt", with([](Layout& l) { l.kdf = scrypt; }), "hasło", "Nieobsługiwana funkcja KDF — wymagana PBKDF2"},
        {"PKCS#12 scheme", with([](Layout& l) { l.scheme = pbe_sha1_3des; }), "hasło",
         "Nieobsługiwany algorytm szyfrowania — wymagany PBES2"},
        {"15-byte IV", with([](Layout& l) { l.iv = std::string(15, '\x07'); }), "hasło",
         "Nieprawidłowa długość IV: 15"},
    };
    for (const auto& c : cases) {
        auto decrypted = crypto::decrypt_encrypted_private_key(encrypted_key(c.layout), c.password);
        // An empty error marks success, and the result is then compared with the row's own
        // content, not with a fixed key.
        if (c.error.empty()) {
            ASSERT_TRUE(decrypted) << c.name << ": " << decrypted.error().text();
            EXPECT_EQ(*decrypted, c.layout.content) << c.name;
        } else {
            ASSERT_FALSE(decrypted) << c.name;
            EXPECT_EQ(decrypted.error().text(), c.error) << c.name;
        }
    }
}

TEST(Pkcs8Decrypt, MalformedDer) {
    const std::string good = encrypted_key({});
    struct Case {
        const char* name;
        std::string der;
        std::string error;
    };
    // The first rows break the length field: 0x80 is the indefinite form, which DER forbids, 0x85
    // announces five length bytes and is refused although they spell just 1, and 0x82 is followed
    // by one byte instead of two. The later rows have correct lengths but a wrong or missing
    // element at some depth, and the message names the tag found there.
    const Case cases[] = {
        {"empty", "", "Nieoczekiwany koniec danych DER"},
        {"tag only", "\x30", "Brak pola długości DER"},
        {"indefinite length", std::string("\x30\x80\x00\x00", 4), "Nieprawidłowa długość DER"},
        {"five length bytes", std::string("\x30\x85\x00\x00\x00\x00\x01", 7), "Nieprawidłowa długość DER"},
        {"length bytes missing", std::string("\x30\x82\x01", 3), "Nieprawidłowa długość DER"},
        {"truncated", good.substr(0, good.size() - 1), "Dane DER krótsze niż zadeklarowana długość"},
        {"unencrypted key", p256_key, unencrypted_key},
        {"no encrypted data", seq(seq(oid(pbes2))), "Nieoczekiwany koniec danych DER"},
        {"data not an octet string", seq(seq(oid(pbes2)) + tlv(0x02, "\x01")),
         "Oczekiwano OCTET STRING (0x04) z zaszyfrowanymi danymi, otrzymano 0x02"},
        {"empty PBKDF2 parameters", seq(seq(oid(pbes2) + seq(seq(oid(pbkdf2) + seq("")))) + octets("x")),
         "Nieoczekiwany koniec danych DER"},
        {"salt as an algorithm", seq(seq(oid(pbes2) + seq(seq(oid(pbkdf2) + seq(seq(""))))) + octets("x")),
         "Oczekiwano OCTET STRING (salt), otrzymano 0x30"},
        {"count as octets", seq(seq(oid(pbes2) + seq(seq(oid(pbkdf2) + seq(octets("s") + octets("1"))))) + octets("x")),
         "Oczekiwano INTEGER (iterationCount), otrzymano 0x04"},
        {"OID where a sequence is", seq(oid(pbes2)), "Oczekiwano SEQUENCE (0x30), otrzymano 0x06"},
        {"sequence where an OID is", seq(seq(seq("")) + octets("x")), "Oczekiwano OID (0x06), otrzymano 0x30"},
    };
    for (const auto& c : cases) {
        auto decrypted = crypto::decrypt_encrypted_private_key(c.der, "hasło");
        ASSERT_FALSE(decrypted) << c.name;
        EXPECT_EQ(decrypted.error().text(), c.error) << c.name;
    }
}

TEST(SigningKeys, PeerIssuedKeysOpenAndReadAsTheirKind) {
    const auto& keys = ksef_peer::shared_keys();
    // Each kind goes the whole way, from the issued encrypted key and its password through
    // decryption to parsing, so the peer's files must use the one accepted scheme.
    for (auto kind : {ksef_peer::KeyKind::Rsa, ksef_peer::KeyKind::EcP256}) {
        const auto issued = keys.issue("VATPL-5265877635", kind, "Test");
        const std::string der(issued.encrypted_key_der.begin(), issued.encrypted_key_der.end());
        const auto info = MUST(crypto::decrypt_encrypted_private_key(der, issued.password));
        const auto key = MUST(crypto::parse_signing_private_key(info));
        EXPECT_EQ(key.kind(),
                  kind == ksef_peer::KeyKind::Rsa ? SigningPrivateKey::Kind::Rsa : SigningPrivateKey::Kind::EcdsaP256);
    }
}

TEST(SigningKeys, OtherCurvesAndAlgorithmsAreRefusedWithBothReasons) {
    // The P-256 fixture must parse first; otherwise the refusals below could come from a parser
    // that refuses everything.
    EXPECT_EQ(MUST(crypto::parse_signing_private_key(p256_key)).kind(), SigningPrivateKey::Kind::EcdsaP256);
    struct Case {
        std::string der;
        std::string error;
    };
    const Case cases[] = {
        {p384_key, "Nie udało się odczytać klucza prywatnego. RSA: not an RSA key, ECDSA P-256: the curve is not P-256 "
                   "(secp384r1)"},
        {ed25519_key, "Nie udało się odczytać klucza prywatnego. RSA: unsupported key algorithm 1.3.101.112, ECDSA "
                      "P-256: unsupported key algorithm 1.3.101.112"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the count below covers one parse: a refusal leaves exactly
        // one log record, not one for each attempt.
        test_support::LogCapture logs;
        auto key = crypto::parse_signing_private_key(c.der);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().text(), c.error);
        EXPECT_EQ(logs.records().size(), 1u);
    }
}

} // namespace
