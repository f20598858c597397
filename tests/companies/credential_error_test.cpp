// Credential errors: the classification of failures, the fingerprint of
// the stored credentials, and recording, loading and clearing a company's row.
#include <gtest/gtest.h>

#include "companies/credential_error.hpp"
#include "core_events/core_events.hpp"
#include "crypto/primitives.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using namespace app_lib::ksef;

// KSeF's code of the refusal.
Error refusal(std::int32_t code, std::string text = "KSeF odrzucił token.") {
    // The code has its own field, apart from the text, so a test can let the two disagree, as
    // refusal(999, "(kod 450)") does.
    Error error(ErrorKind::Ksef, std::move(text));
    error.ksef_code = code;
    return error;
}

TEST(CredentialErrors, ClassifiesByTheErrorsFieldsNotItsText) {
    using K = CredentialErrorKind;
    // Carries the same words as a refused_after_reauthentication error below, yet stays
    // unclassified: a bare HTTP 401 does not say that the credentials are at fault.
    Error plain_401(ErrorKind::Http, "KSeF: persistent 401 after re-auth — token may be revoked");
    plain_401.http_status = 401;
    // With both fields set the KSeF code decides, so the 401 does not hide the rejected token.
    Error code_and_401 = refusal(450);
    code_and_401.http_status = 401;
    // Codes must match as whole numbers: 450 is a rejected token, while 4500, which merely starts
    // with the same digits, gives no kind.
    const std::pair<Error, std::optional<K>> cases[] = {
        {refusal(450), K::TokenRejected},
        {refusal(460), K::CertificateRejected},
        {refusal(415), K::NoPermission},
        {refusal(425), K::Blocked},
        {refusal(470), K::Blocked},
        {refusal(480), K::Blocked},
        {code_and_401, K::TokenRejected},
        {refusal(4500), std::nullopt},
        {refusal(999, "(kod 450)"), std::nullopt},
        {refused_after_reauthentication("KSeF: persistent 401 after re-auth — token may be revoked"), K::NoPermission},
        {refused_after_reauthentication("Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu."),
         K::NoPermission},
        {Error(ErrorKind::CredentialsUnusable, "Nie udało się odszyfrować tokenu KSeF: zły klucz"), K::TokenRejected},
        // The words alone decide nothing.
        {Error("KSeF odrzucił token (kod 450). Wygeneruj nowy"), std::nullopt},
        {plain_401, std::nullopt},
        {Error(ErrorKind::Damaged, "Nie udało się odszyfrować tokenu KSeF: paczka"), std::nullopt},
        {Error(ErrorKind::Network, "KSeF network error (kod 460)"), std::nullopt},
    };
    for (const auto& [error, kind] : cases) EXPECT_EQ(classify_credential_error(error), kind) << error.text();
}

// Gives each test its own migrated database with company 1 and an encrypted token, and a sink that
// records the events emitted.
class CredentialErrorRows : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), db::KsefEnvironment::Test));
        sql("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES (1, 'Alfa', "
            "'5265877635', 'enc1:AAAA:BBBB')");
    }
    void sql(const std::string& text) { MUST(MUST(pool_->acquire())->execute_batch(text)); }
    std::size_t events() { return sink_.payloads_of(core_events::CoreEvent::KsefCredentialError).size(); }

    // Declared before the pool so that it is destroyed after it: the folder must outlast the
    // database opened inside it.
    test_support::TempDir temp_;
    db::Pool pool_;
    core_events::RecordingSink sink_;
};

TEST_F(CredentialErrorRows, FingerprintCoversTokenContextAndActiveAuthenticationCertificates) {
    // Company 9 has no row. Token and context are then both empty, and what is hashed is the
    // newline that separates them.
    EXPECT_EQ(MUST(compute_credential_fingerprint(pool_, 9)), crypto::hex_lower(crypto::sha256("\n")));
    EXPECT_EQ(MUST(compute_credential_fingerprint(pool_, 1)), crypto::hex_lower(crypto::sha256("enc1:AAAA:BBBB\n")));
    // Just certificate 5 may count: 6 is revoked and 7 is of the offline type.
    sql("INSERT INTO ksef_certificates (id, company_id, serial_number, valid_to, enrollment_status, "
        "certificate_type) VALUES (5, 1, NULL, '2030', 'active', 'authentication'), (6, 1, 'X', NULL, 'revoked', "
        "'authentication'), (7, 1, 'Y', NULL, 'active', 'offline')");
    sql("UPDATE company_config SET auth_context_idwew = '5265877635-00001'");
    // The input is the token, the context and then the certificate as id|serial|valid_to.
    // Certificate 5 has a NULL serial, which leaves an empty place and gives "5||2030".
    EXPECT_EQ(MUST(compute_credential_fingerprint(pool_, 1)),
              crypto::hex_lower(crypto::sha256("enc1:AAAA:BBBB\n5265877635-00001\n5||2030")));
    EXPECT_EQ(current_credential_fingerprint(pool_, 1), MUST(compute_credential_fingerprint(pool_, 1)));
    sql("UPDATE company_config SET ksef_token_encrypted = 'clear-token'");
    test_support::LogCapture logs;
    // A token that is not in the encrypted form gives no fingerprint, and this passes without a
    // log record.
    EXPECT_EQ(current_credential_fingerprint(pool_, 1), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
}

// Fingerprints stored by earlier releases must still match: the input and
// its bytes are pinned, a company without its row included.
TEST_F(CredentialErrorRows, FingerprintBytesStayAsStored) {
    sql("INSERT INTO ksef_certificates (id, company_id, serial_number, valid_to, enrollment_status, "
        "certificate_type) VALUES (8, 1, 'S8', '2031-01-01T00:00:00Z', 'active', 'authentication'), (5, 1, "
        "'S5', '2030', 'revoked', 'authentication'), (4, 1, 'OFF', NULL, 'active', 'offline')");
    sql("UPDATE company_config SET auth_context_idwew = '5265877635-00001'");
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Beta', '7010002137')");
    // A certificate whose company row is gone still counts.
    sql("PRAGMA foreign_keys = OFF; INSERT INTO ksef_certificates (id, company_id, serial_number, valid_to, "
        "enrollment_status, certificate_type) VALUES (3, 9, 'Z', '2029', 'active', 'authentication'); PRAGMA "
        "foreign_keys = ON");
    // The digests are written out and not computed with crypto::sha256, so a change in either the
    // input or the hashing shows. Company 2 has a row but neither value, so its input is the lone
    // newline; company 9 has no row but does have a certificate.
    const std::pair<std::int64_t, std::string> cases[] = {
        {1, "10676b8b27bb705827c3edb5d6a19c32198d68a721b020c3eb4b354400ce10fe"},
        {2, "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b"}, // neither token nor IDWew
        {9, "f2256a439eb7d2843763528d7e7599ac38a6ed7f38fdf6cf4f33e7c6a4539759"}, // no row
    };
    for (const auto& [company, hex] : cases)
        EXPECT_EQ(MUST(compute_credential_fingerprint(pool_, company)), hex) << company;
}

TEST_F(CredentialErrorRows, RecordLoadAndClear) {
    Error unavailable(ErrorKind::Http, "KSeF HTTP error 503");
    unavailable.http_status = 503;
    // A 503 says nothing about the credentials, so the call returns false and stores no row.
    EXPECT_FALSE(record_credential_error(pool_, 1, unavailable, std::nullopt, sink_));
    EXPECT_EQ(MUST(load_credential_error(pool_, 1)), std::nullopt);

    const std::string refused = "KSeF odrzucił token (kod 450).";
    EXPECT_TRUE(record_credential_error(pool_, 1, refusal(450, refused), std::nullopt, sink_));
    // Repeating the same error still returns true, but the event count stays at 1, so the user is
    // not told twice.
    EXPECT_TRUE(record_credential_error(pool_, 1, refusal(450, refused), std::nullopt, sink_));
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(
        sink_.payloads_of(core_events::CoreEvent::KsefCredentialError)[0],
        nlohmann::json::parse(
            R"({"company_id":1,"company_name":"Alfa","kind":"token_rejected","message":"KSeF odrzucił token (kod 450)."})"));
    const auto loaded = MUST(load_credential_error(pool_, 1));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->kind, CredentialErrorKind::TokenRejected);
    EXPECT_EQ(loaded->message, refused);
    EXPECT_TRUE(loaded->occurred_at.ends_with("+00:00")) << loaded->occurred_at;

    EXPECT_TRUE(
        record_credential_error(pool_, 1, refusal(415, "(kod 415)"), std::nullopt, sink_)); // another kind: again
    EXPECT_EQ(events(), 2u);

    // New credentials: the row no longer counts, and a new error emits again.
    sql("UPDATE company_config SET ksef_token_encrypted = 'enc1:CCCC:DDDD'");
    // The stored row was not cleared. It is passed over because the new token changes the
    // fingerprint it was recorded under.
    EXPECT_EQ(MUST(load_credential_error(pool_, 1)), std::nullopt);
    // The same kind as the last one recorded, which would be silent with unchanged credentials;
    // after the token change it emits a third event.
    EXPECT_TRUE(record_credential_error(pool_, 1, refusal(415, "(kod 415)"), std::nullopt, sink_));
    EXPECT_EQ(events(), 3u);

    // The result tells whether there was a row to remove, so a second clear returns false and is
    // not an error.
    EXPECT_TRUE(MUST(clear_credential_error(pool_, 1)));
    EXPECT_FALSE(MUST(clear_credential_error(pool_, 1)));
    EXPECT_EQ(MUST(load_credential_error(pool_, 1)), std::nullopt);
}
