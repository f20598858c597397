// The white-list client against fake peers: the fallback between the two
// base addresses, the readers of answers and error bodies, and the daily
// quota file shared by processes.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/whitelist_failure.hpp"

#include "support/fake_whitelist.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "whitelist/client.hpp"
#include "whitelist/quota.hpp"

using namespace app_lib;
using namespace app_lib::whitelist;
using app_lib::log::Level;
using test_support::FakeAnswer;
using test_support::FakeWhitelistPeer;

namespace {

// Expected both when the two addresses answer 503 and when a request cannot be sent at all.
constexpr const char* unreachable = "Serwis MF nie odpowiada. Spróbuj ponownie później.";
constexpr const char* unreadable = "Nieczytelna odpowiedź serwisu MF. Spróbuj ponownie później.";

// A loopback address on which nothing listens.
std::string closed_address() {
    // The peer runs only long enough to be given an address, and is stopped before that address is
    // handed out.
    test_support::FakeHttpPeer peer;
    peer.start();
    auto url = peer.base_url();
    peer.stop();
    return url;
}

// The order of the bases matters: the first is asked first and the second serves as the fallback.
WhitelistClient client_of(std::vector<std::string> bases, std::chrono::milliseconds timeout = request_timeout) {
    return MUST(WhitelistClient::open(std::move(bases), timeout));
}

TEST(WhitelistGet, SecondAddressAnswersWhenTheFirstCannot) {
    FakeWhitelistPeer site, api;
    api.add_subject("5260250274", {});
    const auto closed = closed_address();
    test_support::LogCapture logs;
    // The trailing slashes on the second base must be dropped, or the path recorded by the peer
    // would not start with a single slash.
    auto client = client_of({closed, api.base_url() + "//"});
    auto answer = search_subjects(client, {"5260250274"}, "2025-03-07");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(std::get<SubjectData>(answer->entries.at(0).outcome).found);
    EXPECT_EQ(api.requests(), std::vector<std::string>{"/api/search/nips/5260250274?date=2025-03-07"});
    EXPECT_TRUE(logs.any_message_contains("Biała lista: brak połączenia z " + closed));

    // A slow first address runs out of time and the second answers.
    site.delay(std::chrono::milliseconds(1500));
    // The first peer waits 1500 ms against a limit of 300 ms, so running out of time leads to the
    // second address just as a refused connection does.
    auto hurried = client_of({site.base_url(), api.base_url()}, std::chrono::milliseconds(300));
    EXPECT_TRUE(search_subjects(hurried, {"5260250274"}, "2025-03-07"));
}

// Only 503 passes the question on. 500, 429 and 400 are final answers from the first address, so
// asking again elsewhere would just spend another request. After a 503 the second address decides
// the error, as the 404 case shows.
TEST(WhitelistGet, StatusesDecideWhetherTheSecondAddressIsAsked) {
    struct Case {
        FakeAnswer site;
        std::optional<FakeAnswer> api; // none: must not be asked
        test_support::WhitelistFailure expected;
    } cases[] = {
        {{503, ""},
         FakeAnswer{404, FakeWhitelistPeer::error_body("WL-999", "Brak")},
         {"WL-999: Brak", error_kind_temporary}},
        {{503, ""}, FakeAnswer{503, ""}, {unreachable, error_kind_temporary}},
        {{500, ""}, std::nullopt, {"Błąd API MF (HTTP 500)", error_kind_temporary}},
        {{429, ""}, std::nullopt, {"Błąd API MF (HTTP 429)", error_kind_rate_limited}},
        {{400, FakeWhitelistPeer::error_body("WL-191", "Limit")},
         std::nullopt,
         {"WL-191: Limit", error_kind_rate_limited}},
    };
    // New peers for each case keep the request counts separate: one request at the second address
    // if the case gives it an answer, otherwise none.
    for (const auto& c : cases) {
        FakeWhitelistPeer site, api;
        site.fail_next(c.site);
        if (c.api) api.fail_next(*c.api);
        auto client = client_of({site.base_url(), api.base_url()});
        auto answer = check_account_assignment(client, "5260250274", "27114020040000300201355387", "2025-03-07");
        ASSERT_FALSE(answer);
        EXPECT_EQ(test_support::journalled(answer.error()), c.expected) << c.site.status;
        EXPECT_EQ(api.request_count(), c.api ? 1u : 0u) << c.site.status;
    }
}

TEST(WhitelistGet, OtherSendFailuresStopAtOnce) {
    FakeWhitelistPeer api;
    // The scheme "htp" makes the send fail for a reason other than a lost connection or a timeout.
    // The working second address is therefore left alone, although the reported text is the same
    // as for an unreachable service.
    auto client = client_of({"htp://127.0.0.1:1", api.base_url()});
    auto answer = search_subjects(client, {"5260250274"}, "2025-03-07");
    ASSERT_FALSE(answer);
    EXPECT_EQ(test_support::journalled(answer.error()),
              (test_support::WhitelistFailure{unreachable, error_kind_temporary}));
    EXPECT_EQ(api.request_count(), 0u);
}

TEST(WhitelistQueries, RefuseBadInputWithoutARequest) {
    FakeWhitelistPeer api;
    auto client = client_of({api.base_url()});
    // Both ends of the range are refused, 31 numbers and none, and the text names the count. The
    // error is permanent because repeating the same call cannot help.
    const std::vector<std::string> many(31, "5260250274");
    EXPECT_EQ(test_support::journalled(search_subjects(client, many, "2025-03-07").error()),
              (test_support::WhitelistFailure{"Nieprawidłowa liczba NIP-ów w zapytaniu: 31", error_kind_permanent}));
    EXPECT_EQ(search_subjects(client, {}, "2025-03-07").error().text(), "Nieprawidłowa liczba NIP-ów w zapytaniu: 0");
    // Too short, too long, path characters, and a country prefix. "PL52602502" has ten characters
    // like a valid number, so a length check alone would let it through. The number becomes part
    // of the request path, where a slash would change the address asked.
    for (const char* nip : {"526025027", "52602502744", "5260/../1", "PL52602502"})
        EXPECT_EQ(journal_error_kind(search_subjects(client, {nip}, "2025-03-07").error()), error_kind_permanent)
            << nip;
    // 25 digits, a valid number followed by a query mark, and a valid number with a country
    // prefix: only the bare 26 digits are accepted.
    for (const char* nrb :
         {"2711402004000030020135538", "27114020040000300201355387?x", "PL27114020040000300201355387"})
        EXPECT_FALSE(check_account_assignment(client, "5260250274", nrb, "2025-03-07")) << nrb;
    // Month and day need their leading zeros.
    EXPECT_FALSE(check_account_assignment(client, "5260250274", "27114020040000300201355387", "2025-3-7"));
    // A count of zero shows that the input was refused before anything was sent.
    EXPECT_EQ(api.request_count(), 0u);
}

TEST(WhitelistAnswers, SearchBodies) {
    // Each entry gets its own outcome, so a broken one does not spoil its neighbours. An empty
    // subject list means not found, while an entry with neither subjects nor error is a format
    // failure. Of two subjects the first is taken, hence "Czynny" for identifier 3.
    auto answer = parse_search_answer(
        R"({"result":{"requestId":"r1","requestDateTime":"07-03-2025 12:00:00","entries":[
            {"identifier":"1","subjects":[]},
            {"identifier":"2"},
            {"identifier":"3","subjects":[{"statusVat":"Czynny","accountNumbers":["11"]},{"statusVat":"Zwolniony"}]},
            {"identifier":"4","error":{"code":"WL-113","message":"Zły NIP"}},
            {"identifier":"5","error":{"message":"Chwilowo"}}]}})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, "r1");
    const auto& e = answer->entries;
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(std::get<SubjectData>(e[0].outcome), SubjectData{});
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(e[1].outcome)),
              (test_support::WhitelistFailure{"Nieoczekiwany format odpowiedzi MF", error_kind_temporary}));
    EXPECT_EQ(std::get<SubjectData>(e[2].outcome),
              (SubjectData{true, "Czynny", std::nullopt, std::nullopt, false, {"11"}}));
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(e[3].outcome)),
              (test_support::WhitelistFailure{"WL-113: Zły NIP", error_kind_permanent}));
    EXPECT_EQ(test_support::journalled(std::get<app_lib::Error>(e[4].outcome)),
              (test_support::WhitelistFailure{"Chwilowo", error_kind_temporary}));

    // A result without entries is read as an empty list, not as a failure.
    auto empty = parse_search_answer(R"({"result":{"requestId":"r","requestDateTime":"t"}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());

    test_support::LogCapture logs;
    // An empty body is not JSON. The caller gets the general text, while the log names the kind of
    // request that could not be read.
    EXPECT_EQ(test_support::journalled(parse_search_answer("").error()),
              (test_support::WhitelistFailure{unreadable, error_kind_temporary}));
    EXPECT_TRUE(logs.any_message_contains("Biała lista: nieczytelna odpowiedź search: "));
}

TEST(WhitelistAnswers, CheckBodiesAndErrorBodies) {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the value under
    // test.
    auto check = [](std::string_view assigned) {
        return parse_check_answer(
            fmt::format(R"({{"result":{{"accountAssigned":"{}","requestId":"r","requestDateTime":"t"}}}})", assigned));
    };
    EXPECT_TRUE(check("TAK")->account_assigned);
    EXPECT_FALSE(check("NIE")->account_assigned);
    test_support::LogCapture logs;
    // Only the exact spelling is understood. An unknown value must become a failure, since reading
    // it as "not assigned" would turn a format change into a negative answer about the account.
    EXPECT_EQ(test_support::journalled(check("tak").error()),
              (test_support::WhitelistFailure{unreadable, error_kind_temporary}));
    EXPECT_TRUE(logs.contains(Level::Warn, client_log_target, "Biała lista: nieznana wartość accountAssigned: tak"));

    // The text joins code and message, uses whichever is present, or falls back to the HTTP
    // status. For the kind, status 429 wins over any code here, and WL-191 means the limit even
    // under status 500. WL-113 is permanent with status 400 but temporary with 404.
    struct Case {
        std::uint16_t status;
        std::string body;
        test_support::WhitelistFailure expected;
    } cases[] = {
        {429, "", {"Błąd API MF (HTTP 429)", error_kind_rate_limited}},
        {400, "{}", {"Błąd API MF (HTTP 400)", error_kind_temporary}},
        {400, R"({"code":"WL-113"})", {"WL-113", error_kind_permanent}},
        {400, R"({"message":"Zły"})", {"Zły", error_kind_temporary}},
        {404, R"({"code":"WL-113","message":"x"})", {"WL-113: x", error_kind_temporary}},
        {429, R"({"code":"WL-113"})", {"WL-113", error_kind_rate_limited}},
        {400, R"({"code":"WL-196"})", {"WL-196", error_kind_temporary}},
        {400, R"({"code":"WL-100"})", {"WL-100", error_kind_temporary}},
        {500, R"({"code":"WL-191"})", {"WL-191", error_kind_rate_limited}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test_support::journalled(parse_error_answer(c.status, c.body)), c.expected) << c.body;
}

// Each helper works on the quota file in the fixture's own directory, so a test can plant a state,
// spend from it and read back what was stored.
class Quota : public test_support::SandboxTest {
  protected:
    std::filesystem::path dir() const { return temp_.path(); }
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is in the file before the next call reads it.
    void write_file(std::string_view text) const { std::ofstream(dir() / quota_file_name) << text; }
    std::string file() const {
        std::ifstream in(dir() / quota_file_name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool take(QuotaKind kind, StartedBy by, std::string_view day = "2025-03-07") const {
        return try_consume_whitelist_quota(dir(), day, kind, by);
    }
    // Goes on after a refusal, so the result is the number granted out of all tries and not the
    // position of the first refusal.
    int take_all(QuotaKind kind, StartedBy by, int tries) const {
        int granted = 0;
        for (int i = 0; i < tries; ++i) granted += take(kind, by);
        return granted;
    }
};

TEST_F(Quota, DailyCountsFromTheFile) {
    // The two kinds are counted apart: searches are used up at 100 while account checks are still
    // free.
    write_file(R"({"date":"2025-03-07","search":100,"check":0})");
    EXPECT_FALSE(take(QuotaKind::Search, StartedBy::User));
    EXPECT_TRUE(take(QuotaKind::Check, StartedBy::User));

    // A stored day other than the one asked for resets both counts, so only the check just granted
    // remains.
    write_file(R"({"date":"2025-03-06","search":100,"check":5000})");
    EXPECT_TRUE(take(QuotaKind::Check, StartedBy::Automatic, "2025-03-08"));
    EXPECT_EQ(file(), R"({"date":"2025-03-08","search":0,"check":1})");

    test_support::LogCapture logs;
    // The "check" count is missing, which makes the file damaged. The request is still granted and
    // the damage is logged.
    write_file("{\"date\":\"2025-03-09\",\"search\":1}");
    EXPECT_TRUE(take(QuotaKind::Search, StartedBy::User, "2025-03-09"));
    EXPECT_TRUE(logs.any_message_contains("Biała lista: uszkodzony licznik zapytań: "));
}

TEST_F(Quota, AutomaticWorkLeavesAReserveForUsers) {
    // Automatic searches stop at 90 of 100. The user's 15 tries then get the 10 that are left.
    EXPECT_EQ(take_all(QuotaKind::Search, StartedBy::Automatic, 95), 90);
    EXPECT_EQ(take_all(QuotaKind::Search, StartedBy::User, 15), 10);
    // The search count is full but does not matter here. Automatic checks stop at 4000, so 2 of 5
    // pass from 3998; users may go on to 5000, which is the next 1000.
    write_file(R"({"date":"2025-03-07","search":100,"check":3998})");
    EXPECT_EQ(take_all(QuotaKind::Check, StartedBy::Automatic, 5), 2);
    EXPECT_EQ(take_all(QuotaKind::Check, StartedBy::User, 1000), 1000);
    EXPECT_FALSE(take(QuotaKind::Check, StartedBy::User));
}

TEST_F(Quota, ExhaustedDayRefusesEverythingAndSurvivesADeletedFile) {
    EXPECT_TRUE(take(QuotaKind::Search, StartedBy::User));
    // Marking the day closes both kinds, although just one search had been spent.
    mark_whitelist_quota_exhausted(dir(), "2025-03-07");
    EXPECT_FALSE(take(QuotaKind::Search, StartedBy::User));
    EXPECT_FALSE(take(QuotaKind::Check, StartedBy::User));
    // The refusal has to be remembered somewhere besides this file, as deleting it does not reopen
    // the day.
    std::filesystem::remove(dir() / quota_file_name);
    EXPECT_FALSE(take(QuotaKind::Check, StartedBy::User));
    EXPECT_TRUE(take(QuotaKind::Check, StartedBy::User, "2025-03-08")); // a new day
}

// The desktop program and the service share one file: together they never
// spend more than the day's budget.
TEST_F(Quota, TwoProcessesShareOneBudget) {
    // After the fork the processes have separate memory, so only the file can keep their counts
    // together. They make 160 tries for a budget of 100.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int granted = take_all(QuotaKind::Search, StartedBy::User, 80);
        // _exit skips the test framework's and the fixture's cleanup, which belongs to the parent.
        // The number granted travels as the exit status, which holds up to 255, so 80 fits.
        _exit(granted);
    }
    const int mine = take_all(QuotaKind::Search, StartedBy::User, 80);
    int status = 0;
    // The child must have ended before the sum and the file are checked, or it could still be
    // spending.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // How the grants split between the two processes depends on timing; only their sum is fixed.
    EXPECT_EQ(mine + WEXITSTATUS(status), 100);
    EXPECT_EQ(file(), R"({"date":"2025-03-07","search":100,"check":0})");
}

} // namespace
