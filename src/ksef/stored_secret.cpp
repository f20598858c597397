/*
 * Encrypts secrets into a self-describing text and turns such text back into the secret. Both
 * directions take the key from secret_key(), which hashes a fixed label with the machine id on
 * first use and keeps the digest for the process. Decryption checks the shape, the IV, the block
 * length, the padding and finally the text encoding, and reports the first that fails.
 */
#include "ksef/stored_secret.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "crypto/primitives.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view stored_secret_log_target = "app_lib::ksef::stored_secret";
// Written by encryption and tested by decryption to tell encrypted values from clear ones, so it
// must stay the same for rows already stored.
constexpr std::string_view secret_prefix = "enc1:";
// Both fixed: changing either makes every stored secret unreadable.
constexpr std::string_view domain_label = "tolvka-stored-secret-store";
// Used when the machine id cannot be read. Secrets written under this key do not decrypt once a
// real id is read, nor the other way round.
constexpr std::string_view fallback_identifier = "tolvka-machine-id-unavailable";

using SecretKey = std::array<unsigned char, 32>;

// Takes the first line and trims it, so whitespace around the id does not change the key.
Result<std::string> machine_identifier() {
    std::ifstream file("/etc/machine-id");
    std::string text;
    if (!file || !std::getline(file, text)) return fail("/etc/machine-id could not be read");
    const auto trimmed = util::trim(text);
    if (trimmed.empty()) return fail("/etc/machine-id is empty");
    return std::string(trimmed);
}

const SecretKey& secret_key() {
    // A local static is initialised once even with several threads calling, so the warning appears
    // at most once per process and a changed machine id counts from the next start.
    static const SecretKey key = [] {
        auto identifier = machine_identifier();
        if (!identifier)
            log::warn(stored_secret_log_target,
                      "Could not read machine-id: {}. Using fallback salt \u2014 tokens will not survive machine "
                      "migration.",
                      identifier.error().message);
        // The label and the id are joined without a separator. SHA-256 gives 32 bytes, just the
        // key length AES-256 needs.
        const std::string material =
            std::string(domain_label) + (identifier ? *identifier : std::string(fallback_identifier));
        SecretKey digest{};
        SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest.data());
        return digest;
    }();
    return key;
}

struct SecretCipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool is_valid_utf8_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        // U+FFFD marks a decoding error, but the text may also hold that character itself; its own
        // bytes EF BF BD tell the two apart.
        if (c == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

} // namespace

std::string encrypt_stored_secret(std::string_view secret) {
    std::array<unsigned char, 16> iv{};
    RAND_bytes(iv.data(), static_cast<int>(iv.size()));
    std::unique_ptr<EVP_CIPHER_CTX, SecretCipherFree> context(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 16 bytes, so one spare block is enough: 5 bytes become 16, and 16 become
    // 32.
    std::string cipher(secret.size() + 16, '\0');
    int length = 0;
    int final_length = 0;
    EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, secret_key().data(), iv.data());
    EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                      reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
    EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + length, &final_length);
    cipher.resize(static_cast<std::size_t>(length + final_length));
    return fmt::format("{}{}:{}", secret_prefix,
                       crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size())),
                       crypto::base64_encode(cipher));
}

Result<std::string> decrypt_stored_secret(std::string_view stored) {
    if (stored.size() < secret_prefix.size() || !stored.starts_with(secret_prefix)) return std::string(stored);
    const std::string_view rest = stored.substr(secret_prefix.size());
    const auto colon = rest.find(':');
    // Base64 has no colon, so a well-formed value has exactly one here, between the IV and the
    // ciphertext.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
        return fail("Invalid encrypted token format: expected enc1:iv:ciphertext");
    auto iv = crypto::base64_decode(rest.substr(0, colon));
    if (!iv) return fail(fmt::format("Failed to decode IV: {}", iv.error().message));
    if (iv->size() != 16) return fail(fmt::format("Invalid IV length: expected {}, got {}", 16, iv->size()));
    auto cipher = crypto::base64_decode(rest.substr(colon + 1));
    if (!cipher) return fail(fmt::format("Failed to decode ciphertext: {}", cipher.error().message));
    // Padding makes even an empty secret one full block, so a length of 0 or 20 cannot be whole
    // ciphertext.
    if (cipher->empty() || cipher->size() % 16 != 0) return fail("AES decrypt error: Unpad Error");
    std::unique_ptr<EVP_CIPHER_CTX, SecretCipherFree> context(EVP_CIPHER_CTX_new());
    std::string plain(cipher->size() + 16, '\0');
    int length = 0;
    int final_length = 0;
    // The calls must run in this order, and `||` stops at the first failure. Update holds back the
    // last block; Final checks its padding and writes the rest after the first `length` bytes.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, secret_key().data(),
                           reinterpret_cast<const unsigned char*>(iv->data())) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          reinterpret_cast<const unsigned char*>(cipher->data()), static_cast<int>(cipher->size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) != 1)
        return fail("AES decrypt error: Unpad Error");
    plain.resize(static_cast<std::size_t>(length + final_length));
    // A wrong key can pass the padding check by chance; this catches such output when it is not
    // text.
    if (!is_valid_utf8_text(plain)) return fail("Decrypted token is not valid UTF-8: invalid byte sequence");
    return plain;
}

} // namespace app_lib::ksef
