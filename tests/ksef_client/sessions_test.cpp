// Online sessions against the KSeF peer, which decrypts every invoice and
// checks its sizes and hashes; UPO answers the peer does not give come from a
// small fake peer.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ksef/sessions.hpp"
#include "ksef_peer/documents.hpp"
#include "login.hpp"
#include "support/fake_http.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using app_lib::log::Level;

namespace {

constexpr const char* seller_nip = "5265877635";
constexpr std::string_view sessions_target = "app_lib::ksef::sessions";

// Gives success and failure one text form. An unexpected success reads "<ok>" and so fails a
// comparison with an error message.
std::string display(const auto& result) { return result ? std::string("<ok>") : result.error().display(); }

} // namespace

// Every test starts logged in, with the key for session encryption fetched and an empty journal.
class OnlineSessions : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        ksef_peer::Account account;
        account.nip = seller_nip;
        account.tokens = {"token"};
        // The account has to exist before log_in below, which uses its NIP and its token.
        peer().add_account(account);
        // The empty pause makes the client's waits return at once, so retries cost the tests no
        // time.
        client_ =
            *ksef_client_new(db::KsefEnvironment::Test, peer().api_url(), {.pause = [](std::chrono::milliseconds) {}});
        access_ = ksef_client_test::log_in(*client_, seller_nip, "token");
        key_ = MUST(to_result(symmetric_key_encryption_key(*client_)));
        // Login and the key request have left entries in the journal; without this, a test that
        // expects an empty journal would fail.
        peer().clear_journal();
    }
    // The client goes first, while the peer it talks to still exists.
    void TearDown() override {
        client_.reset();
        KsefPeerTest::TearDown();
    }

    // Asks up to ten times without sleeping. Codes 100 and 150 count as not final; any other code,
    // a refusal included, is returned for the caller to judge.
    InvoiceStatusResponse final_status(const OnlineSession& session, const std::string& reference) {
        for (int i = 0; i < 10; ++i) {
            auto status =
                MUST(to_result(get_session_invoice_status(*client_, access_, session.reference_number, reference)));
            if (status.status.code != 100 && status.status.code != 150) return status;
        }
        // The failure is recorded but the test runs on with an empty status, so callers still
        // check the code before using the rest.
        ADD_FAILURE() << "no final status";
        return {};
    }

    // Returns the first match in journal order. A test that sends several such requests clears the
    // journal between them to get the one it means.
    nlohmann::json last_body(std::string_view path_end) {
        for (const auto& request : peer().journal())
            if (request.path.ends_with(path_end)) return nlohmann::json::parse(request.body);
        ADD_FAILURE() << "no request to " << path_end;
        return nullptr;
    }

    std::shared_ptr<KsefClient> client_;
    std::string access_;
    crypto::RsaPublicKey key_;
};

TEST_F(OnlineSessions, AnInvoiceTravelsEncryptedAndComesBackWithItsUpo) {
    // Capturing starts before the session opens, because the record of the opening is checked at
    // the end.
    test_support::LogCapture logs;
    auto session = open_online_session(*client_, access_, key_);
    ASSERT_TRUE(session) << display(session);
    EXPECT_FALSE(session->valid_until.empty());
    const std::string document = ksef_peer::generate_fa3({seller_nip, "3935777054", "FV/1/2026", "2026-03-01"});
    auto reference = send_session_invoice(*client_, access_, *session, document);
    ASSERT_TRUE(reference) << display(reference);

    // The request describes the invoice twice: size and hash of the plain document, and size and
    // hash of the ciphertext. The latter are taken over the raw bytes, hence the base64 decoding
    // before they are compared.
    const auto body = last_body("/invoices");
    EXPECT_EQ(body["invoiceSize"], document.size());
    EXPECT_EQ(body["invoiceHash"], crypto::sha256_base64(document));
    const auto ciphertext = MUST(crypto::base64_decode(body["encryptedInvoiceContent"].get<std::string>()));
    EXPECT_EQ(body["encryptedInvoiceSize"], ciphertext.size());
    EXPECT_EQ(body["encryptedInvoiceHash"], crypto::sha256_base64(ciphertext));
    // The session object keeps its key and IV, which lets the test undo the encryption and prove
    // that exactly the document was sent.
    EXPECT_EQ(MUST(crypto::aes256_cbc_decrypt(session->key, session->iv, ciphertext)), document);

    // Closed at once; the status is read after the close.
    EXPECT_TRUE(close_online_session(*client_, access_, session->reference_number));
    const auto status = final_status(*session, *reference);
    ASSERT_EQ(status.status.code, 200u) << status.status.description;
    // The number is optional, and the UPO is fetched by it, so the test stops here if it is
    // absent.
    ASSERT_TRUE(status.ksef_number);
    auto upo = fetch_session_upo(*client_, access_, session->reference_number, *status.ksef_number);
    ASSERT_TRUE(upo) << display(upo);
    // The document's hash inside the UPO ties the receipt to this invoice and not just to the
    // session.
    EXPECT_NE(upo->find(crypto::sha256_base64(document)), std::string::npos);
    EXPECT_TRUE(logs.contains(Level::Info, sessions_target, "KSeF session opened: ref=" + session->reference_number));
    EXPECT_TRUE(logs.contains(Level::Info, sessions_target, "KSeF session closed: ref=" + session->reference_number));
}

TEST_F(OnlineSessions, SizesCountBytesAndPaddingAddsAWholeBlock) {
    auto session = MUST(to_result(open_online_session(*client_, access_, key_)));
    struct Case {
        std::string invoice;
        std::size_t size;
        std::size_t encrypted;
    };
    // "ą" takes two bytes in UTF-8, so 500 letters must be reported as 1000. A count of characters
    // would give 500.
    std::string polish;
    for (int i = 0; i < 500; ++i) polish += "ą";
    // CBC padding fills up to the next multiple of 16 and always adds at least one byte. So 1000
    // bytes grow to 1008, while 1008, already 63 full blocks, gains a whole block and becomes
    // 1024.
    const std::vector<Case> cases = {
        {std::string(1000, 'x'), 1000, 1008}, {std::string(1008, 'x'), 1008, 1024}, {polish, 1000, 1008}};
    for (const auto& c : cases) {
        // Needed in each round, or last_body could return the request of an earlier case.
        peer().clear_journal();
        (void)send_session_invoice(*client_, access_, session, c.invoice); // not FA(3): refused later or now
        const auto body = last_body("/invoices");
        EXPECT_EQ(body["invoiceSize"], c.size);
        EXPECT_EQ(body["encryptedInvoiceSize"], c.encrypted);
        // A SHA-256 hash has 32 bytes, which is 44 characters in base64; a hex digest would have
        // 64.
        EXPECT_EQ(body["invoiceHash"].get<std::string>().size(), 44u);
        EXPECT_TRUE(body["invoiceSize"].is_number());
    }
}

TEST_F(OnlineSessions, EachSessionHasItsOwnKeyAndRefusedKeysSendNothing) {
    auto first = MUST(to_result(open_online_session(*client_, access_, key_)));
    auto second = MUST(to_result(open_online_session(*client_, access_, key_)));
    // Both openings use the same public key, so the difference must come from a fresh symmetric
    // key and IV for each session.
    EXPECT_NE(first.key.view(), second.key.view());
    EXPECT_NE(first.iv.view(), second.iv.view());
    const auto opened = last_body("/sessions/online");
    // 344 base64 characters hold 256 bytes, the output size of a 2048-bit RSA key.
    EXPECT_EQ(opened["encryption"]["encryptedSymmetricKey"].get<std::string>().size(), 344u);
    EXPECT_EQ(opened["formCode"]["systemCode"], "FA (3)");

    peer().clear_journal();
    // One byte too small: OAEP with SHA-256 uses 66 bytes, so 97 leave room for 31 and the
    // symmetric key has 32. The explicit length 3 is needed because the second string contains a
    // zero byte, which would otherwise end it.
    const crypto::RsaPublicKey small{std::string(97, '\xff'), std::string("\x01\x00\x01", 3)};
    test_support::LogCapture logs;
    EXPECT_EQ(display(open_online_session(*client_, access_, small)),
              "Nie udało się zaszyfrować faktury do wysyłki w KSeF.");
    EXPECT_TRUE(
        logs.contains(Level::Error, "app_lib::ksef::client",
                      "Nie udało się zaszyfrować faktury do wysyłki w KSeF. (RSA-OAEP encryption error: message "
                      "of 32 bytes too long for a 97-byte modulus)"));
    // The encryption fails before any request is made, so the peer sees nothing.
    EXPECT_TRUE(peer().journal().empty());
    // A line break cannot be part of a header value, so the token is refused with a message of its
    // own.
    EXPECT_EQ(display(open_online_session(*client_, "bad\ntoken", key_)),
              "Token dostępu KSeF zawiera znaki, których nie da się wysłać w nagłówku zapytania.");
}

TEST_F(OnlineSessions, CloseJudgesItsOwnStatus) {
    auto session = MUST(to_result(open_online_session(*client_, access_, key_)));
    // Added only after the session is open, since opening posts to a path with the same beginning
    // and could use up the fault.
    peer().add_fault(ksef_peer::Fault::rate_limited("POST /sessions/online", "30"));
    auto limited = close_online_session(*client_, access_, session.reference_number);
    ASSERT_FALSE(limited);
    // Closing reports a 429 as a plain Http error with status and body, not as RateLimited with a
    // wait.
    ASSERT_TRUE(limited.error().is<KsefError::Http>());
    EXPECT_EQ(limited.error().as<KsefError::Http>()->status, 429);
    EXPECT_NE(limited.error().as<KsefError::Http>()->body.find("Too Many Requests"), std::string::npos);

    peer().add_fault(ksef_peer::Fault::server_error("POST /sessions/online", 500, ksef_peer::ErrorBody::Empty));
    test_support::LogCapture logs;
    // The same session can be closed again here, as the first attempt was answered by the fault.
    auto failed = close_online_session(*client_, access_, session.reference_number);
    EXPECT_EQ(display(failed), "KSeF jest chwilowo niedostępny (HTTP 500).");
    // The user's text says "temporarily unavailable", and the converted error must agree by
    // counting as transient.
    EXPECT_TRUE(app_lib::is_transient(failed.error().to_error()));
    EXPECT_TRUE(logs.contains(Level::Error, sessions_target, "KSeF session close HTTP 500 Internal Server Error: "));
}

TEST_F(OnlineSessions, UpoErrorsFromThePeer) {
    auto session = MUST(to_result(open_online_session(*client_, access_, key_)));
    // The path as the warning should show it, without the host. No invoice was sent in this
    // session, so the KSeF number is just a well-formed sample.
    const std::string path =
        "/sessions/" + session.reference_number + "/invoices/ksef/5265877635-20260301-0A1B2C3D4E5F-AB/upo";
    peer().add_fault(ksef_peer::Fault::upo_not_ready());
    test_support::LogCapture logs;
    auto missing =
        fetch_session_upo(*client_, access_, session.reference_number, "5265877635-20260301-0A1B2C3D4E5F-AB");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<KsefError::Http>()) << display(missing);
    EXPECT_EQ(missing.error().as<KsefError::Http>()->status, 400);
    bool warned = false;
    // Searched by prefix because the peer's JSON body follows; the closing brace shows that the
    // body is logged too.
    for (const auto& record : logs.records())
        warned |= record.level == Level::Warn &&
                  record.message.starts_with("KSeF UPO fetch HTTP 400 Bad Request for " + path + ": {");
    EXPECT_TRUE(warned);

    peer().add_fault(ksef_peer::Fault::rate_limited("GET /sessions/", std::nullopt));
    // The fault carries no Retry-After, and the message then speaks of 1 minute.
    EXPECT_EQ(
        display(fetch_session_upo(*client_, access_, session.reference_number, "5265877635-20260301-0A1B2C3D4E5F-AB")),
        "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min.");
}

TEST(UpoBodies, OnlyTextsThatLookLikeXmlPass) {
    test_support::FakeHttpPeer http;
    std::string answer;
    // The handler holds answer by reference and reads it when a request comes in, so each round
    // sets it before fetching.
    http.server().Get(R"(/v2/sessions/S/invoices/ksef/K/upo)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/xml");
    });
    http.start();
    auto client = *ksef_client_new(db::KsefEnvironment::Test, http.base_url() + "/v2");
    // "ż" is two bytes long. The 200 characters kept in the log are thus 400 bytes, and a cut by
    // bytes would keep only 100 letters.
    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += "ż";
    struct Case {
        std::string body;
        std::string result; // the text returned, or the error
        std::string logged; // the ERROR record, when one is due
    };
    const std::string unreadable = "KSeF przysłał odpowiedź, której program nie odczytał.";
    // Leading blank lines are accepted and returned unchanged, but the first character after them
    // must be "<". A body of whitespace alone is logged as not XML, and only a body of no bytes as
    // empty.
    const std::vector<Case> cases = {
        {"\n\n<?xml version=\"1.0\"?><UPO/>", "\n\n<?xml version=\"1.0\"?><UPO/>", ""},
        {"", unreadable, "KSeF returned empty UPO response for K in session S"},
        {"\n \n", unreadable, "KSeF UPO response does not appear to be XML (first 200 chars): \n \n"},
        {"x<UPO/>", unreadable, "KSeF UPO response does not appear to be XML (first 200 chars): x<UPO/>"},
        {long_text, unreadable,
         "KSeF UPO response does not appear to be XML (first 200 chars): " + long_text.substr(0, 400)},
    };
    for (const auto& c : cases) {
        answer = c.body;
        // A new capture per round keeps a record of an earlier case from satisfying this one.
        test_support::LogCapture logs;
        auto upo = fetch_session_upo(*client, "T", "S", "K");
        EXPECT_EQ(upo ? *upo : upo.error().display(), c.result);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(Level::Error, sessions_target, c.logged)) << c.logged;
        }
    }
}
