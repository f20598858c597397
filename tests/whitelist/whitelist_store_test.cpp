// The white-list journal on a real database: rows written and read back per
// NIP in order, 500 NIPs a statement, damaged rows, the invoice check input
// and the import consistency rules; and the company look-up.
#include <gtest/gtest.h>

#include "commands/company_lookup.hpp"
#include "invoices/whitelist_accounts.hpp"
#include "registers/register_db.hpp"
#include "support/fake_whitelist.hpp"
#include "support/log_capture.hpp"
#include "whitelist/mod.hpp"
#include "whitelist/quota.hpp"
#include "whitelist/store.hpp"

using namespace app_lib;
using namespace app_lib::whitelist;
using app_lib::invoices::invoice_accounts_for_whitelist;
using app_lib::invoices::invoice_whitelist_summaries;
using app_lib::invoices::whitelist_alert_invoice_ids;
using app_lib::log::Level;

namespace {

constexpr const char* journal_nrb = "27114020040000300201355387";
// A NIP with a correct check digit: the weighted sum of its first nine digits is 169, and 169 % 11
// = 4. Tests that expect an invoice to be picked up depend on that.
constexpr const char* journal_nip = "5260250274";

// Adds short helpers to the register database for writing journal rows. The type of the row
// chooses the table, and the company defaults to 1, which is the one the tests read back.
class Journal : public registers_test::RegisterDb {
  protected:
    void record(const SubjectCheckRow& row, std::int64_t company = 1) {
        auto connection = MUST(pool->acquire());
        MUST(record_whitelist_subject_check(*connection, company, row));
    }
    void record(const AccountCheckRow& row, std::int64_t company = 1) {
        auto connection = MUST(pool->acquire());
        MUST(record_whitelist_account_check(*connection, company, row));
    }
    // Takes the check date from the first ten characters of the timestamp, so
    // "2025-03-07T10:00:00.000Z" gives "2025-03-07". The argument has to start with a date in that
    // form.
    static CheckStamps at(std::string time) { return {time.substr(0, 10), time}; }
};

TEST_F(Journal, RowsComeBackPerNipOldestFirst) {
    // The newest subject row is written first, so the oldest-first order checked below cannot be
    // the order of insertion.
    record(new_subject_check(journal_nip, SubjectData{true, "Czynny", {}, {}, true, {}}, "r2", "t2", source_auto,
                             at("2025-03-07T10:00:00.000Z")));
    // The daily-limit text is recognised when the failure is recorded and gives the kind
    // "rate_limited" instead of an ordinary failure.
    record(
        failed_subject_check(journal_nip, whitelist_daily_limit_text(), source_manual, at("2025-03-06T10:00:00.000Z")));
    // Has the same instant as the row before it, so the time alone cannot order the two; the row
    // id decides.
    record(failed_subject_check(journal_nip, app_lib::Error(app_lib::ErrorKind::Invalid, "x"), source_manual,
                                at("2025-03-06T10:00:00.000Z")));
    // The same NIP under company 2. Four subject rows are written and three come back for company
    // 1.
    record(new_subject_check(journal_nip, SubjectData{}, "other", "t", source_auto, at("2025-03-07T10:00:00.000Z")), 2);
    record(new_account_check(journal_nip, journal_nrb, CheckAnswer{"r3", "t3", false}, source_manual,
                             at("2025-03-07T11:00:00.000Z")));
    record(failed_account_check(journal_nip, journal_nrb, app_lib::Error(app_lib::ErrorKind::Http, "y"), source_auto,
                                at("2025-03-07T12:00:00.000Z")));

    const auto journal = MUST(load_whitelist_journal(pool, 1, {journal_nip, "1111111111"}));
    // A NIP without rows has no key in the map, rather than a key with an empty list.
    EXPECT_FALSE(journal.subjects.contains("1111111111"));
    const auto subjects = journal.subjects_of(journal_nip);
    ASSERT_EQ(subjects.size(), 3u);
    EXPECT_EQ(subjects[0].error_kind, "rate_limited");
    EXPECT_EQ(subjects[1].error, "x"); // equal instants: by id
    EXPECT_EQ(subjects[2].request_id, "r2");
    EXPECT_TRUE(subjects[2].account_numbers.empty());
    // An empty account list is stored as the JSON text [] and not as NULL, so reading it back
    // gives an empty list.
    EXPECT_EQ(scalar<std::string>("SELECT account_numbers FROM whitelist_subject_checks WHERE request_id = 'r2'"),
              "[]");
    const auto accounts = journal.accounts_of(journal_nip);
    ASSERT_EQ(accounts.size(), 2u);
    // false is the service's answer that the account is not assigned; nullopt in the next row
    // means that the query failed and nothing is known.
    EXPECT_EQ(accounts[0].account_assigned, false);
    EXPECT_EQ(accounts[1].account_assigned, std::nullopt);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM whitelist_account_checks WHERE account_assigned IS NULL"), 1);
}

TEST_F(Journal, ManyNipsAndDamagedRows) {
    std::vector<std::string> nips;
    // With 500 NIPs a statement, 1001 make three statements, the last holding a single NIP. The
    // recorded rows belong to the first and the last NIP, so both ends of the split are read.
    for (int i = 0; i < 1001; ++i) nips.push_back(fmt::format("{:010}", i));
    record(new_subject_check(nips.back(), SubjectData{true, {}, {}, {}, false, {}}, "r", "t", source_auto,
                             at("2025-03-07T10:00:00.000Z")));
    // Written with plain SQL, since the account list has to be a broken JSON text that the record
    // helpers would not produce.
    sql("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, "
        "account_numbers, "
        "request_id) VALUES (1, '0000000000', '2025-03-07', '2025-03-07T10:00:00.000Z', 'auto', 1, '[1,', 'r')");
    test_support::LogCapture logs;
    const auto journal = MUST(load_whitelist_journal(pool, 1, nips));
    EXPECT_EQ(journal.subjects_of(nips.back()).size(), 1u);
    const auto damaged = journal.subjects_of("0000000000");
    // The damaged row is not dropped and does not fail the load. It comes back as a temporary
    // failure with its own text, so it cannot pass for an answer, and it keeps its request id so
    // that the entry can still be traced.
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].error_kind, "temporary");
    EXPECT_EQ(damaged[0].error, "Uszkodzony wpis dziennika białej listy");
    EXPECT_EQ(damaged[0].request_id, "r");
    // The damage is also logged, because the caller gets a successful result and would not learn
    // of it otherwise.
    EXPECT_TRUE(logs.any_message_contains("Biała lista: uszkodzona lista rachunków w dzienniku: "));
}

TEST(JournalRows, ProblemTexts) {
    // A result without a request id: the service's confirmation is missing.
    AccountCheckRow account{journal_nip, journal_nrb,  "2025-03-07", "t",          "auto",
                            true,        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(whitelist_problem_text(account), "wynik bez potwierdzenia MF");
    // From here on the flaws pile up on the same row and are not undone, so each new text shows
    // which check comes first. An unknown source is reported before an unknown error kind, and
    // that before a row with both a result and an error.
    account.error_kind = "permanent";
    account.account_assigned = false;
    EXPECT_EQ(whitelist_problem_text(account), "wynik i błąd jednocześnie");
    account.error_kind = "fatal";
    EXPECT_EQ(whitelist_problem_text(account), "nieznany rodzaj błędu");
    account.source = "cli";
    EXPECT_EQ(whitelist_problem_text(account), "nieznane źródło");
    // The reverse case: a confirmed request that holds neither a result nor an error.
    account = {journal_nip, journal_nrb, "d", "t", "manual", std::nullopt, "r", "t", std::nullopt, std::nullopt};
    EXPECT_EQ(whitelist_problem_text(account), "brak wyniku i błędu");

    // A subject row without a status or an error is complete as long as it has a known source and
    // a request id. Removing the id makes it an unconfirmed result.
    SubjectCheckRow subject;
    subject.source = "auto";
    subject.request_id = "r";
    EXPECT_EQ(whitelist_problem_text(subject), std::nullopt);
    subject.request_id.reset();
    EXPECT_EQ(whitelist_problem_text(subject), "wynik bez potwierdzenia MF");
    subject.error_kind = "weird";
    EXPECT_EQ(whitelist_problem_text(subject), "nieznany rodzaj błędu");
}

TEST_F(Journal, InvoiceAccountsTakeValidNipsAndDistinctNrbs) {
    auto invoice = [&](std::string direction, std::optional<std::string> contractor_nip, std::int64_t company = 1) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "document_kind, invoice_type, company_id, contractor_nip) VALUES ('F', '2025-03-01', "
                                 "?, 'synced', 'invoice', 'VAT', ?, ?)",
                                 direction, company, contractor_nip));
        return connection->last_insert_rowid();
    };
    // The display order is the number of accounts the invoice already has, so successive calls
    // give 0, 1, 2.
    auto account = [&](std::int64_t id, std::string kind, std::string number, std::string iban = "") {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number, "
                                 "iban) VALUES (?, (SELECT COUNT(*) FROM invoice_bank_accounts WHERE invoice_id = ?), "
                                 "?, ?, ?)",
                                 id, id, kind, number, iban));
    };
    // The prefix, the blank and the hyphens are removed before the NIP is checked, so this invoice
    // comes back under 5260250274.
    const auto good = invoice("received", "PL 526-025-02-74");
    account(good, "other", journal_nrb);
    account(good, "bank", "1234", "PL" + std::string(journal_nrb)); // the IBAN gives the NRB
    account(good, "bank", journal_nrb);                             // the same NRB again
    const auto issued = invoice("issued", journal_nip);
    account(issued, "bank", journal_nrb);
    // The same seller and account as the good invoice, but under company 2, so the query for
    // company 1 must leave it out.
    const auto foreign = invoice("received", journal_nip, 2);
    account(foreign, "bank", journal_nrb);
    // One digit off the valid NIP: the sum 169 leaves 4, not 5, so the invoice is left out
    // although it has a usable account.
    const auto bad_nip = invoice("received", "5260250275");
    account(bad_nip, "bank", journal_nrb);

    // 999 is the id of no invoice here. Ids that do not qualify are passed over without an error,
    // and of the five one remains, with its repeated account listed once.
    const auto entries = MUST(invoice_accounts_for_whitelist(pool, 1, {bad_nip, foreign, issued, good, 999}));
    EXPECT_EQ(entries, (std::vector<InvoiceAccounts>{{journal_nip, {journal_nrb}, good}}));
    EXPECT_TRUE(MUST(invoice_accounts_for_whitelist(pool, 1, {})).empty());

    // Flagged only once the journal says "not listed".
    EXPECT_TRUE(MUST(whitelist_alert_invoice_ids(pool, {good}, 1)).empty());
    // The published list holds another account and the seller has no virtual accounts, so this one
    // search is enough to call the invoice's account not listed.
    record(new_subject_check(journal_nip, SubjectData{true, "Czynny", {}, {}, false, {"11"}}, "r", "t", source_auto,
                             at("2025-03-07T10:00:00.000Z")));
    // The issued invoice has the same seller and account, yet it is not flagged: the alert
    // concerns received invoices.
    EXPECT_EQ(MUST(whitelist_alert_invoice_ids(pool, {good, issued}, 1)), (std::unordered_set<std::int64_t>{good}));
}

// A list says one state per invoice: the least settled of its accounts'.
TEST_F(Journal, AnInvoiceIsAsUnsettledAsItsLeastSettledAccount) {
    constexpr const char* other_nrb = "61109010140000071219812874";
    // Held until the end of the test, so record() and the summaries take further connections from
    // the pool while this one is in use.
    auto connection = MUST(pool->acquire());
    auto invoice = [&](std::vector<std::string> accounts) {
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "document_kind, invoice_type, company_id, contractor_nip) VALUES ('F', '2025-03-01', "
                                 "'received', 'synced', 'invoice', 'VAT', 1, ?)",
                                 journal_nip));
        const auto id = connection->last_insert_rowid();
        for (std::size_t i = 0; i < accounts.size(); ++i)
            MUST(connection->execute("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, "
                                     "account_number) VALUES (?, ?, 'bank', ?)",
                                     id, static_cast<std::int64_t>(i), accounts[i]));
        return id;
    };
    const auto both = invoice({other_nrb, journal_nrb});
    const auto listed_only = invoice({journal_nrb});
    // An invoice without an account gets no entry at all in the summaries below, so a caller must
    // handle a missing id.
    const auto without_account = invoice({});
    using States = std::unordered_map<std::int64_t, WhitelistCheckState>;
    const std::vector<std::int64_t> ids{both, listed_only, without_account};
    EXPECT_EQ(MUST(invoice_whitelist_summaries(pool, ids, 1)),
              (States{{both, WhitelistCheckState::Unchecked}, {listed_only, WhitelistCheckState::Unchecked}}));

    // One account listed, the other unknown behind the seller's virtual accounts: still unchecked.
    record(new_subject_check(journal_nip, SubjectData{true, "Czynny", {}, {}, true, {journal_nrb}}, "r1", "t1",
                             source_auto, at("2025-03-07T10:00:00.000Z")));
    EXPECT_EQ(MUST(invoice_whitelist_summaries(pool, ids, 1)),
              (States{{both, WhitelistCheckState::Unchecked}, {listed_only, WhitelistCheckState::Listed}}));
    // Without virtual accounts the other one is off the list, and that speaks for the invoice.
    record(new_subject_check(journal_nip, SubjectData{true, "Czynny", {}, {}, false, {journal_nrb}}, "r2", "t2",
                             source_auto, at("2025-03-08T10:00:00.000Z")));
    // Listed gives way both to Unchecked, as above, and to NotListed here, so one bad account is
    // not hidden by a good one.
    EXPECT_EQ(MUST(invoice_whitelist_summaries(pool, ids, 1)),
              (States{{both, WhitelistCheckState::NotListed}, {listed_only, WhitelistCheckState::Listed}}));
}

TEST(CompanyLookup, StatusesAndBodies) {
    test_support::FakeCompanyLookupPeer peer;
    // A complete body. Each of these fields has to be present for the answer to be read, though
    // most may be empty, as the second case shows.
    const std::string company =
        R"({"nip":"5260250274","name":"ACME","regon":"1","street":"Prosta","building_number":"1",)"
        R"("apartment_number":"","postal_code":"00-001","city":"Warszawa"})";
    // A name of one blank is passed on as it came, while an empty name is refused, and a body with
    // missing fields is refused as unreadable. The statuses 400, 404, 429 and 502 have texts of
    // their own; others such as 403 and 503 share one text that names the status.
    struct Case {
        std::string journal_nip;
        test_support::FakeAnswer answer;
        std::string expected; // the name, or the refusal
    } cases[] = {
        {"5260250274", {200, company}, "ACME"},
        {"5260250275",
         {200, R"({"nip":"5260250275","name":" ","regon":"","street":"","building_number":"",)"
               R"("apartment_number":"","postal_code":"","city":""})"},
         " "},
        {"5260250276",
         {200, R"({"nip":"5260250276","name":"X"})"},
         "Nie udało się odczytać danych firmy z odpowiedzi serwera"},
        {"5260250277",
         {200, R"({"nip":"5260250277","name":"","regon":"","street":"","building_number":"",)"
               R"("apartment_number":"","postal_code":"","city":""})"},
         "Serwis GUS zwrócił pustą nazwę firmy"},
        {"5260250278", {400, "zły NIP"}, "Nieprawidłowy NIP: serwis wyszukiwania firm go nie przyjął"},
        {"5260250279", {404, ""}, "Nie znaleziono firmy o podanym NIP"},
        {"5260250280",
         {429, ""},
         "Zbyt wiele zapytań do serwisu wyszukiwania firm. Odczekaj chwilę i spróbuj ponownie."},
        {"5260250281", {502, ""}, "Serwis GUS jest chwilowo niedostępny, spróbuj ponownie"},
        {"5260250282", {503, ""}, "Błąd serwisu wyszukiwania (HTTP 503)"},
        {"5260250283", {403, ""}, "Błąd serwisu wyszukiwania (HTTP 403)"},
    };
    for (const auto& c : cases) {
        // The peer keeps its answers by NIP, so the cases do not disturb one another and the first
        // answer is still in place after the loop.
        peer.answer(c.journal_nip, c.answer);
        auto found = commands::company_lookup::search_company_by_nip_at(peer.base_url(), c.journal_nip);
        EXPECT_EQ(found ? found->name : found.error().text(), c.expected) << c.journal_nip;
    }
    // Blanks and hyphens are dropped; anything but ten digits is refused without a request.
    const auto before = peer.requests().size();
    // Relies on the first case having set the answer for this NIP. The request seen by the peer
    // shows that the cleaned digits are sent, not the text as typed.
    EXPECT_EQ(MUST(commands::company_lookup::search_company_by_nip_at(peer.base_url(), " 526-025-02 74 ")).name,
              "ACME");
    EXPECT_EQ(peer.requests().back(), "/api/company?nip=5260250274");
    // A country prefix, nine digits and a letter among the digits. The prefix is not stripped
    // here, unlike in the NIP of an invoice above.
    for (const char* bad : {"PL5260250274", "526025027", "52602502x4"})
        EXPECT_EQ(commands::company_lookup::search_company_by_nip_at(peer.base_url(), bad).error().text(),
                  "NIP musi składać się z 10 cyfr");
    // One more request than before the cleaned NIP was looked up, so the three refused texts did
    // not reach the peer.
    EXPECT_EQ(peer.requests().size(), before + 1);
}

} // namespace
