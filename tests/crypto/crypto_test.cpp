/*
 * Checks the AES-256-CBC, RSA-OAEP and certificate-reading functions against a published vector,
 * against their own inverse and against ksef_peer, which can decrypt what was encrypted for its
 * certificate. MUST is used where a step has to succeed; where a refusal is expected the result is
 * kept and its error text examined. Binary data travels in std::string, so literals that contain
 * zero bytes need an explicit length.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/primitives.hpp"
#include "crypto/xades.hpp"
#include "ksef_peer/crypto.hpp"

using namespace app_lib;
using namespace app_lib::crypto;

namespace {

// Reads two digits per byte, so "6bc1" gives 0x6b and 0xc1. An odd last digit is dropped without
// notice, so the input should have an even length.
std::string from_hex(std::string_view hex) {
    std::string out;
    // Written as i + 1 < size because size - 1 would wrap round for an empty text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string as_text(const ksef_peer::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

} // namespace

TEST(Aes256Cbc, KnownVectorPaddingAndRoundTrip) {
    // NIST SP 800-38A, F.2.5: the first block; PKCS#7 adds a second one.
    const auto key =
        MUST(AesKey::from_bytes(from_hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f")));
    const auto iv = MUST(AesIv::from_bytes(from_hex("000102030405060708090a0b0c0d0e0f")));
    const auto cipher = MUST(aes256_cbc_encrypt(key, iv, from_hex("6bc1bee22e409f96e93d7e117393172a")));
    ASSERT_EQ(cipher.size(), 32u);
    EXPECT_EQ(hex_lower(cipher.substr(0, 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");

    // PKCS#7 adds 1 to 16 bytes, never none, so the size is (n / 16 + 1) * 16: 15 bytes fit one
    // block, 16 need two, and 1000 give 63 blocks, or 1008 bytes.
    for (const auto& [plain_size, cipher_size] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 16}, {15, 16}, {16, 32}, {1000, 1008}, {1008, 1024}}) {
        const std::string plain(plain_size, 'x');
        const auto encrypted = MUST(aes256_cbc_encrypt(key, iv, plain));
        EXPECT_EQ(encrypted.size(), cipher_size) << plain_size;
        EXPECT_EQ(MUST(aes256_cbc_decrypt(key, iv, encrypted)), plain);
    }
}

TEST(Aes256Cbc, DecryptRefusesTruncatedOrForeignCiphertext) {
    const auto key = MUST(generate_aes_key());
    const auto iv = MUST(generate_aes_iv());
    const auto cipher = MUST(aes256_cbc_encrypt(key, iv, "faktura"));
    EXPECT_FALSE(aes256_cbc_decrypt(key, iv, cipher.substr(0, 15)));
    // Zero is a multiple of the block size, but even an empty plaintext encrypts to one block, so
    // empty ciphertext must be refused too.
    EXPECT_FALSE(aes256_cbc_decrypt(key, iv, ""));
    // Last block decrypting to 0x00 bytes: never valid padding.
    const auto zero_key = MUST(AesKey::from_bytes(std::string(32, '\0')));
    const auto zero_iv = MUST(AesIv::from_bytes(std::string(16, '\0')));
    // Sixteen plain bytes encrypt to two blocks; cutting off the second removes the real padding.
    // The decryptor then takes the last plaintext byte, 0, as the padding length, which has to lie
    // between 1 and 16.
    const auto raw = MUST(aes256_cbc_encrypt(zero_key, zero_iv, std::string(16, '\0'))).substr(0, 16);
    EXPECT_FALSE(aes256_cbc_decrypt(zero_key, zero_iv, raw));
    EXPECT_FALSE(AesKey::from_bytes(std::string(31, 'k')));
    EXPECT_FALSE(AesIv::from_bytes(std::string(17, 'v')));
}

TEST(Aes256Cbc, KeysAndVectorsAreFreshEachTime) {
    EXPECT_NE(MUST(generate_aes_key()).view(), MUST(generate_aes_key()).view());
    EXPECT_NE(MUST(generate_aes_iv()).view(), MUST(generate_aes_iv()).view());
    auto key = MUST(generate_aes_key());
    key.wipe();
    // Wiping overwrites the bytes but keeps the length, so the view still covers 32 of them.
    EXPECT_EQ(key.view(), std::string(32, '\0'));
}

TEST(RsaOaep, EncryptsForTheHolderOfTheCertificateKey) {
    const auto& keys = ksef_peer::shared_keys();
    const auto key = MUST(parse_mf_public_key(as_text(keys.symmetric_certificate_der())));
    const std::string message(32, '\x5a');
    const auto first = MUST(rsa_oaep_encrypt(key, message));
    EXPECT_EQ(first.size(), 256u);
    // Base64 turns each 3 bytes, or a remainder, into 4 characters: 256 bytes make 86 groups,
    // hence 344.
    EXPECT_EQ(base64_encode(first).size(), 344u);
    const auto decrypted = keys.decrypt_symmetric_key(ksef_peer::Bytes(first.begin(), first.end()));
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(as_text(*decrypted), message);
    // A fresh seed every time.
    EXPECT_NE(MUST(rsa_oaep_encrypt(key, message)), first);
    // The longest message a 2048-bit key takes is 190 bytes.
    EXPECT_TRUE(rsa_oaep_encrypt(key, std::string(190, 'm')));
    // OAEP with SHA-256 takes 2 * 32 + 2 = 66 bytes of the modulus, and 256 - 66 = 190, so 191 is
    // the first length refused.
    auto too_long = rsa_oaep_encrypt(key, std::string(191, 'm'));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().text().starts_with("RSA-OAEP encryption error: ")) << too_long.error().text();
}

TEST(RsaOaep, A32ByteKeyNeedsAModulusOf98Bytes) {
    const std::string exponent("\x01\x00\x01", 3);
    // The same 66 bytes of overhead plus a 32-byte message make 98. Just the length matters, so
    // the modulus is mere filler and nothing is decrypted.
    EXPECT_TRUE(rsa_oaep_encrypt({std::string(98, '\xff'), exponent}, std::string(32, 'k')));
    auto refused = rsa_oaep_encrypt({std::string(97, '\xff'), exponent}, std::string(32, 'k'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "RSA-OAEP encryption error: message of 32 bytes too long for a 97-byte modulus");
}

TEST(MfPublicKey, ReadsOnlyRsaCertificates) {
    const auto& keys = ksef_peer::shared_keys();
    const auto token_key = MUST(parse_mf_public_key(as_text(keys.token_certificate_der())));
    // DER puts a zero byte before a 2048-bit modulus to keep it positive; 256 rather than 257
    // means that byte is not part of the result.
    EXPECT_EQ(token_key.modulus.size(), 256u);
    EXPECT_EQ(token_key.exponent, std::string("\x01\x00\x01", 3));
    EXPECT_NE(token_key, MUST(parse_mf_public_key(as_text(keys.symmetric_certificate_der()))));

    // This certificate is well-formed, so reading gets past the X.509 step and fails at the key
    // inside. The inputs below fail one step earlier, with another prefix.
    const auto ec = keys.issue("VATPL-5265877635", ksef_peer::KeyKind::EcP256, "EC");
    auto ec_key = parse_mf_public_key(as_text(ec.certificate_der));
    ASSERT_FALSE(ec_key);
    EXPECT_TRUE(ec_key.error().text().starts_with("Failed to parse RSA public key from SPKI: "))
        << ec_key.error().text();

    for (const std::string& bad :
         {std::string(), std::string("not a certificate"), as_text(keys.token_certificate_der()).substr(0, 100)}) {
        auto refused = parse_mf_public_key(bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("Failed to parse X.509 DER: ")) << refused.error().text();
    }
}
