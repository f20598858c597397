// The KSeF commands of the active company through the command table:
// certificates, the stored token, authenticating and logging out, the
// company switch, and the send lease a send from the window waits for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "access_fixture.hpp"
#include "commands/ksef.hpp"
#include "companies/credential_error.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/send.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using ksef_auth_test::AccessTest;

namespace {

// The base64 body is broken into lines of 64 characters, and substr shortens the last one by
// itself. Headers go between the BEGIN line and the body exactly as given, so a caller that passes
// some must also end them with the blank line PEM requires.
std::string pem(std::string_view label, std::string_view der, std::string_view headers = {}) {
    const std::string body = crypto::base64_encode(der);
    std::string out = fmt::format("-----BEGIN {}-----\n{}", label, headers);
    for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
    return out + fmt::format("-----END {}-----\n", label);
}

std::string bytes(const ksef_peer::Bytes& data) { return std::string(data.begin(), data.end()); }

// NoPrf stands for HMAC-SHA1. That is the PBKDF2 default, so DER leaves it out of the encoded
// parameters, and the expected refusal therefore speaks of a default function.
enum class Protection { NoPrf, Aes128, Scrypt };

// The key info under PBES2 with one thing changed from the accepted scheme.
std::string protected_key(const std::string& key_info, const std::string& password, Protection protection) {
    // The d2i function moves the pointer it is given past the bytes it has read, so it gets a
    // separate cursor and key_info stays untouched.
    const auto* cursor = reinterpret_cast<const unsigned char*>(key_info.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key_info.size()));
    unsigned char salt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    X509_ALGOR* scheme = nullptr;
    switch (protection) {
    case Protection::NoPrf:
        scheme = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, salt, 16, nullptr, NID_hmacWithSHA1);
        break;
    case Protection::Aes128:
        scheme = PKCS5_pbe2_set_iv(EVP_aes_128_cbc(), 2048, salt, 16, nullptr, NID_hmacWithSHA256);
        break;
    // The last three numbers are scrypt's cost N, block size r and parallelism p. The cipher stays
    // AES-256-CBC, so only the key derivation differs from the accepted scheme.
    case Protection::Scrypt: scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, 16, nullptr, 1024, 8, 1); break;
    }
    // The set0 call hands scheme over to the sealed structure, so freeing sealed frees it too and
    // a separate free would be a double one. The key info is only read and keeps its own free
    // below.
    X509_SIG* sealed = PKCS8_set0_pbe(password.c_str(), static_cast<int>(password.size()), info, scheme);
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself. It has to be copied into the
    // string before OPENSSL_free gives it back.
    const int length = i2d_X509_SIG(sealed, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_SIG_free(sealed);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// Without a type the certificateType argument is left out altogether, which makes the command fall
// back to "authentication", as the first upload below shows.
nlohmann::json upload_args(const ksef_peer::IssuedCertificate& issued, std::optional<std::string> type = {}) {
    nlohmann::json args = {{"certificatePem", pem("CERTIFICATE", bytes(issued.certificate_der))},
                           {"privateKeyPem", issued.encrypted_key_pem},
                           {"keyPassword", issued.password}};
    if (type) args["certificateType"] = *type;
    return args;
}

} // namespace

// Follows certificates through one database, each step relying on the rows left by the one before:
// upload, authenticate, add a second type, replace, delete.
TEST_F(AccessTest, CertificatesAreUploadedReportedAndDeleted) {
    const auto rsa = ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R");
    const auto ec = ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::EcP256, "E");
    const auto status = [&](const char* type) {
        return call("ksef_get_certificate_status", {{"certificateType", type}});
    };
    // Counts the rows in the table itself, so that a replaced certificate left behind would be
    // noticed even if the status command reported only the newer one.
    auto rows = [&](const char* type) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM ksef_certificates WHERE certificate_type = ?", std::string(type)));
    };

    const auto uploaded = call("ksef_upload_certificate", upload_args(rsa));
    ASSERT_TRUE(uploaded.is_object()) << uploaded.dump();
    EXPECT_EQ(uploaded["has_certificate"], true);
    EXPECT_EQ(uploaded["certificate_type"], "authentication");
    EXPECT_EQ(uploaded["enrollment_status"], "active");
    EXPECT_TRUE(uploaded["days_until_expiry"].is_number_integer());
    // The upload answers with the same object the status command gives, so a caller needs no
    // second call to refresh what it shows.
    EXPECT_EQ(uploaded, status("authentication"));
    // Taking the events also empties the recorder. Each later take therefore sees only what was
    // sent since the previous one.
    EXPECT_EQ(frontend_->take(), std::vector<std::string>{"ksef:certificate-changed null"});

    // The stored certificate authenticates.
    const auto authenticated = call("ksef_authenticate");
    EXPECT_EQ(authenticated,
              nlohmann::ordered_json::parse(R"({"authenticated":true,"environment":"test","credential_error":null,)"
                                            R"("own_session":true,"service_session":null})"));
    // One signed request shows that the login went through the certificate and not through a
    // stored token.
    EXPECT_EQ(requests("POST", "/auth/xades-signature"), 1);

    // The two types are kept apart. The offline upload leaves the authentication row alone, while
    // the second authentication upload replaces the first: one row for each type, with a new
    // serial number.
    ASSERT_TRUE(call("ksef_upload_certificate", upload_args(ec, "offline")).is_object());
    ASSERT_TRUE(call("ksef_upload_certificate",
                     upload_args(ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R2")))
                    .is_object());
    EXPECT_EQ(rows("authentication"), 1);
    EXPECT_EQ(rows("offline"), 1);
    EXPECT_NE(status("authentication")["serial_number"], uploaded["serial_number"]);
    // Drops the events of the two uploads above, so that the check after the deletions counts only
    // theirs.
    frontend_->take();

    // Called without a type, the command deletes the authentication certificate and leaves the
    // offline one. The repeated call finds nothing and answers with text, and it sends no event:
    // the two calls together leave a single one.
    EXPECT_EQ(call("ksef_delete_certificate"), nullptr);
    EXPECT_EQ(rows("authentication"), 0);
    EXPECT_EQ(rows("offline"), 1);
    EXPECT_EQ(call("ksef_delete_certificate"), "Brak aktywnego certyfikatu do usunięcia");
    EXPECT_EQ(frontend_->take(), std::vector<std::string>{"ksef:certificate-changed null"});
    // A type that does not exist is answered like one with no certificate, with the name echoed
    // back. The upload is stricter and refuses such a name.
    for (const char* type : {"authentication", "Unknown"})
        EXPECT_EQ(status(type),
                  nlohmann::ordered_json::parse(fmt::format(
                      R"({{"has_certificate":false,"certificate_type":"{}","enrollment_status":null,)"
                      R"("valid_from":null,"valid_to":null,"days_until_expiry":null,"serial_number":null}})",
                      type)));

    // A current row without its key still reports its dates.
    sql("UPDATE ksef_certificates SET private_key_encrypted = ''");
    const auto partial = status("offline");
    EXPECT_EQ(partial["has_certificate"], false);
    EXPECT_TRUE(partial["valid_to"].is_string());
}

// Each case spoils one thing in an otherwise acceptable upload, so the expected text shows which
// check refused it. The table, the events and the log are examined once, after all cases have run.
TEST_F(AccessTest, RefusedUploadsChangeNothingAndLogNoSecret) {
    const auto rsa = ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R");
    const auto ec = ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::EcP256, "E");
    // The decrypted key is the raw material for the variants below, and its base64 text is what
    // the log is searched for at the end.
    const std::string key_info =
        MUST(crypto::decrypt_encrypted_private_key(bytes(rsa.encrypted_key_der), rsa.password));
    const std::string password = "tajne-hasło-42";
    // Keeps the valid RSA certificate and changes only the key and its password. The default
    // password equals the one protected_key seals with, so a variant is refused for its scheme and
    // not for a wrong password.
    auto with_key = [&](std::string key_pem, std::string key_password = "tajne-hasło-42") {
        auto args = upload_args(rsa);
        args["privateKeyPem"] = std::move(key_pem);
        args["keyPassword"] = std::move(key_password);
        return args;
    };
    auto variant = [&](Protection protection) {
        return with_key(pem("ENCRYPTED PRIVATE KEY", protected_key(key_info, password, protection)));
    };
    auto bad_certificate = upload_args(rsa);
    // The frame of this block is well formed, so reading gets past the PEM stage and fails on the
    // content.
    bad_certificate["certificatePem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // An EC certificate with an RSA key and that key's right password. The key can be decrypted,
    // and the upload is stopped only when the two algorithms are compared.
    auto mismatched = upload_args(ec);
    mismatched["privateKeyPem"] = rsa.encrypted_key_pem;
    mismatched["keyPassword"] = rsa.password;
    // Type names are matched with their case, so "Offline" is refused although "offline" is
    // accepted.
    auto wrong_type = upload_args(rsa, "Offline");
    // The same algorithm, the key of another pair.
    auto other_pair = upload_args(ksef_peer::shared_keys().issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "R2"));
    other_pair["privateKeyPem"] = rsa.encrypted_key_pem;
    other_pair["keyPassword"] = rsa.password;

    auto certificate_text = [&](std::string text) {
        auto args = upload_args(rsa);
        args["certificatePem"] = std::move(text);
        return args;
    };
    const std::string not_pem = "to nie jest tekst PEM: wklej całą zawartość pliku .pem, od linii „-----BEGIN …-----” "
                                "do linii „-----END …-----”";
    // A pattern held in a run-time string cannot be checked by fmt at compile time, hence
    // fmt::runtime where the block label is filled in. For the label with U+202E, which reverses
    // the direction of text, the expected message holds the escape spelled out and not the
    // character itself.
    const std::string not_certificate_block = "blok PEM nie jest certyfikatem, tylko „{}”: wklej plik certyfikatu "
                                              "(BEGIN CERTIFICATE)";

    struct Case {
        const char* name;
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"type", wrong_type, "Nieprawidłowy typ certyfikatu: Offline. Dozwolone: authentication, offline"},
        {"certificate not pem", certificate_text("MIIB certyfikat"),
         "Nie udało się odczytać certyfikatu PEM: " + not_pem},
        {"key in the certificate's place", certificate_text(rsa.encrypted_key_pem),
         "Nie udało się odczytać certyfikatu PEM: " +
             fmt::format(fmt::runtime(not_certificate_block), "ENCRYPTED PRIVATE KEY")},
        {"certificate label turning the text",
         certificate_text("-----BEGIN CERT\u202EX-----\nAAAA\n-----END CERT\u202EX-----\n"),
         "Nie udało się odczytać certyfikatu PEM: " + fmt::format(fmt::runtime(not_certificate_block), "CERT\\u202EX")},
        {"certificate pem", bad_certificate,
         "Nie udało się odczytać certyfikatu PEM: blok PEM nie zawiera poprawnego certyfikatu X.509: sprawdź, czy plik "
         "certyfikatu nie jest uszkodzony albo ucięty"},
        {"key not pem", with_key("klucz"), "Nie udało się odczytać klucza PEM: " + not_pem},
        {"key with pem headers",
         with_key(pem("ENCRYPTED PRIVATE KEY", bytes(rsa.encrypted_key_der),
                      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00000000000000000000000000000000\n\n")),
         "Nie udało się odczytać klucza PEM: blok PEM ma nagłówki (jak Proc-Type albo DEK-Info), a program przyjmuje "
         "tylko blok bez nagłówków: zapisz klucz jako zaszyfrowany PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)"},
        {"unencrypted key", with_key(pem("PRIVATE KEY", key_info)),
         "Klucz prywatny nie jest zaszyfrowany, a program przyjmuje tylko klucz zaszyfrowany hasłem (AES-256-CBC). "
         "Zaszyfruj go w terminalu poleceniem: openssl pkcs8 -topk8 -v2 aes-256-cbc -in klucz.key -out "
         "klucz-aes256.key (zapyta o nowe hasło) i wskaż nowy plik."},
        {"wrong password", with_key(rsa.encrypted_key_pem, "zle"), "Nieprawidłowe hasło do klucza prywatnego"},
        {"no prf", variant(Protection::NoPrf),
         "Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256"},
        {"aes-128", variant(Protection::Aes128), "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc"},
        {"scrypt", variant(Protection::Scrypt), "Nieobsługiwana funkcja KDF — wymagana PBKDF2"},
        {"rsa key, ec certificate", mismatched,
         "Algorytm klucza prywatnego (1.2.840.113549.1.1.1) nie pasuje do certyfikatu (1.2.840.10045.2.1)"},
        {"another pair's key", other_pair,
         "Klucz prywatny nie należy do tego certyfikatu: wskaż klucz z tej samej pary co certyfikat."},
    };
    // The capture begins before the first upload and lasts through the whole loop, so a secret
    // logged by just one of the refusals is still found.
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = call("ksef_upload_certificate", c.args);
        // A refusal comes back as a plain string and a success as an object. Asserting the kind
        // first prints the whole reply when an upload was accepted by mistake.
        ASSERT_TRUE(reply.is_string()) << reply.dump();
        EXPECT_EQ(reply.get<std::string>(), c.error);
    }
    auto connection = MUST(pool_->acquire());
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM ksef_certificates")), 0);
    EXPECT_TRUE(frontend_->take().empty());
    EXPECT_FALSE(logs.any_message_contains(password));
    EXPECT_FALSE(logs.any_message_contains(rsa.password));
    // Forty characters are fewer than the 64 of one PEM line, so the search would also find a key
    // that was logged with line breaks.
    EXPECT_FALSE(logs.any_message_contains(crypto::base64_encode(key_info).substr(0, 40)));

    // The type is checked before the active company.
    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    EXPECT_EQ(call("ksef_upload_certificate", wrong_type),
              "Nieprawidłowy typ certyfikatu: Offline. Dozwolone: authentication, offline");
    EXPECT_EQ(call("ksef_upload_certificate", upload_args(rsa)), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    // The status command reports the absent company as an object with a code, whereas the upload
    // above answers with text.
    EXPECT_EQ(call("ksef_get_certificate_status")["code"], "NO_ACTIVE_COMPANY");
}

// The steps share one company row and one session cache, so their order matters: the token checks
// need the token that is already stored at the start, and the later logins need the row that the
// last step deletes.
TEST_F(AccessTest, TokenCommands) {
    // Blanks around a token are trimmed before the check, so a token made only of blanks counts as
    // empty.
    EXPECT_EQ(call("ksef_save_token", {{"token", " \t "}}), "Token nie może być pusty.");
    // The token's form and length: refused, and the stored token stays.
    EXPECT_EQ(call("ksef_save_token", {{"token", std::string(1 << 20, 'a')}}),
              "Token KSeF może mieć najwyżej 256 znaków (ma 1048576).");
    // One character over the limit. The token of exactly 256 characters further down is accepted,
    // which fixes both sides of the boundary.
    EXPECT_EQ(call("ksef_save_token", {{"token", std::string(257, 'a')}}),
              "Token KSeF może mieć najwyżej 256 znaków (ma 257).");
    // The length is counted in characters, as its text says: 200 letters of two bytes each are told by what
    // they are, 257 of them by their number.
    const auto letters = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "ą";
        return text;
    };
    EXPECT_EQ(
        call("ksef_save_token", {{"token", letters(200)}}),
        "Token KSeF może zawierać tylko litery, cyfry i znaki drukowalne ASCII, bez spacji i znaków sterujących.");
    // This text breaks both rules, and the length is reported: it is checked before the kinds of
    // characters.
    EXPECT_EQ(call("ksef_save_token", {{"token", letters(257)}}), "Token KSeF może mieć najwyżej 256 znaków (ma 257).");
    // The explicit length 7 keeps the zero byte, where a plain C string would end after "abc". The
    // literal with the two-byte letter is split because a hex escape takes in every hex digit that
    // follows, and the "e" of "en" is one.
    for (const std::string& token : std::vector<std::string>{"abc def", std::string("abc\0def", 7),
                                                             "tok\xc5\xbc"
                                                             "en",
                                                             "a\x7f"})
        EXPECT_EQ(call("ksef_save_token", {{"token", token}}),
                  "Token KSeF może zawierać tylko litery, cyfry i znaki drukowalne ASCII, bez spacji i znaków "
                  "sterujących.")
            << token;
    // The fixture's token is still there after all the refusals above.
    EXPECT_EQ(call("ksef_get_token_status"),
              nlohmann::ordered_json::parse(R"({"has_token":true,"environment":"test"})"));
    // Puts a recognizable session into the cache, so that the check after the saves can tell
    // whether storing a token touched it.
    ksef::orchestration::store_session(state_->ksef_session, 1, {"cached", "refresh"});
    EXPECT_EQ(call("ksef_save_token", {{"token", "  other-token \n"}}), nullptr);
    EXPECT_EQ(call("ksef_save_token", {{"token", std::string(256, 'b')}}), nullptr);
    // The column holds the token encrypted, so it is decrypted before comparing. The value shows
    // that a token at the limit is stored whole and not cut.
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret(*stored_token(1))), std::string(256, 'b'));
    // Hyphens and vertical bars are printable ASCII, so a token made of several parts passes as
    // well.
    EXPECT_EQ(call("ksef_save_token", {{"token", "20251010-EC-1A2B3C4D5E-6F7A8B9C0D-1E|nip-5260250274|0123abcdef"}}),
              nullptr);
    EXPECT_EQ(call("ksef_save_token", {{"token", "  other-token \n"}}), nullptr);
    // Only the surrounding blanks are gone. The login that follows a save would otherwise send
    // them as part of the token.
    EXPECT_EQ(MUST(crypto::decrypt_stored_secret(*stored_token(1))), "other-token");
    EXPECT_EQ(state_->ksef_session.access_token.copy(), "cached"); // the cache is left alone
    {
        auto connection = MUST(pool_->acquire());
        EXPECT_EQ(MUST(connection->query_scalar<std::string>("SELECT ksef_environment FROM company_config")), "test");
    }
    sql("UPDATE company_config SET ksef_token_encrypted = ''");
    EXPECT_EQ(call("ksef_get_token_status")["has_token"], false);
    sql("UPDATE company_config SET ksef_token_encrypted = 'enc1:not-decryptable'");
    // A value that cannot be decrypted still counts as stored, so has_token does not promise that
    // the token can be used.
    EXPECT_EQ(call("ksef_get_token_status")["has_token"], true);

    // Stores a token the peer accepts, encrypted as the command would do it, because the logins
    // below need one that works.
    execute("UPDATE company_config SET ksef_token_encrypted = ?",
            MUST(crypto::encrypt_stored_secret(ksef_auth_test::peer_token)));
    // The session put into the cache earlier is still there and is enough for this answer. The
    // next call logs in again all the same and replaces it.
    EXPECT_EQ(call("ksef_check_auth")["authenticated"], true);
    EXPECT_EQ(call("ksef_authenticate")["authenticated"], true);
    EXPECT_NE(state_->ksef_session.access_token.copy(), "cached"); // authenticated again, replaced
    // Both entries belong to company 2, which is not the active one. The checks below expect them
    // gone, so logging out clears the sync state of other companies too.
    state_->bg_sync_errors.write([](auto& errors) { errors[2] = {"x"}; });
    state_->background_syncs_in_flight.with([](auto& companies) { companies.insert(2); });
    // The second round finds nothing left to clear and still succeeds, so a repeated logout is not
    // an error.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("ksef_logout"), nullptr);
    EXPECT_EQ(call("ksef_check_auth"),
              nlohmann::ordered_json::parse(R"({"authenticated":false,"environment":"test","credential_error":null,)"
                                            R"("own_session":false,"service_session":null})"));
    EXPECT_EQ(state_->ksef_session.refresh_token.copy(), std::nullopt);
    EXPECT_TRUE(state_->bg_sync_errors.copy().empty());
    EXPECT_TRUE(state_->background_syncs_in_flight.with([](auto& companies) { return companies.empty(); }));

    // A token KSeF refuses is recorded as the company's credential error, which the check reports beside the
    // session, until another token is stored.
    EXPECT_EQ(call("ksef_save_token", {{"token", "not-the-peers-token"}}), nullptr);
    EXPECT_TRUE(call("ksef_authenticate").is_string());
    const auto refused = call("ksef_check_auth");
    EXPECT_EQ(refused["authenticated"], false);
    EXPECT_EQ(refused["credential_error"]["kind"], "token_rejected");
    // The message the command reports is the one kept in the database, so the error does not live
    // only in this process's memory.
    EXPECT_EQ(MUST(ksef::load_credential_error(pool_, 1))->message, refused["credential_error"]["message"]);
    EXPECT_EQ(call("ksef_save_token", {{"token", ksef_auth_test::peer_token}}), nullptr);
    EXPECT_EQ(call("ksef_check_auth")["credential_error"], nullptr);

    // The row is gone but the company id is still the active one. The save must report that
    // nothing was written, with a different text from the one for no active company.
    sql("DELETE FROM company_config");
    EXPECT_EQ(call("ksef_save_token", {{"token", "t"}}),
              "Nie znaleziono konfiguracji firmy — token nie został zapisany.");
    state_->ksef_session.active_company_id.write([](auto& id) { id.reset(); });
    EXPECT_EQ(call("ksef_get_token_status"), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

// The cached tokens were obtained under the old context. Both must go: a refresh token left behind
// could bring a session of that context back.
TEST_F(AccessTest, ContextChangeClearsTheActiveCompanysSession) {
    ksef::orchestration::store_session(state_->ksef_session, 1, {"a1", "r1"});
    EXPECT_EQ(call("update_auth_context_idwew", {{"companyId", 1}, {"idwew", "5265877635-00001"}}), nullptr);
    EXPECT_EQ(state_->ksef_session.access_token.copy(), std::nullopt);
    EXPECT_EQ(state_->ksef_session.refresh_token.copy(), std::nullopt);
}

// Company 2 exists but is inactive, company 9 does not exist, and company 3 can be switched to.
// Company 1 is active at the start and has a session and a sync error of its own.
TEST_F(AccessTest, CompanySwitch) {
    add_company(2);
    sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
    add_company(3);
    ksef::orchestration::store_session(state_->ksef_session, 1, {"a1", "r1"});
    state_->bg_sync_errors.write([](auto& errors) {
        errors[1] = {"e1"};
        errors[3] = {"e3"};
    });

    // Both refusals give the same text, and the active company stays as it was.
    for (std::int64_t refused : {2, 9})
        EXPECT_EQ(call("switch_company", {{"companyId", refused}}), "Firma nie istnieje lub jest nieaktywna");
    EXPECT_EQ(state_->ksef_session.active_company_id.copy(), 1);

    const auto reply = call("switch_company", {{"companyId", 3}});
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["company_name"], "Firma 3");
    EXPECT_EQ(state_->ksef_session.active_company_id.copy(), 3);
    // The session of the company being left is kept in the map under its id, so that switching
    // back needs no new login.
    EXPECT_EQ(state_->ksef_session.sessions.copy().at(1).access_token, "a1");
    // Only the error of the company being entered is removed. The one of company 1 stays until it
    // is dealt with there.
    const auto kept = state_->bg_sync_errors.copy();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at(1).message, "e1");
    {
        // The choice is also written to the preferences, as text, so it is on record outside this
        // process's memory.
        auto connection = MUST(pool_->acquire());
        EXPECT_EQ(MUST(connection->query_scalar<std::string>(
                      "SELECT value FROM app_preferences WHERE key = 'active_company_id'")),
                  "3");
    }
    const auto events = frontend_->take();
    // The recorder was not emptied before this point, so a single event also shows that the two
    // refused switches sent none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("company:switched {")) << events[0];

    // The same company again: its error stays, the event still goes.
    state_->bg_sync_errors.write([](auto& errors) { errors[3] = {"again"}; });
    EXPECT_TRUE(call("switch_company", {{"companyId", 3}}).is_object());
    EXPECT_EQ(state_->bg_sync_errors.copy().at(3).message, "again");
    EXPECT_EQ(frontend_->take().size(), 1u);
}

// Two application states over one database stand for two processes competing for the lease of
// company 1. Time is simulated: waiting only moves clock_ forward, so limits of minutes are tested
// at once and to the millisecond.
class SendLease : public AccessTest {
  protected:
    void SetUp() override {
        AccessTest::SetUp();
        // The second state gets its own pool on the same directory, so the two sides meet in the
        // database and not in shared memory. The process kind and id set here appear in the
        // refusal text when the wait runs out.
        auto pool = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        other_ = app_state::new_app_state(pool, db::KsefEnvironment::Test, temp_.path(), 1);
        other_->process_kind = "daemon";
        other_->process_id = 4242;
    }

    // The first function replaces sleeping and the second replaces reading the clock. The clock
    // moves before on_wait_ runs, so a callback sees the time at the end of the pause and can
    // release the lease just before the next attempt.
    Result<coordination::SyncLease> acquire(std::chrono::seconds limit = std::chrono::seconds(60)) {
        ksef::send::LeaseWait wait{[this](std::chrono::milliseconds pause) {
                                       clock_ += pause;
                                       if (on_wait_) on_wait_();
                                   },
                                   [this] { return clock_; }};
        return ksef::send::acquire_send_lease(limit, *state_, sink_, mark_, 1, 77, wait);
    }

    std::size_t progress_events() { return sink_.payloads_of(core_events::CoreEvent::KsefSendProgress).size(); }

    app_state::SharedAppState other_;
    core_events::RecordingSink sink_;
    // start_ stays fixed and the difference to clock_ is the time waited. A test that acquires
    // more than once sets clock_ back first if it measures the second wait.
    std::chrono::steady_clock::time_point start_{}, clock_{};
    // Passed unchanged to each attempt. Once the epoch is bumped it therefore stands for an
    // environment that has been left.
    app_lib::util::EpochToken mark_{};
    std::function<void()> on_wait_;
};

TEST_F(SendLease, FreeLeaseIsTakenAtOnce) {
    auto lease = acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    // An unmoved clock means that no pause was asked for, not even a short one.
    EXPECT_EQ(clock_, start_);
    EXPECT_EQ(progress_events(), 0u);
    coordination::release_sync_lease(std::move(*lease));
}

TEST_F(SendLease, WaitsForTheOtherProcessWithOneProgressEvent) {
    auto held = MUST(coordination::acquire_sync_lease(*other_, 1));
    auto other = std::move(std::get<coordination::LeaseAcquired>(held).lease);
    // The optional records whether the lease is still held. The callback runs at each pause, and
    // without this it could release a lease that has already been moved from.
    std::optional<coordination::SyncLease> other_lease(std::move(other));
    on_wait_ = [&] {
        if (clock_ - start_ >= std::chrono::seconds(10) && other_lease) {
            coordination::release_sync_lease(std::move(*other_lease));
            other_lease.reset();
        }
    };
    auto lease = acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    // The lease is taken at the first attempt after the release, with no further pause. There is
    // still one progress event, although the waiting took more than one pause.
    EXPECT_EQ(clock_ - start_, std::chrono::seconds(10));
    ASSERT_EQ(progress_events(), 1u);
    EXPECT_EQ(sink_.payloads_of(core_events::CoreEvent::KsefSendProgress)[0],
              nlohmann::json::parse(R"({"attempt":null,"invoice_id":77,"step":"waiting_for_lease"})"));
    coordination::release_sync_lease(std::move(*lease));
}

// The lease held by this process's own background work, which gives way to
// the user's send: looked at again every 100 ms, with the user's work marked
// meanwhile, and waited for beyond the limit (up to four times it).
TEST_F(SendLease, ThisProcesssOwnWorkIsWaitedForBeyondTheLimit) {
    // The first run releases after 90.1 seconds, past the limit of 60. The value 0 means the lease
    // is never released, which tests the final cut-off.
    for (const auto released_after : {std::chrono::milliseconds(90'100), std::chrono::milliseconds(0)}) {
        SCOPED_TRACE(released_after.count());
        clock_ = start_;
        auto held = MUST(coordination::acquire_sync_lease(*state_, 1));
        std::optional<coordination::SyncLease> own(std::move(std::get<coordination::LeaseAcquired>(held).lease));
        // Once false it stays false, so a single pause without the user's mark fails the test even
        // if later pauses have it.
        bool marked = true;
        on_wait_ = [&] {
            marked = marked && app_state::user_works_on(*state_, 1);
            if (released_after.count() > 0 && own && clock_ - start_ >= released_after) {
                coordination::release_sync_lease(std::move(*own));
                own.reset();
            }
        };
        auto lease = acquire();
        EXPECT_TRUE(marked);
        // The mark lasts only as long as the wait and is gone on success and on failure alike.
        // Left in place, it would keep telling background work to give way.
        EXPECT_FALSE(app_state::user_works_on(*state_, 1));
        if (released_after.count() > 0) {
            ASSERT_TRUE(lease) << lease.error().text();
            // 90.1 seconds are exactly 901 pauses of 100 ms, so the lease is taken in the very
            // step in which it is released.
            EXPECT_EQ(clock_ - start_, released_after);
            coordination::release_sync_lease(std::move(*lease));
        } else {
            ASSERT_FALSE(lease);
            // Four times the limit of 60 seconds is 240. The upper bound leaves room for less than
            // two more pauses of 100 ms.
            EXPECT_GE(clock_ - start_, std::chrono::seconds(240));
            EXPECT_LT(clock_ - start_, std::chrono::milliseconds(240'200));
            coordination::release_sync_lease(std::move(*own));
        }
    }
}

TEST_F(SendLease, GivesUpAfterTheLimitOrOnAnEnvironmentSwitch) {
    auto held = MUST(coordination::acquire_sync_lease(*other_, 1));
    auto other = std::move(std::get<coordination::LeaseAcquired>(held).lease);

    auto lease = acquire();
    ASSERT_FALSE(lease);
    // The text names the holder by the kind and process id given to the other state in SetUp.
    EXPECT_EQ(lease.error().text(), "Trwa synchronizacja w tle (daemon (PID 4242)). Spróbuj wysłać fakturę za chwilę.");
    EXPECT_EQ(clock_ - start_, std::chrono::seconds(60));
    EXPECT_EQ(progress_events(), 1u);

    clock_ = start_;
    // The epoch is a counter, not a flag that a second change sets back. After two bumps it still
    // differs from the mark, so the attempt must end.
    on_wait_ = [&] {
        state_->environment_epoch.bump();
        state_->environment_epoch.bump();
    };
    auto switched = acquire();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text(), "Wysyłka przerwana — zmieniono środowisko");
    // The switch is noticed after the first pause of 2 seconds, long before the limit of 60.
    EXPECT_EQ(clock_ - start_, std::chrono::seconds(2));
    coordination::release_sync_lease(std::move(other));

    // A mark of the environment that was left: nothing is taken, even when the lease is free.
    on_wait_ = nullptr;
    auto taken_while_switched = acquire();
    ASSERT_FALSE(taken_while_switched);
    // The other process can take the lease right away, which shows that the refused attempt did
    // not leave it held.
    auto again = MUST(coordination::acquire_sync_lease(*other_, 1));
    EXPECT_TRUE(std::holds_alternative<coordination::LeaseAcquired>(again));
}
