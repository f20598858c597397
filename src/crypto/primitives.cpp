/*
 * Puts string-based functions over OpenSSL's EVP calls, beside a Base64 codec written out by hand.
 * Both AES directions run through one routine, as do both Base64 encoders, and RSA encryption
 * first builds an OpenSSL key from the raw modulus and exponent. OpenSSL objects are held by
 * unique_ptrs with small deleters, so early returns release them. Failures become text through
 * openssl_error_text, which empties the thread's error queue and so has to be called once,
 * straight after the failing call.
 */
#include "crypto/primitives.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace app_lib::crypto {

namespace {

constexpr std::string_view base64_standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64_url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Four symbols for each started group of three bytes: 10 bytes reserve 16. Unpadded output may
    // stay shorter.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // spoil the other bits of the group.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 4D 61 6E, so `n` is 0x4D616E; cut into six-bit pieces it gives 19, 22, 5, 46,
        // that is "TWFu".
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
    }
    // One byte left gives two symbols, two bytes give three: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=". The unused low bits are zero, as base64_decode demands of the last symbol.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = byte(i) << 16;
        if (rest == 2) n |= byte(i + 1) << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Maps a byte to its six-bit value, or to -1 outside the standard alphabet. '=' is -1 too, so
// padding in the middle of a text is refused like any foreign symbol.
constexpr std::array<std::int8_t, 256> base64_decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < base64_standard_alphabet.size(); ++i)
        table[static_cast<unsigned char>(base64_standard_alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const noexcept { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Result<std::string> aes256_cbc(const AesKey& key, const AesIv& iv, std::string_view data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.bytes.data(), encrypt ? 1 : 0) != 1)
        return fail(openssl_error_text());
    // One block more than the input covers the padding. Encrypting 20 bytes reserves 36, of which
    // the update writes 16 and the final step 16; the resize at the end then leaves 32.
    std::string out(data.size() + AesIv::size, '\0');
    int length = 0;
    int final_length = 0;
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    // When decrypting, the final step is the one that checks the padding, so a wrong key usually
    // shows up there.
    if (EVP_CipherUpdate(context.get(), target, &length, bytes_of(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), target + length, &final_length) != 1) {
        // By the time the padding fails, the buffer may already hold decrypted text.
        OPENSSL_cleanse(out.data(), out.size());
        return fail(openssl_error_text());
    }
    out.resize(static_cast<std::size_t>(length + final_length));
    return out;
}

// Returns null on failure and leaves the cause on OpenSSL's error queue for the caller to fetch.
std::unique_ptr<EVP_PKEY, KeyFree> rsa_key_from(const RsaPublicKey& key) {
    std::unique_ptr<BIGNUM, BignumFree> n(
        BN_bin2bn(bytes_of(key.modulus), static_cast<int>(key.modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BignumFree> e(
        BN_bin2bn(bytes_of(key.exponent), static_cast<int>(key.exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    // The builder refers to the pushed numbers until this call, so `n` and `e` must still be alive
    // here.
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, KeyFree>(made);
}

} // namespace

Result<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of 0 gives an empty string without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return fail(fmt::format("random generator failed: {}", openssl_error_text()));
    return out;
}

std::string base64_encode(std::string_view bytes) { return encode_base64(bytes, base64_standard_alphabet, true); }

std::string base64url_encode_unpadded(std::string_view bytes) {
    return encode_base64(bytes, base64_url_alphabet, false);
}

Result<std::string> base64_decode(std::string_view text) {
    // An empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    std::size_t padding = 0;
    // Counts two '=' at most. In "====" the first two therefore remain data and fail at offset 0.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_chars = text.size() - padding;
    // Never cleared: at most 12 of its low bits are in use at a time, and older ones simply shift
    // out at the top.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const auto value = base64_decode_table[static_cast<unsigned char>(text[i])];
        if (value < 0) return fail(fmt::format("invalid symbol at offset {}", i));
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // "TQ==" leaves four zero bits over and is accepted; "TR==" would decode to the same byte but
    // leaves 0001, so it fails at offset 1. Thus each byte string has exactly one accepted text.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return fail(fmt::format("invalid last symbol at offset {}", data_chars - 1));
    return out;
}

std::string sha256(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(bytes_of(bytes), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Encodes the 32 raw digest bytes, not their hexadecimal form, which gives 44 characters.
std::string sha256_base64(std::string_view bytes) { return base64_encode(sha256(bytes)); }

std::string hex_lower(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Every copy has its own array and clears it itself. The class has no move, so returning or
// passing a key on may copy it, and the source is still wiped.
AesKey::~AesKey() { wipe(); }

// A plain memset on an object about to die may be dropped by the compiler; OPENSSL_cleanse is not.
void AesKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<AesKey> AesKey::from_bytes(std::string_view bytes) {
    if (bytes.size() != size) return fail(fmt::format("AES-256 key must be {} bytes, got {}", size, bytes.size()));
    AesKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

Result<AesIv> AesIv::from_bytes(std::string_view bytes) {
    if (bytes.size() != size)
        return fail(fmt::format("AES initialisation vector must be {} bytes, got {}", size, bytes.size()));
    AesIv iv;
    std::copy(bytes.begin(), bytes.end(), iv.bytes.begin());
    return iv;
}

// A friend of the class, so the random bytes go straight into the key and never through a string
// that would need wiping.
Result<AesKey> generate_aes_key() {
    AesKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(AesKey::size)) != 1)
        return fail(fmt::format("random generator failed: {}", openssl_error_text()));
    return key;
}

// CBC needs an unpredictable IV for each message under the same key, so take a new one for every
// encryption.
Result<AesIv> generate_aes_iv() {
    AesIv iv;
    if (RAND_bytes(iv.bytes.data(), static_cast<int>(AesIv::size)) != 1)
        return fail(fmt::format("random generator failed: {}", openssl_error_text()));
    return iv;
}

Result<std::string> aes256_cbc_encrypt(const AesKey& key, const AesIv& iv, std::string_view data) {
    return aes256_cbc(key, iv, data, true);
}

Result<std::string> aes256_cbc_decrypt(const AesKey& key, const AesIv& iv, std::string_view data) {
    // Even an empty plaintext encrypts to one whole block of padding, so an empty ciphertext
    // cannot be genuine.
    if (data.size() % AesIv::size != 0 || data.empty())
        return fail(fmt::format("ciphertext of {} bytes is not a whole number of AES blocks", data.size()));
    return aes256_cbc(key, iv, data, false);
}

Result<std::string> rsa_oaep_encrypt(const RsaPublicKey& key, std::string_view message) {
    auto refuse = [](std::string reason) { return fail(fmt::format("RSA-OAEP encryption error: {}", reason)); };
    ERR_clear_error();
    auto pkey = rsa_key_from(key);
    if (!pkey) return refuse(openssl_error_text());
    const auto modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
    // OAEP with SHA-256 needs two digests and two bytes of room.
    if (modulus_bytes < 66 || message.size() > modulus_bytes - 66)
        return refuse(fmt::format("message of {} bytes too long for a {}-byte modulus", message.size(), modulus_bytes));
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // Whoever decrypts must use the same two hashes, for the label and for the mask.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1)
        return refuse(openssl_error_text());
    std::size_t length = 0;
    // With no output buffer the call only reports the room needed; the second call writes and sets
    // the actual length.
    if (EVP_PKEY_encrypt(context.get(), nullptr, &length, bytes_of(message), message.size()) != 1)
        return refuse(openssl_error_text());
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes_of(message),
                         message.size()) != 1)
        return refuse(openssl_error_text());
    out.resize(length);
    return out;
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    // Drops the remaining entries too, so a later failure is not explained by an error from this
    // one.
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

} // namespace app_lib::crypto
