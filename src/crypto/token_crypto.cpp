/*
 * Keeps short secrets as text: a prefix, the Base64 of the IV, a colon and the Base64 of the
 * AES-256-CBC ciphertext. The key is a SHA-256 over a fixed label and the machine identifier or,
 * when that cannot be read, a random secret kept in the configuration folder. It is derived once
 * per process and shared by encrypt_stored_secret and decrypt_stored_secret, while the `_with`
 * forms take a key from the caller. Text without the prefix counts as unprotected and passes
 * through decryption unchanged.
 */
#include "crypto/token_crypto.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "crypto/wipe.hpp"
#include "platform/dirs.hpp"
#include "platform/machine_id.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::crypto {

namespace {

constexpr std::string_view token_crypto_target = "app_lib::crypto::token_crypto";
// Fixed: changing it makes every stored secret unreadable.
constexpr std::string_view domain_label = "tolvka-stored-secret-store";
constexpr std::size_t installation_secret_size = 32;
constexpr const char* bad_format_text = "zapisany sekret ma nieprawidłowy format (oczekiwano enc1:iv:szyfrogram)";
constexpr const char* unpad_text = "nie udało się odszyfrować zapisanego sekretu (inny klucz albo uszkodzone dane)";

namespace fs = std::filesystem;

Result<std::string> read_installation_secret(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail(fmt::format("nie można odczytać pliku {}", path.string()));
    std::ostringstream content;
    content << file.rdbuf();
    std::string bytes = content.str();
    // A cut-off or overlong file is refused; hashing it would quietly give a different key, under
    // which nothing stored could be read.
    if (bytes.size() != installation_secret_size) {
        const std::size_t size = bytes.size();
        wipe(bytes);
        return fail(
            fmt::format("plik {} ma długość {} zamiast {} bajtów", path.string(), size, installation_secret_size));
    }
    return bytes;
}

// Creates the secret without ever replacing one: the bytes go to a private
// temporary file that is then hard-linked to the final name, which fails when
// another process got there first; its secret is the one read back.
Result<void> create_installation_secret(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), util::os_error_text(ec.value())));
    std::string secret = TRY(random_bytes(installation_secret_size));
    WipeOnExit wiped(secret);
    const fs::path temporary = util::detail::temporary_path_for(path);
    // O_EXCL refuses a name that already exists, and the mode 0600 applies from the moment of
    // creation, so the secret is at no time readable by other users.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", temporary.string(), util::os_error_text(errno)));
    bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    const int write_error = errno;
    // Flushed before the link is made, so the final name does not appear for contents that a crash
    // could still lose.
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    int link_error = 0;
    if (written && ::link(temporary.c_str(), path.c_str()) != 0) link_error = errno;
    ::unlink(temporary.c_str());
    if (!written) return fail(fmt::format("{}: {}", temporary.string(), util::os_error_text(write_error)));
    // EEXIST counts as success: another process has made the file, and the caller goes on to read
    // that one.
    if (link_error != 0 && link_error != EEXIST)
        return fail(fmt::format("{}: {}", path.string(), util::os_error_text(link_error)));
    return {};
}

Result<std::string> installation_secret(const std::optional<fs::path>& config_dir) {
    if (!config_dir) return fail("nieznany folder konfiguracji (brak zmiennej HOME)");
    const fs::path path = *config_dir / installation_secret_file;
    std::error_code ec;
    // An error in the check also reads as "not there". That is harmless, since creation never
    // replaces an existing file. The secret is then read back from disk, so processes racing here
    // end up with the same one.
    if (!fs::exists(path, ec)) TRY(create_installation_secret(path));
    return read_installation_secret(path);
}

// Takes the material by value so that it owns the string it wipes; the digest turns input of any
// length into the 32 bytes AesKey requires.
Result<AesKey> key_from_material(std::string material) {
    WipeOnExit wiped_material(material);
    std::string digest = sha256(material);
    WipeOnExit wiped_digest(digest);
    return AesKey::from_bytes(digest);
}

// The position of the first byte that does not begin a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        // U+FFFD is both the decoder's mark for a bad sequence and a character a text may really
        // contain; only the bytes EF BF BD stand for the latter. `pos` has been moved past the
        // sequence by the call.
        if (c == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return start;
    }
    return std::nullopt;
}

const Result<AesKey>& process_key() {
    // Initialised on first use, once even with several threads. A failure is kept as well, so a
    // machine identifier that becomes readable later counts only after a restart.
    static const Result<AesKey> key =
        derive_stored_secret_key(platform::FileMachineIdentity(), platform::app_config_dir());
    return key;
}

} // namespace

bool is_protected_stored_secret(std::string_view stored) noexcept { return stored.starts_with(stored_secret_prefix); }

Result<AesKey> derive_stored_secret_key(const platform::MachineIdentity& identity,
                                        const std::optional<fs::path>& config_dir) {
    auto identifier = identity.machine_identifier();
    if (identifier) return key_from_material(std::string(domain_label) + *identifier);
    log::warn(token_crypto_target,
              "Could not read machine-id: {}. Using fallback salt — tokens will not survive machine migration.",
              identifier.error().text());
    // The two sources give different keys: what was stored under the installation secret does not
    // decrypt once the machine identifier is readable, and the other way round.
    auto secret = installation_secret(config_dir);
    if (!secret)
        return fail(fmt::format("Nie można ustalić klucza zapisanych danych logowania: brak identyfikatora maszyny "
                                "({}) i sekretu instalacji ({})",
                                identifier.error().text(), secret.error().text()));
    std::string material = std::string(domain_label) + *secret;
    wipe(*secret);
    return key_from_material(std::move(material));
}

Result<std::string> encrypt_stored_secret_with(const AesKey& key, std::string_view secret) {
    // With a new IV each time, the same secret gives a different text at every call. A 40-byte
    // secret makes 48 bytes of ciphertext, so 24 characters of IV and 64 of ciphertext follow the
    // prefix.
    const AesIv iv = TRY(generate_aes_iv());
    const std::string cipher = TRY(aes256_cbc_encrypt(key, iv, secret));
    return fmt::format("{}{}:{}", stored_secret_prefix, base64_encode(iv.view()), base64_encode(cipher));
}

Result<std::string> decrypt_stored_secret_with(const AesKey& key, std::string_view stored) {
    if (!is_protected_stored_secret(stored)) return std::string(stored);
    const std::string_view rest = stored.substr(stored_secret_prefix.size());
    const auto colon = rest.find(':');
    // Exactly one colon may follow the prefix. Base64 has no colon in its alphabet, so the split
    // is unambiguous.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
        return fail(bad_format_text);
    auto iv_bytes = base64_decode(rest.substr(0, colon));
    if (!iv_bytes) return fail("zapisany sekret jest uszkodzony: wektor IV nie jest poprawnym zapisem Base64");
    // Checked first because the MUST below relies on it.
    if (iv_bytes->size() != AesIv::size)
        return fail(fmt::format("zapisany sekret jest uszkodzony: wektor IV ma długość {} zamiast {} bajtów",
                                iv_bytes->size(), AesIv::size));
    auto cipher = base64_decode(rest.substr(colon + 1));
    if (!cipher) return fail("zapisany sekret jest uszkodzony: szyfrogram nie jest poprawnym zapisem Base64");
    const AesIv iv = MUST(AesIv::from_bytes(*iv_bytes));
    auto plain = aes256_cbc_decrypt(key, iv, *cipher);
    if (!plain) return fail(unpad_text);
    // A wrong key now and then ends in valid padding by chance; the garbage it yields is then
    // mostly caught as invalid UTF-8.
    if (auto at = invalid_utf8_at(*plain)) {
        wipe(*plain);
        return fail(
            fmt::format("odszyfrowany sekret nie jest poprawnym tekstem UTF-8 (błędny bajt na pozycji {})", *at));
    }
    return std::move(*plain);
}

Result<std::string> encrypt_stored_secret(std::string_view secret) {
    const auto& key = process_key();
    if (!key) return fail(key.error());
    return encrypt_stored_secret_with(*key, secret);
}

Result<std::string> decrypt_stored_secret(std::string_view stored) {
    // Tested before the key is asked for, because deriving it may log a warning or create the
    // installation secret, which an unprotected value does not need.
    if (!is_protected_stored_secret(stored)) return std::string(stored);
    const auto& key = process_key();
    if (!key) return fail(key.error());
    return decrypt_stored_secret_with(*key, stored);
}

} // namespace app_lib::crypto
