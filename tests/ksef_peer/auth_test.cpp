/*
 * Runs the login part of the API against the in-process peer over HTTP: token login,
 * signed-request login, redeeming, refreshing and the answers to bad requests. A login starts with
 * a fresh challenge, is submitted, gets 202 with a reference and an authentication token, and is
 * polled until decided; that token is then redeemed for an access and a refresh token. The fixture
 * sets up the accounts that the tests' expected codes depend on. Refusals come at two points, so
 * the tables keep apart a 400 on submit and a failing code found by polling.
 */
#include "flows.hpp"

#include "support/ksef_peer_fixture.hpp"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

using namespace peer_test;
using ksef_peer::Account;
using ksef_peer::KeyKind;

namespace {

// Supplies one account that may log in and one that is refused. The NIP 3935777054 is left out on
// purpose: the cases expecting 415 use it as a context without an account.
class PeerAuthTest : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        // The base fixture is set up before peer() is used below.
        KsefPeerTest::SetUp();
        Account a;
        a.nip = "5265877635";
        a.internal_ids = {"5265877635-00001"};
        a.tokens = {"token-of-5265877635"};
        a.certificate_subjects = {"VATPL-5265877635"};
        peer().add_account(a);
        Account refused;
        refused.nip = "3731383632";
        refused.tokens = {"token-of-3731383632"};
        // The token of this account is valid, so the 460 in the token test comes from this setting
        // and not from a wrong credential.
        refused.refusal_code = 460;
        peer().add_account(refused);
    }
    // A new client per call holds nothing but the address, so no login state passes from one
    // request to the next except the tokens a test hands over.
    Client client() { return Client(peer().api_url()); }
};

// Varies one input at a time against the accepted case. A wrong token or timestamp still gets 202
// on submit; the refusal shows when the operation is polled, and the authentication token of a
// refused login cannot be redeemed.
TEST_F(PeerAuthTest, TokenAuthenticationIsDecidedByTokenTimestampAndContext) {
    struct Case {
        const char* name;
        const char* context_type;
        const char* context_value;
        const char* token;
        std::optional<std::string> stamp;
        int code;
    };
    // The stamp is empty in every case but the one that sends a timestamp not belonging to its
    // challenge. That case uses a valid token, so its 450 is due to the timestamp alone.
    const Case cases[] = {
        {"accepted", "Nip", "5265877635", "token-of-5265877635", {}, 200},
        {"internal id of the account", "InternalId", "5265877635-00001", "token-of-5265877635", {}, 200},
        {"unknown token", "Nip", "5265877635", "no-such-token", {}, 450},
        {"timestamp of another challenge", "Nip", "5265877635", "token-of-5265877635", "1700000000000", 450},
        {"context the account lacks", "Nip", "3935777054", "token-of-5265877635", {}, 415},
        {"account that is refused", "Nip", "3731383632", "token-of-3731383632", {}, 460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_token_auth(client(), c.context_type, c.context_value, c.token, c.stamp);
        ASSERT_EQ(started.answer.status, 202) << started.answer.body;
        // The first poll is still in progress.
        auto first = client().get("/auth/" + started.reference, started.authentication_token).json();
        // This poll has to come before poll_auth, which runs the operation to its decision;
        // afterwards the 100 could no longer be seen.
        EXPECT_EQ(first.at("status").at("code"), 100);
        auto decided = poll_auth(client(), started);
        // A missing code becomes 0, which no case expects, so an answer without one fails here and
        // the dump shows it.
        EXPECT_EQ(decided.value("code", 0), c.code) << decided.dump();
        auto redeemed = client().post_empty("/auth/token/redeem", started.authentication_token);
        EXPECT_EQ(redeemed.status, c.code == 200 ? 200 : 400) << redeemed.body;
    }
}

// Builds the token request by hand instead of through start_token_auth, because the same body has
// to be sent twice.
TEST_F(PeerAuthTest, ChallengesAreSingleUseAndTheStatusNeedsTheOperationsToken) {
    auto challenge = client().post_json("/auth/challenge", nlohmann::json::object()).json();
    EXPECT_TRUE(shaped(challenge.at("challenge").get<std::string>(), "DDDDDDDD-CR-HHHHHHHHHH-HHHHHHHHHH-HH"));
    // The encrypted text is the token, a bar and the challenge's own timestamp in milliseconds.
    // The timestamp must come from the same answer as the challenge.
    std::string plain = "token-of-5265877635|" + std::to_string(challenge.at("timestampMs").get<long long>());
    nlohmann::json body{{"challenge", challenge.at("challenge")},
                        {"contextIdentifier", {{"type", "Nip"}, {"value", "5265877635"}}},
                        {"encryptedToken", b64(oaep_encrypt(public_key_certificate(client(), "KsefTokenEncryption"),
                                                            Bytes(plain.begin(), plain.end())))}};
    auto first = client().post_json("/auth/ksef-token", body);
    ASSERT_EQ(first.status, 202);
    // The body is unchanged, so the refusal is due to the challenge having been used by the first
    // submit.
    auto again = client().post_json("/auth/ksef-token", body);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.exception_code(), 21111);
    // A challenge that was not issued gets the same code as a used one.
    body["challenge"] = "20261217-CR-0000000000-0000000000-00";
    EXPECT_EQ(client().post_json("/auth/ksef-token", body).exception_code(), 21111);

    std::string reference = first.json().at("referenceNumber");
    // A known reference with no token or a wrong one gives 401. An unknown reference gives 400
    // even with the wrong token, so the reference is looked up before the token is judged.
    EXPECT_EQ(client().get("/auth/" + reference).status, 401);
    EXPECT_EQ(client().get("/auth/" + reference, "wrong").status, 401);
    auto unknown = client().get("/auth/20261217-AU-0000000000-0000000000-00", "wrong");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.exception_code(), 21304);
}

// Follows one login through its whole life; the order of the calls is what is tested, so they
// cannot be rearranged.
TEST_F(PeerAuthTest, TokensAreRedeemedOnceAndRefreshedWithTheRefreshTokenOnly) {
    auto started = start_token_auth(client(), "Nip", "5265877635", "token-of-5265877635");
    auto early = client().post_empty("/auth/token/redeem", started.authentication_token);
    EXPECT_EQ(early.exception_code(), 21301) << "redeemed before the decision";
    // The decision itself is not checked here; the redeem that follows gives 200 only if it was
    // favourable.
    poll_auth(client(), started);
    auto redeemed = client().post_empty("/auth/token/redeem", started.authentication_token);
    ASSERT_EQ(redeemed.status, 200);
    // A second redeem gives the same code as one made too early.
    EXPECT_EQ(client().post_empty("/auth/token/redeem", started.authentication_token).exception_code(), 21301);

    std::string access = redeemed.json().at("accessToken").at("token");
    std::string refresh = redeemed.json().at("refreshToken").at("token");
    // The access token is a valid bearer token but of the wrong kind, hence 401.
    EXPECT_EQ(client().post_empty("/auth/token/refresh", access).status, 401);
    auto refreshed = client().post_empty("/auth/token/refresh", refresh);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_NE(refreshed.json().at("accessToken").at("token"), access);

    // Comes last because it ends the refresh token that worked a moment ago.
    peer().revoke_tokens("5265877635");
    EXPECT_EQ(client().post_empty("/auth/token/refresh", refresh).status, 401);
}

// Sends signed documents and expects damage to the document or signature to be refused at once
// with 400, while a sound signature by the wrong party gets 202 and fails in the decision.
TEST_F(PeerAuthTest, SignedRequestsAreCheckedBeforeAndAfterAcceptance) {
    const auto& keys = peer().keys();
    // The ampersand in the name puts a character that XML must escape into the certificate's
    // subject.
    auto rsa = keys.issue("VATPL-5265877635", KeyKind::Rsa, "Firma testowa", "Firma & Syn");
    auto ec = keys.issue("VATPL-5265877635", KeyKind::EcP256, "Firma testowa");
    auto stranger = keys.issue("VATPL-3935777054", KeyKind::Rsa, "Inna firma");
    // A separate key set has its own authority. The certificate it issues carries the same subject
    // as the accepted one, so the issuer is what makes the difference.
    ksef_peer::KeySet foreign_authority;
    auto foreign = foreign_authority.issue("VATPL-5265877635", KeyKind::Rsa, "Obcy urząd");

    // Challenges are single-use, so each signed document needs its own; sharing one would make
    // later cases fail for the wrong reason.
    auto challenge = [&] {
        return client()
            .post_json("/auth/challenge", nlohmann::json::object())
            .json()
            .at("challenge")
            .get<std::string>();
    };
    auto signed_with = [&](const ksef_peer::IssuedCertificate& c, const std::string& context = "5265877635") {
        return sign_request(auth_token_request(challenge(), "Nip", context), c.certificate_der, c.encrypted_key_der,
                            c.password);
    };
    std::string tampered = signed_with(rsa);
    // Changes the context after signing. Both strings are 15 characters, 5 for the tag and 10 for
    // the number, so the XML stays well formed and only the digest stops matching.
    tampered.replace(tampered.find("<Nip>5265877635"), 15, "<Nip>3935777054");

    struct Case {
        const char* name;
        std::string document;
        int status; // of the submit
        int code;   // exception code of a 400, or the decision of a 202
    };
    // All documents are built and signed here, before the first one is submitted.
    const Case cases[] = {
        {"RSA key", signed_with(rsa), 202, 200},
        {"P-256 key", signed_with(ec), 202, 200},
        {"subject without an account", signed_with(stranger, "3935777054"), 202, 415},
        {"certificate of another authority", signed_with(foreign), 202, 460},
        {"changed after signing", tampered, 400, 9105},
        {"no signature", auth_token_request(challenge(), "Nip", "5265877635"), 400, 9102},
        {"not the schema's document",
         sign_request(R"(<?xml version="1.0"?><AuthTokenRequest xmlns="http://ksef.mf.gov.pl/auth/token/2.0">)"
                      "<Challenge>x</Challenge></AuthTokenRequest>",
                      rsa.certificate_der, rsa.encrypted_key_der, rsa.password),
         400, 21401},
        {"not XML", "<AuthTokenRequest", 400, 21001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = client().post_text("/auth/xades-signature", c.document, "application/xml");
        ASSERT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 400) {
            EXPECT_EQ(answer.exception_code(), c.code);
            // A refused submit starts no operation, so there is nothing to poll.
            continue;
        }
        // Assembled by hand because the submit was made here, so that poll_auth can follow this
        // login like one begun by start_token_auth.
        Started started{answer, answer.json().at("referenceNumber"),
                        answer.json().at("authenticationToken").at("token")};
        EXPECT_EQ(poll_auth(client(), started).value("code", 0), c.code);
    }
}

// Opens the encrypted key with OpenSSL directly, reads its encryption scheme and checks that the
// password matters.
TEST_F(PeerAuthTest, IssuedKeysArePkcs8UnderPbes2WithAes256) {
    auto issued = peer().keys().issue("PNOPL-80010112345", KeyKind::EcP256, "Jan Kowalski");
    EXPECT_NE(issued.encrypted_key_pem.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    // The d2i call moves the pointer it is given, so it gets a copy of the buffer's address.
    const unsigned char* p = issued.encrypted_key_der.data();
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(issued.encrypted_key_der.size()));
    ASSERT_NE(sig, nullptr);
    const X509_ALGOR* algorithm = nullptr;
    // The algorithm and its identifier point into sig and are not freed separately; they end with
    // X509_SIG_free.
    X509_SIG_get0(sig, &algorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_pbes2);
    PKCS8_PRIV_KEY_INFO* plain = PKCS8_decrypt(sig, issued.password.c_str(), static_cast<int>(issued.password.size()));
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(PKCS8_decrypt(sig, "wrong", 5), nullptr);
    PKCS8_PRIV_KEY_INFO_free(plain);
    X509_SIG_free(sig);
}

TEST_F(PeerAuthTest, BadRequestsGetTheApisAnswers) {
    auto malformed = client().post_text("/auth/ksef-token", "{\"challenge\":", "application/json");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.exception_code(), 21405);
    // This is valid JSON, but the challenge is a number and the other fields are absent; it gets
    // the same code as text that does not parse.
    auto incomplete = client().post_json("/auth/ksef-token", {{"challenge", 5}});
    EXPECT_EQ(incomplete.exception_code(), 21405);
    // One byte over the limit. The text is not JSON either, so 413 instead of 400 shows that the
    // size is judged first.
    auto oversized =
        client().post_text("/auth/ksef-token", std::string(peer().settings().max_body + 1, 'x'), "application/json");
    EXPECT_EQ(oversized.status, 413);
}

} // namespace
