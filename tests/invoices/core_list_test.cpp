// The invoice list: filters, order, paging and marks.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "invoices/list.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using app_lib::whitelist::WhitelistCheckState;
using invoices_test::Row;

namespace {

// Two ways to the same list: numbers() calls the core function with a filter struct and a
// replaceable whitelist lookup, while listed() goes through the command and so covers the reading
// of its JSON arguments too. Both reduce the rows to their invoice numbers in list order.
class InvoiceList : public invoices_test::InvoiceDb {
  protected:
    std::vector<std::string>
    numbers(const InvoiceListFilter& filter,
            const WhitelistStateLookup& alerts = app_lib::invoices::invoice_whitelist_summaries) {
        std::vector<std::string> out;
        for (const auto& item : MUST(list_invoices_core(pool, 1, filter, alerts))) out.push_back(item.invoice_number);
        return out;
    }
    std::vector<std::string> listed(nlohmann::json args) {
        auto reply = call("list_invoices", std::move(args));
        // A refused command answers with its error value, which is no array; throwing puts that
        // text in the test's failure.
        if (!reply.is_array()) throw std::runtime_error("list_invoices: " + reply.dump());
        std::vector<std::string> out;
        for (const auto& item : reply) out.push_back(item["invoice_number"]);
        return out;
    }
};

// One set of rows is asked about with one filter after another. Rows are added only at the start,
// so every expectation can be checked against the same six invoices; the paid marks come late
// because they would change the unpaid filter alone.
TEST_F(InvoiceList, SortedByMonthDateThenIdWithFilters) {
    insert({.number = "A",
            .issue_date = "2024-03-01",
            .status = "draft",
            .contractor_name = "Alfa 50%",
            .contractor_nip = "1111111111",
            .gross_total = 50});
    insert({.number = "B",
            .issue_date = "2024-03-05",
            .status = "rejected",
            .contractor_name = "Beta_x",
            .gross_total = 150});
    insert({.number = "C", .issue_date = "2024-03-05", .status = "accepted", .gross_total = 250});
    insert({.number = "D",
            .issue_date = "2024-02-20",
            .direction = "received",
            .status = "local",
            .contractor_name = "Gamma",
            .gross_total = 1000});
    insert({.number = "P", .kind = "proforma", .status = "draft"});
    add_company(2);
    insert({.number = "X", .company_id = 2});
    // Only B gets a line item, so a hit on its name or description can't come from another
    // invoice. The doubled backslash stores a single one in the description.
    sql("INSERT INTO invoice_line_items (invoice_id, line_number, name, description, quantity, unit_net_price, "
        "net_amount, vat_rate, vat_amount, gross_amount) SELECT id, 1, 'Młotek', 'stal\\nierdzewna', 1, 1, 1, '23', "
        "0.23, 1.23 FROM invoices WHERE invoice_number = 'B'");

    // B and C share 5 March, so the higher id, C, comes first; A of 1 March and D of 20 February
    // follow. The proforma P and company 2's X are left out without any filter being given.
    EXPECT_EQ(listed(nlohmann::json::object()), (std::vector<std::string>{"C", "B", "A", "D"}));
    // An empty status list means no status filter, not a filter that nothing passes.
    EXPECT_EQ(listed({{"ksefStatuses", nlohmann::json::array()}}), (std::vector<std::string>{"C", "B", "A", "D"}));
    EXPECT_EQ(listed({{"ksefStatuses", {"draft", "rejected"}}}), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(listed({{"ksefStatuses", {"local"}}}), (std::vector<std::string>{"D"}));
    EXPECT_EQ(listed({{"direction", "received"}}), (std::vector<std::string>{"D"}));
    EXPECT_EQ(listed({{"dateFrom", "2024-03-01"}, {"dateTo", "2024-03-04"}}), (std::vector<std::string>{"A"}));
    // Both bounds are inclusive, as B is exactly 150 and C exactly 250, and a whole number is
    // taken as well as a decimal one.
    EXPECT_EQ(listed({{"valueFrom", 150}, {"valueTo", 250.0}}), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(listed({{"contractorSearch", "50%"}}), (std::vector<std::string>{"A"}));
    // The underscore stands for itself. As a LIKE wildcard, "a_" would also match the "am" in
    // Gamma and the "a " in Alfa 50%.
    EXPECT_EQ(listed({{"contractorSearch", "a_"}}), (std::vector<std::string>{"B"}));
    // The contractor search covers the NIP as well as the name.
    EXPECT_EQ(listed({{"contractorSearch", "111111"}}), (std::vector<std::string>{"A"}));
    // An empty search is not ignored: rows without a contractor drop out.
    EXPECT_EQ(listed({{"contractorSearch", ""}}), (std::vector<std::string>{"B", "A", "D"}));
    EXPECT_EQ(listed({{"subjectSearch", "MŁOTEK"}}), (std::vector<std::string>{"B"}));
    EXPECT_EQ(listed({{"subjectSearch", "młotek"}}), (std::vector<std::string>{"B"}));
    // A backslash in the search is an ordinary character too: the text sought is l\n, three
    // characters from the middle of B's description.
    EXPECT_EQ(listed({{"subjectSearch", "l\\n"}}), (std::vector<std::string>{"B"}));
    // Free text reaches both the contractor, as with Gamma here, and the line items, as with B's
    // description in the next check.
    EXPECT_EQ(listed({{"freeText", "gam"}}), (std::vector<std::string>{"D"}));
    EXPECT_EQ(listed({{"freeText", "nierdz"}}), (std::vector<std::string>{"B"}));
    // A draft and a local invoice count as outside KSeF; the rejected B does not.
    EXPECT_EQ(listed({{"onlyOutsideKsef", true}}), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(listed({{"invoiceNumberSearch", "c"}}), (std::vector<std::string>{"C"}));
    // A value of the wrong type is refused with a message that names the argument and quotes the
    // value, instead of being ignored.
    EXPECT_EQ(call("list_invoices", {{"valueFrom", "dużo"}}),
              "Pole valueFrom: wartość musi być liczbą (jest \"dużo\").");

    sql("UPDATE invoices SET internal_is_paid = 1 WHERE invoice_number = 'A'; UPDATE invoices SET is_paid = 1 WHERE "
        "invoice_number = 'B'");
    // A has only the user's mark and B only the document's; either one is enough to drop the row.
    EXPECT_EQ(listed({{"onlyUnpaid", true}}), (std::vector<std::string>{"C", "D"}));

    // The kind has to be asked for: with it set to Proforma the list holds P alone, the row that
    // every check above left out.
    InvoiceListFilter proformas;
    proformas.document_kind = db::DocumentKind::Proforma;
    EXPECT_EQ(numbers(proformas), (std::vector<std::string>{"P"}));
    // D is of type VAT too, by the default of Row, so it is the direction that keeps it out.
    InvoiceListFilter by_type;
    by_type.invoice_type = db::InvoiceType::Vat;
    by_type.direction = db::Direction::Issued;
    EXPECT_EQ(numbers(by_type), (std::vector<std::string>{"C", "B", "A"}));
}

// Paid is the document's word or the user's mark, in the list's rows, its
// filter and the invoice's own reply alike.
TEST_F(InvoiceList, PaidIsTheDocumentsWordOrTheUsersMark) {
    struct Case {
        const char* number;
        int by_document, by_user;
    };
    // The four combinations of the two marks: N has neither, U the user's, D the document's and B
    // both. N alone stays unpaid.
    const Case cases[] = {{"N", 0, 0}, {"U", 0, 1}, {"D", 1, 0}, {"B", 1, 1}};
    std::map<std::string, std::int64_t> ids;
    for (const auto& c : cases) {
        ids[c.number] = insert({.number = c.number, .direction = "received"});
        sql(fmt::format("UPDATE invoices SET is_paid = {}, internal_is_paid = {} WHERE id = {}", c.by_document,
                        c.by_user, ids[c.number]));
    }
    std::map<std::string, bool> listed_paid;
    for (const auto& row : call("list_invoices")) listed_paid[row["invoice_number"]] = row["paid"];
    for (const auto& c : cases) {
        const bool paid = c.by_document || c.by_user;
        EXPECT_EQ(listed_paid[c.number], paid) << c.number;
        EXPECT_EQ(call("get_invoice_details", {{"id", ids[c.number]}})["paid"], paid) << c.number;
    }
    EXPECT_EQ(listed({{"onlyUnpaid", true}}), (std::vector<std::string>{"N"}));
}

// Every search of the list compares letters without regard to case, Polish
// ones too (SQLite's LIKE and LOWER fold ASCII alone), but keeps the letters
// apart (o is no ó); and a NIP typed with blanks, hyphens or "PL" is looked
// for by its digits, as NIPs are stored, while the other columns take the
// text as typed.
TEST_F(InvoiceList, SearchesIgnoreTheCaseOfEveryLetterAndFindANipByItsDigits) {
    insert({.number = "FV/1", .contractor_name = "Ogród Wiśniewska", .contractor_nip = "7740001454"});
    insert({.number = "FV-2/ÉTÉ", .contractor_name = "Łąka sp. z o.o.", .contractor_nip = "5260250274"});
    // The item belongs to FV/1 alone; its name and its description hold different words, so the
    // searches for "RÓŻ" and "żółte" each prove one column.
    sql("INSERT INTO invoice_line_items (invoice_id, line_number, name, description, quantity, unit_net_price, "
        "net_amount, vat_rate, vat_amount, gross_amount) SELECT id, 1, 'Sadzonki róż', 'ŻÓŁTE', 1, 1, 1, '23', "
        "0.23, 1.23 FROM invoices WHERE invoice_number = 'FV/1'");
    // The key is the command argument that carries the search, the text is what the user types,
    // and found is the whole expected list.
    struct Case {
        const char* key;
        const char* text;
        std::vector<std::string> found;
    };
    const std::vector<std::string> first{"FV/1"}, second{"FV-2/ÉTÉ"}, none{};
    // "774-000-14-54" is reduced to 7740001454, the stored NIP of FV/1, and "774-000" to 774000,
    // which is a part of it. "774-000-14-545" gives eleven digits that no stored NIP contains, so
    // it finds nothing.
    const Case cases[] = {
        {"freeText", "OGRÓD", first},
        {"freeText", "ogród", first},
        {"freeText", "WIŚNIEWSKA", first},
        {"freeText", "OGROD", none}, // a letter without its accent is another letter
        {"freeText", "ŁĄKA", second},
        {"freeText", "774-000-14-54", first},
        {"freeText", "774 000 14 54", first},
        {"freeText", "PL 7740001454", first},
        {"freeText", "774-000", first},
        {"freeText", "774-000-14-545", none},
        {"freeText", "774-000-14-5x", none}, // no NIP: compared as typed
        {"freeText", "-2/", second},         // a hyphen of a number, not of a NIP
        {"freeText", "RÓŻ", first},
        {"freeText", "żółte", first},
        {"contractorSearch", "526-025-02-74", second},
        {"contractorSearch", "ŁĄKA SP", second},
        {"subjectSearch", "SADZONKI RÓŻ", first},
        {"invoiceNumberSearch", "été", second},
    };
    for (const auto& c : cases) EXPECT_EQ(listed({{c.key, c.text}}), c.found) << c.key << " " << c.text;
}

// Only what the buyer still owes is unpaid, as the list's badges tell it
// from the amount due (else the gross): a correction that owes a refund, one
// that leaves nothing to pay (down to the grosz) and an overpayment of
// settlement items are not unpaid.
TEST_F(InvoiceList, OnlyUnpaidListsWhatIsStillOwed) {
    // Without a due value the amount_due column stays NULL and the gross decides; with one, the
    // due amount decides whatever the gross is.
    struct Case {
        const char* number;
        double gross;
        std::optional<double> due;
        bool unpaid;
    };
    // The limit lies between 0.004, which rounds to no grosz at all, and 0.01, which is still
    // owed. The last case has a negative gross of -10 but 30 due, so it is unpaid, while a gross
    // of 100 with 0 due is not.
    const Case cases[] = {
        {"owed", 100, std::nullopt, true},       {"refund", -50, std::nullopt, false},
        {"nothing", 0, std::nullopt, false},     {"under half a grosz", 0.004, std::nullopt, false},
        {"one grosz", 0.01, std::nullopt, true}, {"settled by its items", 100, 0.0, false},
        {"overpaid", 100, -20.0, false},         {"correction with a rest owed", -10, 30.0, true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const auto id = insert({.number = c.number, .gross_total = c.gross});
        if (c.due) sql(fmt::format("UPDATE invoices SET amount_due = {} WHERE id = {}", *c.due, id));
        if (c.unpaid) expected.insert(expected.begin(), c.number); // same date: the newest first
    }
    EXPECT_EQ(listed({{"onlyUnpaid", true}}), expected);
}

TEST_F(InvoiceList, SaleDateModeAssignsTheMonth) {
    insert({.number = "S", .issue_date = "2024-04-02", .sale_date = "2024-03-30"});
    auto period = insert({.number = "Q", .issue_date = "2024-04-03"});
    sql(fmt::format("UPDATE invoices SET period_end = '2024-03-31' WHERE id = {}", period));
    insert({.number = "I", .issue_date = "2024-04-01"});
    const nlohmann::json march = {{"dateFrom", "2024-03-01"}, {"dateTo", "2024-03-31"}};
    EXPECT_EQ(listed(march), (std::vector<std::string>{}));
    // The preference is stored between two calls with the same arguments, so the second result
    // also shows that it takes effect without reopening the database.
    sql("INSERT INTO app_preferences (key, value) VALUES ('invoice_month_date', 'sale')");
    EXPECT_EQ(listed(march), (std::vector<std::string>{"Q", "S"}));
    auto reply = call("list_invoices", {{"invoiceNumberSearch", "S"}});
    // The date that assigns the month is reported beside the issue date and does not replace it.
    EXPECT_EQ(reply[0]["month_assignment_date"], "2024-03-30");
    EXPECT_EQ(reply[0]["issue_date"], "2024-04-02");
}

// Two invoices clash when number, direction and calendar year of issue agree. January and November
// 2024 clash though one is a draft; 2023, the lower-case n, the leading blank and the received
// invoice each differ in one point. Numbers that are only blanks don't clash, even with each
// other.
TEST_F(InvoiceList, NumberClashMarks) {
    insert({.number = "N/1", .issue_date = "2024-01-10"});
    insert({.number = "N/1", .issue_date = "2024-11-10", .status = "draft"});
    insert({.number = "N/1", .issue_date = "2023-05-05"});
    insert({.number = "n/1", .issue_date = "2024-05-05"});
    insert({.number = " N/1", .issue_date = "2024-05-05"});
    insert({.number = "N/1", .issue_date = "2024-06-06", .direction = "received"});
    insert({.number = " ", .issue_date = "2024-06-06"});
    insert({.number = " ", .issue_date = "2024-06-07"});
    // The number alone would not tell the rows apart, so the key adds date and direction.
    // Comparing whole maps also proves that all eight rows are listed.
    std::map<std::string, int> clashes;
    for (const auto& item : call("list_invoices"))
        clashes[fmt::format("{}|{}|{}", item["invoice_number"].get<std::string>(),
                            item["issue_date"].get<std::string>(), item["direction"].get<std::string>())] =
            item["has_number_clash"].get<bool>();
    const std::map<std::string, int> expected{
        {"N/1|2024-01-10|issued", 1}, {"N/1|2024-11-10|issued", 1},  {"N/1|2023-05-05|issued", 0},
        {"n/1|2024-05-05|issued", 0}, {" N/1|2024-05-05|issued", 0}, {"N/1|2024-06-06|received", 0},
        {" |2024-06-06|issued", 0},   {" |2024-06-07|issued", 0},
    };
    EXPECT_EQ(clashes, expected);
    // Marked also when the other invoice is filtered out.
    auto filtered = call("list_invoices", {{"ksefStatuses", {"accepted"}}, {"dateTo", "2024-02-01"}});
    // The invoices of January 2024 and May 2023 remain, newest first. The one that clashes with
    // January is the November draft, which both the status and the date filter remove.
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_TRUE(filtered[0]["has_number_clash"].get<bool>());
}

// A list longer than one batch of looked-up numbers: a pair whose two rows
// lie in different batches, a pair of rows in the last batch, and a row whose
// other invoice is not listed are each marked, and no other row is.
TEST_F(InvoiceList, NumberClashMarksOfAListOfSeveralBatches) {
    // Days stop at 28 so that every month has them, and the months wrap after twelve: n = 30 gives
    // 2024-02-03, and n = 336 is back at 2024-01-01. No date passes 28 December, which leaves 30
    // December free for the first row.
    const auto date = [](int n) { return fmt::format("2024-{:02}-{:02}", 1 + n / 28 % 12, 1 + n % 28); };
    for (int n = 0; n < 1100; ++n) insert({.number = fmt::format("U/{}", n), .issue_date = date(n)});
    const auto first = insert({.number = "X", .issue_date = "2024-12-30"});  // listed first
    // This is row 1098 of 1105: only the four U rows of the same day (n = 0, 336, 672 and 1008),
    // which have lower ids, and the older Y and Z rows come after it.
    const auto second = insert({.number = "X", .issue_date = "2024-01-01"}); // listed among the last
    const auto last_a = insert({.number = "Y", .issue_date = "2023-01-02"});
    const auto last_b = insert({.number = "Y", .issue_date = "2023-01-01"});
    const auto lone = insert({.number = "Z", .issue_date = "2022-06-01"});
    // The received Z differs in direction and so can't mark the issued one; the draft of July
    // does, though the status filter keeps it off the list.
    insert({.number = "Z", .issue_date = "2022-06-02", .direction = "received"});
    insert({.number = "Z", .issue_date = "2022-07-01", .status = "draft"});
    std::set<std::int64_t> marked;
    const auto rows = call("list_invoices", {{"direction", "issued"}, {"ksefStatuses", {"accepted"}}});
    // 1100 U rows, two X, two Y and one Z. The count is checked first because a cut list could
    // leave a pair out unnoticed.
    ASSERT_EQ(rows.size(), 1105u);
    for (const auto& row : rows)
        if (row["has_number_clash"].get<bool>()) marked.insert(row["id"].get<std::int64_t>());
    EXPECT_EQ(marked, (std::set<std::int64_t>{first, second, last_a, last_b, lone}));
}

// With a unit set for the company, the list and the unread count keep to that unit's invoices. An
// issued invoice without a further party still shows, while a received one needs the unit as a
// party, and in the role that fits: role 5 serves on the issued I-unit but not on the received
// R-role5, where role 8 does.
TEST_F(InvoiceList, Podmiot3UnitFilter) {
    auto issued_plain = insert({.number = "I-plain"});
    auto issued_unit = insert({.number = "I-unit"});
    auto issued_other = insert({.number = "I-other"});
    auto received_plain = insert({.number = "R-plain", .direction = "received"});
    auto received_unit = insert({.number = "R-unit", .direction = "received"});
    auto received_wrong_role = insert({.number = "R-role5", .direction = "received"});
    // Adds one further party to an invoice; the name and the id type are the same each time, so
    // only the value and the role can make a difference.
    auto party = [&](std::int64_t id, const char* value, int rola) {
        sql(fmt::format("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola) "
                        "VALUES ({}, 'Jednostka', 'IDWEW', '{}', {})",
                        id, value, rola));
    };
    party(issued_unit, "U1", 5);
    party(issued_other, "U2", 9);
    party(received_unit, "U1", 8);
    party(received_wrong_role, "U1", 5);
    (void)issued_plain;
    (void)received_plain;
    // Rows are inserted as read, so all are set unread here; the unread count then depends on the
    // unit filter alone.
    sql("UPDATE company_config SET podmiot3_filter = 'U1' WHERE id = 1; UPDATE invoices SET is_read = 0");
    // All six share one issue date, so the order is by falling id. I-other is hidden because its
    // party is U2.
    EXPECT_EQ(listed(nlohmann::json::object()), (std::vector<std::string>{"R-unit", "I-unit", "I-plain"}));
    // The argument lifts the unit filter for this one call; the setting stays, as the count of 3
    // that follows shows.
    EXPECT_EQ(listed({{"showAllUnits", true}}).size(), 6u);
    EXPECT_EQ(call("get_unread_count"), 3);
    // A unit of blanks counts as no unit, so all six rows return to the list and to the count.
    sql("UPDATE company_config SET podmiot3_filter = '  ' WHERE id = 1");
    EXPECT_EQ(listed(nlohmann::json::object()).size(), 6u);
    EXPECT_EQ(call("get_unread_count"), 6);
}

TEST_F(InvoiceList, WhitelistMarksAndRefusal) {
    auto received = insert({.number = "R/1", .direction = "received"});
    insert({.number = "R/2", .direction = "received"});
    insert({.number = "I/1"});
    // The fixture's context is for the Test environment, so the command refuses the filter rather
    // than returning an empty list.
    EXPECT_EQ(call("list_invoices", {{"onlyWhitelistAlerts", true}}),
              "Filtr alertów białej listy VAT działa tylko w środowisku produkcyjnym KSeF");

    // The core function takes availability from the filter itself, so setting it here lets the
    // marks be tested on a Test database.
    InvoiceListFilter filter;
    filter.whitelist_available = true;
    std::vector<std::int64_t> asked;
    auto alerts = [&](const db::Pool&, const std::vector<std::int64_t>& ids,
                      std::int64_t) -> Result<std::unordered_map<std::int64_t, WhitelistCheckState>> {
        // Keeps the ids of the latest lookup so that the test can see which rows were asked about.
        asked = ids;
        return std::unordered_map<std::int64_t, WhitelistCheckState>{{received, WhitelistCheckState::NotListed}};
    };
    auto items = MUST(list_invoices_core(pool, 1, filter, alerts));
    // Three rows are listed but two ids are looked up, as many as there are received invoices.
    EXPECT_EQ(asked.size(), 2u);
    for (const auto& item : items) {
        // An invoice that the lookup's answer doesn't mention has no alert and no state, so R/2
        // and I/1 look the same here.
        EXPECT_EQ(item.has_whitelist_alert, item.id == received);
        EXPECT_EQ(item.whitelist_state, item.id == received ? std::optional<std::string>("not_listed") : std::nullopt);
    }
    filter.only_whitelist_alerts = true;
    EXPECT_EQ(numbers(filter, alerts), (std::vector<std::string>{"R/1"}));

    auto broken = [](const db::Pool&, const std::vector<std::int64_t>&,
                     std::int64_t) -> Result<std::unordered_map<std::int64_t, WhitelistCheckState>> {
        return fail("dziennik nieczytelny");
    };
    // The alerts-only filter can't be answered without the lookup, so its failure fails the whole
    // list, under a message of the list's own and not the lookup's text.
    auto refused = list_invoices_core(pool, 1, filter, broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Nie udało się sprawdzić, które faktury mają rachunek spoza białej listy VAT");
    filter.only_whitelist_alerts = false;
    // Without that filter the marks are an extra: the same failure still leaves all three rows
    // listed.
    EXPECT_EQ(MUST(list_invoices_core(pool, 1, filter, broken)).size(), 3u);
}

// A value that can't be read must not cost the user the row, let alone the list: the row comes
// with the bad field marked or empty, and the bad rate is logged.
TEST_F(InvoiceList, UnreadableValuesAndTheRowForm) {
    auto id = insert({.number = "U/1"});
    // The schema's checks would reject these values, so they are switched off for the update. The
    // setting belongs to the connection, which returns to the pool afterwards, so the same batch
    // switches them on again.
    sql(fmt::format("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET direction = 'sideways', nbp_rate = "
                    "'x', proforma_status = NULL WHERE id = {}; PRAGMA ignore_check_constraints = OFF",
                    id));
    // Same number and date as the first row, so the two would clash if the first one's direction
    // were readable.
    insert({.number = "U/1"});
    test_support::LogCapture logs;
    auto items = MUST(list_invoices_core(pool, 1, InvoiceListFilter{}));
    ASSERT_EQ(items.size(), 2u);
    // Both rows have the same date, so the damaged one, with the lower id, comes second.
    const auto& odd = items[1];
    EXPECT_FALSE(odd.direction.is_known());
    EXPECT_FALSE(odd.has_number_clash);
    EXPECT_EQ(odd.nbp_rate, std::nullopt);
    EXPECT_TRUE(logs.any_message_contains(fmt::format("Failed to read nbp_rate from list row id={}: ", id)));
    const auto text = db::models::to_compact(odd);
    // The whole text is compared, which also fixes the names and the order of the keys. An
    // unreadable direction keeps its raw value inside an object, while the unreadable rate becomes
    // null. Doubled braces are fmt's way to write single ones.
    EXPECT_EQ(
        text,
        fmt::format(
            R"({{"id":{},"direction":{{"unreadable":"sideways"}},"invoice_type":"VAT",)"
            R"("invoice_number":"U/1","issue_date":"2024-03-10","month_assignment_date":"2024-03-10",)"
            R"("due_date":null,"contractor_name":null,"currency_code":"PLN","net_total":100.0,)"
            R"("gross_total":100.0,"amount_due":null,"ksef_status":"accepted","ksef_number":null,"ksef_send_error":null,)"
            R"("is_paid":false,"internal_is_paid":false,"paid":false,"is_read":true,"nbp_rate":null,)"
            R"("nbp_rate_date":null,"has_attachment":false,"qr_code_url":null,"document_kind":"invoice",)"
            R"("proforma_status":null,"realized_as_invoice_id":null,"company_id":1,)"
            R"("has_whitelist_alert":false,"has_number_clash":false,"whitelist_state":null}})",
            id));
}

// Cutting the list into pages must neither repeat, skip nor reorder a row, even where equal dates
// fall on both sides of a cut.
TEST_F(InvoiceList, PagesKeepTheOrder) {
    // Seven rows share three days: P/2 and P/5 fall on the 3rd, P/1 and P/4 on the 2nd, the rest
    // on the 1st. The order is P/5, P/2, P/4, P/1, P/6, P/3, P/0, so pages of three part P/4 from
    // P/1 and P/3 from P/0.
    for (int i = 0; i < 7; ++i)
        insert({.number = fmt::format("P/{}", i), .issue_date = fmt::format("2024-03-0{}", i % 3 + 1)});
    InvoiceListFilter filter;
    auto all = numbers(filter);
    filter.limit = 3;
    std::vector<std::string> paged;
    // The offsets are 0, 3 and 6; the last page holds a single row.
    for (filter.offset = 0; filter.offset < 9; filter.offset += 3) {
        auto page = numbers(filter);
        paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, all);
    EXPECT_EQ(all.front(), "P/5");
}

// The window's pages and its read of the rows an event named: the filters
// still apply, and without these arguments the whole list comes.
TEST_F(InvoiceList, FirstPageAndNamedRowsThroughTheCommand) {
    const auto a = insert({.number = "A", .issue_date = "2024-03-01", .status = "draft"});
    const auto b = insert({.number = "B", .issue_date = "2024-03-02", .status = "accepted"});
    insert({.number = "C", .issue_date = "2024-03-03", .status = "draft"});
    insert({.number = "D", .issue_date = "2024-03-04", .direction = "received"});
    using Numbers = std::vector<std::string>;
    struct Case {
        nlohmann::json args;
        Numbers numbers;
    };
    // Named ids come back in list order, not in the order given, and a status filter or a limit
    // still narrows them. An empty id array gives an empty list, unlike an empty status array. An
    // offset equal to the number of rows, 4 here, gives an empty page and no error.
    const Case cases[] = {
        {{{"direction", "issued"}}, {"C", "B", "A"}},
        {{{"direction", "issued"}, {"limit", 2}}, {"C", "B"}},
        {{{"limit", 1}}, {"D"}},
        {{{"invoiceIds", {a, b}}}, {"B", "A"}},
        {{{"invoiceIds", {b}}, {"ksefStatuses", {"draft"}}}, {}},
        {{{"invoiceIds", nlohmann::json::array()}}, {}},
        {{{"invoiceIds", {a, b}}, {"limit", 1}}, {"B"}},
        {{{"direction", "issued"}, {"limit", 2}, {"offset", 1}}, {"B", "A"}},
        {{{"direction", "issued"}, {"limit", 2}, {"offset", 2}}, {"A"}},
        {{{"limit", 2}, {"offset", 4}}, {}},
        {{{"limit", 3}, {"offset", 0}}, {"D", "C", "B"}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.args), c.numbers) << c.args.dump();

    // A thousand ids is the most that is accepted, and an id named many times yields its row once.
    EXPECT_EQ(listed({{"invoiceIds", std::vector<std::int64_t>(1000, a)}}), Numbers{"A"});
    EXPECT_EQ(call("list_invoices", {{"limit", "dwie"}}),
              "Pole limit: wartość musi być liczbą całkowitą (jest \"dwie\").");

    // A named row is marked by the invoice that shares its number though that one is not listed.
    insert({.number = "B", .issue_date = "2024-07-01"});
    EXPECT_EQ(call("list_invoices", {{"invoiceIds", {b}}})[0]["has_number_clash"], true);
}

// A page or a set of rows out of range is the caller's input refused: the
// window shows the text beside the argument that the error names.
TEST_F(InvoiceList, RangeRefusalsNameTheirArgument) {
    struct Case {
        nlohmann::json args;
        const char* field;
        const char* text;
    };
    // The last case is one id over the limit of 1000, and since all its ids are equal it shows
    // that entries are counted, not distinct invoices. An offset needs a limit even when the
    // offset itself is in range.
    const Case cases[] = {
        {{{"limit", 0}}, "limit", "Liczba faktur na stronie listy musi być dodatnia: 0"},
        {{{"limit", -5}}, "limit", "Liczba faktur na stronie listy musi być dodatnia: -5"},
        {{{"limit", 2}, {"offset", -1}}, "offset", "Przesunięcie strony listy nie może być ujemne: -1"},
        {{{"offset", 2}}, "offset", "Przesunięcie strony listy wymaga liczby faktur na stronie"},
        {{{"invoiceIds", std::vector<int>(1001, 1)}}, "invoiceIds", "Lista może wskazać najwyżej 1000 faktur naraz"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because the case with 1001 ids would flood the output.
        SCOPED_TRACE(c.args.dump().substr(0, 80));
        // call() turns an error into plain JSON, so the handler is invoked directly here to see
        // its kind and field. The answer arrives through a callback; waiting on the future keeps
        // the promise alive until it has been set.
        std::promise<commands::CommandAnswer> promise;
        auto future = promise.get_future();
        ASSERT_TRUE(commands::invoke_handler(
            commands::command_table(), context(), tasks,
            commands::CommandCall{"list_invoices", c.args, [&](commands::CommandAnswer a) { promise.set_value(a); }}));
        const auto answer = future.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ErrorKind::Invalid);
        EXPECT_EQ(answer.error().field, c.field);
        EXPECT_EQ(answer.error().value, c.text);
        EXPECT_FALSE(answer.error().argument);
    }
}

} // namespace
