// The background white-list pass against two fake white-list peers: which
// invoices it looks at, what it asks, what it writes, what it reports, and
// the runner's guard, schedule and events.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "background/whitelist_pass.hpp"
#include "coordination/waits.hpp"
#include "registers/register_db.hpp"
#include "support/fake_whitelist.hpp"
#include "support/log_capture.hpp"
#include "whitelist/quota.hpp"

using namespace app_lib;
using core_events::CoreEvent;
using test_support::FakeWhitelistPeer;
using whitelist::PassReport;

namespace {

// The day handed to the pass and written into the quota file. The dates in the tests are worked
// out from it: 90 days back from 2025-03-07 is 2024-12-07. Moving it means moving the issue dates,
// the creation time and the journal dates with it.
constexpr const char* day = "2025-03-07";
constexpr const char* nrb_a = "27114020040000300201355387";
// The account the fake register publishes for a seller, while the invoices carry nrb_a. The two
// must differ, or the seller's answer would list the invoice's account.
constexpr const char* nrb_b = "61109010140000071219812874";

// A valid NIP from nine leading digits (skipping prefixes whose check digit would be 10).
std::string valid_nip(int serial) {
    // The check digit is the weighted sum of the nine digits modulo 11. For serial 0 the digits
    // 526000000 give 6*5 + 5*2 + 7*6 = 82, and 82 % 11 = 5, so the NIP is 5260000005.
    static constexpr int weights[9] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
    // Serial 1 starts at 526000007, whose sum 131 leaves 10, so the loop moves on to 526000008 and
    // returns 5260000086. The step of 7 between serials leaves room for such a skip, so two
    // serials do not end on the same NIP. Larger serials give larger NIPs of equal length, so
    // sorting them as text matches sorting by serial.
    for (int n = 526000000 + serial * 7;; ++n) {
        const std::string digits = std::to_string(n);
        int sum = 0;
        for (int i = 0; i < 9; ++i) sum += (digits[i] - '0') * weights[i];
        if (sum % 11 != 10) return digits + std::to_string(sum % 11);
    }
}

// The defaults describe an invoice the pass selects once it has a NIP, so a test overrides just
// the field it is about. The NIP is empty by default and has to be set by the caller.
struct InvoiceSpec {
    std::string nip = {};
    std::vector<std::string> accounts{nrb_a};
    std::string issue_date = "2025-03-01";
    // The journal cases are measured against this moment: an answer from before its day does not
    // settle the invoice.
    std::string created = "2025-03-01 12:00:00";
    std::string direction = "received";
    std::string kind = "invoice";
    int paid = 0;
    int split = 0;
    // nullopt stands for an invoice without a payment method, which is a different case from
    // "cash" and is still selected.
    std::optional<std::string> method = "transfer";
};

// Gives the tests a production register database and two local peers, with environment variables
// pointing the white-list client at those peers. pass() runs the pass directly, without the
// runner's guard and events, which WhitelistPassRunner adds below.
class WhitelistPass : public registers_test::RegisterDb {
  protected:
    WhitelistPass()
        : registers_test::RegisterDb(db::KsefEnvironment::Production),
          site_env_("TOLVKA_WHITELIST_SITE_URL", site.base_url()),
          api_env_("TOLVKA_WHITELIST_API_URL", api.base_url()) {}

    std::int64_t invoice(const InvoiceSpec& spec) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
            "company_id, currency_code, net_total, vat_total, gross_total, contractor_name, contractor_nip, "
            "contractor_tax_id_type, contractor_street, contractor_building_number, contractor_postal_code, "
            "contractor_city, is_paid, is_split_payment, payment_method, created_at) VALUES ('FV/' || "
            "(SELECT COUNT(*) FROM invoices), ?, ?, 'synced', ?, 'VAT', 1, 'PLN', 100, 23, 123, 'Dostawca', ?, 'NIP', "
            "'Krzywa', '2', '30-001', 'Kraków', ?, ?, ?, ?)",
            spec.issue_date, spec.direction, spec.kind, spec.nip, spec.paid, spec.split, spec.method, spec.created));
        // Read before the accounts are inserted, because each further insert on this connection
        // changes the last row id.
        const auto id = connection->last_insert_rowid();
        for (std::size_t i = 0; i < spec.accounts.size(); ++i)
            MUST(connection->execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, "
                                     "account_number) VALUES (?, ?, 'bank', ?)",
                                     id, static_cast<std::int64_t>(i), spec.accounts[i]));
        return id;
    }
    // A journal row of an earlier search.
    void searched(const std::string& nip, const std::string& date, std::optional<std::string> error_kind = {},
                  bool virtual_accounts = false) {
        // With an error kind the row is a failure: found 0, no status, no request id. Without one
        // it is a confirmed answer with status 'Czynny' and request id 'old'. The time is 08:00 on
        // the given date, earlier in the day than the default creation time of an invoice, which
        // one journal case relies on.
        sql("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, "
            "status_vat, has_virtual_accounts, account_numbers, request_id, request_date_time, error_kind, error) "
            "VALUES (1, '" +
            nip + "', '" + date + "', '" + date + "T08:00:00.000Z', 'auto', " +
            (error_kind ? "0, NULL" : "1, 'Czynny'") + ", " + (virtual_accounts ? "1" : "0") + ", '[]', " +
            (error_kind ? "NULL, NULL, '" + *error_kind + "', 'x')" : "'old', '" + date + "', NULL, NULL)"));
    }

    // The callback lets a test end the pass midway: the pass asks it whether it is still current
    // and aborts on false. By default it stays current to the end.
    Result<whitelist::PassOutcome> pass(std::function<bool()> still_current = [] { return true; }) {
        auto client = MUST(whitelist::build_whitelist_client());
        return whitelist::execute_whitelist_pass(data_dir(), still_current, 1, pool, client, day);
    }
    // NIP lists of the searches, in order.
    std::vector<std::string> searches() const {
        std::vector<std::string> lists;
        for (const auto& request : site.requests())
            if (request.starts_with("/api/search/nips/")) lists.push_back(request.substr(17, request.find('?') - 17));
        return lists;
    }
    void set_search_count(int count) {
        // Replaces the whole counter file. The stream is a temporary, so it is closed at the end
        // of this statement and the file is complete before a pass reads it.
        std::ofstream(data_dir() / whitelist::quota_file_name)
            << R"({"date":")" << day << R"(","search":)" << count << R"(,"check":0})";
    }

    // Must stay declared before the two environment members: members are built in declaration
    // order, and the initialisers of those two call base_url() on these peers. Destruction runs
    // the other way, so the peers outlive the variables that point at them.
    FakeWhitelistPeer site, api;

  private:
    test_support::ScopedEnv site_env_, api_env_;
};

TEST_F(WhitelistPass, SelectsRecentUnpaidReceivedTransferInvoices) {
    struct Case {
        const char* what;
        InvoiceSpec spec;
        bool selected;
    };
    // Each row changes one property of the default invoice, so a wrong result names its rule. The
    // window includes its edge: 2024-12-07 is taken and 2024-12-06 is not.
    std::vector<Case> cases = {
        {"exactly 90 days back", {.issue_date = "2024-12-07"}, true},
        {"91 days back", {.issue_date = "2024-12-06"}, false},
        {"paid", {.paid = 1}, false},
        {"pro-forma", {.kind = "proforma"}, false},
        {"issued", {.direction = "issued"}, false},
        {"split payment", {.split = 1}, false},
        {"cash", {.method = "cash"}, false},
        {"transfer", {.method = "transfer"}, true},
        {"no method", {.method = std::nullopt}, true},
        {"no usable account", {.accounts = {"123"}}, false},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A NIP of its own per row makes the search list show which rows were selected.
        cases[i].spec.nip = valid_nip(static_cast<int>(i));
        invoice(cases[i].spec);
        if (cases[i].selected) expected.push_back(cases[i].spec.nip);
    }
    // The pass asks in ascending order, so the expected list is sorted before it is joined. Rows
    // 0, 7 and 8 are selected, which gives one request with three NIPs.
    std::sort(expected.begin(), expected.end());
    std::string joined;
    for (const auto& nip : expected) joined += (joined.empty() ? "" : ",") + nip;

    const auto outcome = MUST(pass());
    EXPECT_EQ(searches(), std::vector<std::string>{joined});
    EXPECT_TRUE(outcome.queried);
    // The fake register does not know the NIPs: found false, "not applicable", nothing newly wrong.
    EXPECT_EQ(outcome.report, (PassReport{static_cast<std::uint32_t>(expected.size()), 0, 0}));
    // A NIP the register does not know still gets its journal row; without it the next pass would
    // ask again.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM whitelist_subject_checks WHERE source = 'auto'"),
              static_cast<std::int64_t>(expected.size()));
}

TEST_F(WhitelistPass, AsksAgainOnlyWhatTheJournalDoesNotAnswer) {
    struct Case {
        const char* what;
        const char* row_date;
        std::optional<std::string> error_kind;
        bool searched;
    };
    // The invoices are created on 2025-03-01 at 12:00. The first row, from 08:00 that day, still
    // counts, so the comparison is by day and not by time. A permanent failure since then settles
    // the matter, a temporary one holds back the search for its own day, and a rate-limited one
    // does not hold it back.
    const std::vector<Case> cases = {
        {"answer on the creation day", "2025-03-01", {}, false},
        {"answer before the creation day", "2025-02-28", {}, true},
        {"permanent failure since", "2025-03-02", "permanent", false},
        {"temporary failure of an earlier day", "2025-03-06", "temporary", true},
        {"temporary failure today", day, "temporary", false},
        {"only rate-limited since", "2025-03-05", "rate_limited", true},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto nip = valid_nip(static_cast<int>(i));
        invoice({.nip = nip});
        searched(nip, cases[i].row_date, cases[i].error_kind);
        if (cases[i].searched) expected.push_back(nip);
    }
    std::sort(expected.begin(), expected.end());
    std::string joined;
    for (const auto& nip : expected) joined += (joined.empty() ? "" : ",") + nip;
    MUST(pass());
    EXPECT_EQ(searches(), std::vector<std::string>{joined});
}

TEST_F(WhitelistPass, SearchesThirtyNipsARequestInAscendingOrder) {
    std::vector<std::string> nips;
    // Inserted from the largest NIP to the smallest, so the ascending order seen below cannot come
    // from the order of insertion.
    for (int i = 60; i >= 0; --i) nips.push_back(valid_nip(i));
    for (const auto& nip : nips) invoice({.nip = nip});
    MUST(pass());
    const auto lists = searches();
    ASSERT_EQ(lists.size(), 3u);
    // 29 commas separate 30 NIPs. 61 sellers therefore split into 30, 30 and 1, and the last
    // request holds just the largest NIP.
    EXPECT_EQ(std::count(lists[0].begin(), lists[0].end(), ','), 29);
    EXPECT_EQ(std::count(lists[1].begin(), lists[1].end(), ','), 29);
    EXPECT_EQ(lists[2], *std::max_element(nips.begin(), nips.end()));
    EXPECT_LT(lists[0], lists[1]);
}

TEST_F(WhitelistPass, BudgetAndServiceLimitsStopTheQueries) {
    const auto seller = valid_nip(1), other = valid_nip(2);
    invoice({.nip = seller});
    invoice({.nip = other});

    { // the day's automatic searches are used up: nothing leaves
        // The counter stands at the automatic limit before the pass begins, so the limit is
        // reported although no request was made: limit_reached is true while queried is false.
        set_search_count(90);
        test_support::LogCapture logs;
        const auto outcome = MUST(pass());
        EXPECT_TRUE(outcome.limit_reached);
        EXPECT_FALSE(outcome.queried);
        EXPECT_EQ(site.request_count(), 0u);
        EXPECT_TRUE(logs.contains(log::Level::Info, whitelist::pass_log_target,
                                  "Biała lista: dzienny budżet zapytań search wyczerpany"));
    }
    { // an entry reports the service's limit: the rest of its batch is written, then no more queries
        // Sets the counter back, since otherwise this block would stop at the budget like the one
        // before and not reach the service.
        set_search_count(0);
        site.add_subject(seller, {"Czynny", {nrb_b}, true}); // would need an account query
        // Both sellers travel in the same request, so one answer carries a usable entry and a
        // limit error side by side.
        site.entry_error(other, "WL-191", "limit");
        const auto outcome = MUST(pass());
        EXPECT_TRUE(outcome.limit_reached);
        EXPECT_TRUE(outcome.queried);
        // One row in the journal: the other seller's limit error leaves none, so a later pass
        // still sees that NIP as unanswered.
        EXPECT_EQ(scalar<std::string>("SELECT group_concat(nip) FROM whitelist_subject_checks"), seller);
        EXPECT_EQ(site.request_count(), 1u); // no account query after the limit
        // Even a search started by the user is now refused for this day, although the counter
        // began at 0 and one request was made. The service's own limit overrides the local count.
        EXPECT_FALSE(whitelist::try_consume_whitelist_quota(data_dir(), day, whitelist::QuotaKind::Search,
                                                            whitelist::StartedBy::User));
    }
}

TEST_F(WhitelistPass, AccountQueriesAndTheReport) {
    const auto seller = valid_nip(1), failing = valid_nip(2);
    // Two invoices of one seller with the same account the service does not publish.
    invoice({.nip = seller});
    invoice({.nip = seller});
    // The true flag marks virtual accounts. With it, an account absent from the published list is
    // undecided and needs a query of its own; without it, the list alone would settle the matter.
    site.add_subject(seller, {"Czynny", {nrb_b}, true});
    auto first = MUST(pass());
    EXPECT_EQ(first.report, (PassReport{1, 2, 0})); // searched and checked (NIE): both invoices newly not listed
    EXPECT_EQ(site.requests().back(), "/api/check/nip/" + seller + "/bank-account/" + nrb_a + "?date=" + day);
    // One search and one account check: the two invoices share seller and account, so the pair is
    // asked once, while the report counts both invoices.
    EXPECT_EQ(site.request_count(), 2u);

    // The next pass finds everything current and asks nothing.
    auto second = MUST(pass());
    EXPECT_EQ(second.report, PassReport{});
    EXPECT_FALSE(second.queried);
    EXPECT_EQ(site.request_count(), 2u);

    // Two invoices of a seller whose search fails: one new failure per (NIP, account).
    invoice({.nip = failing});
    invoice({.nip = failing});
    // The next answer is a 400. The first seller is already settled in the journal, so the search
    // that fails is the one for the new seller.
    site.fail_next({400, FakeWhitelistPeer::error_body("WL-112", "zly NIP")}, 1);
    auto third = MUST(pass());
    // Failures count once per NIP and account, so two invoices give 1 here, unlike not_listed_new
    // above, which counted each invoice.
    EXPECT_EQ(third.report.errors, 1u);
    EXPECT_EQ(third.report.not_listed_new, 0u);
}

TEST_F(WhitelistPass, AbortKeepsWhatWasCommitted) {
    // 31 sellers make two batches, 30 and 1, so there is a second batch to be stopped.
    for (int i = 0; i < 31; ++i) invoice({.nip = valid_nip(i)});
    int asked = 0;
    // Current for the first batch's two looks (before the request, before the write), then switched.
    const auto outcome = MUST(pass([&] { return ++asked <= 2; }));
    EXPECT_TRUE(outcome.aborted);
    // An aborted pass reports zeros even though the 30 rows of its first batch stay in the
    // journal.
    EXPECT_EQ(outcome.report, PassReport{});
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM whitelist_subject_checks"), 30);
    EXPECT_EQ(site.request_count(), 1u);
}

TEST_F(WhitelistPass, NoCandidateMeansNoJournalReadAndNoRequest) {
    invoice({.nip = valid_nip(1), .paid = 1});
    const auto outcome = MUST(pass());
    EXPECT_FALSE(outcome.queried);
    EXPECT_EQ(outcome.report, PassReport{});
    EXPECT_EQ(site.request_count(), 0u);
}

class WhitelistPassRunner : public WhitelistPass {
  protected:
    core_events::RecordingSink sink;
    // Drops the payloads so that a test can compare the kinds and order of the events in one step.
    std::vector<CoreEvent> kinds() const {
        std::vector<CoreEvent> out;
        for (const auto& [kind, payload] : sink.events()) out.push_back(kind);
        return out;
    }
};

TEST_F(WhitelistPassRunner, EventsFollowTheOutcome) {
    const auto seller = valid_nip(1);
    invoice({.nip = seller});
    site.add_subject(seller, {"Czynny", {nrb_b}, true}); // needs an account query of its own
    // The searches are at 0 but the account checks are used up for the day. The search goes out
    // and is reported, then the account check is held back, which is why the done event comes
    // first and the rate-limit event second.
    std::ofstream(data_dir() / whitelist::quota_file_name) << R"({"date":")" << day << R"(","search":0,"check":4000})";
    auto state = context().state;
    whitelist::run_whitelist_pass(*state, sink);
    EXPECT_FALSE(state->whitelist_pass_running.load());
    ASSERT_EQ(kinds(), (std::vector<CoreEvent>{CoreEvent::WhitelistChecksDone, CoreEvent::WhitelistRateLimited}));
    // not_listed_new is 0: without the account query the account stays undecided, and undecided is
    // not the same as not listed.
    EXPECT_EQ(sink.events()[0].second, nlohmann::json::parse(R"({"checked":1,"not_listed_new":0,"errors":0})"));
    EXPECT_EQ(sink.events()[1].second, nlohmann::json::object());

    // Outside production nothing happens at all.
    sink.clear();
    auto test_state = app_state::new_app_state(pool, db::KsefEnvironment::Test, data_dir(), 1);
    whitelist::run_whitelist_pass(*test_state, sink);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(site.request_count(), 1u);
}

TEST_F(WhitelistPassRunner, GuardEnvironmentAndFailures) {
    invoice({.nip = valid_nip(1)});
    { // another pass runs: skipped with its line
        auto state = context().state;
        // Setting the flag by hand imitates a pass in progress without a second thread.
        state->whitelist_pass_running = true;
        test_support::LogCapture logs;
        whitelist::run_whitelist_pass(*state, sink);
        EXPECT_TRUE(
            logs.contains(log::Level::Info, whitelist::pass_log_target, "Biała lista: przebieg już trwa, pomijam"));
        // The skipped run must leave the flag alone, because it belongs to the pass that set it.
        // Clearing it would let a further pass start beside the running one.
        EXPECT_TRUE(state->whitelist_pass_running.load());
    }
    { // a database failure: the failure event with the pass's text, the flag cleared
        // Without this table the selection of invoices fails in the database, before a request
        // could be made.
        sql("DROP TABLE invoice_bank_accounts");
        auto state = context().state;
        whitelist::run_whitelist_pass(*state, sink);
        // The sink was not emptied after the block above, so a single event here also shows that
        // the skipped run sent none.
        ASSERT_EQ(kinds(), std::vector<CoreEvent>{CoreEvent::WhitelistCheckFailed});
        EXPECT_TRUE(sink.events().front().second.at("error").get<std::string>().starts_with(
            "Błąd wyboru faktur do sprawdzenia na białej liście: "));
        EXPECT_FALSE(state->whitelist_pass_running.load());
    }
    EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(WhitelistPassRunner, QuickRequestsRunOnePassAndShutdownEndsTheWaits) {
    invoice({.nip = valid_nip(1)});
    auto state = context().state;
    // Shared ownership, because the scheduled work uses the sink from the background after the
    // scheduling call has returned.
    auto shared_sink = std::make_shared<core_events::RecordingSink>();
    // The three calls fall within the 50 ms delay and are merged into one pass.
    for (int i = 0; i < 3; ++i) whitelist::schedule_whitelist_pass(state, shared_sink, std::chrono::milliseconds(50));
    // Has to come before the checks: until the background is idle, the delayed pass may not have
    // run yet.
    state->background.wait_idle();
    EXPECT_EQ(searches().size(), 1u);
    EXPECT_EQ(shared_sink->events().size(), 1u);

    std::stop_source shutdown;
    // The stop is requested before the task starts, so the call below returns at once and runs no
    // pass. It runs on the test's own thread and would otherwise hold it for the hour.
    shutdown.request_stop();
    whitelist::run_whitelist_pass_task(*state, *shared_sink, shutdown.get_token(), std::chrono::hours(1));
    EXPECT_EQ(searches().size(), 1u);
}

TEST(BackgroundWaits, StopWinsOverTheTimer) {
    using namespace std::chrono_literals;
    std::stop_source flag;
    // False means the timer ran out, true means shutdown. Callers loop on false and leave on true.
    EXPECT_FALSE(coordination::wait_tick_or_shutdown(0ms, flag.get_token()));
    EXPECT_FALSE(coordination::wait_tick_or_shutdown(5ms, flag.get_token()));
    // Declared after the stop source, so the thread is joined before the source it uses is
    // destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        flag.request_stop();
    });
    EXPECT_TRUE(coordination::wait_tick_or_shutdown(std::chrono::hours(1), flag.get_token()));
    // With a zero wait both conditions hold at the same moment, and the stop has to win, or a loop
    // would start one more round after shutdown.
    EXPECT_TRUE(coordination::wait_tick_or_shutdown(0ms, flag.get_token()));
    EXPECT_TRUE(coordination::wait_tick_or_shutdown(0ms, std::stop_token{})); // no flag at all
    bool ran = false;
    // With the stop already requested the work is not started at all, and false tells the caller
    // so.
    EXPECT_FALSE(coordination::run_until_shutdown([&](const std::stop_token&) { ran = true; }, flag.get_token()));
    EXPECT_FALSE(ran);
    // A stop request cannot be taken back, so the case where the work runs needs a new source.
    std::stop_source fresh;
    EXPECT_TRUE(coordination::run_until_shutdown([&](const std::stop_token&) { ran = true; }, fresh.get_token()));
    EXPECT_TRUE(ran);
}

} // namespace
