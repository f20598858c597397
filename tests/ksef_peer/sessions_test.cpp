/*
 * Exercises the online sessions of the peer over HTTP, from opening a session and sending
 * encrypted invoices to statuses, UPO, listings and expiring tokens. The fixture registers one
 * seller account and logs in before each test, and its helpers share the resulting access token. A
 * test first calls open(), which hands the peer a fresh symmetric key; send() then encrypts with
 * the key and vector of that session, and poll() asks for the status of the invoice by the
 * reference number from the answer. Faults added to the peer make chosen requests fail, and moving
 * its clock lets tokens run out without waiting.
 */
#include "flows.hpp"

#include "support/data_paths.hpp"
#include "support/ksef_peer_fixture.hpp"

#include "ksef_peer/documents.hpp"

using namespace peer_test;
using ksef_peer::Fault;

namespace {

// One NIP serves as the account, the login context and the seller on the invoices. The KSeF
// numbers checked below begin with it.
constexpr const char* seller = "5265877635";

// What the client must remember of a session: the reference goes into the paths, and key and iv
// encrypt each invoice sent to it. The peer receives the key encrypted, in open().
struct OpenSession {
    std::string reference;
    Bytes key, iv;
};

// Spoils single declared values of a send while the encrypted content stays intact, so a refusal
// can be traced to one check. The defaults change nothing.
struct Tamper {
    long long invoice_size = 0; // added to the true value
    long long encrypted_size = 0;
    bool invoice_hash = false; // replaced by the hash of something else
    bool encrypted_hash = false;
};

class PeerSessionTest : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        // Has to come first, as the lines below already use peer().
        KsefPeerTest::SetUp();
        ksef_peer::Account a;
        a.nip = seller;
        a.tokens = {"token"};
        // The expiry test relies on this value: it moves the clock by 601 s, one second past the
        // lifetime.
        a.access_token_lifetime = std::chrono::seconds(600);
        peer().add_account(a);
        token = log_in(client(), seller, "token");
    }
    Client client() { return Client(peer().api_url()); }

    OpenSession open() {
        // 32 bytes make an AES-256 key and 16 bytes one AES block for the vector. Both are new for
        // each session.
        OpenSession s{{}, peer_test::random_data(32), peer_test::random_data(16)};
        auto answer = client().post_json(
            "/sessions/online",
            {{"formCode", {{"systemCode", "FA (3)"}, {"schemaVersion", "1-0E"}, {"value", "FA"}}},
             {"encryption",
              {{"encryptedSymmetricKey",
                b64(oaep_encrypt(public_key_certificate(client(), "SymmetricKeyEncryption"), s.key))},
               {"initializationVector", b64(s.iv)}}}},
            token);
        EXPECT_EQ(answer.status, 201) << answer.body;
        // On a refusal the reference stays empty. The EXPECT above records the failure but does
        // not stop the test, because ASSERT cannot be used in a function that returns a value.
        if (answer.status == 201) s.reference = answer.json().at("referenceNumber");
        return s;
    }

    Answer send(const OpenSession& s, const std::string& document, Tamper t = {}) {
        Bytes plain(document.begin(), document.end());
        Bytes encrypted = aes_encrypt(s.key, s.iv, plain);
        // Sizes and hashes are declared twice, for the plain document and for its encrypted form.
        // A tampered hash is that of the single byte 1: well formed, but not matching the content.
        return client().post_json(
            "/sessions/online/" + s.reference + "/invoices",
            {{"invoiceHash", b64(sha(t.invoice_hash ? Bytes{1} : plain))},
             {"invoiceSize", static_cast<long long>(plain.size()) + t.invoice_size},
             {"encryptedInvoiceHash", b64(sha(t.encrypted_hash ? Bytes{1} : encrypted))},
             {"encryptedInvoiceSize", static_cast<long long>(encrypted.size()) + t.encrypted_size},
             {"encryptedInvoiceContent", b64(encrypted)}},
            token);
    }

    // Polls an invoice until its status is final; the last answer.
    nlohmann::json poll(const OpenSession& s, const std::string& invoice_reference) {
        nlohmann::json last;
        for (int i = 0; i < 5; ++i) {
            last = client().get("/sessions/" + s.reference + "/invoices/" + invoice_reference, token).json();
            // Codes below 200 mean that processing goes on; 200, 430 and 440 all end the loop. If
            // five requests bring no final code, the last answer is returned as it is and the
            // check in the caller fails.
            if (last.at("status").at("code").get<int>() >= 200) break;
        }
        return last;
    }

    // Only the number varies; parties, date and amounts are fixed. Two calls with the same number
    // therefore describe the same invoice.
    std::string invoice(const std::string& number) {
        return ksef_peer::generate_fa3({seller, "3935777054", number, "2026-12-01", 2, 150.0});
    }

    // The access token that open(), send() and poll() read at each call. A test that logs in again
    // must store the new token here.
    std::string token;
};

TEST_F(PeerSessionTest, AcceptedInvoiceGetsAKsefNumberAndAValidUpo) {
    auto session = open();
    std::string document = invoice("FV/1/2026");
    auto sent = send(session, document);
    ASSERT_EQ(sent.status, 202) << sent.body;
    std::string reference = sent.json().at("referenceNumber");

    // This must be the first status request after the send, since it expects the invoice to be
    // still in progress and without a KSeF number.
    auto first = client().get("/sessions/" + session.reference + "/invoices/" + reference, token).json();
    EXPECT_EQ(first.at("status").at("code"), 100);
    EXPECT_FALSE(first.contains("ksefNumber"));
    auto status = poll(session, reference);
    ASSERT_EQ(status.at("status").at("code"), 200) << status.dump();
    std::string number = status.at("ksefNumber");
    // The pattern has 10 + 8 + 12 + 2 characters and three hyphens, 35 in all.
    EXPECT_TRUE(shaped(number, "5265877635-DDDDDDDD-HHHHHHHHHHHH-HH")) << number;
    // The hash is that of the plain document, not of the encrypted bytes that were sent.
    EXPECT_EQ(status.at("invoiceHash"), b64(sha(document)));
    EXPECT_EQ(client().post_empty("/sessions/online/" + session.reference + "/close", token).status, 204);

    auto upo = client().get("/sessions/" + session.reference + "/invoices/ksef/" + number + "/upo", token);
    ASSERT_EQ(upo.status, 200) << upo.body;
    EXPECT_EQ(test_support::xsd_errors_of("upo", upo.body), "");
    EXPECT_NE(upo.body.find("<SkrotDokumentu>" + b64(sha(document)) + "</SkrotDokumentu>"), std::string::npos);
    EXPECT_NE(upo.body.find("<NumerKSeFDokumentu>" + number + "<"), std::string::npos);

    auto fetched = client().get("/invoices/ksef/" + number, token);
    EXPECT_EQ(fetched.status, 200);
    // The peer has to decrypt with the key from open() to return the same text, so this covers the
    // whole encryption path.
    EXPECT_EQ(fetched.body, document);

    auto listed = client().get("/sessions/" + session.reference + "/invoices", token).json().at("invoices");
    ASSERT_EQ(listed.size(), 1u);
    for (const char* key : {"referenceNumber", "invoiceHash", "ksefNumber", "status"})
        EXPECT_TRUE(listed[0].contains(key)) << key;
}

TEST_F(PeerSessionTest, SendsAreCheckedForSizesHashesSchemaAndDuplicates) {
    auto session = open();
    // This invoice must be accepted before the cases run, as the two duplicate cases need an
    // original to collide with.
    ASSERT_EQ(poll(session, send(session, invoice("FV/1/2026")).json().at("referenceNumber")).at("status").at("code"),
              200);
    struct Case {
        const char* name;
        std::string document;
        Tamper tamper;
        int http;
        int code; // exception code of a 400, final status of a 202
    };
    std::string not_fa3 = invoice("FV/2/2026");
    // Puts a letter in front of the value of P_15, which breaks the schema but not the XML. If the
    // tag were missing, find would give npos and replace would throw, so the case cannot pass
    // unnoticed with an unchanged document.
    not_fa3.replace(not_fa3.find("<P_15>"), 6, "<P_15>x");
    // Wrong sizes and hashes are refused at once with a 400. Schema errors and duplicates are
    // taken with a 202 and show up only in the status. The case on another day differs in date and
    // amounts too, yet still counts as a duplicate by seller and number.
    const Case cases[] = {
        {"invoice size", invoice("FV/3/2026"), {.invoice_size = 1}, 400, 21402},
        {"encrypted size", invoice("FV/3/2026"), {.encrypted_size = -1}, 400, 21402},
        {"invoice hash", invoice("FV/3/2026"), {.invoice_hash = true}, 400, 21403},
        {"encrypted hash", invoice("FV/3/2026"), {.encrypted_hash = true}, 400, 21403},
        {"not FA(3)", not_fa3, {}, 202, 430},
        {"same seller and number", invoice("FV/1/2026"), {}, 202, 440},
        {"same number, another day",
         ksef_peer::generate_fa3({seller, "3935777054", "FV/1/2026", "2026-12-05", 1, 1}),
         {},
         202,
         440},
        {"next number", invoice("FV/4/2026"), {}, 202, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = send(session, c.document, c.tamper);
        ASSERT_EQ(answer.status, c.http) << answer.body;
        if (c.http == 400) {
            EXPECT_EQ(answer.exception_code(), c.code);
            continue;
        }
        auto status = poll(session, answer.json().at("referenceNumber")).at("status");
        EXPECT_EQ(status.at("code"), c.code) << status.dump();
        if (c.code == 440) {
            EXPECT_EQ(status.at("extensions").at("originalSessionReferenceNumber"), session.reference);
            EXPECT_EQ(status.at("extensions").at("originalKsefNumber").get<std::string>().size(), 35u);
        }
    }
}

TEST_F(PeerSessionTest, LostAnswerStoresTheInvoiceAndAResendIsADuplicate) {
    // The fault waits for the invoice: open() below still gets its answer, and the send is the
    // request that loses one.
    peer().add_fault(Fault::lost_answer());
    auto first = open();
    std::string document = invoice("FV/9/2026");
    auto lost = send(first, document);
    EXPECT_EQ(lost.status, 0) << "an answer arrived: " << lost.body;
    // The client saw no answer, yet the invoice is listed in the session.
    auto listed = client().get("/sessions/" + first.reference + "/invoices", token).json().at("invoices");
    ASSERT_EQ(listed.size(), 1u);

    auto second = open();
    auto resent = send(second, document);
    ASSERT_EQ(resent.status, 202);
    auto status = poll(second, resent.json().at("referenceNumber")).at("status");
    EXPECT_EQ(status.at("code"), 440);
    EXPECT_EQ(status.at("extensions").at("originalSessionReferenceNumber"), first.reference);
    std::string original = status.at("extensions").at("originalKsefNumber");
    // The status of the duplicate is enough to recover the lost invoice: its originalKsefNumber
    // leads back to the document sent the first time.
    EXPECT_EQ(client().get("/invoices/ksef/" + original, token).body, document);
}

TEST_F(PeerSessionTest, SessionFaultsPassAfterTheirCount) {
    auto session = open();
    peer().add_fault(Fault::session_refusing_sends(1));
    auto refused = send(session, invoice("FV/1/2026"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.exception_code(), 21180);
    EXPECT_EQ(refused.json()["exception"]["exceptionDetailList"][0]["details"][0],
              "Status sesji 415 uniemożliwia wysyłkę faktur.");
    auto sent = send(session, invoice("FV/1/2026"));
    ASSERT_EQ(sent.status, 202);
    std::string reference = sent.json().at("referenceNumber");

    // The prefix also covers the status request below, which uses up the single count, so the poll
    // after it gets through.
    peer().add_fault(Fault::session_not_found("GET /sessions/", 1));
    auto missing = client().get("/sessions/" + session.reference + "/invoices/" + reference, token);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.exception_code(), 21173);
    std::string number = poll(session, reference).at("ksefNumber");

    // Only the UPO request meets the UPO fault, though the status shares its prefix.
    peer().add_fault(Fault::upo_not_ready(1));
    EXPECT_EQ(client().get("/sessions/" + session.reference + "/invoices/" + reference, token).status, 200);
    std::string upo_path = "/sessions/" + session.reference + "/invoices/ksef/" + number + "/upo";
    auto not_ready = client().get(upo_path, token);
    EXPECT_EQ(not_ready.status, 400);
    EXPECT_EQ(not_ready.exception_code(), 21178);
    EXPECT_EQ(client().get(upo_path, token).status, 200);
}

TEST_F(PeerSessionTest, ListingsPageWithContinuationTokensAndFilter) {
    // Twelve sessions with a page size of 10 give one full page and a second one with 2.
    for (int i = 0; i < 12; ++i) open();
    auto first = client().get("/sessions?sessionType=Online&pageSize=10", token);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json().at("sessions").size(), 10u);
    std::string continuation = first.json().at("continuationToken");
    // The continuation token travels in a header, and the query stays the same as for the first
    // page. The last page carries no further token.
    auto second =
        client().get("/sessions?sessionType=Online&pageSize=10", token, {{"x-continuation-token", continuation}});
    EXPECT_EQ(second.json().at("sessions").size(), 2u);
    EXPECT_FALSE(second.json().contains("continuationToken"));
    for (const char* key : {"referenceNumber", "status", "dateCreated", "totalInvoiceCount", "successfulInvoiceCount"})
        EXPECT_TRUE(second.json()["sessions"][0].contains(key)) << key;

    EXPECT_EQ(
        client().get("/sessions?sessionType=Online", token, {{"x-continuation-token", "garbage"}}).exception_code(),
        21418);
    EXPECT_EQ(client().get("/sessions?sessionType=Online&pageSize=5", token).exception_code(), 21405);
    EXPECT_EQ(client().get("/sessions?sessionType=Batch", token).json().at("sessions").size(), 0u);
    EXPECT_EQ(client()
                  .get("/sessions?sessionType=Online&dateCreatedFrom=2099-01-01T00:00:00Z", token)
                  .json()
                  .at("sessions")
                  .size(),
              0u);
}

TEST_F(PeerSessionTest, AccessTokensExpireAndAreRevoked) {
    auto session = open();
    const std::string path = "/sessions/" + session.reference + "/invoices";
    EXPECT_EQ(client().get(path, token).status, 200);
    EXPECT_EQ(client().get(path).status, 401);
    EXPECT_EQ(client().get(path, "unknown").status, 401);
    // With a valid token, an unknown session is reported by the same code that the
    // session_not_found fault gives.
    EXPECT_EQ(client().get("/sessions/20261217-SO-0000000000-0000000000-00/invoices", token).exception_code(), 21173);

    peer().advance_clock(std::chrono::seconds(601));
    EXPECT_EQ(client().get(path, token).status, 401) << "expired";
    token = log_in(client(), seller, "token");
    // The session opened under the old token is open to the new one. This success also shows that
    // the 401 below comes from the revocation and not from expiry.
    EXPECT_EQ(client().get(path, token).status, 200);
    peer().revoke_tokens(seller);
    EXPECT_EQ(client().get(path, token).status, 401) << "revoked";
}

} // namespace
