/*
 * Covers how a machine identifier becomes the key for stored secrets, and how values are encrypted
 * and read back under that key. The identifier comes from the first usable file; when there is
 * none, a 32-byte secret file in the configuration folder takes its place, and without either no
 * key is derived. Stored values have the form enc1:iv:ciphertext, both parts in Base64, while a
 * value without that prefix is read as clear text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/token_crypto.hpp"
#include "platform/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using app_lib::log::Level;
using test_support::LogCapture;

namespace {

// The log target under which the fallback warning is expected.
constexpr const char* target = "app_lib::crypto::token_crypto";

// No configuration folder is passed, so the key can rest on the given identifier alone and equal
// identifiers give equal keys.
crypto::AesKey key_for(std::string machine) {
    return MUST(crypto::derive_stored_secret_key(platform::FixedMachineIdentity(std::move(machine)), std::nullopt));
}

class MachineIdentityFiles : public test_support::SandboxTest {};

TEST_F(MachineIdentityFiles, FirstFileWithAnIdentifierWins) {
    test_support::write_file(temp_ / "blank", " \n\t");
    test_support::write_file(temp_ / "dbus", "  4c4c4544-0031\n");
    test_support::write_file(temp_ / "etc", "abc123\n");
    struct Case {
        std::vector<std::string> files;
        std::string expected; // identifier, or "!" + error
    };
    // Full paths, since the error names the files as they were passed in.
    const std::string missing = (temp_ / "missing").string();
    const std::string blank = (temp_ / "blank").string();
    // A missing file and one holding just white space are both passed over, and white space around
    // an identifier is trimmed. When no file serves, the error joins the reasons in file order
    // with "; ".
    const Case cases[] = {
        {{"etc", "dbus"}, "abc123"},
        {{"missing", "dbus"}, "4c4c4544-0031"},
        {{"blank", "dbus"}, "4c4c4544-0031"},
        {{"missing", "blank"}, "!" + missing + ": nie można odczytać; " + blank + ": plik jest pusty"},
    };
    for (const auto& c : cases) {
        std::vector<std::filesystem::path> paths;
        for (const auto& name : c.files) paths.push_back(temp_ / name);
        auto identifier = platform::FileMachineIdentity(paths).machine_identifier();
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(identifier);
            EXPECT_EQ(identifier.error().text(), c.expected.substr(1));
        } else {
            EXPECT_EQ(MUST(std::move(identifier)), c.expected);
        }
    }
}

TEST(StoredSecret, RoundTripsWithAFreshIvEachTime) {
    const auto key = key_for("machine-1");
    // The lengths matter: an empty secret, exactly one 16-byte block, multi-byte characters, and
    // several blocks.
    for (const std::string& secret :
         {std::string(), std::string("0123456789abcdef"), std::string("token-żółć-😀"), std::string(100, 'x')}) {
        const auto first = MUST(crypto::encrypt_stored_secret_with(key, secret));
        const auto second = MUST(crypto::encrypt_stored_secret_with(key, secret));
        // Equal secrets under one key must not give equal stored values.
        EXPECT_NE(first, second);
        EXPECT_EQ(MUST(crypto::decrypt_stored_secret_with(key, first)), secret);
        EXPECT_EQ(MUST(crypto::decrypt_stored_secret_with(key, second)), secret);
        // "enc1:" + 24 characters of IV + ":" + whole blocks, one of padding at least.
        const std::size_t blocks = secret.size() / 16 + 1;
        // A secret that fills its last block gains a whole block of padding. The empty secret
        // takes 1 block, 16 bytes or 24 Base64 characters, 54 in all; 16 characters take 2 blocks,
        // 32 bytes or 44 characters, 74 in all.
        EXPECT_EQ(first.size(), 5 + 24 + 1 + (blocks * 16 + 2) / 3 * 4) << secret;
        // Sixteen bytes of IV end in "==" in Base64. The IV starts at 5 and fills 24 places, so
        // the padding stands at 27 and 28 and the colon at 29.
        EXPECT_EQ(first.substr(27, 3), "==:");
    }
}

TEST(StoredSecret, ReadsWhatEarlierVersionsStored) {
    // Stored under SHA-256 of the label and "machine-1" with a known IV.
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret_with(key_for("machine-1"),
                                                      "enc1:AAECAwQFBgcICQoLDA0ODw==:Pqz/mItwIxLcG+eVRZikrQ==")),
              "token-123");
    // White space around the identifier must not change the key, or the same value would no longer
    // decrypt.
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret_with(key_for(" machine-1\n"),
                                                      "enc1:AAECAwQFBgcICQoLDA0ODw==:Pqz/mItwIxLcG+eVRZikrQ==")),
              "token-123");
}

TEST(StoredSecret, ValueStoredOnAnotherMachineDoesNotDecrypt) {
    const auto stored = MUST(crypto::encrypt_stored_secret_with(key_for("machine-1"), std::string(40, 't')));
    auto read = crypto::decrypt_stored_secret_with(key_for("machine-2"), stored);
    ASSERT_FALSE(read);
    // Two outcomes are possible: the wrong key mostly leaves bad padding, but the last bytes can
    // look like padding by chance, and then the UTF-8 check refuses the text.
    EXPECT_TRUE(read.error().text() ==
                    "nie udało się odszyfrować zapisanego sekretu (inny klucz albo uszkodzone dane)" ||
                read.error().text().starts_with("odszyfrowany sekret nie jest poprawnym tekstem UTF-8 "))
        << read.error().text();
}

TEST(StoredSecret, ValuesInTheClearAndMalformedValues) {
    const auto key = key_for("machine-1");
    const char* format = "zapisany sekret ma nieprawidłowy format (oczekiwano enc1:iv:szyfrogram)";
    // Encryption accepts bytes that are not UTF-8; the check comes on reading. The bad byte
    // follows "ok", hence position 2 in the expected error.
    const std::string not_utf8 = MUST(crypto::encrypt_stored_secret_with(key, "ok\xFF"));
    struct Case {
        std::string stored;
        std::string expected; // the clear value, or "!" + error
    };
    // The prefix has to match exactly, colon and lower case included, or the value passes through
    // unchanged. After it come exactly two parts. The IV is checked before the ciphertext: 16
    // Base64 characters decode to 12 bytes, which is too short. An empty ciphertext, or one of 6
    // bytes, is valid Base64 but not a whole number of blocks, so it fails in decryption.
    const Case cases[] = {
        {"", ""},
        {"enc1", "enc1"},
        {"ENC1:abc:def", "ENC1:abc:def"},
        {"plain-token", "plain-token"},
        {"enc1:", std::string("!") + format},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==", std::string("!") + format},
        {"enc1:a:b:c", std::string("!") + format},
        {"enc1:AAAAAAAAAAAAAAAA:AAAA", "!zapisany sekret jest uszkodzony: wektor IV ma długość 12 zamiast 16 bajtów"},
        {"enc1:AAECAwQFBgcICQoL@A0ODw==:AAAA",
         "!zapisany sekret jest uszkodzony: wektor IV nie jest poprawnym zapisem Base64"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw:AAAA",
         "!zapisany sekret jest uszkodzony: wektor IV nie jest poprawnym zapisem Base64"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:#",
         "!zapisany sekret jest uszkodzony: szyfrogram nie jest poprawnym zapisem Base64"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:",
         "!nie udało się odszyfrować zapisanego sekretu (inny klucz albo uszkodzone dane)"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:AAAAAAAA",
         "!nie udało się odszyfrować zapisanego sekretu (inny klucz albo uszkodzone dane)"},
        {not_utf8, "!odszyfrowany sekret nie jest poprawnym tekstem UTF-8 (błędny bajt na pozycji 2)"},
    };
    for (const auto& c : cases) {
        auto read = crypto::decrypt_stored_secret_with(key, c.stored);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(read) << c.stored;
            EXPECT_EQ(read.error().text(), c.expected.substr(1)) << c.stored;
        } else {
            EXPECT_EQ(MUST(std::move(read)), c.expected);
        }
    }
}

class InstallationSecret : public test_support::SandboxTest {};

TEST_F(InstallationSecret, StandsInForAnUnreadableMachineIdentifier) {
    // The file does not exist, which forces the fallback to the installation secret.
    const platform::FileMachineIdentity none({temp_ / "no-machine-id"});
    const auto config = temp_ / "config";
    LogCapture logs;
    const auto key = MUST(crypto::derive_stored_secret_key(none, config));
    EXPECT_TRUE(
        logs.contains(Level::Warn, target,
                      "Could not read machine-id: " + (temp_ / "no-machine-id").string() +
                          ": nie można odczytać. Using fallback salt — tokens will not survive machine migration."));
    struct stat info {};
    ASSERT_EQ(::stat((config / crypto::installation_secret_file).c_str(), &info), 0);
    // The mask drops the file type and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    // Created once: a second derivation reads the same secret back.
    const auto stored = MUST(crypto::encrypt_stored_secret_with(key, "token"));
    // The key itself is derived anew; that it opens the earlier value shows it equals the first
    // one.
    const auto again = MUST(crypto::derive_stored_secret_key(none, config));
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret_with(again, stored)), "token");
    // ...and it is no fixed text shared between installations.
    const auto elsewhere = MUST(crypto::derive_stored_secret_key(none, temp_ / "other-config"));
    EXPECT_NE(elsewhere.view(), key.view());
}

TEST_F(InstallationSecret, WithoutEitherSourceNothingIsEncrypted) {
    // No identifier at all, so the outcome depends on the configuration folder.
    const platform::FixedMachineIdentity none(std::nullopt);
    test_support::write_file(temp_ / "short" / crypto::installation_secret_file, "too short");
    struct Case {
        std::optional<std::filesystem::path> config;
        std::string cause;
    };
    // Either the folder is unknown or its secret file has the wrong length, 9 bytes where 32 are
    // needed. The error has to name why both sources failed.
    const Case cases[] = {
        {std::nullopt, "nieznany folder konfiguracji (brak zmiennej HOME)"},
        {temp_ / "short",
         "plik " + (temp_ / "short" / crypto::installation_secret_file).string() + " ma długość 9 zamiast 32 bajtów"},
    };
    for (const auto& c : cases) {
        auto key = crypto::derive_stored_secret_key(none, c.config);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().text(),
                  "Nie można ustalić klucza zapisanych danych logowania: brak identyfikatora maszyny "
                  "(identyfikator nie został podany) i sekretu instalacji (" +
                      c.cause + ")");
    }
    // The file that was there is left alone.
    EXPECT_EQ(test_support::read_file(temp_ / "short" / crypto::installation_secret_file), "too short");
}

} // namespace
