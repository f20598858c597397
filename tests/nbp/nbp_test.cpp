/*
 * Checks the fetching of NBP exchange rates at three levels: the client against a scripted local
 * server, the request and answer parsers alone, and the application commands on a migrated
 * database. The scripted server records the keys it is asked for, so the tests can prove which
 * days were tried, in what order, and when the cache or an early refusal spared a request. A fetch
 * starts at the day before the given date, steps back a day on 404 and retries a 503 on the same
 * day. Scripts must be set before the fetch that needs them, as a key without one answers 404.
 */
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_state.hpp"
#include "commands/registry.hpp"
#include "core_events/core_events.hpp"
#include "invoices/save_support.hpp"
#include "nbp/client.hpp"
#include "startup/database.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace nbp = app_lib::nbp;
using app_lib::db::models::ExchangeRateInfo;
using nlohmann::json;
using std::string;

namespace {

// NBP's own answers, as the API sends them.
const char* table_a_eur =
    R"({"table":"A","currency":"euro","code":"EUR","rates":[{"no":"048/A/NBP/2024","effectiveDate":"2024-03-08","mid":4.3111}]})";
// The delimiter j is needed because the currency name ends in a parenthesis followed by a quote,
// which would close a plain raw string early.
const char* table_b_afn =
    R"j({"table":"B","currency":"afgani (Afganistan)","code":"AFN","rates":[{"no":"010/B/NBP/2024","effectiveDate":"2024-03-06","mid":0.054764}]})j";

// A fake NBP: scripted answers per "table/CODE/DATE", 404 "Not Found" for the rest.
class FakeNbp {
  public:
    // The three captures of the route are the table letter, the currency code and the date, and
    // they are joined into the key that scripts and expectations use, such as "a/EUR/2024-03-08".
    FakeNbp() {
        peer_.server().Get(R"(/api/exchangerates/rates/(\w)/(\w+)/([0-9-]+)/)",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               string key = fmt::format("{}/{}/{}", request.matches[1].str(), request.matches[2].str(),
                                                        request.matches[3].str());
                               std::lock_guard lock(mutex_);
                               // The request is recorded before its answer is looked up, so the
                               // 404s count too. A request without the format parameter gets a
                               // suffix, which makes an exact comparison of keys fail.
                               requests_.push_back(key + (request.has_param("format") ? "" : " (no format)"));
                               // Indexing creates an empty queue for a key with no script, and the
                               // empty queue then means 404.
                               auto& queue = script_[key];
                               if (queue.empty()) {
                                   response.status = 404;
                                   response.set_content("404 NotFound - Not Found - Brak danych", "text/plain");
                                   return;
                               }
                               auto [status, body] = queue.front();
                               // The last answer stays in the queue and repeats: a script of one
                               // 503 answers 503 to every try, while {503, 503, 200} gives two
                               // failures and then 200 from there on.
                               if (queue.size() > 1) queue.pop_front();
                               response.status = status;
                               response.set_content(body, status == 200 ? "application/json" : "text/plain");
                           });
        peer_.start();
    }
    // Replaces whatever was scripted for the key, including answers not yet used. The lock is
    // needed because the handler reads the script on the server's threads.
    void answer(const string& key, std::vector<std::pair<int, string>> answers) {
        std::lock_guard lock(mutex_);
        script_[key] = {answers.begin(), answers.end()};
    }
    // Returns a copy made under the lock, so a test can inspect it while the server goes on
    // recording.
    std::vector<string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    string base_url() const { return peer_.base_url(); }

  private:
    mutable std::mutex mutex_;
    std::map<string, std::deque<std::pair<int, string>>> script_;
    std::vector<string> requests_;
    test_support::FakeHttpPeer peer_; // after what its handlers use, so its threads end first
};

// fake_ must stay declared before client_, whose constructor takes the address of the running
// server.
class NbpFetch : public ::testing::Test {
  protected:
    NbpFetch() : client_(fake_.base_url()) {}
    FakeNbp fake_;
    nbp::NbpRateClient client_;
};

TEST_F(NbpFetch, StepsBackOverDaysWithoutTableAndCaches) {
    // The 10th and the 9th have no script and answer 404, so a fetch for 2024-03-11 reaches the
    // table of the 8th with its third request. The AFN script stands under table b, which a EUR
    // fetch must not ask.
    fake_.answer("a/EUR/2024-03-08", {{200, table_a_eur}});
    fake_.answer("b/AFN/2024-03-08", {{200, table_b_afn}});
    auto rate = nbp::fetch_nbp_rate(client_, "eur", "2024-03-11");
    ASSERT_TRUE(rate) << rate.error().text();
    EXPECT_EQ(*rate, (ExchangeRateInfo{4.3111, "2024-03-08", "048/A/NBP/2024"}));
    EXPECT_EQ(fake_.requests(), (std::vector<string>{"a/EUR/2024-03-10", "a/EUR/2024-03-09", "a/EUR/2024-03-08"}));

    // The key is the upper-cased code and the date text: "EUR" shares it, nothing is asked again.
    EXPECT_EQ(*nbp::fetch_nbp_rate(client_, "EUR", "2024-03-11"), *rate);
    EXPECT_EQ(fake_.requests().size(), 3u);
    // A Wednesday asks for Tuesday first even though Wednesday has a table.
    fake_.answer("a/EUR/2024-03-12", {{200, table_a_eur}});
    // An empty object has no rates array, so asking for the 13th itself would meet an unusable
    // answer instead of the rate.
    fake_.answer("a/EUR/2024-03-13", {{200, "{}"}});
    EXPECT_TRUE(nbp::fetch_nbp_rate(client_, "EUR", "2024-03-13"));
    EXPECT_EQ(fake_.requests().back(), "a/EUR/2024-03-12");
}

// Nothing is scripted, so each day answers 404. Fourteen days back from 2024-03-10 are ten in
// March and four in February, and 2024 has a 29th, so the last day asked is 2024-02-26.
TEST_F(NbpFetch, GivesUpAfterFourteenRequests) {
    test_support::LogCapture logs;
    auto rate = nbp::fetch_nbp_rate(client_, "usd", "2024-03-11");
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().text(), "Nie znaleziono kursu USD w NBP dla daty 2024-03-11 (sprawdzono do 14 dni wstecz)");
    EXPECT_EQ(fake_.requests().size(), 14u);
    EXPECT_EQ(fake_.requests().back(), "a/USD/2024-02-26");
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, nbp::log_target,
                              "NBP rate not found for USD date 2024-03-11 after 14 iterations lookback"));
}

TEST_F(NbpFetch, RetriesTransientAnswers) {
    // 503, 503, then the table; a 404 starts the retry count afresh.
    fake_.answer("a/EUR/2024-03-10", {{503, "busy"}, {503, "busy"}, {404, "none"}});
    // Three requests go to the 10th and three to the 9th, six in all. Were the retry count carried
    // over from the 10th, the first 503 of the 9th would already end the fetch.
    fake_.answer("a/EUR/2024-03-09", {{503, "busy"}, {503, "busy"}, {200, table_a_eur}});
    test_support::LogCapture logs;
    auto rate = nbp::fetch_nbp_rate(client_, "EUR", "2024-03-11");
    ASSERT_TRUE(rate) << rate.error().text();
    EXPECT_EQ(fake_.requests().size(), 6u);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, nbp::log_target,
                              "NBP API transient error for EUR on 2024-03-09: 503 Service Unavailable (retry 2/2)"));

    // The single 503 repeats, so the first try and two retries use up the day: 6 + 3 = 9 requests.
    // A day that stays unavailable ends the fetch with an error and does not step back, since an
    // earlier table might then pass for the right one.
    fake_.answer("a/CHF/2024-03-10", {{503, "busy"}});
    auto failed = nbp::fetch_nbp_rate(client_, "CHF", "2024-03-11");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API NBP jest chwilowo niedostępne (błąd HTTP 503). Spróbuj ponownie za chwilę.");
    EXPECT_EQ(fake_.requests().size(), 9u);
}

// The wait before a retry is the client's; when the work is stopped meanwhile the fetch gives up.
TEST_F(NbpFetch, AStopDuringTheRetryWaitEndsTheFetch) {
    fake_.answer("a/EUR/2024-03-10", {{503, "busy"}, {503, "busy"}, {200, table_a_eur}});
    std::vector<std::chrono::milliseconds> waits;
    // The pause function stands in for the real wait and returns true to say that the work was
    // stopped meanwhile. The fetch must then end after one wait of retry_step and one request,
    // although the script would have given the table on the third try.
    client_.set_pause([&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        return true;
    });
    auto rate = nbp::fetch_nbp_rate(client_, "EUR", "2024-03-11");
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().text(), "Pobieranie kursu NBP przerwane — praca jest zatrzymywana");
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{nbp::retry_step});
    EXPECT_EQ(fake_.requests().size(), 1u);
}

// The code has the right shape but belongs to no currency with a published rate. The error names
// the field currency_code, and the empty request list proves the refusal came before the network.
TEST_F(NbpFetch, AnUnknownCurrencyNeverReachesNbp) {
    auto refused = nbp::fetch_nbp_rate(client_, "XXX", "2024-03-11");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Nieznany kod waluty: XXX. NBP nie publikuje kursu dla tego kodu.");
    EXPECT_EQ(refused.error().field, "currency_code");
    EXPECT_TRUE(fake_.requests().empty());
    // The currencies of NBP's tables are known, a withdrawn one an older invoice carries included.
    for (const char* code : {"EUR", "USD", "CHF", "GBP", "XDR", "HRK", "THB", "AFN", "ZAR"})
        EXPECT_TRUE(nbp::is_known_currency(code)) << code;
}

// The earlier days are unscripted, so a fetch that stepped back after one of these failures would
// report a rate not found instead of the failure itself.
TEST_F(NbpFetch, FailuresEndAtOnce) {
    fake_.answer("a/EUR/2024-03-10", {{400, "x"}});
    EXPECT_EQ(nbp::fetch_nbp_rate(client_, "EUR", "2024-03-11").error().text(), "API NBP zwróciło błąd HTTP 400");
    // Status 299 is treated as a success, so the body goes to the parser, and "x" is not JSON.
    fake_.answer("a/GBP/2024-03-10", {{299, "x"}});
    EXPECT_EQ(nbp::fetch_nbp_rate(client_, "GBP", "2024-03-11").error().text(),
              "Błąd parsowania odpowiedzi NBP: odpowiedź nie jest czytelnym kursem");
    fake_.answer("a/CZK/2024-03-10", {{200, R"({"rates":[]})"}});
    EXPECT_EQ(nbp::fetch_nbp_rate(client_, "CZK", "2024-03-11").error().text(),
              "Pusta tablica kursów w odpowiedzi NBP");
    // Exactly one more request shows two things: the earlier failure was not remembered, and an
    // empty rates array does not lead to a search of earlier days.
    auto before = fake_.requests().size();
    EXPECT_EQ(nbp::fetch_nbp_rate(client_, "CZK", "2024-03-11").error().text(),
              "Pusta tablica kursów w odpowiedzi NBP");
    EXPECT_EQ(fake_.requests().size(), before + 1) << "a failed fetch caches nothing";
}

TEST(NbpClient, RefusedConnectionAndSwitchedOff) {
    string address;
    {
        // The block ends the server after its address was copied, which leaves a port that refuses
        // connections.
        FakeNbp gone;
        address = gone.base_url();
    }
    nbp::NbpRateClient client(address);
    auto refused = nbp::fetch_nbp_rate(client, "EUR", "2024-03-11");
    ASSERT_FALSE(refused);
    // The message gives the host and port without the scheme, so the expectation cuts the address
    // after "://".
    EXPECT_EQ(refused.error().text(),
              "Błąd połączenia z API NBP: brak połączenia z serwerem " + address.substr(address.find("://") + 3));

    // A client built without an address makes no requests but still answers from its remembered
    // rates, and "eur" finds the entry stored as "EUR".
    nbp::NbpRateClient off;
    off.remember("EUR", "2024-03-11", {4.3, "2024-03-08", "048/A/NBP/2024"});
    EXPECT_EQ(nbp::fetch_nbp_rate(off, "eur", "2024-03-11")->rate, 4.3);
    // The cache compares the date as text: "2024-3-11" is the same day as the remembered
    // "2024-03-11" but misses its entry. It passes the date check, so the fetch goes on to the
    // switched-off source and fails there.
    EXPECT_EQ(nbp::fetch_nbp_rate(off, "EUR", "2024-3-11").error().text(),
              "Brak połączenia z API NBP (źródło kursów wyłączone)");
}

TEST(NbpClient, RequestChecks) {
    struct Case {
        const char* code;
        const char* date;
        const char* error;
    };
    // The code is checked before the date: "E1R" with the date "x" reports the code. 2024-02-30 is
    // well formed but no real day, while 2024-02-29 is accepted because 2024 is a leap year. A
    // null error marks a request that must pass.
    const Case table[] = {
        {"pln", "2024-03-11", "Kurs wymiany nie jest wymagany dla PLN"},
        {"EURO", "2024-03-11", "Nieprawidłowy kod waluty: EURO"},
        {"", "2024-03-11", "Nieprawidłowy kod waluty: "},
        {"E1R", "x", "Nieprawidłowy kod waluty: E1R"},
        // Codes of no currency NBP could publish: refused before any request.
        {"xxx", "2024-03-11", "Nieznany kod waluty: XXX. NBP nie publikuje kursu dla tego kodu."},
        {"XAU", "2024-03-11", "Nieznany kod waluty: XAU. NBP nie publikuje kursu dla tego kodu."},
        {"QQQ", "2024-03-11", "Nieznany kod waluty: QQQ. NBP nie publikuje kursu dla tego kodu."},
        {"EUR", "2024-02-30", "Nieprawidłowy format daty: input is out of range"},
        {"EUR", "2024-02", "Nieprawidłowy format daty: premature end of input"},
        {"EUR", "2024/02/01", "Nieprawidłowy format daty: input contains invalid characters"},
        {"EUR", "2024-02-01T00", "Nieprawidłowy format daty: trailing input"},
        {"usd", "2024-02-29", nullptr},
    };
    for (const auto& c : table) {
        auto checked = nbp::validate_nbp_rate_request(c.code, c.date);
        if (c.error == nullptr) {
            // The assertion guards the dereference below, and the lower-case "usd" must come back
            // as "USD".
            ASSERT_TRUE(checked);
            EXPECT_EQ(checked->code, "USD");
        } else {
            ASSERT_FALSE(checked) << c.code << " " << c.date;
            EXPECT_EQ(checked.error().text(), c.error);
        }
    }
}

TEST(NbpClient, ParsesAnswers) {
    // The text is turned into JSON first, so these cases test the structure of an answer and not
    // its syntax. The code and date passed along appear in the log message.
    auto parse = [](const char* text) { return nbp::parse_nbp_rate_response(json::parse(text), "EUR", "2024-03-10"); };
    // With several rates the first one wins, and the whole number 4 is read as 4.0.
    EXPECT_EQ(
        *parse(R"({"rates":[{"no":"1/A","effectiveDate":"d1","mid":4},{"no":"2/A","effectiveDate":"d2","mid":5}]})"),
        (ExchangeRateInfo{4.0, "d1", "1/A"}));
    // A value of the wrong type counts as missing: the mid "4.1" is text and is not converted, and
    // the table number 1 is a number where text is needed. An array at the top level must be
    // refused in the same way as an object whose rates are no array.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"rates":{}})", "Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')"},
        {R"([])", "Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')"},
        {R"({"rates":[]})", "Pusta tablica kursów w odpowiedzi NBP"},
        {R"({"rates":[{"no":"1","effectiveDate":"d","mid":"4.1"}]})", "Brak kursu w odpowiedzi NBP"},
        {R"({"rates":[{"no":"1","mid":4.1}]})", "Brak daty kursu w odpowiedzi NBP"},
        {R"({"rates":[{"no":1,"effectiveDate":"d","mid":4.1}]})", "Brak numeru tabeli w odpowiedzi NBP"},
    };
    test_support::LogCapture logs;
    for (const auto& [text, error] : refused) EXPECT_EQ(parse(text).error().text(), error) << text;
    // The logged answer is the parsed JSON written out again, and nlohmann::json keeps its keys
    // sorted, so "effectiveDate" comes first although the input began with "no".
    EXPECT_TRUE(logs.contains(
        app_lib::log::Level::Warn, nbp::log_target,
        R"(NBP API missing 'mid' for EUR on 2024-03-10: {"rates":[{"effectiveDate":"d","mid":"4.1","no":"1"}]})"));
}

// ---- the commands, on a real database with a fake NBP behind the setting

class ExchangeRateCommands : public test_support::SandboxTest {
  protected:
    // env_ is built after fake_, and the variable is set before the application state is made, so
    // the commands reach the fake server.
    ExchangeRateCommands() : env_("TOLVKA_NBP_API_URL", fake_.base_url()) {
        fake_.answer("a/EUR/2024-03-08", {{200, table_a_eur}});
        auto pool = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        auto connection = MUST(pool->acquire());
        // Company 1 owns an invoice in each of four statuses, which decide whether the issue date
        // may change. Invoice 10 belongs to company 2 and serves as the one the commands must not
        // find.
        MUST(connection->execute_batch(R"(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274'), (2, 'B', '7740001454');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status) VALUES
              (7, 1, 'issued', 'FV 7', '2024-03-01', 'VAT', 'rejected'),
              (8, 1, 'issued', 'FV 8', '2024-03-01', 'VAT', 'ready_to_send'),
              (9, 1, 'issued', 'FV 9', '2024-03-01', 'VAT', 'accepted'),
              (10, 2, 'issued', 'FV 10', '2024-03-01', 'VAT', 'draft'),
              (11, 1, 'issued', 'FV 11', '2024-03-01', 'VAT', 'sending');
        )"));
        state_ = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, temp_.path(), 1);
        // The recording sink is shared with the fixture, so a test can read the events a command
        // emitted.
        context_ = {state_, {nullptr, events_, nullptr, nullptr}, nullptr};
    }

    // Commands run by name through the real command table, so a test covers the reading of JSON
    // arguments and the form of the reply as well.
    app_lib::commands::CommandReply call(std::string_view name, json args) {
        return app_lib::commands::call_command(app_lib::commands::command_table(), context_, tasks_, name,
                                               std::move(args));
    }
    // If the command succeeds against expectation, the failure is recorded and an empty string
    // returned, because there is no error to read.
    string error_of(std::string_view name, json args) {
        auto outcome = call(name, std::move(args));
        EXPECT_FALSE(outcome) << name;
        return outcome ? string() : outcome.error().get<string>();
    }
    // Takes a connection from the pool held by the state, so the value read is what the command
    // left in the database.
    template <class T> T scalar(const char* query) {
        auto pool = app_lib::app_state::read_db_pool(*state_);
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }

    FakeNbp fake_;
    test_support::ScopedEnv env_;
    std::shared_ptr<app_lib::core_events::RecordingSink> events_ =
        std::make_shared<app_lib::core_events::RecordingSink>();
    app_lib::app_state::SharedAppState state_;
    app_lib::commands::CommandContext context_;
    app_lib::commands::TaskPool tasks_{2};
};

TEST_F(ExchangeRateCommands, FetchAndStoreRate) {
    // The search begins a day before the given date, so 2024-03-09 hits the scripted 8th with its
    // first request.
    auto fetched = call("fetch_nbp_exchange_rate", {{"currencyCode", "eur"}, {"date", "2024-03-09"}});
    ASSERT_TRUE(fetched) << fetched.error().dump();
    EXPECT_EQ(fetched->dump(), R"({"rate":4.3111,"date":"2024-03-08","table_no":"048/A/NBP/2024"})");
    EXPECT_EQ(error_of("fetch_nbp_exchange_rate", {{"currencyCode", "pln"}, {"date", "2024-03-09"}}),
              "Kurs wymiany nie jest wymagany dla PLN");
    // Still one request: the PLN call is refused by the argument check before anything is sent.
    EXPECT_EQ(fake_.requests().size(), 1u);

    // Any status is updated; another company's invoice is not found.
    auto stored = call("update_invoice_nbp_rate", {{"id", 9}, {"currencyCode", "EUR"}, {"date", "2024-03-09"}});
    ASSERT_TRUE(stored) << stored.error().dump();
    EXPECT_EQ(scalar<string>("SELECT nbp_rate || '|' || nbp_rate_date || '|' || nbp_rate_table_no FROM invoices "
                             "WHERE id = 9"),
              "4.3111|2024-03-08|048/A/NBP/2024");
    // The rate for this date is already cached, so the failure comes from the invoice lookup and
    // not from the fetch.
    EXPECT_EQ(error_of("update_invoice_nbp_rate", {{"id", 10}, {"currencyCode", "EUR"}, {"date", "2024-03-09"}}),
              "Nie znaleziono faktury o id=10");
    // The count proves that the refused update wrote nothing to invoice 10.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE nbp_rate IS NOT NULL"), 1);
    EXPECT_TRUE(events_->events().empty());

    auto pool = app_lib::app_state::read_db_pool(*state_);
    auto connection = MUST(pool->acquire());
    // An unknown KSeF number is no error here: the function reports zero rows changed.
    EXPECT_EQ(app_lib::invoices::store_nbp_rate_by_ksef_number(*connection, {1.0, "d", "t"}, "KSEF-X", 1), 0);
}

TEST_F(ExchangeRateCommands, IssueDate) {
    // Invoice 7 is rejected and thus open to change, so the refusal can only come from the month
    // 13.
    EXPECT_EQ(error_of("update_invoice_issue_date", {{"id", 7}, {"issueDate", "2024-13-01"}}),
              "Nieprawidłowy format daty: 2024-13-01");
    EXPECT_EQ(error_of("update_invoice_issue_date", {{"id", 8}, {"issueDate", "2024-03-05"}}),
              "Można zmienić datę tylko na fakturach w statusie szkic, zewnętrzna lub odrzucone.");
    // A row being sent is refused by that cause, whatever else it is.
    EXPECT_EQ(error_of("update_invoice_issue_date", {{"id", 11}, {"issueDate", "2024-03-05"}}),
              "Faktura FV 11 jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.");
    EXPECT_EQ(scalar<string>("SELECT issue_date FROM invoices WHERE id = 11"), "2024-03-01");
    // The capture starts here so that it covers the failed lookup below.
    test_support::LogCapture logs;
    EXPECT_EQ(error_of("update_invoice_issue_date", {{"id", 10}, {"issueDate", "2024-03-05"}}),
              "Nie znaleziono faktury: no rows returned by a query that expected to return at least one row");
    EXPECT_TRUE(
        logs.contains(app_lib::log::Level::Error, "app_lib::util",
                      "Nie znaleziono faktury: no rows returned by a query that expected to return at least one row"));

    // The same invoice that was refused for its bad date is accepted with a valid one, and the
    // command answers with JSON null.
    auto done = call("update_invoice_issue_date", {{"id", 7}, {"issueDate", "2024-03-05"}});
    ASSERT_TRUE(done) << done.error().dump();
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(scalar<string>("SELECT issue_date FROM invoices WHERE id = 7"), "2024-03-05");
    // The capture of events spans the whole test, so this single payload, the id 7, also proves
    // that the refused calls above announced nothing.
    ASSERT_EQ(events_->payloads_of(app_lib::core_events::CoreEvent::InvoiceUpdated), std::vector<json>{json(7)});
    EXPECT_EQ(scalar<string>("SELECT issue_date FROM invoices WHERE id = 8"), "2024-03-01");
}

} // namespace
