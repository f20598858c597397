// Duplicate detection, number clashes and the number-free check.
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "invoices/duplicates.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using app_lib::log::Level;
using invoices_test::Row;

namespace {

// Checks two separate rules for repeated numbers: the duplicate search, which looks at direction,
// document kind and, for received invoices, the seller, and the clash search, which looks at
// issued invoices of one year. The helpers reduce a result to the id found. Tests rely on the
// defaults of an inserted row: issued, accepted and dated 2024-03-10. The later tests reach the
// same logic through registered commands and compare their JSON answers.
class Duplicates : public invoices_test::InvoiceDb {
  protected:
    // Always searches company 1. A failed query stops at MUST, so an empty result means that
    // nothing matched, never that the search broke.
    std::optional<std::int64_t> duplicate(std::string_view number, db::Direction direction,
                                          std::optional<std::string_view> nip = std::nullopt,
                                          std::optional<std::string_view> name = std::nullopt,
                                          db::DocumentKind kind = db::DocumentKind::Invoice,
                                          std::optional<std::int64_t> exclude = std::nullopt) {
        auto found = MUST(find_duplicate_invoice(connection(), number, direction, nip, name, 1, kind, exclude));
        if (!found) return std::nullopt;
        return found->id;
    }
    // The year is passed as text, and the last flag chooses whether only invoices in the send
    // queue count.
    std::optional<std::int64_t> clash(std::string_view number, std::string_view year, SendQueueOnly only,
                                      std::optional<std::int64_t> exclude = std::nullopt) {
        auto found = MUST(find_invoice_number_clash(connection(), 1, number, year, exclude, only));
        if (!found) return std::nullopt;
        return found->id;
    }
};

TEST_F(Duplicates, IssuedNumbersMatchInAnyYearPerDocumentKind) {
    auto old = insert({.number = "N/1", .issue_date = "2024-05-01"});
    auto proforma = insert({.number = "N/1", .kind = "proforma", .status = "draft"});
    insert({.number = "N/1", .direction = "received", .contractor_nip = "1234567890"});
    // Three rows carry N/1. Spaces around the number are dropped, and the answer is the invoice
    // from 2024-05, not the pro-forma or the received one.
    EXPECT_EQ(duplicate(" N/1 ", db::Direction::Issued), old);
    EXPECT_EQ(duplicate("N/1", db::Direction::Issued, {}, {}, db::DocumentKind::Proforma), proforma);
    // Leaving out the only ordinary issued invoice gives nothing, so the other two rows are not
    // taken in its place.
    EXPECT_EQ(duplicate("N/1", db::Direction::Issued, {}, {}, db::DocumentKind::Invoice, old), std::nullopt);
    EXPECT_EQ(duplicate("   ", db::Direction::Issued), std::nullopt);
    // The clash rule is per issue year and never sees pro-formas.
    EXPECT_EQ(clash("N/1", "2025", SendQueueOnly::No), std::nullopt);
    EXPECT_EQ(clash("N/1", "2024", SendQueueOnly::No), old);
}

TEST_F(Duplicates, ReceivedInvoicesMatchByNipThenByName) {
    // This seller's NIP is only in the general tax id fields, and it counts because the type says
    // NIP. The next row holds the same digits as a PESEL and must not match.
    auto by_value = insert({.number = "R/7", .direction = "received", .contractor_name = "Alfa"});
    sql("UPDATE invoices SET contractor_tax_id_type = 'NIP', contractor_tax_id_value = '1234567890' WHERE id = " +
        std::to_string(by_value));
    auto pesel = insert({.number = "R/8", .direction = "received", .contractor_name = "Beta"});
    sql("UPDATE invoices SET contractor_tax_id_type = 'PESEL', contractor_tax_id_value = '1234567890' WHERE id = " +
        std::to_string(pesel));

    EXPECT_EQ(duplicate("R/7", db::Direction::Received, " 1234567890 "), by_value);
    // Only surrounding spaces are ignored; the NIP is otherwise compared as written, so a PL
    // prefix makes it another value.
    EXPECT_EQ(duplicate("R/7", db::Direction::Received, "PL1234567890"), std::nullopt);
    EXPECT_EQ(duplicate("R/8", db::Direction::Received, "1234567890"), std::nullopt);
    // A NIP that matches nothing: the name is not tried.
    EXPECT_EQ(duplicate("R/7", db::Direction::Received, "9999999999", "Alfa"), std::nullopt);
    // A blank NIP counts as none given, which opens the search by name. The name is trimmed but
    // compared with its case, so "beta" does not find "Beta".
    EXPECT_EQ(duplicate("R/8", db::Direction::Received, "  ", " Beta "), pesel);
    EXPECT_EQ(duplicate("R/8", db::Direction::Received, {}, "beta"), std::nullopt);

    test_support::LogCapture logs;
    // With neither a NIP nor a name there is nothing to compare, so the search gives no match and
    // leaves a warning instead of failing.
    EXPECT_EQ(duplicate("R/8", db::Direction::Received, "", " "), std::nullopt);
    EXPECT_TRUE(logs.contains(Level::Warn, duplicates_log_target,
                              "Skipping duplicate check for received invoice: no contractor NIP or name"));
}

TEST_F(Duplicates, ResolveContractorNip) {
    add_company(2);
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'K', '5555555555', 1), (6, 'Obcy', "
        "'6666666666', 2)");
    struct Case {
        std::optional<std::string> nip, type, value;
        std::optional<std::int64_t> contractor_id;
        std::optional<std::string> expected;
    };
    // Sources are tried in order: the payload's NIP, then the tax id value if its type is NIP or
    // absent, then the contractor's row. In the second case the blank NIP is passed over and " 222
    // " wins before contractor 5 is read; in the fourth the PESEL is passed over, so the
    // contractor's 5555555555 is used.
    const Case cases[] = {
        {" 111 ", "PESEL", "222", 5, "111"},
        {"  ", std::nullopt, " 222 ", 5, "222"},
        {std::nullopt, "NIP", "333", std::nullopt, "333"},
        {std::nullopt, "PESEL", "444", 5, "5555555555"},
        {std::nullopt, "PESEL", "444", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, 6, std::nullopt},
    };
    for (const auto& c : cases) {
        db::models::CreateInvoicePayload payload;
        payload.contractor_nip = c.nip;
        payload.contractor_tax_id_type = c.type;
        payload.contractor_tax_id_value = c.value;
        payload.contractor_id = c.contractor_id;
        EXPECT_EQ(MUST(resolve_contractor_nip(connection(), payload, 1)), c.expected);
    }
    test_support::LogCapture logs;
    db::models::CreateInvoicePayload payload;
    // Contractor 6 belongs to company 2, so it is treated as not found: a warning and no NIP, but
    // no error.
    payload.contractor_id = 6;
    EXPECT_EQ(MUST(resolve_contractor_nip(connection(), payload, 1)), std::nullopt);
    EXPECT_TRUE(logs.contains(Level::Warn, duplicates_log_target,
                              "resolve_contractor_nip: contractor_id=6 not found for company_id=1"));
}

TEST_F(Duplicates, NumberFreeCheckCountsOnlyTheSendQueue) {
    auto first = insert({.number = "FV/9", .status = "draft"});
    auto second = insert({.number = "FV/9", .status = "draft"});
    insert({.number = "FV/9", .issue_date = "2023-01-01", .status = "accepted"});
    // The check passes: the first draft is the invoice being checked, the second is not queued,
    // and the accepted one is from 2023.
    EXPECT_TRUE(ensure_invoice_number_free(connection(), "FV/9", "2024-03-10", 1, first));
    // Both drafts already mark the number.
    EXPECT_TRUE(
        MUST(find_duplicate_invoice_numbers(pool, 1)).contains(std::pair<std::string, std::string>("FV/9", "2024")));

    // Queueing the first draft is the only change, and it is what makes the same number refused
    // for the second.
    sql("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(first));
    test_support::LogCapture logs;
    auto refused = ensure_invoice_number_free(connection(), "FV/9", "2024-03-10", 1, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::Duplicate);
    EXPECT_EQ(refused.error().text(),
              "Numer FV/9 ma już inna faktura (id: " + std::to_string(first) +
                  ", data: 2024-03-10, status: ready_to_send). Jeśli to ta sama faktura, np. już przyjęta przez KSeF, "
                  "nie wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej faktury przed wysyłką — dwie "
                  "faktury nie mogą mieć tego samego numeru.");
    EXPECT_TRUE(logs.contains(Level::Warn, duplicates_log_target,
                              fmt::format("Faktura id={}: numer 'FV/9' ma już faktura id={} (status ready_to_send) — "
                                          "zatrzymano przed wysyłką",
                                          second, first)));
    // A blank number passes without a search.
    EXPECT_TRUE(ensure_invoice_number_free(connection(), "   ", "2024-03-10", 1, second));

    // The year must be four plain digits: the second date has two, and the third begins with a
    // full-width digit. FV/9 is taken in 2024 anyway, so only the error text shows that the date
    // was refused before a clash was looked for.
    for (const char* date : {"", "24-03-10", "２０24-01-01"}) {
        auto bad = ensure_invoice_number_free(connection(), "FV/9", date, 1, second);
        ASSERT_FALSE(bad) << date;
        EXPECT_EQ(bad.error().text(), fmt::format("Faktura FV/9 ma nieprawidłową datę wystawienia \"{}\" — popraw ją w "
                                                  "edycji przed wysyłką",
                                                  date));
    }
}

TEST_F(Duplicates, RepeatedNumberSetGroupsAsStored) {
    insert({.number = "A/1"});
    insert({.number = "A/1", .status = "draft"});
    insert({.number = " A/1"});
    insert({.number = "A/1", .issue_date = "2023-12-31"});
    insert({.number = "  ", .status = "draft"});
    insert({.number = "  ", .status = "draft"});
    insert({.number = "B/1", .direction = "received"});
    insert({.number = "B/1", .direction = "received"});
    // Only A/1 of 2024 occurs twice, once as a draft. " A/1" with its leading space is a different
    // number, the one from 2023 stands alone, and repeated blank or received numbers do not count.
    const DuplicateNumberSet expected{{"A/1", "2024"}};
    EXPECT_EQ(MUST(find_duplicate_invoice_numbers(pool, 1)), expected);
}

// The list asks about its own numbers a batch at a time: a clash is marked
// whatever place its number has among the listed ones, the last of a batch
// and the first of the next among them.
TEST_F(Duplicates, ListedNumbersClashWhereverTheirBatchEnds) {
    // One more than a round thousand, so batches of 100, 500 or 1000 would all leave a last batch
    // of a single number.
    constexpr int listed_count = 1001;
    // The counter runs from 1 to 1001, and the join with a two-row select stores each number
    // twice, 2002 rows in all.
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, company_id) "
                    "SELECT 'N/' || i, '2024-03-10', 'issued', 'accepted', 1 FROM n, (SELECT 1 UNION ALL SELECT 2)",
                    listed_count));
    std::vector<std::string> listed;
    for (int i = 1; i <= listed_count; ++i) listed.push_back(fmt::format("N/{}", i));
    // The third argument narrows the search to the listed numbers; without it the whole company is
    // searched, as in the test above.
    const auto marked = MUST(find_duplicate_invoice_numbers(pool, 1, &listed));
    // Collecting the missed numbers makes a failure print which ones, and so where in the list
    // they stood.
    std::vector<std::string> unmarked;
    for (const auto& number : listed)
        if (!marked.contains(std::pair<std::string, std::string>(number, "2024"))) unmarked.push_back(number);
    EXPECT_EQ(unmarked, std::vector<std::string>{});
    // Equal sizes rule out marks for numbers that were not listed.
    EXPECT_EQ(marked.size(), listed.size());
}

TEST_F(Duplicates, UnreadableStoredStatusFailsTheRead) {
    auto id = insert({.number = "Z/1"});
    // The table's own check would refuse this status, so checks are off just for the update. The
    // three statements go in one call so that the setting covers the update and is restored
    // straight after it.
    sql("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET ksef_status = 'lost' WHERE id = " +
        std::to_string(id) + "; PRAGMA ignore_check_constraints = OFF");
    // An unknown status has to fail the whole read; skipping the row would hide a taken number.
    auto found = find_invoice_number_clash(connection(), 1, "Z/1", "2024", std::nullopt, SendQueueOnly::No);
    ASSERT_FALSE(found);
    EXPECT_EQ(
        found.error().text(),
        "Nieprawidłowa wartość ksef_status: 'lost' (error occurred while decoding column \"ksef_status\": invalid "
        "value \"lost\" for enum KsefStatus)");
}

// These tests call commands by name and often compare the dumped JSON, so changing a field's name,
// or its place in the output, breaks them too.
class DuplicateCommands : public invoices_test::InvoiceDb {};

TEST_F(DuplicateCommands, CheckSuggestsTheNextNumberCountingDrafts) {
    // The counter says 2 is next, but 004 is already used by a draft. The suggestion must pass
    // both the counter and the highest number in use, hence 005 below.
    sql("UPDATE company_config SET last_sequence_period = '2024-03', next_invoice_sequence = 2 WHERE id = 1");
    auto first = insert({.number = "FV/2024/03/001", .issue_date = "2024-03-01", .contractor_name = "Kupiec"});
    insert({.number = "FV/2024/03/004", .issue_date = "2024-03-02", .status = "draft"});
    EXPECT_EQ(call("check_invoice_duplicate", {{"invoiceNumber", "FV/2024/03/001"}, {"direction", "issued"}}).dump(),
              fmt::format(R"({{"duplicate":{{"id":{},"invoice_number":"FV/2024/03/001","issue_date":"2024-03-01",)"
                          R"("direction":"issued","contractor_name":"Kupiec","ksef_status":"accepted"}},)"
                          R"("suggested_next":"FV/2024/03/005"}})",
                          first));
    EXPECT_EQ(call("check_invoice_duplicate", {{"invoiceNumber", "  "}, {"direction", "issued"}}).dump(),
              R"({"duplicate":null,"suggested_next":null})");
    // With the invoice itself left out there is no duplicate, and without a duplicate no next
    // number is suggested.
    EXPECT_EQ(call("check_invoice_duplicate",
                   {{"invoiceNumber", "FV/2024/03/001"}, {"direction", "issued"}, {"excludeId", first}})
                  .dump(),
              R"({"duplicate":null,"suggested_next":null})");
    // A received number is the seller's: none of ours is offered instead.
    const auto received = insert(
        {.number = "FV/2024/03/001", .direction = "received", .status = "local", .contractor_nip = "1234563218"});
    // The issued invoice has the same number, so the id checked below also shows that direction
    // was respected.
    auto seller =
        call("check_invoice_duplicate",
             {{"invoiceNumber", "FV/2024/03/001"}, {"direction", "received"}, {"contractorNip", "1234563218"}});
    EXPECT_EQ(seller["duplicate"]["id"], received);
    EXPECT_TRUE(seller["suggested_next"].is_null()) << seller.dump();

    // A broken numbering configuration only drops the suggestion.
    sql("UPDATE company_config SET correction_number_pattern = 'K/{N}', next_correction_sequence = NULL WHERE id = 1");
    test_support::LogCapture logs;
    auto result =
        call("check_invoice_duplicate",
             {{"invoiceNumber", "FV/2024/03/001"}, {"direction", "issued"}, {"invoiceType", "VAT_CORRECTING"}});
    // The correction still finds the ordinary invoice: both draw on one set of numbers when
    // duplicates are searched.
    EXPECT_EQ(result["duplicate"]["id"], first);
    EXPECT_TRUE(result["suggested_next"].is_null());
    EXPECT_TRUE(logs.any_message_contains("check_invoice_duplicate: failed to compute suggested_next for company 1: "
                                          "Konfiguracja puli numeracji korygujących jest niespójna"));
}

TEST_F(DuplicateCommands, ClashesOfOneInvoice) {
    auto a = insert({.number = "C/1", .issue_date = "2024-06-01"});
    auto b = insert({.number = "C/1", .issue_date = "2024-01-01", .status = "draft"});
    auto c = insert({.number = "C/1", .issue_date = "2024-01-01"});
    insert({.number = "C/1", .issue_date = "2023-01-01"});
    insert({.number = "C/1", .kind = "proforma"});
    auto received = insert({.number = "C/1", .direction = "received"});
    // Of the rows with C/1, b and c remain: they are issued in 2024 like a. The one from 2023, the
    // pro-forma, the received one and a itself drop out. The draft counts here, unlike in the
    // check before sending.
    auto clashes = call("get_invoice_number_clashes", {{"invoiceId", a}});
    ASSERT_EQ(clashes.size(), 2u);
    EXPECT_EQ(clashes[0]["id"], b);
    EXPECT_EQ(clashes[1]["id"], c);
    // Asking about a received invoice gives an empty list, not an error.
    EXPECT_EQ(call("get_invoice_number_clashes", {{"invoiceId", received}}).dump(), "[]");
    add_company(2);
    auto other = insert({.number = "C/1", .company_id = 2});
    EXPECT_EQ(call("get_invoice_number_clashes", {{"invoiceId", other}}).dump(), "[]");

    // No connection to be had fails like a failed query: with the context, logged at ERROR.
    auto closed = MUST(db::ConnectionPool::open(pool->options()));
    closed->close();
    test_support::LogCapture logs;
    auto failed = get_invoice_number_clashes(closed, 1, a);
    ASSERT_FALSE(failed);
    // The expected text is the context, a colon and the pool's own message; the same text is both
    // returned and logged.
    const std::string expected =
        std::string("Nie udało się sprawdzić powtórzonych numerów faktur: ") + db::pool_closed_text;
    EXPECT_EQ(failed.error().text(), expected);
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::util", expected));
}

} // namespace
