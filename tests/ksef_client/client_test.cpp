// The request frame: the answer rules on hand-made answers, and the
// operations against the KSeF peer and small fake peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "crypto/primitives.hpp"
#include "crypto/xades.hpp"
#include "ksef/client.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_http.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using app_lib::log::Level;
using test_support::LogCapture;

namespace {

// The log target under which the client's records are expected; LogCapture compares it together
// with level and message.
constexpr std::string_view client_target = "app_lib::ksef::client";
// Stands in log messages alone: the answers given with it are made by hand, and nothing is sent to
// it.
const std::string url = "https://ksef.example/v2/sessions/online";

// Builds an answer as the HTTP layer would hand it over, so that the answer rules can be tested
// without a connection.
net::Response answer(long status, std::string body, std::vector<net::Header> headers = {}) {
    net::Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// Turns success into "<ok>", so a table can hold good and failed results in one column of expected
// texts.
template <class T> std::string error_text(const KsefResult<T>& result) {
    return result ? std::string("<ok>") : result.error().display();
}

// Builds a client for the test environment. Its options pass through unchanged, and a refused
// address fails the test with the client's own message.
std::shared_ptr<KsefClient> client_for(std::string base_url, KsefClientOptions options = {}) {
    auto client = ksef_client_new(db::KsefEnvironment::Test, std::move(base_url), std::move(options));
    EXPECT_TRUE(client) << (client ? "" : client.error().display());
    return *client;
}

} // namespace

// Each answer is told in the program's own sentence, by its status or KSeF's
// code; KSeF's own words stand on a line of their own after it, and nothing
// of an answer that is no KSeF record (a page, a reason phrase) is shown.
TEST(KsefAnswerRules, StatusAndBodyDecideTheError) {
    // One answer and the sentence it must lead to, with "<ok>" for a body that was read.
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    const std::string refused = "KSeF odrzucił zapytanie programu";
    // The first entry of the exception list gives the code, the description and the details,
    // joined as "A [b; c]"; a second entry is not shown. Without an entry the serviceCode stands
    // in as the code, and without either the sentence ends with no code. An exception record
    // outranks the status, so the 401 with code 21405 is told as a refused request and not as a
    // bad access token. JSON without such a record counts as no KSeF answer and is told by its
    // status.
    const std::vector<Case> cases = {
        {200, R"({"referenceNumber":"20250625-EE-1"})", "<ok>"},
        {201, " \n{\"referenceNumber\":\"R\"}\t", "<ok>"},
        {503, "", "KSeF jest chwilowo niedostępny (HTTP 503)."},
        {599, "", "KSeF jest chwilowo niedostępny (HTTP 599)."},
        {500, "Internal Server Error", "KSeF jest chwilowo niedostępny (HTTP 500)."},
        {401, R"({"title":"Unauthorized","status":401})", "KSeF nie przyjął tokenu dostępu programu (HTTP 401)."},
        {403, "", "KSeF odmówił dostępu: dane logowania firmy nie dają do tego uprawnień (HTTP 403)."},
        {502, "<html><body>Bad gateway</body></html>", "KSeF jest chwilowo niedostępny (HTTP 502)."},
        {404, R"({"status":{"code":404}})", "KSeF nie zna tego, o co zapytał program (HTTP 404)."},
        {418, "", refused + " (HTTP 418)."},
        {400,
         R"({"exception":{"serviceCode":"S","exceptionDetailList":[{"exceptionCode":21405,"exceptionDescription":"A","details":["b","c"]},{"exceptionCode":1}]}})",
         refused + " (kod 21405).\nOdpowiedź KSeF: A [b; c]"},
        {401, R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405}]}})", refused + " (kod 21405)."},
        {400, R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405,"details":["b"]}]}})",
         refused + " (kod 21405).\nOdpowiedź KSeF: [b]"},
        {400, R"({"exception":{"exceptionDetailList":[{"exceptionDescription":"A"}]}})",
         refused + ".\nOdpowiedź KSeF: A"},
        {400, R"({"exception":{"serviceCode":"S","exceptionDetailList":[]}})", refused + " (kod S)."},
        {450, R"({"exception":{}})", refused + "."},
        // Null lists, as the description allows, keep the code and the message.
        {400, R"({"exception":{"serviceCode":"S","exceptionDetailList":null}})", refused + " (kod S)."},
        {400,
         R"({"exception":{"exceptionDetailList":[{"exceptionCode":21173,"exceptionDescription":"A","details":null}]}})",
         refused + " (kod 21173).\nOdpowiedź KSeF: A"},
        // A revoked token: what to do next comes first.
        {400,
         R"({"exception":{"exceptionDetailList":[{"exceptionCode":21301,"exceptionDescription":"Brak autoryzacji.","details":["Token KSeF został unieważniony."]}]}})",
         "KSeF odmówił autoryzacji (kod 21301). Jeśli token KSeF firmy został unieważniony, wygeneruj nowy i wpisz go "
         "na stronie KSeF w programie.\nOdpowiedź KSeF: Brak autoryzacji. [Token KSeF został unieważniony.]"},
        {429, "ignored", "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
    };
    // InvoiceSendResponse is chosen for its single field in these bodies, referenceNumber; the
    // error rules do not depend on the type being read.
    for (const auto& c : cases)
        EXPECT_EQ(error_text(handle_ksef_response<InvoiceSendResponse>(answer(c.status, c.body), url)), c.expected)
            << c.status << " " << c.body;
}

// An error page that is not a KSeF record is kept for the log as what it
// says, never its markup.
TEST(KsefAnswerRules, AnErrorPageIsToldWithoutItsMarkup) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // Twice the length that is kept: the page text is cut to 200 characters and an ellipsis marks
    // the cut.
    const std::string words(400, 'a');
    // Tags part words, so a title and a heading become "Service Unavailable 503". Styles, scripts
    // and comments go with their contents, even where a script holds something like a tag.
    // Entities are decoded after the markup is gone, so &lt;tu&gt; stays as the visible text <tu>.
    // A < that opens no tag, an unknown entity and a number that is not valid are left as they
    // stand, and runs of white space shrink to one space.
    const std::vector<Case> cases = {
        {"<html><head><title>Service Unavailable</title></head><body><h1>503</h1></body></html>",
         "Service Unavailable 503"},
        {"<!DOCTYPE html>\n<html><head><style>h1 { color: red; }</style><script>var a = '<b>';</script></head>\n"
         "<body>\n  <p>Spr&#243;buj&nbsp;p&#243;&#x017A;niej &amp; wr&#243;&#263; &lt;tu&gt;</p><!-- <p>x</p> -->"
         "</body></html>",
         "Spróbuj później & wróć <tu>"},
        {"  upstream   connect error\n", "upstream connect error"},
        {"a < b, &unknown; & &#xZZ;", "a < b, &unknown; & &#xZZ;"},
        {"<p>" + words + "</p>", std::string(200, 'a') + "…"},
        {"<html><body></body></html>", ""},
    };
    for (const auto& c : cases) {
        // The status is the same for each body, so the differences below come from the body alone.
        auto read = handle_ksef_response<InvoiceSendResponse>(answer(503, c.body), url);
        ASSERT_FALSE(read);
        const auto* http = read.error().as<KsefError::Http>();
        ASSERT_NE(http, nullptr) << c.body;
        // The cleaned text is kept in the error for the log, while the sentence for the user names
        // just the status.
        EXPECT_EQ(http->body, c.expected) << c.body;
        EXPECT_EQ(read.error().display(), "KSeF jest chwilowo niedostępny (HTTP 503).");
    }
}

TEST(KsefAnswerRules, UnreadableSuccessBodiesAreParseErrorsWithAShortPreview) {
    // Four ways to fail after a 200: nothing at all, an object without its required field, text
    // after the JSON, and a page. A good status must not turn them into a half-filled result.
    for (const std::string body : {"", "{}", R"({"referenceNumber":"R"} trailing)", "<html/>"}) {
        LogCapture logs;
        auto read = handle_ksef_response<InvoiceSendResponse>(answer(200, body), url);
        ASSERT_FALSE(read) << body;
        ASSERT_TRUE(read.error().is<KsefError::ResponseParse>()) << body;
        // The user gets one general sentence; the parser's detail goes to the log together with
        // the address.
        EXPECT_EQ(read.error().display(), "KSeF przysłał odpowiedź, której program nie odczytał.");
        const auto records = logs.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.level == Level::Error && r.message.starts_with("KSeF response parse error on " + url + ": ");
        })) << "the reader's words go to the log";
    }

    // 1,201 bytes whose byte 500 falls inside a two-byte character.
    std::string body = "x";
    // One byte for the x and 600 times two bytes for ą make the 1,201 bytes.
    for (int i = 0; i < 600; ++i) body += "ą";
    LogCapture logs;
    EXPECT_FALSE(handle_ksef_response<InvoiceSendResponse>(answer(200, body), url));
    // Cutting at byte 500 would leave half a character, so the preview steps back to 499 bytes,
    // the x and 249 whole letters. The full size is added because the text was cut.
    EXPECT_TRUE(logs.contains(Level::Debug, client_target,
                              "Raw response body: " + body.substr(0, 499) + "…(1201 bytes total)"));
    logs.clear();
    const std::string short_body = "[1,2]";
    EXPECT_FALSE(handle_ksef_response<InvoiceSendResponse>(answer(200, short_body), url));
    // A body below the limit is logged whole, without the ellipsis and the size.
    EXPECT_TRUE(logs.contains(Level::Debug, client_target, "Raw response body: [1,2]"));
}

TEST(KsefAnswerRules, TokenAnswersNeverReachTheLog) {
    LogCapture logs;
    // The refresh token is a number where a string is due, so reading fails after a good access
    // token. This is the path on which other types log the start of the body, which here would
    // write the access token to the log.
    const std::string body = R"({"accessToken":{"token":"SECRET-ACCESS"},"refreshToken":{"token":17}})";
    auto read = handle_ksef_response<TokenRedeemResponse>(answer(200, body), url);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display().find("SECRET"), std::string::npos);
    EXPECT_FALSE(logs.any_message_contains("SECRET"));
    // The record is missing altogether for this type, so a new kind of answer that carries tokens
    // needs the same treatment.
    EXPECT_FALSE(logs.any_message_contains("Raw response body"));
}

TEST(KsefAnswerRules, BodiesAreDecodedByTheirCharset) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string text; // "<fails>" when the body cannot be read
    };
    // No content type means UTF-8, and a byte that is not UTF-8 becomes the replacement character
    // U+FFFD. The parameter name may be in any case and its value in quotes. The literals with
    // \xFF and \xBD are split before the b, since a hex escape would otherwise take that letter as
    // one more digit.
    const std::vector<Case> cases = {
        {"", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "zażółć"},
        {"application/json; charset=utf-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"text/plain; Charset=\"ISO-8859-2\"", "\xB1\xEA", "ąę"},
        {"text/plain;charset=windows-1250", "\x9C", "ś"},
        {"text/plain; charset=no-such-charset", "x", "<fails>"},
    };
    for (const auto& c : cases) {
        // body_text fails for a charset it does not know; it does not guess one.
        auto text = net::body_text(answer(200, c.body, {{"Content-Type", c.content_type}}));
        EXPECT_EQ(text ? *text : std::string("<fails>"), c.text) << c.content_type;
    }
    // A body that cannot be read: a parse error after 2xx, an empty body otherwise.
    const net::Header unknown{"Content-Type", "text/plain; charset=no-such-charset"};
    EXPECT_EQ(error_text(handle_ksef_response<InvoiceSendResponse>(answer(200, "x", {unknown}), url)),
              "KSeF przysłał odpowiedź, której program nie odczytał.");
    // After an error status the unreadable body is of no consequence: the status still decides,
    // and the failure stays an HTTP error.
    EXPECT_EQ(error_text(handle_ksef_response<InvoiceSendResponse>(answer(500, "x", {unknown}), url)),
              "KSeF jest chwilowo niedostępny (HTTP 500).");
}

// Without a pause of its own the client waits until the interval ends or
// the work of the thread (its net::StopScope) is stopped.
TEST(KsefClientPause, AStopOfTheWorkEndsIt) {
    // Nothing is requested from this address; the client is needed for its pause alone.
    const auto client = *ksef_client_new(db::KsefEnvironment::Test, "http://127.0.0.1:9/api/v2");
    // False means the interval ran out, true that the work was stopped and the caller should end.
    EXPECT_FALSE(client->pause(std::chrono::milliseconds(1)));
    std::stop_source stop;
    // Binds the stop token to this thread. The next call shows that a scope without a requested
    // stop changes nothing.
    const net::StopScope scope(stop.get_token());
    EXPECT_FALSE(client->pause(std::chrono::milliseconds(1)));
    // Stops the work from another thread while this one is already waiting. Being declared after
    // the stop source, the thread is joined before the source it refers to is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // An hour cannot pass in a test, so returning at all shows that the stop woke the wait.
    EXPECT_TRUE(client->pause(std::chrono::hours(1)));
    // The stop was requested before this call, so it must be noticed at the start too and not just
    // during the wait.
    EXPECT_TRUE(client->pause(std::chrono::hours(1)));
}

TEST(KsefRetryAfter, OnlyDecimalSecondsCount) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t seconds;
        std::optional<std::string> logged; // the quoted value of the ERROR record
    };
    // A single plus sign, leading zeros and outer blanks are accepted. The largest 64-bit number
    // still counts, and one more overflows and falls back to 60. A date falls back as well. A
    // missing header gives 60 silently, while an empty one was sent and is therefore logged as
    // unreadable.
    const std::vector<Case> cases = {
        {std::nullopt, 60, std::nullopt},
        {"120", 120, std::nullopt},
        {" 120 ", 120, std::nullopt},
        {"+5", 5, std::nullopt},
        {"0", 0, std::nullopt},
        {"007", 7, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"-1", 60, "\"-1\""},
        {"1.5", 60, "\"1.5\""},
        {"18446744073709551616", 60, "\"18446744073709551616\""},
        {"", 60, "\"\""},
        {"++5", 60, "\"++5\""},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 60, "\"Wed, 21 Oct 2015 07:28:00 GMT\""},
        {"5\xC4\x85", 60, "\"<non-ASCII>\""},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        std::vector<net::Header> headers;
        // An absent value adds no header at all, which is a different case from a header with an
        // empty value.
        if (c.header) headers.push_back({"Retry-After", *c.header});
        EXPECT_EQ(parse_retry_after(answer(429, "", headers)), c.seconds) << c.header.value_or("<none>");
        const auto records = logs.records();
        // A header that was read, or was never sent, must leave no record; an ERROR here would be
        // noise on an ordinary 429.
        if (!c.logged) {
            EXPECT_TRUE(records.empty()) << c.header.value_or("<none>");
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << *c.header;
        EXPECT_EQ(records[0].level, Level::Error);
        // The value is quoted so that an empty one can be seen. One with bytes outside ASCII is
        // replaced by a marker and not copied into the log.
        EXPECT_EQ(records[0].message,
                  "KSeF sent an unparseable Retry-After header (" + *c.logged + ") — falling back to 60s");
    }
}

// Which failures count as temporary is read from the error's kind and
// status, as every variant's to_error gives them.
TEST(KsefErrorTexts, AuthFailureDisplayAndTransientErrors) {
    // Details follow the description after being trimmed, and empty ones are dropped, so "A.", "
    // b. " and "" make "A. b." without stray spaces or a doubled full stop.
    EXPECT_EQ(KsefError(KsefError::AuthFailed{"A.", {" b. ", ""}, 415}).display(),
              "Uwierzytelnianie KSeF nie powiodło się (kod 415): A. b.");
    // A description of nothing but dots says nothing, so "brak opisu" is shown in its place.
    EXPECT_EQ(KsefError(KsefError::AuthFailed{"...", {}, 415}).display(),
              "Uwierzytelnianie KSeF nie powiodło się (kod 415): brak opisu");
    EXPECT_EQ(KsefError(KsefError::Message{"tekst"}).display(), "tekst");
    EXPECT_EQ(KsefError(KsefError::Crypto{"Nie udało się zaszyfrować."}).display(), "Nie udało się zaszyfrować.");

    using net::TransportFault;
    // Each network fault counts as temporary, the stopped one included, and so does a 502; a 404
    // does not. A rate limit is not in this group although its text says to try later, since it
    // carries a wait of its own. Minutes are rounded up with one as the least: 60 seconds give 1,
    // 61 give 2, and 0 gives 1.
    for (const auto& [error, transient, text] : std::vector<std::tuple<KsefError, bool, std::string>>{
             {KsefError::Network{TransportFault::Connect, "x"}, true, "Brak połączenia z KSeF."},
             {KsefError::Network{TransportFault::Timeout, "x"}, true, "KSeF nie odpowiedział na czas."},
             {KsefError::Network{TransportFault::NoAnswer, "x"}, true, "KSeF zamknął połączenie bez odpowiedzi."},
             {KsefError::Network{TransportFault::Body, "x"}, true, "Odpowiedź KSeF nie dotarła w całości."},
             {KsefError::Network{TransportFault::Stopped, "x"}, true,
              "Zapytanie do KSeF przerwane: praca jest zatrzymywana."},
             {KsefError::Network{TransportFault::Other, "x"}, true, "Nie udało się połączyć z KSeF."},
             {KsefError::Http{502, "y"}, true, "KSeF jest chwilowo niedostępny (HTTP 502)."},
             {KsefError::Http{404, "z"}, false, "KSeF nie zna tego, o co zapytał program (HTTP 404)."},
             {KsefError::RateLimited{60}, false, "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
             {KsefError::RateLimited{61}, false, "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 2 min."},
             {KsefError::RateLimited{0}, false, "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min."},
             {KsefError::Api{"21405", "A"}, false, "KSeF odrzucił zapytanie programu (kod 21405).\nOdpowiedź KSeF: A"},
             {KsefError::ResponseParse{"x"}, false, "KSeF przysłał odpowiedź, której program nie odczytał."},
         }) {
        EXPECT_EQ(error.display(), text);
        // Judged on the converted error, so a variant whose to_error lost its kind or status would
        // fail here.
        EXPECT_EQ(app_lib::is_transient(error.to_error()), transient) << text;
    }
}

TEST(KsefAddresses, PathSegmentsAndRedaction) {
    // Real reference numbers consist of letters, digits and hyphens and must pass unchanged, or
    // KSeF would be asked about another number.
    for (const std::string real : {"20250625-SE-2A3B4C5D6E-7F", "5265877635-20250626-010080DD2B5E-26"})
        EXPECT_EQ(path_segment(real), real);
    // The dots stay, but the slashes, question mark and hash are encoded, so the value remains one
    // segment and can neither climb to another path nor start a query.
    EXPECT_EQ(path_segment("../a b?c=d#e/f"), "..%2Fa%20b%3Fc%3Dd%23e%2Ff");
    // A line break is encoded too, so no header line can come out of a path.
    EXPECT_EQ(path_segment("x\r\nHost: y"), "x%0D%0AHost%3A%20y");
    // The query may carry a signature, so it is cut for the log. The ellipsis shows that there was
    // one, and an address without a query is left alone.
    EXPECT_EQ(redact_url_query("https://h/p?sig=abc&x=1"), "https://h/p?…");
    EXPECT_EQ(redact_url_query("https://h/p"), "https://h/p");

    // An address without a scheme is refused when the client is built, before there is anything to
    // send.
    auto built = ksef_client_new(db::KsefEnvironment::Test, "no-scheme/v2");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "Nie udało się połączyć z KSeF.");
    // The origin is scheme, host and port if one is given; the path and the query are left out.
    EXPECT_EQ(client_for("https://api-test.ksef.mf.gov.pl/v2")->origin(), "https://api-test.ksef.mf.gov.pl");
    EXPECT_EQ(client_for("http://127.0.0.1:8700/api/v2?x")->origin(), "http://127.0.0.1:8700");
}

TEST(KsefApiAddress, DefaultsAndOverrides) {
    using db::KsefEnvironment;
    // An empty variable counts as one that is not set, so the default address applies.
    test_support::ScopedEnv no_test("TOLVKA_KSEF_API_URL_TEST", "");
    EXPECT_EQ(settings::ksef_api_base_url(KsefEnvironment::Test), "https://api-test.ksef.mf.gov.pl/v2");
    EXPECT_EQ(settings::ksef_api_base_url(KsefEnvironment::Demo), "https://api-demo.ksef.mf.gov.pl/v2");
    EXPECT_EQ(settings::ksef_api_base_url(KsefEnvironment::Production), "https://api.ksef.mf.gov.pl/v2");
    // Each environment reads a variable of its own; this one replaces the demo address that was
    // the default two checks earlier.
    test_support::ScopedEnv demo("TOLVKA_KSEF_API_URL_DEMO", "http://127.0.0.1:9/api/v2");
    EXPECT_EQ(settings::ksef_api_base_url(KsefEnvironment::Demo), "http://127.0.0.1:9/api/v2");
}

// The shorter status polls of a peer on this machine: the setting's range,
// and a client that keeps a status's usual pause when it is shorter or when
// its pauses are injected.
TEST(KsefPollInterval, TheSettingShortensOnlyTheRealPausesOfPolls) {
    using std::chrono::milliseconds;
    // Whole milliseconds from 10 to 5000 are accepted, both ends included. Values outside, a sign,
    // a unit or an empty text leave the setting unset; they are not moved to the nearest limit.
    const std::pair<std::optional<std::string>, std::optional<milliseconds>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},     {"10", milliseconds(10)}, {"5000", milliseconds(5000)},
        {"9", std::nullopt},          {"5001", std::nullopt}, {"-100", std::nullopt},   {"100ms", std::nullopt},
    };
    for (const auto& [text, interval] : cases) {
        // An absent text leaves the variable out of the environment, which the first case needs.
        const test_support::ScopedEnv value("TOLVKA_KSEF_POLL_INTERVAL_MS", text);
        EXPECT_EQ(settings::ksef_poll_interval(), interval) << text.value_or("(unset)");
    }

    auto client = [](KsefClientOptions options) {
        return MUST(
            to_result(ksef_client_new(db::KsefEnvironment::Test, "http://127.0.0.1:9/api/v2", std::move(options))));
    };
    const auto shortened = client({.poll_interval = milliseconds(100)});
    // The shorter of the two wins: 100 replaces the usual 5000 but does not lengthen a pause of
    // 50.
    EXPECT_EQ(shortened->poll_interval(milliseconds(5000)), milliseconds(100));
    EXPECT_EQ(shortened->poll_interval(milliseconds(50)), milliseconds(50));
    EXPECT_EQ(client({})->poll_interval(milliseconds(2000)), milliseconds(2000));
    // With injected pauses the usual length is kept, so tests that record pauses, such as the
    // login poll's check for 2000 ms, do not depend on the setting.
    const auto injected = client({.pause = [](milliseconds) {}, .poll_interval = milliseconds(100)});
    EXPECT_EQ(injected->poll_interval(milliseconds(2000)), milliseconds(2000));
}

TEST(KsefStatusExtensions, BlankValuesCountAsAbsent) {
    StatusInfo status{440, "Duplikat", std::nullopt, std::nullopt};
    // Without an extensions map the lookup finds nothing, just as with a missing key.
    EXPECT_EQ(extension_value(status, "originalKsefNumber"), std::nullopt);
    status.extensions = std::map<std::string, std::optional<std::string>>{
        {"originalKsefNumber", " 123 "}, {"empty", ""}, {"blank", " \t\r\n"}, {"null", std::nullopt}};
    // Blanks decide whether there is a value at all but are not removed from one: " 123 " comes
    // back as it was sent.
    EXPECT_EQ(extension_value(status, "originalKsefNumber"), " 123 ");
    // The lower-case spelling is among the missing ones, because keys are compared with regard to
    // case.
    for (const char* key : {"empty", "blank", "null", "originalksefnumber", "missing"})
        EXPECT_EQ(extension_value(status, key), std::nullopt) << key;
}

// ---- against the KSeF peer

class KsefOperations : public test_support::KsefPeerTest {
  protected:
    // Makes a new client at each call. One that is still alive keeps its connections open, which
    // matters to tests that stop the peer.
    std::shared_ptr<KsefClient> client(KsefClientOptions options = {}) {
        return client_for(peer().api_url(), std::move(options));
    }
    // Returns the requests in the order in which the peer received them; the tests below rely on
    // that order when they index the list.
    std::vector<ksef_peer::JournalEntry> requests() { return peer().journal(); }
};

TEST_F(KsefOperations, HeadersOfEachOperation) {
    // The answers to the seven calls are thrown away on purpose: whether the peer accepts them is
    // beside the point, and the headers are read from its journal.
    auto ksef = client();
    (void)ksef_get_json_with_continuation<SessionsQueryResponse>(*ksef, "/sessions?pageSize=10", "T1", "C+/=1");
    (void)ksef_get_json<SessionsQueryResponse>(*ksef, "/sessions?pageSize=10", "T2");
    (void)ksef_post_json<SessionOpenResponse>(*ksef, "/sessions/online", "{}", "T3");
    (void)ksef_post_xml<AuthTokenResponse>(*ksef, "/auth/xades-signature", "<a/>");
    (void)ksef_post_empty<TokenRedeemResponse>(*ksef, "/auth/token/redeem", "T4");
    (void)ksef_get_xml(*ksef, "/invoices/ksef/X", "T5");
    (void)ksef_post_empty_raw(*ksef, "/sessions/online/X/close", std::nullopt);

    const auto sent = requests();
    // Must stop the test on a mismatch, as the indexes below follow the order of the calls.
    ASSERT_EQ(sent.size(), 7u);
    // The continuation token goes out exactly as given, with its plus, slash and equals sign not
    // encoded, since KSeF has to get back what it issued.
    EXPECT_EQ(sent[0].header("x-continuation-token"), "C+/=1");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer T1");
    // The plain GET leaves the header out and does not send an empty one.
    EXPECT_EQ(sent[1].header("x-continuation-token"), std::nullopt);
    EXPECT_EQ(sent[2].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[2].body, "{}");
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer T3");
    EXPECT_EQ(sent[3].header("Content-Type"), "application/xml");
    EXPECT_EQ(sent[3].header("Accept"), "application/json");
    // The signed XML login has no token yet, so no Authorization header may go with it.
    EXPECT_FALSE(sent[3].authorization);
    EXPECT_EQ(sent[4].method, "POST");
    EXPECT_EQ(sent[4].body, "");
    // A POST without a body names no content type.
    EXPECT_EQ(sent[4].header("Content-Type"), std::nullopt);
    // The two XML calls are opposites: posting XML still asks for JSON back, while fetching an
    // invoice asks for XML.
    EXPECT_EQ(sent[5].header("Accept"), "application/xml");
    EXPECT_EQ(sent[5].header("Authorization"), "Bearer T5");
    // An absent token means no header, and not a "Bearer" with nothing after it.
    EXPECT_FALSE(sent[6].authorization);
    for (const auto& request : sent) EXPECT_EQ(request.header("User-Agent"), std::nullopt) << request.path;
}

TEST_F(KsefOperations, HeaderValuesThatCouldSplitTheRequestAreRefusedBeforeSending) {
    auto ksef = client();
    const std::string refusal = "Token dostępu KSeF zawiera znaki, których nie da się wysłać w nagłówku zapytania.";
    // A line break followed by a header, a lone line feed, a zero byte and the control character
    // 0x7F. The length is given for the zero byte because a plain literal would end before it.
    for (const std::string& bad :
         std::vector<std::string>{"T\r\nX-Injected: 1", "T\n", std::string("T\0", 2), "T\x7F"}) {
        EXPECT_EQ(error_text(ksef_get_json<SessionsQueryResponse>(*ksef, "/sessions", bad)), refusal);
        // Here the access token is good and the continuation token is bad; it stands in a header
        // as well and is refused with the same sentence.
        EXPECT_EQ(error_text(ksef_get_json_with_continuation<SessionsQueryResponse>(*ksef, "/sessions", "T", bad)),
                  refusal);
        EXPECT_EQ(error_text(ksef_post_json<SessionOpenResponse>(*ksef, "/sessions/online", "{}", bad)), refusal);
        EXPECT_EQ(error_text(ksef_post_empty<TokenRedeemResponse>(*ksef, "/auth/token/redeem", bad)), refusal);
        EXPECT_EQ(error_text(ksef_get_xml(*ksef, "/invoices/ksef/X", bad)), refusal);
        EXPECT_EQ(error_text(ksef_post_empty_raw(*ksef, "/sessions/online/X/close", bad)), refusal);
    }
    // An empty journal shows that the check comes before sending, for each of the calls above.
    EXPECT_TRUE(requests().empty());
    // A tab may stand in a header value.
    (void)ksef_get_json<SessionsQueryResponse>(*ksef, "/sessions", "T\tU");
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(KsefOperations, RateLimitsServerErrorsAndRevokedTokens) {
    auto ksef = client();
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /security", "30"));
    auto no_header = ksef_peer::Fault::rate_limited("GET /security", std::nullopt);
    // The second fault lets one request pass, the one the first fault answers, so the two come in
    // turn: 30 seconds from the header, then 60 for its absence.
    no_header.skip = 1;
    peer().add_fault(no_header);
    // The error keeps the number of seconds, so the caller can record the exact block.
    for (const std::uint64_t seconds : {30u, 60u}) {
        auto limited = ksef_get_json<PublicKeyCertificates>(*ksef, "/security/public-key-certificates", {});
        ASSERT_FALSE(limited);
        ASSERT_TRUE(limited.error().is<KsefError::RateLimited>());
        EXPECT_EQ(limited.error().as<KsefError::RateLimited>()->retry_after_secs, seconds);
    }

    // Both rate limits are used up by now, so the next request meets this fault.
    peer().add_fault(ksef_peer::Fault::server_error("GET /security", 503, ksef_peer::ErrorBody::Html));
    auto html = ksef_get_json<PublicKeyCertificates>(*ksef, "/security/public-key-certificates", {});
    ASSERT_FALSE(html);
    ASSERT_TRUE(html.error().is<KsefError::Http>());
    EXPECT_EQ(html.error().as<KsefError::Http>()->status, 503);
    // The peer's page arrives over a real connection and is reduced to its words, as in the rules
    // on hand-made answers.
    EXPECT_EQ(html.error().as<KsefError::Http>()->body, "Service Unavailable 503");
    EXPECT_TRUE(app_lib::is_transient(html.error().to_error()));

    // Unknown access token: 401 as the peer answers it.
    auto unauthorized = ksef_get_json<SessionsQueryResponse>(*ksef, "/sessions?pageSize=10", "no-such-token");
    ASSERT_FALSE(unauthorized);
    // Either form is accepted, because the body the peer sends with its 401 decides whether the
    // client reads an exception record or goes by the status.
    const bool is_401 =
        (unauthorized.error().is<KsefError::Http>() && unauthorized.error().as<KsefError::Http>()->status == 401) ||
        unauthorized.error().is<KsefError::Api>();
    EXPECT_TRUE(is_401) << unauthorized.error().display();
    // The peer's journal confirms the status itself, which the Api variant accepted above would
    // not show.
    EXPECT_EQ(requests().back().status, 401);
}

TEST_F(KsefOperations, TransportFailuresAreNetworkErrors) {
    LogCapture logs;
    // The client gives up after 200 ms while the answer takes 1500, a gap wide enough for a slow
    // machine.
    auto slow = client({.timeout = std::chrono::milliseconds(200)});
    peer().add_fault(ksef_peer::Fault::slow("GET /security", std::chrono::milliseconds(1500)));
    auto timed_out = ksef_get_json<PublicKeyCertificates>(*slow, "/security/public-key-certificates", {});
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is<KsefError::Network>()) << timed_out.error().display();
    EXPECT_TRUE(app_lib::is_transient(timed_out.error().to_error()));
    EXPECT_EQ(timed_out.error().display(), "KSeF nie odpowiedział na czas.");

    // Nothing listens on the port of a stopped peer.
    const std::string base = peer().api_url();
    peer().stop();
    auto gone = client_for(base);
    struct Case {
        std::function<std::optional<std::string>()> call;
        std::string log_prefix;
    };
    // A generic lambda, since the operations return results of different types and the table needs
    // one signature. No text means that the call succeeded.
    auto failure = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error().display();
    };
    const std::vector<Case> cases = {
        {[&] { return failure(ksef_get_json<SessionsQueryResponse>(*gone, "/sessions", "T")); }, "KSeF GET "},
        {[&] { return failure(ksef_post_json<SessionOpenResponse>(*gone, "/sessions/online", "{}", "T")); },
         "KSeF POST "},
        {[&] { return failure(ksef_post_xml<AuthTokenResponse>(*gone, "/auth/xades-signature", "<a/>")); },
         "KSeF POST "},
        {[&] { return failure(ksef_post_empty<TokenRedeemResponse>(*gone, "/auth/token/redeem", "T")); }, "KSeF POST "},
        {[&] { return failure(ksef_get_xml(*gone, "/invoices/ksef/X", "T")); }, "KSeF GET "},
        {[&] { return failure(ksef_post_empty_raw(*gone, "/sessions/online/X/close", "T")); }, "KSeF POST "},
    };
    // Matched to the cases by position, so a case added or moved needs the same change here. The
    // words in brackets tell in the log which operation failed.
    const std::vector<std::string> suffixes = {" network error: ",       " network error: ",
                                               " (XML) network error: ", " (empty body) network error: ",
                                               " (raw) network error: ", " (raw empty) network error: "};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Cleared for each call, so a record of the call before cannot satisfy the check.
        logs.clear();
        const auto text = cases[i].call();
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(*text, "Brak połączenia z KSeF.");
        const auto records = logs.records();
        ASSERT_FALSE(records.empty()) << i;
        // The failure must be the last record written, and at ERROR level.
        EXPECT_EQ(records.back().level, Level::Error);
        EXPECT_TRUE(records.back().message.starts_with(cases[i].log_prefix + base)) << records.back().message;
        EXPECT_NE(records.back().message.find(suffixes[i]), std::string::npos) << records.back().message;
    }
}

// Parts lie on a storage host of their own: any https address (or the API's
// own scheme), its method, never the access token.
TEST_F(KsefOperations, DownloadsTakeThePackagesAddressesWithoutTheToken) {
    auto ksef = client();
    const std::string storage = peer().storage_origin();
    struct Refused {
        std::string url, method, text;
    };
    // The address goes to the log without its query.
    const std::vector<Refused> refused = {
        {"ftp://storage.example/1?sig=abc", "GET", "GET ftp://storage.example/1?…"},
        {"file:///etc/passwd", "GET", "GET file:///etc/passwd"},
        {"http://user@evil.example/x?sig=1", "GET", "GET http://user@evil.example/x?…"},
        {"", "GET", "GET "},
        {storage + "/storage/exports/A/1?sig=x", "POST", "POST " + storage + "/storage/exports/A/1?…"},
    };
    for (const auto& c : refused) {
        LogCapture logs;
        EXPECT_EQ(error_text(ksef_download(*ksef, c.url, c.method)),
                  "KSeF podał adres części paczki faktur, którego program nie pobiera.")
            << c.url;
        // The refusal is logged with method and address; the query is replaced by "?…" because it
        // may hold the storage signature.
        EXPECT_TRUE(logs.contains(Level::Error, client_target,
                                  "KSeF gave a package part address that is not fetched: " + c.text))
            << c.url;
    }
    EXPECT_TRUE(requests().empty());

    // The method is accepted in lower case. This request does reach the storage, which does not
    // know the package, so its 404 is told like any other.
    EXPECT_EQ(error_text(ksef_download(*ksef, storage + "/storage/exports/NONE/1?sig=x", "get")),
              "KSeF nie zna tego, o co zapytał program (HTTP 404).");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The address comes from an answer and leads to another host, so the access token must not
    // travel with it.
    EXPECT_FALSE(sent[0].authorization);

    peer().add_fault(ksef_peer::Fault::rate_limited("GET /storage", "7"));
    // Without a method given the download is a GET, as the fault that matches it shows. The
    // storage's rate limit is handed on like the API's.
    auto limited = ksef_download(*ksef, storage + "/storage/exports/A/1?sig=x");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().to_error().retry_after, std::chrono::seconds(7));

    // A fresh client: one holding a kept-alive connection would delay the peer's stop.
    ksef.reset();
    peer().stop();
    LogCapture logs;
    // The signature is replaced by a word that can be searched for, to show that a failed
    // connection does not bring the query into the log either.
    auto failed = ksef_download(*client_for(peer().api_url()), storage + "/storage/exports/A/1?sig=SECRET");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Brak połączenia z KSeF.");
    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.message.starts_with("Download failed for " + storage + "/storage/exports/A/1?…: ");
    }));
    EXPECT_FALSE(logs.any_message_contains("SECRET"));
}

// ---- Ministry of Finance keys

namespace {

// A small peer that serves one settable certificate list and counts how often it is asked. Its
// handler runs on server threads while the test changes the answer, so the answer and the counter
// are touched under the mutex.
struct CertificateListPeer {
    std::mutex mutex;
    std::string answer;
    int requests = 0;
    test_support::FakeHttpPeer http; // after what its handler uses, so its threads end first

    CertificateListPeer() {
        http.server().Get("/v2/security/public-key-certificates",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard lock(mutex);
                              ++requests;
                              // Checked at each request: the public keys are fetched without
                              // logging in.
                              EXPECT_FALSE(req.has_header("Authorization"));
                              res.set_content(answer, "application/json");
                          });
        // The route is registered before the server starts, so no request can arrive without it.
        http.start();
    }
    void set(std::string body) {
        std::lock_guard lock(mutex);
        answer = std::move(body);
    }
    int count() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// Writes one entry of the list as JSON. The first usage opens with a quote and the later ones with
// a comma and a quote; an empty list gives "usage":[], which one test needs.
std::string certificate_entry(const ksef_peer::Bytes& der, std::vector<std::string> usages) {
    std::string list;
    for (const auto& usage : usages) list += (list.empty() ? "\"" : ",\"") + usage + "\"";
    return R"({"certificate":")" + ksef_peer::base64_encode(der) + R"(","validFrom":"2026-01-01T00:00:00Z","usage":[)" +
           list + "]}";
}

} // namespace

TEST(MfKeys, FetchedOnceAndCachedByUsage) {
    const auto& keys = ksef_peer::shared_keys();
    CertificateListPeer peer;
    // One certificate serves two usages, so the cache has to file the same key under both names.
    peer.set("[" + certificate_entry(keys.token_certificate_der(), {"KsefTokenEncryption"}) + "," +
             certificate_entry(keys.symmetric_certificate_der(), {"SymmetricKeyEncryption", "Other"}) + "]");
    auto ksef = client_for(peer.http.base_url() + "/v2");
    LogCapture logs;
    // The first lookup fetches the list and stores the keys of all its usages, not just the one
    // asked for.
    const auto symmetric = symmetric_key_encryption_key(*ksef);
    ASSERT_TRUE(symmetric) << symmetric.error().display();
    // Compared with the key read straight from the peer's certificate, so a mix-up of the two
    // certificates would show.
    EXPECT_EQ(*symmetric, MUST(crypto::parse_mf_public_key(std::string(keys.symmetric_certificate_der().begin(),
                                                                       keys.symmetric_certificate_der().end()))));
    EXPECT_TRUE(symmetric_key_encryption_key(*ksef));
    EXPECT_TRUE(token_encryption_key(*ksef));
    EXPECT_EQ(MUST(to_result(mf_public_key(*ksef, "Other"))), *symmetric);
    // Four lookups of three usages cost one request.
    EXPECT_EQ(peer.count(), 1);
    EXPECT_EQ(logs.count(Level::Info, client_target, "Fetching MF public key certificates from KSeF API"), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, client_target, "Cached MF public key for usage: Other"));
}

// A send reads the cached key while a refused one is fetched again on another
// thread: every reader sees the whole cache, the old one or the new one (the
// ThreadSanitizer build finds any access outside the cache's lock).
TEST(MfKeys, ReadWhileFetchedAgainOnOtherThreads) {
    const auto& keys = ksef_peer::shared_keys();
    CertificateListPeer peer;
    peer.set("[" + certificate_entry(keys.token_certificate_der(), {"KsefTokenEncryption"}) + "," +
             certificate_entry(keys.symmetric_certificate_der(), {"SymmetricKeyEncryption"}) + "]");
    auto ksef = client_for(peer.http.base_url() + "/v2");
    // Fills the cache before the threads start, so the readers find a key from the beginning and
    // have no reason to fetch.
    const auto expected = MUST(to_result(symmetric_key_encryption_key(*ksef)));

    // Several threads add to it, hence atomic; assertions are left to the main thread after the
    // others have ended.
    std::atomic<int> failures{0};
    {
        // The threads are joined when this block ends, so the two numbers below are final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                // A refetch always asks KSeF, even with the key in the cache. A missing key or a
                // different one counts as a failure.
                for (int i = 0; i < 15; ++i)
                    if (auto key = refetch_public_key(*ksef, "SymmetricKeyEncryption"); !key || *key != expected)
                        ++failures;
            });
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // A reader must never meet an emptied cache between two answers: it would fail or
                // fetch, and the request count would give that away.
                for (int i = 0; i < 300; ++i)
                    if (auto key = symmetric_key_encryption_key(*ksef); !key || *key != expected) ++failures;
            });
    }
    EXPECT_EQ(failures.load(), 0);
    // One request to fill the cache and two threads with 15 refetches each make 31; the 1,200
    // reads add none.
    EXPECT_EQ(peer.count(), 31);
}

TEST(MfKeys, FaultyAnswersLeaveTheCacheAsItWas) {
    const auto& keys = ksef_peer::shared_keys();
    CertificateListPeer peer;
    auto ksef = client_for(peer.http.base_url() + "/v2");

    // Only the token key: the symmetric one is missing, the token key is cached.
    peer.set("[" + certificate_entry(keys.symmetric_certificate_der(), {}) + "," +
             certificate_entry(keys.token_certificate_der(), {"KsefTokenEncryption"}) + "]");
    LogCapture logs;
    // The list was read without fault, but the symmetric certificate names no usage and is passed
    // over, so the error is about the missing usage.
    EXPECT_EQ(error_text(symmetric_key_encryption_key(*ksef)),
              "KSeF nie podał klucza publicznego o przeznaczeniu SymmetricKeyEncryption.");
    EXPECT_TRUE(logs.contains(Level::Warn, client_target, "MF certificate has no usage strings, skipping"));
    EXPECT_TRUE(token_encryption_key(*ksef));
    // The failed lookup still stored the token key, which is now found without a second request.
    EXPECT_EQ(peer.count(), 1);

    struct Case {
        std::string body;
        std::string error;
        std::string logged; // the beginning of the ERROR record, with the cause
    };
    const std::string unreadable = "KSeF podał klucze publiczne, których program nie odczytał.";
    // The list is taken as a whole: in the second case a good symmetric key stands beside a broken
    // entry, and nothing is stored. AAAA is valid Base64 but decodes to three zero bytes, which
    // are no certificate. An object in place of the list fails earlier, as an unreadable answer.
    const std::vector<Case> cases = {
        {"[]", "KSeF nie podał żadnego klucza publicznego.",
         "KSeF nie podał żadnego klucza publicznego. (no certificates returned)"},
        {"[" + certificate_entry(keys.symmetric_certificate_der(), {"SymmetricKeyEncryption"}) +
             R"(,{"certificate":"not base64!","usage":["KsefTokenEncryption"]}])",
         unreadable, unreadable + " (a certificate is not Base64: "},
        {R"([{"certificate":"AAAA","usage":["SymmetricKeyEncryption"]}])", unreadable,
         unreadable + " (a certificate does not read: Failed to parse X.509 DER: "},
        {"{}", "KSeF przysłał odpowiedź, której program nie odczytał.", "KSeF response parse error on "},
    };
    for (const auto& c : cases) {
        // The symmetric key is still missing from the cache, so each case leads to a new request
        // and gets its own answer.
        peer.set(c.body);
        const int before = peer.count();
        logs.clear();
        EXPECT_EQ(error_text(symmetric_key_encryption_key(*ksef)), c.error) << c.body;
        const auto records = logs.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
            // Just the beginning is compared, because the rest of the record comes from the
            // decoder or the parser.
            return r.level == Level::Error && r.message.starts_with(c.logged);
        })) << c.body;
        // Exactly one request: a faulty answer is neither repeated within the call nor remembered
        // for the next one.
        EXPECT_EQ(peer.count(), before + 1);
        // The token key cached by the first answer is still there, without a request.
        EXPECT_TRUE(token_encryption_key(*ksef));
        EXPECT_EQ(peer.count(), before + 1);
    }
}

TEST_F(KsefOperations, MfKeysNeedNoAuthenticationAndKeepNothingAfterA429) {
    auto ksef = client();
    peer().add_fault(ksef_peer::Fault::rate_limited("GET /security", "5"));
    // The 5 seconds are shown as one minute, the least the text can say.
    EXPECT_EQ(error_text(token_encryption_key(*ksef)),
              "KSeF ograniczył liczbę zapytań. Spróbuj ponownie za ok. 1 min.");
    EXPECT_TRUE(token_encryption_key(*ksef));
    // Served from the cache filled by the lookup before it.
    EXPECT_TRUE(symmetric_key_encryption_key(*ksef));
    const auto sent = requests();
    // The limited request and the good one. The 429 left nothing behind that would answer the
    // second lookup, and the third needed no request.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].authorization);
}
