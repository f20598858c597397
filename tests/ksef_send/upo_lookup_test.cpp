// Finding an invoice's session and UPO against the KSeF peer, and the command
// that fetches a missing UPO later.
#include "send_fixture.hpp"

#include "commands/registry.hpp"
#include "commands/task_pool.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/upo_fetch.hpp"
#include "ksef/upo_lookup.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using send_fixture::seller_nip;

namespace upo_lookup_test {

// The fixture logs one client in to the peer and shares that client and its token with the
// application state. Lookups called directly through find() and commands that get just the state
// therefore talk to the same peer under the same login. The tests first send invoices, then read
// the peer's journal to see what a search cost and the database to see what it left behind.
class UpoLookup : public send_fixture::SendFixture {
  protected:
    void SetUp() override {
        SendFixture::SetUp();
        peer().set_settings({.invoice_pending_polls = 0});
        token_ = ksef_client_test::log_in(*client_, seller_nip, "token");
        // fetch_missing_upo_core and the command table receive the state, not client_, so the slot
        // has to hold this client for them to reach the test's peer. The token must be obtained
        // before the next line stores it as the session of company 1, the company find() passes
        // too.
        state_->ksef_session.client.write([&](auto& slot) { slot = client_; });
        orchestration::store_session(state_->ksef_session, 1, {token_, {}});
    }

    // Sends a ready invoice; its KSeF number.
    std::string sent(const std::string& number) {
        // The check on the next line is an EXPECT because ASSERT macros return void and cannot
        // stand in a function that returns a string. A send that is not accepted still marks the
        // test failed here, and the caller goes on with whatever number came back, or an empty
        // one.
        auto result = MUST(send(invoice(number)));
        EXPECT_EQ(result.ksef_status, "accepted") << result.error.value_or("");
        return result.ksef_number.value_or("");
    }
    // A send leaves the invoice's session in the database, and a lookup would go straight to it.
    // Emptying these tables makes the next search start from nothing, so it has to read session
    // lists from KSeF.
    void forget_sessions() {
        sql("DELETE FROM ksef_session_invoices; DELETE FROM ksef_scanned_sessions; DELETE FROM ksef_upo_probe_misses");
    }
    KsefResult<UpoLookupOutcome> find(const std::string& ksef_number, const UpoLookupBudgets& budgets = {}) {
        // The journal is cleared before the search, so requests() afterwards counts what the
        // latest find() sent and nothing of the sends that prepared the data.
        peer().clear_journal();
        return find_upo_for_invoice(*client_, token_, pool_, 1, ksef_number, budgets);
    }
    // Paths are matched by their ending because the session reference inside them differs from run
    // to run. "/invoices" counts the session lists read and "/upo" the requests for the receipt.
    int requests(std::string_view path_end) {
        int n = 0;
        for (const auto& entry : peer().journal())
            if (entry.path.ends_with(path_end)) ++n;
        return n;
    }
    // The query has no company filter, which is enough here because the tests of this fixture work
    // with company 1.
    std::string session_of(const std::string& ksef_number) {
        auto connection = MUST(pool_->acquire());
        return MUST(connection->query_scalar<std::string>(
            "SELECT session_reference_number FROM ksef_session_invoices WHERE ksef_number = ?", ksef_number));
    }
    // Another number of the same issuer, accepted `days` before today.
    static std::string dated(const std::string& ksef_number, int days) {
        // The subtraction is done on sys_days, which counts plain days, so it crosses month and
        // year ends correctly; year_month_day itself has no arithmetic in days.
        const auto day =
            std::chrono::year_month_day{std::chrono::sys_days{util::today_local()} - std::chrono::days{days}};
        std::string text = util::format_date(day);
        std::erase(text, '-');
        // The first 11 characters are the ten-digit NIP and its dash. With "5265877635-" and 1
        // March 2025 the result is 5265877635-20250301-FFFFFFFFFFFF-00, which has the shape of a
        // real number but is held by no session.
        return ksef_number.substr(0, 11) + text + "-FFFFFFFFFFFF-00";
    }

    std::string token_;
};

// Flattens a lookup result into one line, so a test compares a single string whatever alternative
// came back. "not found 2 true" means two lists were checked and the search stopped because a
// budget ran out.
std::string outcome_text(const KsefResult<UpoLookupOutcome>& found) {
    if (!found) return "error " + found.error().display();
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            // The branches cover the four alternatives by type. A new alternative of
            // UpoLookupOutcome needs its own branch, since the lambda would otherwise reach its
            // end without returning a string.
            if constexpr (std::is_same_v<O, UpoFound>) return "found";
            if constexpr (std::is_same_v<O, UpoNotYetAvailable>) return fmt::format("not yet {}", o.status);
            if constexpr (std::is_same_v<O, UpoNotInSession>) return fmt::format("not in session {}", o.status);
            if constexpr (std::is_same_v<O, UpoNotFound>)
                return fmt::format("not found {} {}", o.checked, o.budget_exhausted);
        },
        *found);
}

} // namespace upo_lookup_test

using namespace upo_lookup_test;

TEST(UpoSearchWindow, DateOfTheKsefNumber) {
    // For a number dated 1 March 2025 the three moments are two days before, one day after and one
    // day before that date, each at midnight UTC. Going back crosses the end of February, which
    // has 28 days in 2025, hence the 27th and the 28th.
    EXPECT_EQ(upo_search_window("5265877635-20250301-0A1B2C3D4E5F-AB"),
              (UpoSearchWindow{"2025-02-27T00:00:00Z", "2025-03-02T00:00:00Z", "2025-02-28T00:00:00Z"}));
    // The refused dates are one of seven digits, one with the letter O in place of a zero, and 30
    // February, which has eight digits but is no calendar day. A number without a date part and an
    // empty one give no date either.
    for (const char* number : {"5265877635-2025030-0A1B2C3D4E5F-AB", "5265877635-2025O301-0A1B2C3D4E5F-AB",
                               "5265877635-20250230-0A1B2C3D4E5F-AB", "5265877635", ""})
        EXPECT_EQ(ksef_number_date(number), std::nullopt) << number;
}

// Sending has already recorded which session holds the invoice, so the lookup asks for the UPO
// directly. The journal of one entry proves that no session list was read.
TEST_F(UpoLookup, MappedSessionCostsOneRequest) {
    const auto number = sent("FV/U/1");
    const auto found = find(number);
    EXPECT_EQ(outcome_text(found), "found");
    EXPECT_EQ(peer().journal().size(), 1u);
    EXPECT_EQ(requests("/upo"), 1);

    // The same session asked for an invoice it does not hold: recent or old.
    const auto session = session_of(number);
    // The same answer from the session is read differently by the date in the number. For an
    // invoice accepted today the UPO may still come, so the outcome is "not yet"; for one accepted
    // three days ago the session is taken not to hold it. The status that follows the words is
    // left out of the comparison.
    for (const auto& [days, expected] :
         std::vector<std::pair<int, std::string>>{{0, "not yet"}, {3, "not in session"}}) {
        const auto other = dated(number, days);
        // Plants a mapping that is untrue, which makes the lookup go to a session that never
        // received this number.
        remember_invoice_session(pool_, 1, other, session);
        // The find() in the message is evaluated only when the check fails, so a passing case
        // searches once.
        EXPECT_TRUE(outcome_text(find(other)).starts_with(expected)) << days << ": " << outcome_text(find(other));
    }
}

TEST_F(UpoLookup, ScanReadsSessionListsWithinItsBudgets) {
    std::vector<std::string> numbers;
    // Each send has its own session, and the search reads the lists from the oldest one. The third
    // invoice therefore costs three lists and the second costs two, which the figures below rely
    // on.
    for (int i = 1; i <= 3; ++i) numbers.push_back(sent(fmt::format("FV/S/{}", i)));
    struct Case {
        const char* name;
        std::string ksef_number;
        UpoLookupBudgets budgets;
        std::string outcome;
        int lists_read;
    };
    // A budget of two lists stops just before the session that holds the invoice, so the outcome
    // is 2 checked and exhausted. With no pages allowed, no session is even listed. In the last
    // case the first 20 characters keep the NIP, the date and both dashes; all three lists are
    // read and the search ends by itself, so exhausted is false.
    const std::vector<Case> cases{
        {"found in the third session", numbers[2], {}, "found", 3},
        {"list budget ends first", numbers[2], {.lists = 2}, "not found 2 true", 2},
        {"no page left", numbers[2], {.pages = 0}, "not found 0 true", 0},
        {"nobody holds it", numbers[0].substr(0, 20) + "FFFFFFFFFFFF-00", {}, "not found 3 false", 3},
    };
    for (const auto& c : cases) {
        // Both the sends and the case before leave remembered sessions. Without this the search
        // would find the mapping and read no list at all.
        forget_sessions();
        const auto found = find(c.ksef_number, c.budgets);
        EXPECT_EQ(outcome_text(found), c.outcome) << c.name;
        EXPECT_EQ(requests("/invoices"), c.lists_read) << c.name;
    }
    // Every invoice of a list read is remembered; a final session without the
    // invoice is skipped by the next search.
    forget_sessions();
    // The search reads the first session, which lacks the invoice, and then the second, which
    // holds it. Two invoices are remembered, but only the first session is marked as scanned.
    ASSERT_EQ(outcome_text(find(numbers[1])), "found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_session_invoices"), 2); // the first two sessions' lists
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_scanned_sessions"), 1);
    // The scanned sessions stay while the invoice mapping goes. The next search has to scan again,
    // skips the first session and reads the second and third, hence two lists.
    sql("DELETE FROM ksef_session_invoices");
    ASSERT_EQ(outcome_text(find(numbers[2])), "found");
    EXPECT_EQ(requests("/invoices"), 2); // the scanned first session was not read again
}

TEST_F(UpoLookup, MissingUpoIsFetchedAndStoredLater) {
    // The send's own request for the UPO uses this fault up, so the later fetch gets a real
    // answer.
    peer().add_fault(ksef_peer::Fault::upo_not_ready());
    const auto id = invoice("FV/M/1");
    auto result = MUST(send(id));
    ASSERT_EQ(result.ksef_status, "accepted");
    // A UPO that cannot be fetched does not undo the acceptance: the send still succeeds and
    // carries the reason as a warning.
    ASSERT_TRUE(result.upo_warning);
    // Read before the fetch so the test can show below that storing the UPO leaves the invoice's
    // link as it was.
    const auto link = column(id, "qr_code_url");

    // Through the window's command table, whose reply is written as the window reads it.
    commands::CommandContext context;
    context.state = state_;
    commands::TaskPool tasks{1};
    auto fetched = commands::call_command(commands::command_table(), context, tasks, "ksef_fetch_missing_upo",
                                          {{"invoiceId", id}});
    ASSERT_TRUE(fetched) << fetched.error().dump();
    const auto stamp = column(id, "upo_timestamp");
    ASSERT_TRUE(stamp);
    // Comparing the dumped text, with ordered_json on the expected side, also checks the order of
    // the keys and that a missing warning is written as null instead of being left out.
    EXPECT_EQ(fetched->dump(), nlohmann::ordered_json({{"upo_timestamp", *stamp}, {"warning", nullptr}}).dump());
    const auto upo = column(id, "upo_xml");
    ASSERT_TRUE(upo);
    EXPECT_EQ(test_support::xsd_errors_of("upo", *upo), "");
    EXPECT_EQ(column(id, "qr_code_url"), link);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_upo_data WHERE company_id = 1 AND upo_xml IS NOT NULL"), 1);

    // Once a UPO is stored a second fetch is refused, so the receipt is not replaced.
    auto again = ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Faktura ma już UPO");
}

// The reply of a fetch whose verification link could not be built carries the reason.
TEST(FetchUpoReply, WrittenWithAndWithoutItsWarning) {
    using ksef::upo_fetch::FetchUpoResult;
    EXPECT_EQ(records::to_value(FetchUpoResult{"2026-03-01T10:00:00Z", std::nullopt}).dump(),
              R"({"upo_timestamp":"2026-03-01T10:00:00Z","warning":null})");
    EXPECT_EQ(records::to_value(FetchUpoResult{"2026-03-01T10:00:00Z", "powód"}).dump(),
              R"({"upo_timestamp":"2026-03-01T10:00:00Z","warning":"powód"})");
}

TEST_F(UpoLookup, FetchRefusalsBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string update;
        std::string error;
    };
    // Each update takes away one condition of an otherwise fetchable invoice. An empty
    // upo_timestamp already counts as a stored UPO, so the test is for presence and not for
    // content. The last number has a date of seven digits, which gives the search no days to look
    // in.
    const std::vector<Case> cases{
        {"pro-forma", "document_kind = 'proforma'", "Pro-forma nie trafia do KSeF, więc nie ma UPO"},
        {"received", "direction = 'received'",
         "UPO faktury otrzymanej dostaje tylko jej wystawca. Fakturę sprawdzisz linkiem \"Weryfikacja faktury w "
         "KSeF\"."},
        {"draft", "ksef_status = 'draft'", "Faktura nie ma numeru KSeF, więc nie ma jeszcze UPO"},
        {"accepted without number", "ksef_number = NULL", "Faktura nie ma numeru KSeF, więc nie ma jeszcze UPO"},
        {"empty UPO time stored", "upo_timestamp = ''", "Faktura ma już UPO"},
        {"number without a date", "ksef_number = '5265877635-2026030-0A1B2C3D4E5F-AB'",
         "Nie udało się pobrać UPO: numer KSeF 5265877635-2026030-0A1B2C3D4E5F-AB nie zawiera daty przyjęcia, więc "
         "nie da się wskazać dni, w których szukać sesji."},
    };
    int n = 0;
    peer().clear_journal();
    for (const auto& c : cases) {
        const auto id = invoice(fmt::format("FV/N/{}", ++n), "accepted");
        // The order of the two updates matters: the first gives every invoice a well-formed number
        // of its own, ending in 01 for the first case, and the second may then replace it or set
        // it to NULL. Reversed, the number would overwrite the case.
        sql(fmt::format("UPDATE invoices SET ksef_number = '5265877635-20260301-0A1B2C3D4E5F-{:02}' WHERE id = {};"
                        "UPDATE invoices SET {} WHERE id = {}",
                        n, id, c.update, id));
        auto refused = ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, id);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().text(), c.error) << c.name;
    }
    auto missing = ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Faktura nie istnieje lub nie należy do aktywnej firmy");

    // This comes last because the block is checked before the invoice: the same id 999 that was
    // reported as missing above is now answered with the block. The wait is rounded up to whole
    // minutes, and 121 s leaves a second of slack above 120, so the text says 3.
    orchestration::record_rate_limit(orchestration::rate_limit_parts(*state_), 1, 121,
                                     state_->environment_epoch.current());
    auto blocked = ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, 999);
    ASSERT_FALSE(blocked);
    // 121 s, less the moment since: the minutes the block was recorded with.
    EXPECT_EQ(blocked.error().text(),
              "Nie udało się pobrać UPO: KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min.");
    EXPECT_TRUE(peer().journal().empty());
}

namespace upo_lookup_test {

// Runs `step` once, when the send reaches the fetch of its UPO.
class AtUpoFetch final : public core_events::EventSink {
  public:
    explicit AtUpoFetch(std::function<void()> step) : step_(std::move(step)) {}
    void emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept override {
        // The kind is compared first, so the payload's "step" is read only for events of a send's
        // progress. std::exchange empties step_ before the call, so it cannot run again even if
        // the step itself raises the same event. Since emit is noexcept, an exception that leaves
        // the step ends the process.
        if (kind == core_events::CoreEvent::KsefSendProgress && payload.value("step", "") == "fetching_upo" && step_)
            std::exchange(step_, nullptr)();
    }

  private:
    std::function<void()> step_;
};

} // namespace upo_lookup_test

// KSeF's block on the NIP, kept by another program while the send was
// polling, holds the UPO of the invoice KSeF has just accepted: the
// acceptance is stored without it and says why, and KSeF is not asked.
TEST_F(UpoLookup, TheUpoOfASendWaitsOutABlockOfTheNip) {
    const auto id = invoice("FV/B/1");
    AtUpoFetch at_upo([&] {
        // The row is written straight to the table, not through record_rate_limit, so the send
        // learns of the block only if it reads the database again before asking for the UPO. From
        // 150 s the wait rounds up to 3 minutes, with 30 s of slack for a slow run.
        sql(fmt::format(
            "INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES (1, '{}')",
            util::rfc3339(std::chrono::floor<std::chrono::milliseconds>(util::now() + std::chrono::seconds(150)),
                          util::SecondsFormat::Millis, util::UtcSuffix::Z)));
        // Clearing the journal at this point makes the count of "/upo" requests below cover just
        // what happens after the block appeared.
        peer().clear_journal();
    });
    auto result = MUST(send_invoice_core(*state_, at_upo, access_, state_->environment_epoch.current(), 1, id,
                                         AdoptDuplicate::No, Taken::ByTheUser));
    EXPECT_EQ(result.ksef_status, "accepted");
    EXPECT_EQ(result.upo_warning,
              "Nie udało się pobrać UPO: KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 3 min.");
    EXPECT_EQ(requests("/upo"), 0);
    EXPECT_EQ(column(id, "upo_xml"), std::nullopt);
    // The verification code is the hash of the invoice's own XML, so it is stored even though no
    // receipt came to confirm it.
    EXPECT_EQ(column(id, "verification_code"), crypto::sha256_base64(*column(id, "xml_content")));
}

// KSeF has not produced the UPO yet (21178): the send that KSeF has just
// accepted and the user's own fetch of the UPO say so in the same words.
TEST_F(UpoLookup, AUpoNotProducedYetIsToldAlikeAtBothDoors) {
    // Two faults are needed, one for the send's request and one for the user's fetch. With a
    // single one the second request would succeed.
    peer().add_fault(ksef_peer::Fault::upo_not_ready(2));
    const auto id = invoice("FV/R/1");
    // This local hides the fixture's sent(), so the helper cannot be called by its plain name
    // further down in this test.
    const auto sent = MUST(send(id));
    ASSERT_EQ(sent.ksef_status, "accepted");
    const auto fetched = ksef::upo_fetch::fetch_missing_upo_core(*state_, sink_, id);
    ASSERT_FALSE(fetched);
    const std::pair<const char*, std::optional<std::string>> doors[] = {
        {"the send's acceptance", sent.upo_warning},
        {"the user's fetch", fetched.error().text()},
    };
    for (const auto& [door, text] : doors)
        EXPECT_EQ(text, "Nie udało się pobrać UPO: KSeF nie udostępnił jeszcze UPO tej faktury. Spróbuj ponownie za "
                        "kilka minut.")
            << door;
}
