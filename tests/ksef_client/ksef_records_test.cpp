// The KSeF API wire records: realistic replies read field by field, the two
// blocks the client writes, the presence and range rules of each record, and
// that a token reply never leaves its token in a log or a failure text.
#include <gtest/gtest.h>

#include "ksef/session_records.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace app_lib::ksef;
using app_lib::records::ThreeState;

template <class T> std::string body_error(std::string_view body) {
    auto read = read_body<T>(body);
    return read ? std::string("<read>") : read.error().text();
}

struct ErrorCase {
    const char* body;
    const char* error; // "<read>" when the body reads
};
template <class T> void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(body_error<T>(c.body), c.error) << c.body;
}

StatusInfo status(std::uint32_t code, std::string description) {
    StatusInfo s;
    s.code = code;
    s.description = std::move(description);
    return s;
}

// ---------------------------------------------------------------- authentication

TEST(KsefAuthRecords, ReadRealisticReplies) {
    auto challenge = MUST(read_body<ChallengeResponse>(
        R"({"challenge": "20250514-CR-226FB7B000-3ACF9BE4C0-10", "timestamp": "2025-07-11T12:23:56.0154302+00:00",
            "timestampMs": 1752236636015, "clientIp": "127.0.0.1"})"));
    EXPECT_EQ(challenge, (ChallengeResponse{"20250514-CR-226FB7B000-3ACF9BE4C0-10", "2025-07-11T12:23:56.0154302+00:00",
                                            1752236636015u}));

    // Members in any order; unknown keys with nested values skipped at the top and inside TokenInfo.
    auto auth = MUST(read_token_reply<AuthTokenResponse>(
        R"({"referenceNumber": "20250514-AU-2DFC46C000-3AC6D5877F-D4", "extra": {"a": [1, {"b": null}]},
            "authenticationToken": {"token": "eyJhbGciOi.tmp", "validUntil": "2025-07-11T12:23:56+00:00",
                                    "claims": [{"x": [true]}]}})"));
    EXPECT_EQ(auth, (AuthTokenResponse{{Secret("eyJhbGciOi.tmp"), "2025-07-11T12:23:56+00:00"},
                                       "20250514-AU-2DFC46C000-3AC6D5877F-D4"}));

    auto rejected = MUST(read_body<AuthStatusResponse>(
        R"({"startDate": "0001-01-01T00:00:00+00:00", "authenticationMethod": "Token",
            "status": {"code": 400, "description": "Uwierzytelnianie zakończone niepowodzeniem",
                       "details": ["Nieważny certyfikat."]}})"));
    auto expected = status(400, "Uwierzytelnianie zakończone niepowodzeniem");
    expected.details = std::vector<std::string>{"Nieważny certyfikat."};
    EXPECT_EQ(rejected.status, expected);

    auto redeemed = MUST(read_token_reply<TokenRedeemResponse>(
        R"({"accessToken": {"token": "access.jwt", "validUntil": "2025-07-11T12:23:56+00:00"},
            "refreshToken": {"token": "refresh.jwt", "validUntil": null}})"));
    EXPECT_EQ(redeemed, (TokenRedeemResponse{{Secret("access.jwt"), "2025-07-11T12:23:56+00:00"},
                                             {Secret("refresh.jwt"), std::nullopt}}));

    auto refreshed = MUST(read_token_reply<TokenRefreshResponse>(R"({"accessToken": {"token": "new.jwt"}})"));
    EXPECT_EQ(refreshed.access_token, (TokenInfo{Secret("new.jwt"), std::nullopt}));
}

TEST(KsefAuthRecords, ChallengeStampIsAnUnsigned64BitNumber) {
    const std::string head = R"({"challenge":"c","timestamp":"t","timestampMs":)";
    for (auto [stamp, error] : std::vector<std::pair<std::string, std::string>>{
             {"18446744073709551615", "<read>"},
             {"0", "<read>"},
             {R"("1752236636015")", R"(invalid type: string "1752236636015", expected u64 at line 1 column 62)"},
             {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 49"},
             {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
             {"null", "invalid type: null, expected u64 at line 1 column 51"},
         }) {
        EXPECT_EQ(body_error<ChallengeResponse>(head + stamp + "}"), error) << stamp;
    }
    EXPECT_EQ(MUST(read_body<ChallengeResponse>(head + "18446744073709551615}")).timestamp_ms, 18446744073709551615u);
    EXPECT_NE(body_error<ChallengeResponse>(head + "18446744073709551616}"), "<read>"); // beyond u64
}

TEST(KsefAuthRecords, PresenceAndShapeRules) {
    expect_errors<ChallengeResponse>({
        {R"({"timestampMs": 1})", "missing field `challenge` at line 1 column 18"},
        {R"({"challenge":"c","timestamp":"t"})", "missing field `timestampMs` at line 1 column 33"},
        {R"({"challenge":"c","timestamp":"t","timestampMs":1,"timestampMs":1})",
         "duplicate field `timestampMs` at line 1 column 62"},
    });
    expect_errors<AuthTokenResponse>({
        {"{}", "missing field `authenticationToken` at line 1 column 2"},
        {R"({"authenticationToken":{"validUntil":"x"},"referenceNumber":"r"})",
         "missing field `token` at line 1 column 41"},
        {R"({"authenticationToken":{"token":"a"},"referenceNumber":"r"} {})",
         "trailing characters at line 1 column 61"},
        {R"({"authenticationToken":{"token":"a"},"referenceNumber":"r",})", "trailing comma at line 1 column 60"},
        {R"({"authenticationToken":{"token":"a","validUntil":null,"validUntil":null},"referenceNumber":"r"})",
         "duplicate field `validUntil` at line 1 column 66"},
    });
    expect_errors<TokenRedeemResponse>({
        {"{}", "missing field `accessToken` at line 1 column 2"},
        {R"({"accessToken":{"token":"a"}})", "missing field `refreshToken` at line 1 column 29"},
        // Another letter case is another key: skipped, so accessToken is missing.
        {R"({"AccessToken":{"token":"a"},"refreshToken":{"token":"b"}})",
         "missing field `accessToken` at line 1 column 58"},
    });
    expect_errors<TokenRefreshResponse>({
        {R"({"accessToken":null})", "invalid type: null, expected struct TokenInfo at line 1 column 19"},
        {R"({"accessToken":{"token":"a","validUntil":null}})", "<read>"},
    });
}

// A failed read of a token reply logs its failure without the body, and the
// failure text itself holds no value taken from the body.
TEST(KsefAuthRecords, FailedTokenReplyLeavesNoTokenInLogOrError) {
    test_support::LogCapture logs;
    const std::string body = R"({"accessToken":{"token":"SECRET-ACCESS"},"refreshToken":"SECRET-REFRESH"})";
    auto read = read_token_reply<TokenRedeemResponse>(body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), R"(invalid type: string "***", expected struct TokenInfo at line 1 column 72)");
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, "app_lib::ksef::wire_records",
                              "KSeF token reply unreadable (TokenRedeemResponse): " + read.error().text()));
    EXPECT_FALSE(logs.any_message_contains("SECRET"));

    // A body that is not JSON at all: only the scanner's text and position.
    logs.clear();
    read = read_token_reply<TokenRedeemResponse>(R"({"accessToken":{"token":"SECRET-ACCESS"})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "EOF while parsing an object at line 1 column 40");
    EXPECT_FALSE(logs.any_message_contains("SECRET"));
}

TEST(KsefAuthRecords, SecretNeverFormatsItsValue) {
    const TokenInfo info{Secret("SECRET-VALUE"), "2025-07-11"};
    EXPECT_EQ(fmt::format("{}", info.token), "***");
    EXPECT_EQ(testing::PrintToString(info.token), "***");
    EXPECT_EQ(info.token.reveal(), "SECRET-VALUE");
    EXPECT_EQ(mask_quoted_values(R"(invalid type: string "a\"b", expected x; string "c")"),
              R"(invalid type: string "***", expected x; string "***")");
}

// ---------------------------------------------------------------- error bodies and status blocks

TEST(KsefErrorRecords, ErrorBodyShapes) {
    const auto full = MUST(read_body<KsefApiErrorBody>(
        R"({"exception": {"exceptionDetailList": [
               {"exceptionCode": 21405, "exceptionDescription": "Błąd walidacji danych wejściowych.",
                "details": ["a", "b"]},
               {"exceptionCode": 4294967295}],
             "referenceNumber": "a1b2c3d4", "serviceCode": "00-c02cc3747020c605-00", "serviceCtx": "srvABCDA",
             "serviceName": "Undefined", "timestamp": "2025-10-11T12:23:56.0154302"}})"));
    using Details = std::vector<KsefExceptionDetail>;
    using Texts = std::vector<std::string>;
    EXPECT_EQ(full, (KsefApiErrorBody{KsefExceptionWrapper{
                        Details{{std::uint32_t{21405}, "Błąd walidacji danych wejściowych.", Texts{"a", "b"}},
                                {std::uint32_t{4294967295}, {}, {}}},
                        "00-c02cc3747020c605-00"}}));

    struct Case {
        const char* body;
        KsefApiErrorBody expected;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", {}},
             {R"({"exception":null})", {}},
             {R"({"exception":{}})", {KsefExceptionWrapper{}}},
             {R"({"exception":{"exceptionDetailList":[{}],"serviceCode":null}})",
              {KsefExceptionWrapper{Details{KsefExceptionDetail{}}, std::nullopt}}},
             {R"({"exception":{"exceptionDetailList":[{"exceptionCode":null,"exceptionDescription":null}]}})",
              {KsefExceptionWrapper{Details{KsefExceptionDetail{}}, std::nullopt}}},
             // The description lets both lists be null: read as absent.
             {R"({"exception":{"exceptionDetailList":null}})", {KsefExceptionWrapper{}}},
             {R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405,"details":null}]}})",
              {KsefExceptionWrapper{Details{{std::uint32_t{21405}, {}, {}}}, std::nullopt}}},
         })
        EXPECT_EQ(MUST(read_body<KsefApiErrorBody>(c.body)), c.expected) << c.body;

    expect_errors<KsefApiErrorBody>({
        {R"({"exception":{"exceptionDetailList":[{"exceptionCode":4294967296}]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 64"},
        {R"({"exception":{"exceptionDetailList":[{"exceptionCode":-1}]}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 56"},
        {R"({"exception":{"exceptionDetailList":[{"exceptionCode":1.0}]}})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 57"},
        {R"({"exception":{"exceptionDetailList":[{"exceptionCode":"21405"}]}})",
         R"(invalid type: string "21405", expected u32 at line 1 column 61)"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"<html>Bad Gateway</html>", "expected value at line 1 column 1"},
    });
}

TEST(KsefErrorRecords, StatusInfoRules) {
    // As it stands in an invoice status reply, with details and extensions.
    auto reply = MUST(read_body<InvoiceStatusResponse>(
        R"({"ordinalNumber": 2, "referenceNumber": "20250626-EE-2F20AD2000-242386DF86-52",
            "status": {"code": 440, "description": "Duplikat faktury", "details": ["Duplikat faktury."],
                       "extensions": {"originalSessionReferenceNumber": "20250626-SO-2F14610000-242991F8C9-B4",
                                      "originalKsefNumber": null, "originalKsefNumber": "5265877635-20250626-01"}}})"));
    auto expected = status(440, "Duplikat faktury");
    expected.details = std::vector<std::string>{"Duplikat faktury."};
    expected.extensions = std::map<std::string, std::optional<std::string>>{
        {"originalKsefNumber", "5265877635-20250626-01"},
        {"originalSessionReferenceNumber", "20250626-SO-2F14610000-242991F8C9-B4"}};
    EXPECT_EQ(reply.status, expected);

    struct Case {
        const char* status;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", "missing field `code` at line 1 column 34"},
             {R"({"code":100})", "missing field `description` at line 1 column 44"},
             {R"({"code":200,"description":"ok","details":null,"extensions":null})", "<read>"},
             {R"({"code":200,"description":"ok","extensions":{"a":"x","b":null}})", "<read>"},
             {R"({"code":200,"description":"ok","extensions":{"a":1}})",
              "invalid type: integer `1`, expected a string at line 1 column 82"},
             {R"({"code":200,"description":"ok","extensions":[]})",
              "invalid type: sequence, expected a map at line 1 column 76"},
             {R"({"code":200,"description":"ok","extensions":{},"extensions":{}})",
              "duplicate field `extensions` at line 1 column 91"},
             {R"({"code":4294967296,"description":"ok"})",
              "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
             {"null", "invalid type: null, expected struct StatusInfo at line 1 column 36"},
         }) {
        std::string body = std::string(R"({"referenceNumber":"r","status":)") + c.status + "}";
        EXPECT_EQ(body_error<InvoiceStatusResponse>(body), c.error) << c.status;
    }
    // details null is none, an empty array is an empty list: kept apart.
    EXPECT_EQ(
        MUST(read_body<AuthStatusResponse>(R"({"status":{"code":1,"description":"d","details":null}})")).status.details,
        std::nullopt);
    EXPECT_EQ(
        MUST(read_body<AuthStatusResponse>(R"({"status":{"code":1,"description":"d","details":[]}})")).status.details,
        std::vector<std::string>{});
    auto both = MUST(
        read_body<AuthStatusResponse>(R"({"status":{"code":1,"description":"d","extensions":{"a":"x","b":null}}})"));
    EXPECT_EQ(both.status.extensions,
              (std::map<std::string, std::optional<std::string>>{{"a", "x"}, {"b", std::nullopt}}));
}

// ---------------------------------------------------------------- public-key certificates

TEST(KsefCertificateRecords, ReadTheList) {
    auto list = MUST(read_body<PublicKeyCertificates>(
        R"([{"certificate": "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A", "certificateId": "35k6IVMTxUPZ",
             "publicKeyId": "QIoAK/Yc3s27", "validFrom": "2024-07-11T12:23:56.0154302+00:00",
             "validTo": "2028-07-11T12:23:56.0154302+00:00", "usage": ["KsefTokenEncryption"]},
            {"certificate": "not base64 at all", "validTo": null, "usage": ["SymmetricKeyEncryption", "kseftokenencryption"]},
            {"certificate": "MIIG"}])"));
    EXPECT_EQ(list,
              (PublicKeyCertificates{
                  {"MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A",
                   "2024-07-11T12:23:56.0154302+00:00",
                   "2028-07-11T12:23:56.0154302+00:00",
                   {"KsefTokenEncryption"}},
                  {"not base64 at all", std::nullopt, std::nullopt, {"SymmetricKeyEncryption", "kseftokenencryption"}},
                  {"MIIG", std::nullopt, std::nullopt, {}},
              }));
    EXPECT_EQ(MUST(read_body<PublicKeyCertificates>(" [ ] \n")), PublicKeyCertificates{});

    expect_errors<PublicKeyCertificates>({
        {R"([{"certificate":"a","usage":null}])", "invalid type: null, expected a sequence at line 1 column 32"},
        {R"([{"certificate":"a"},{"usage":["KsefTokenEncryption"]}])",
         "missing field `certificate` at line 1 column 54"},
        {R"([{"certificate":"a","usage":["x",1]}])",
         "invalid type: integer `1`, expected a string at line 1 column 34"},
        {R"([{"certificate":null}])", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"items":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"certificate":"a","certificate":"a"}])", "duplicate field `certificate` at line 1 column 33"},
    });
}

// ---------------------------------------------------------------- sessions and invoices

TEST(KsefSessionRecords, ReadRealisticReplies) {
    auto opened = MUST(read_body<SessionOpenResponse>(
        R"({"referenceNumber": "20250625-SO-2C3E6C8000-B675CF5D68-07", "validUntil": "2025-07-11T12:23:56.0154302+00:00",
            "extra": {"nested": [1, 2, {"deep": null}]}, "flag": false})"));
    EXPECT_EQ(opened,
              (SessionOpenResponse{"20250625-SO-2C3E6C8000-B675CF5D68-07", "2025-07-11T12:23:56.0154302+00:00"}));
    EXPECT_EQ(MUST(read_body<InvoiceSendResponse>(R"({"referenceNumber": "20250625-EE-319D7EE000-B67F415CDC-2C"})")),
              (InvoiceSendResponse{"20250625-EE-319D7EE000-B67F415CDC-2C"}));

    auto sessions = MUST(read_body<SessionsQueryResponse>(
        R"({"continuationToken": "W3sidG9rZW4iOiIrUklEOn4z",
            "sessions": [{"referenceNumber": "20250925-SO-2F67776000-97273B191A-65",
                          "status": {"code": 200, "description": "Sesja interaktywna przetworzona pomyślnie"},
                          "dateCreated": "2025-09-25T13:48:26.8700925+00:00", "dateUpdated": "2025-09-26T02:16:07+00:00",
                          "validUntil": "2025-09-26T01:48:26.8700925+00:00",
                          "totalInvoiceCount": 4294967295, "successfulInvoiceCount": 0, "failedInvoiceCount": 0}]})"));
    EXPECT_EQ(sessions,
              (SessionsQueryResponse{
                  "W3sidG9rZW4iOiIrUklEOn4z",
                  {{"20250925-SO-2F67776000-97273B191A-65", status(200, "Sesja interaktywna przetworzona pomyślnie"),
                    "2025-09-25T13:48:26.8700925+00:00", std::uint32_t{4294967295}, std::uint32_t{0}}}}));

    auto invoices = MUST(read_body<SessionInvoicesResponse>(
        R"({"invoices": [{"ordinalNumber": 1, "invoiceNumber": "FA/XPWIC-7900685789/06/2025",
                          "ksefNumber": "5265877635-20250626-010080DD2B5E-26",
                          "referenceNumber": "20250918-EE-2F15D39000-242207E5C4-1B",
                          "invoiceHash": "mkht+3m5trnfxlTYhq3QFn74LkEO69MFNlsMAkCDSPA=",
                          "status": {"code": 200, "description": "Sukces"}},
                         {"referenceNumber": "20250918-EE-2", "ksefNumber": null,
                          "status": {"code": 150, "description": "Trwa przetwarzanie"}}]})"));
    EXPECT_EQ(invoices,
              (SessionInvoicesResponse{std::nullopt,
                                       {{"20250918-EE-2F15D39000-242207E5C4-1B", "5265877635-20250626-010080DD2B5E-26",
                                         status(200, "Sukces"), "mkht+3m5trnfxlTYhq3QFn74LkEO69MFNlsMAkCDSPA="},
                                        {"20250918-EE-2", std::nullopt, status(150, "Trwa przetwarzanie")}}}));
}

TEST(KsefSessionRecords, PresenceAndRangeRules) {
    expect_errors<SessionOpenResponse>({
        {R"({"referenceNumber":"r"})", "missing field `validUntil` at line 1 column 23"},
        {R"({"referenceNumber":"r","validUntil":null})", "invalid type: null, expected a string at line 1 column 40"},
        {R"({"referenceNumber":"r","validUntil":"jutro"})", "<read>"},
        {R"({"referenceNumber":"r","referenceNumber":"r","validUntil":"v"})",
         "duplicate field `referenceNumber` at line 1 column 40"},
        {R"({"referenceNumber":"r","validUntil":"v"}x)", "trailing characters at line 1 column 41"},
        {"{\"referenceNumber\":\"r\",\"validUntil\":\"v\"} \r\n\t", "<read>"},
        {R"("r")", R"(invalid type: string "r", expected struct SessionOpenResponse at line 1 column 3)"},
    });
    expect_errors<InvoiceStatusResponse>({
        {R"({"referenceNumber":"r","ksefNumber":"k"})", "missing field `status` at line 1 column 40"},
    });
    expect_errors<SessionsQueryResponse>({
        {R"({"sessions":[]})", "<read>"},
        {"{}", "missing field `sessions` at line 1 column 2"},
        {R"({"sessions":null})", "invalid type: null, expected a sequence at line 1 column 16"},
    });
    const std::string item =
        R"({"sessions":[{"referenceNumber":"r","status":{"code":200,"description":"d"},"dateCreated":"c",)"
        R"("successfulInvoiceCount":1,"totalInvoiceCount":)";
    for (auto [count, error] : std::vector<std::pair<const char*, const char*>>{
             {"0", "<read>"},
             {"4294967295", "<read>"},
             {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 143"},
             {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 151"},
             {"3.0", "invalid type: floating point `3.0`, expected u32 at line 1 column 144"},
         })
        EXPECT_EQ(body_error<SessionsQueryResponse>(item + count + "}]}"), error) << count;
}

TEST(KsefSessionRecords, EncryptionBlockIsWrittenCompact) {
    EXPECT_EQ(app_lib::records::to_compact(EncryptionInfo{"bW9jaw==", "aXY="}),
              R"({"encryptedSymmetricKey":"bW9jaw==","initializationVector":"aXY="})");
    EXPECT_EQ(app_lib::records::to_compact(EncryptionInfo{"a\"b", "c\\d"}),
              R"({"encryptedSymmetricKey":"a\"b","initializationVector":"c\\d"})");
}

// ---------------------------------------------------------------- exports

TEST(KsefExportRecords, OrderBodyIsOneLineInTheServiceOrder) {
    ExportRequest order{
        {app_lib::ksef::SubjectType::Subject2, {ExportDateType::PermanentStorage, "2025-08-28T09:22:13+00:00", {}, {}}},
        {"a2V5", "aXY="}};
    EXPECT_EQ(app_lib::records::to_compact(order),
              R"({"filters":{"subjectType":"Subject2","dateRange":{"dateType":"PermanentStorage",)"
              R"("from":"2025-08-28T09:22:13+00:00"}},)"
              R"("encryption":{"encryptedSymmetricKey":"a2V5","initializationVector":"aXY="}})");

    order.filters.subject_type = app_lib::ksef::SubjectType::Subject3;
    order.filters.date_range = {ExportDateType::Invoicing, "2025-08-01", ThreeState<std::string>("2025-08-31"),
                                ThreeState<bool>(true)};
    EXPECT_EQ(app_lib::records::to_compact(order.filters),
              R"({"subjectType":"Subject3","dateRange":{"dateType":"Invoicing","from":"2025-08-01",)"
              R"("to":"2025-08-31","restrictToPermanentStorageHwmDate":true}})");
}

TEST(KsefExportRecords, ReadReplies) {
    EXPECT_EQ(MUST(read_body<ExportStartResponse>(R"({"referenceNumber": "20251010-EH-1B6C9EB000-4B15D3AEB9-89",
                                                       "x": [{}]})")),
              (ExportStartResponse{"20251010-EH-1B6C9EB000-4B15D3AEB9-89"}));
    EXPECT_EQ(body_error<ExportStartResponse>(R"({"x":1})"), "missing field `referenceNumber` at line 1 column 7");

    const std::string url = "https://ksef-api-storage/storage/00/"
                            "20250925-EH-001.zip.aes?skoid=1ad7&se=2025-06-26T10%3A10%3A54Z&sig=8mKZEU8R%2Fn7w";
    auto done = MUST(read_body<ExportStatusResponse>(
        R"({"status": {"code": 200, "description": "Eksport faktur zakończony sukcesem"},
            "completedDate": "2025-09-16T16:09:40.901091+00:00",
            "package": {"invoiceCount": 10000, "size": 22425060, "isTruncated": true,
                        "lastPermanentStorageDate": "2025-09-11T11:40:40.266578+00:00",
                        "parts": [{"ordinalNumber": 1, "partName": "20250925-EH-001.zip.aes", "method": "GET",
                                   "url": ")" +
        url + R"(", "expirationDate": "2025-09-16T17:09:40+00:00"}]}})"));
    EXPECT_EQ(done, (ExportStatusResponse{status(200, "Eksport faktur zakończony sukcesem"),
                                          ExportPackage{{ExportPart{url, std::uint32_t{1}, "GET"}},
                                                        true,
                                                        "2025-09-11T11:40:40.266578+00:00",
                                                        std::uint32_t{10000}}}));

    struct Case {
        const char* package;
        std::optional<ExportPackage> expected;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, std::nullopt},
             {"null", std::nullopt},
             {"{}", ExportPackage{}},
             {R"({"isTruncated":null,"invoiceCount":null})", ExportPackage{}},
             {R"({"isTruncated":false})", ExportPackage{{}, false, std::nullopt, std::nullopt}},
         }) {
        std::string body = R"({"status":{"code":100,"description":"Eksport faktur w toku"})";
        if (c.package) body += std::string(R"(,"package":)") + c.package;
        body += "}";
        auto read = MUST(read_body<ExportStatusResponse>(body));
        EXPECT_EQ(read.package, c.expected) << body;
    }

    const std::string head = R"({"status":{"code":200,"description":"d"},"package":)";
    for (auto [package, error] : std::vector<std::pair<const char*, const char*>>{
             {R"({"parts":null})", "invalid type: null, expected a sequence at line 1 column 64"},
             {R"({"parts":[],"parts":[]})", "duplicate field `parts` at line 1 column 70"},
             {R"({"parts":[{"url":"u"}]})", "missing field `ordinalNumber` at line 1 column 72"},
             {R"({"parts":[{"ordinalNumber":1}]})", "missing field `url` at line 1 column 80"},
             {R"({"parts":[{"url":"u","ordinalNumber":-1}]})",
              "invalid value: integer `-1`, expected u32 at line 1 column 90"},
             {R"({"parts":[{"url":"u","ordinalNumber":1.5}]})",
              "invalid type: floating point `1.5`, expected u32 at line 1 column 91"},
         })
        EXPECT_EQ(body_error<ExportStatusResponse>(head + package + "}"), error) << package;
    expect_errors<ExportStatusResponse>({
        {R"({"package":{}})", "missing field `status` at line 1 column 14"},
        {R"({"status":null})", "invalid type: null, expected struct StatusInfo at line 1 column 14"},
    });
}

} // namespace
