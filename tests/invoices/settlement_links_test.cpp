// Advance and correction links: which invoices the inserts accept, the
// snapshots they store, reading the links back, and the two candidate lists.
#include <functional>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store_links.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using app_lib::db::Direction;
using app_lib::log::Level;
using nlohmann::json;

namespace {

// The log checks below match level, target and the full message, so a renamed target or a reworded
// message fails them.
constexpr std::string_view settlement_links_target = "app_lib::commands::invoices::settlement_links";

// Runs the link functions against a database with two register contractors: 7 with a NIP and 8
// with an empty one. The link_ helpers return "ok" or the refusal text, which lets a table of
// cases compare every outcome as a plain string. What they link successfully is committed, so
// later steps of a test can see it.
class Links : public invoices_test::InvoiceDb {
  protected:
    Links() { sql("INSERT INTO contractors (id, name, nip) VALUES (7, 'Kupiec', '1234563218'), (8, 'Inny', '')"); }

    // A document for the buyer of NIP 1234563218 (contractor 7's), of no register contractor.
    std::int64_t invoice(std::string number, std::string type, std::string status, std::string direction = "issued",
                         std::int64_t company = 1) {
        invoices_test::Row row;
        row.number = std::move(number);
        row.type = std::move(type);
        row.status = std::move(status);
        row.direction = std::move(direction);
        row.company_id = company;
        row.contractor_nip = "1234563218";
        return insert(row);
    }
    // The assignments are raw SQL, so one call can set several columns. CHECK constraints are
    // suspended because some tests need values the schema would not take, such as ksef_status =
    // 'lost'. The setting belongs to the connection, so it is switched back in the same batch as
    // the update.
    void set(std::int64_t id, std::string_view assignments) {
        sql(fmt::format("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET {} WHERE id = {}; "
                        "PRAGMA ignore_check_constraints = OFF;",
                        assignments, id));
    }
    // Runs `write` in a transaction, committed only when it succeeds; the failure text or "ok".
    std::string in_transaction(const std::function<Result<void>(db::Connection&)>& write) {
        // The transaction is declared after the connection, so it is destroyed first, while the
        // connection it runs on still exists.
        auto connection = MUST(pool->acquire());
        auto transaction = MUST(db::Transaction::begin(*connection));
        auto written = write(*connection);
        if (!written) return written.error().text();
        MUST(transaction.commit());
        return "ok";
    }
    // The last argument, 1, is the active company, the same one that invoice() uses by default. An
    // advance inserted for company 2 is refused because of it.
    std::string link_advances(std::vector<std::int64_t> ids, std::int64_t settlement) {
        return in_transaction([&](db::Connection& c) { return insert_advance_links(c, ids, settlement, 1); });
    }
    std::string link_originals(std::vector<std::int64_t> ids, std::int64_t correction, Direction direction) {
        return in_transaction(
            [&](db::Connection& c) { return insert_correction_links(c, ids, correction, 1, direction); });
    }
    // External references are given as text, not as row ids, so neither a company nor a direction
    // is passed.
    std::string link_refs(std::vector<db::models::CorrectedInvoiceRefPayload> refs, std::int64_t correction) {
        return in_transaction([&](db::Connection& c) { return insert_external_correction_ref(c, refs, correction); });
    }
    std::string text(std::string_view query) { return scalar<std::string>(query); }
};

// All the cases try the same settlement. Apart from the empty list, which links nothing, each one
// is refused and leaves no link, so the good advance stays free for the next case.
TEST_F(Links, AdvanceInvoicesTheInsertRefuses) {
    const auto settlement = invoice("FR/1", "SETTLEMENT", "draft");
    // The comma operator creates company 2 before the invoice that belongs to it, while the id can
    // still be const.
    const auto other_company = (add_company(2), invoice("FZ/X", "ADVANCE", "accepted", "issued", 2));
    const auto vat = invoice("FV/1", "VAT", "accepted");
    const auto pending = invoice("FZ/P", "ADVANCE", "pending");
    const auto received = invoice("FZ/R", "ADVANCE", "synced", "received");
    const auto good = invoice("FZ/G", "ADVANCE", "synced");
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // The list cases fix which fault is reported. A repeat of an advance that could be linked
    // comes ahead of another entry's fault, as {vat, good, good} and {good, 999, good} show. A
    // repeated id that is itself unfit gets its own fault instead, as {pending, pending} does.
    const Case cases[] = {
        {{}, "ok"},
        {{999}, "Faktura zaliczkowa o ID 999 nie istnieje"},
        {{other_company}, fmt::format("Faktura zaliczkowa {} nie należy do aktywnej firmy", other_company)},
        {{vat}, fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: VAT)", vat)},
        {{pending}, "Faktura zaliczkowa FZ/P musi być zaakceptowana przez KSeF (status: pending)"},
        {{received}, "Faktura zaliczkowa FZ/R jest fakturą otrzymaną — rozliczyć można tylko zaliczkę wystawioną"},
        // Named twice: refused as the list's fault, before the table's key is met.
        {{vat, good, good}, "Faktura zaliczkowa FZ/G jest na liście dwa razy"},
        {{pending, pending}, "Faktura zaliczkowa FZ/P musi być zaakceptowana przez KSeF (status: pending)"},
        {{good, 999, good}, "Faktura zaliczkowa FZ/G jest na liście dwa razy"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_advances(c.ids, settlement), c.text) << c.text;

    // A settlement whose buyer has neither a register entry nor a NIP has no
    // advance of its buyer; blanks are no NIP, even where the advance has the same.
    const auto blank = invoice("FZ/B", "ADVANCE", "synced");
    set(blank, "contractor_nip = '  '");
    const std::tuple<const char*, std::int64_t, const char*> anonymous_buyers[] = {{"NULL", good, "FZ/G"},
                                                                                   {"'  '", blank, "FZ/B"}};
    for (const auto& [nip, advance, number] : anonymous_buyers) {
        // The SQL literal doubles as part of the number, so each of these settlements gets its
        // own: FR/NULL, and FR/ followed by the quoted blanks.
        const auto anonymous = invoice(fmt::format("FR/{}", nip), "SETTLEMENT", "draft");
        set(anonymous, fmt::format("contractor_nip = {}", nip));
        EXPECT_EQ(link_advances({advance}, anonymous),
                  fmt::format("Faktura zaliczkowa {} może być rozliczona tylko fakturą dla nabywcy z bazy "
                              "kontrahentów lub z NIP",
                              number))
            << nip;
    }
    // Nor is an empty NIP a buyer's, beside a register contractor of its own.
    const auto empty = invoice("FZ/E", "ADVANCE", "synced");
    set(empty, "contractor_nip = ''");
    // Both NIPs are empty and therefore equal, yet that equality must not count. The settlement
    // does name a register contractor, so the refusal speaks of a different buyer and not, as
    // above, of a buyer who cannot be identified.
    const auto registered = invoice("FR/8", "SETTLEMENT", "draft");
    set(registered, "contractor_id = 8, contractor_nip = ''");
    EXPECT_EQ(link_advances({empty}, registered),
              "Faktura zaliczkowa FZ/E jest wystawiona innemu nabywcy niż faktura rozliczeniowa");

    // A settlement without any earlier tries, so the count at the end covers only the refusals
    // that follow.
    const auto fresh = invoice("FR/2", "SETTLEMENT", "draft");
    test_support::LogCapture logs;
    auto connection = MUST(pool->acquire());
    // Never committed. The refusals all run inside this one transaction, so each also has to leave
    // it usable for the next.
    auto transaction = MUST(db::Transaction::begin(*connection));
    // Every refusal stands beside the list of advances.
    for (const std::vector<std::int64_t>& ids : {std::vector{good, good}, {999}, {vat}, {received}, {pending}}) {
        auto refused = insert_advance_links(*connection, ids, fresh, 1);
        ASSERT_FALSE(refused);
        // The kind and field are checked along with the refusal, because a caller needs the field
        // name to place the message beside the right input.
        EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::Invalid) << refused.error().text();
        EXPECT_EQ(refused.error().field, "advance_invoice_ids") << refused.error().text();
    }
    // The list {good, good} has to be recognised as a repeat before anything is inserted. If it
    // reached the table's key, SQLite's "UNIQUE constraint failed" would be the message to look
    // for.
    EXPECT_FALSE(logs.any_message_contains("UNIQUE"));
    // Counted on the connection whose transaction is still open, which sees its own uncommitted
    // rows. From another connection a link left behind by a refusal would be invisible, and the 0
    // would prove nothing.
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM invoice_advance_links WHERE settlement_invoice_id = ?", fresh)),
              0);
}

TEST_F(Links, AdvanceLinkKeepsASnapshotOfTheAdvanceInvoice) {
    const auto settlement = invoice("FR/1", "SETTLEMENT", "draft");
    const auto advance = invoice("FZ/1", "ADVANCE", "accepted");
    // Has neither a KSeF number nor VAT rows. Its snapshot shows the empty forms: no number, and
    // "[]" rather than a missing summary.
    const auto bare = invoice("FZ/2", "ADVANCE", "synced");
    set(advance, "ksef_number = 'KSEF-1', net_total = 110, vat_total = 23.5, gross_total = 133.5");
    // Both rows belong to the same advance and add up to the totals set above: 10 + 100 = 110 net,
    // 0.5 + 23 = 23.5 VAT and 10.5 + 123 = 133.5 gross. Rate 5 goes in first, so the order
    // expected below cannot come from insertion.
    sql(fmt::format("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({0}, '5', 10, 0.5, 10.5), ({0}, '23', 100, 23, 123)",
                    advance));
    ASSERT_EQ(link_advances({advance, bare}, settlement), "ok");

    auto connection = MUST(pool->acquire());
    auto links = MUST(select_advance_links(*connection, settlement));
    // Two links, in the order the ids were given. The summary of the first is compared as text,
    // which fixes the order of its keys and the form of its numbers (123.0, not 123) as well as
    // the amounts.
    ASSERT_EQ(links.size(), 2u);
    // Rates compare as text: 23 before 5.
    EXPECT_EQ(links[0].advance_vat_summary,
              R"([{"gross_amount":123.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"},)"
              R"({"gross_amount":10.5,"net_amount":10.0,"vat_amount":0.5,"vat_rate":"5"}])");
    EXPECT_EQ(links[0].advance_invoice_number, "FZ/1");
    EXPECT_EQ(links[0].advance_ksef_number, "KSEF-1");
    EXPECT_DOUBLE_EQ(links[0].advance_net_total, 110);
    EXPECT_DOUBLE_EQ(links[0].advance_vat_total, 23.5);
    EXPECT_DOUBLE_EQ(links[0].advance_gross_total, 133.5);
    EXPECT_EQ(links[1].advance_vat_summary, "[]");
    EXPECT_EQ(links[1].advance_ksef_number, std::nullopt);
}

TEST_F(Links, CorrectedInvoicesTheInsertAcceptsOrRefuses) {
    add_company(2);
    const auto issued_correction = invoice("KOR/1", "VAT_CORRECTING", "draft");
    const auto received_correction = invoice("KOR/R", "VAT_CORRECTING", "local", "received");
    const auto other_company = invoice("FV/X", "VAT", "accepted", "issued", 2);
    const auto received = invoice("FV/R", "VAT", "synced", "received");
    const auto issued = invoice("FV/I", "VAT", "accepted");
    const auto correction = invoice("KOR/0", "ADVANCE_CORRECTING", "accepted");
    // Starts with a valid status and gets the unknown one from the next statement, which lifts the
    // CHECK constraint for it.
    const auto odd = invoice("FV/U", "VAT", "accepted");
    set(odd, "ksef_status = 'lost'");
    // Puts the status into the number, FV/draft for instance, so the expected texts can be built
    // from the status alone. The type is ADVANCE, and the "ok" rows thereby show that an advance
    // can be corrected as well as a plain VAT invoice.
    auto by_status = [&](const char* status) { return invoice(fmt::format("FV/{}", status), "ADVANCE", status); };
    // Builds the refusal for a status that does not allow a correction. The invoice number follows
    // from the status except for "lost", whose invoice was inserted as FV/U.
    auto refused = [](std::int64_t id, std::string_view status, std::string_view hint) {
        return fmt::format("Faktura źródłowa ID={} (FV/{}) ma status='{}' — korekta wymaga statusu "
                           "pending/accepted/synced. {}",
                           id, status == "lost" ? "U" : status, status, hint);
    };
    struct Case {
        std::int64_t id;
        std::int64_t correction;
        Direction direction;
        std::string text;
    };
    std::vector<Case> cases = {
        {999, issued_correction, Direction::Issued, "Faktura korygowana o ID 999 nie istnieje"},
        {other_company, issued_correction, Direction::Issued,
         fmt::format("Faktura korygowana {} nie należy do aktywnej firmy", other_company)},
        {received, issued_correction, Direction::Issued,
         fmt::format("Faktura źródłowa ID={} (FV/R) ma kierunek received — wystawiana korekta może wskazać tylko "
                     "fakturę wystawioną (issued).",
                     received)},
        {issued, received_correction, Direction::Received,
         fmt::format("Faktura źródłowa ID={} (FV/I) ma kierunek issued — otrzymana korekta może wskazać tylko "
                     "fakturę otrzymaną (received).",
                     issued)},
        {correction, issued_correction, Direction::Issued,
         fmt::format("Faktura źródłowa ID={} (KOR/0) jest sama korektą (ADVANCE_CORRECTING) — korekta korekty nie "
                     "jest obsługiwana; skoryguj fakturę pierwotną.",
                     correction)},
        {odd, issued_correction, Direction::Issued,
         refused(odd, "lost", "Korekta wymaga faktury wysłanej do KSeF. (Nieznany status oryginału — zgłoś błąd.)")},
        {received, received_correction, Direction::Received, "ok"},
    };
    // Each status has a hint for what to do next, and statuses with the same remedy share one:
    // sending and ready_to_send ask the user to wait, draft and local to send the invoice first.
    const std::pair<const char*, const char*> refusals[] = {
        {"rejected", "Popraw oryginał i wyślij ponownie do KSeF."},
        {"sending", "Poczekaj na potwierdzenie wysyłki przez KSeF."},
        {"ready_to_send", "Poczekaj na potwierdzenie wysyłki przez KSeF."},
        {"draft", "Edytuj i wyślij oryginał do KSeF przed wystawieniem korekty."},
        {"local", "Edytuj i wyślij oryginał do KSeF przed wystawieniem korekty."},
    };
    for (const auto& [status, hint] : refusals) {
        const auto id = by_status(status);
        cases.push_back({id, issued_correction, Direction::Issued, refused(id, status, hint)});
    }
    // The statuses that allow a correction. Pending is among them, while an advance that is
    // pending cannot be settled.
    for (const char* status : {"pending", "accepted", "synced"})
        cases.push_back({by_status(status), issued_correction, Direction::Issued, "ok"});

    test_support::LogCapture logs;
    // The successful rows are committed to the same correction one after another, so it ends up
    // holding several originals. That works because each row names a different one.
    for (const auto& c : cases) EXPECT_EQ(link_originals({c.id}, c.correction, c.direction), c.text) << c.text;
    // A status outside the known set is refused like the others, but it also leaves an error in
    // the log with the id and number of the row.
    EXPECT_TRUE(logs.contains(Level::Error, settlement_links_target,
                              fmt::format("insert_correction_links: unknown ksef_status='lost' on invoice id={} (FV/U) "
                                          "— frontend/backend status set drift?",
                                          odd)));
}

TEST_F(Links, AcceptedOriginalWithoutKsefNumberIsLinkedWithAWarning) {
    const auto correction = invoice("KOR/1", "VAT_CORRECTING", "draft");
    // Three originals that differ in what the warning depends on: accepted without a KSeF number,
    // pending without one, and synced with one.
    const auto accepted = invoice("FV/1", "VAT", "accepted");
    const auto pending = invoice("FV/2", "VAT", "pending");
    const auto numbered = invoice("FV/3", "VAT", "synced");
    set(numbered, "ksef_number = 'KSEF-3', issue_date = '2024-02-01'");
    test_support::LogCapture logs;
    // All three are linked in one call. The missing number is only logged and does not stop the
    // link.
    ASSERT_EQ(link_originals({accepted, pending, numbered}, correction, Direction::Issued), "ok");

    // Counts exact messages, status included, so the same helper can show both that a warning was
    // given once and that none was given.
    const auto warned = [&](std::int64_t id, std::string_view number, std::string_view status) {
        return logs.count(Level::Warn, settlement_links_target,
                          fmt::format("Original invoice {} ({}) has ksef_status={} but ksef_number is NULL — "
                                      "correction link will be missing NrKSeFFaKorygowanej",
                                      id, number, status));
    };
    EXPECT_EQ(warned(accepted, "FV/1", "accepted"), 1u);
    // A pending invoice without a KSeF number is linked silently; only the accepted one is worth a
    // warning.
    EXPECT_EQ(warned(pending, "FV/2", "pending"), 0u);
    auto connection = MUST(pool->acquire());
    auto links = MUST(select_correction_links(*connection, correction));
    ASSERT_EQ(links.size(), 3u);
    // The links come back in the order the ids were passed, so index 0 is the accepted invoice and
    // index 2 the numbered one.
    EXPECT_EQ(links[0].original_invoice_id, accepted);
    EXPECT_EQ(links[0].original_ksef_number, std::nullopt);
    EXPECT_EQ(links[2].original_invoice_number, "FV/3");
    EXPECT_EQ(links[2].original_issue_date, "2024-02-01");
    EXPECT_EQ(links[2].original_ksef_number, "KSEF-3");
}

TEST_F(Links, ExternalReferencesAreNormalisedAndRepeatsAddNothing) {
    const auto correction = invoice("KOR/1", "VAT_CORRECTING", "local", "received");
    // Month 13 is refused. The message gives the number as FV/9, so the blanks around it were
    // removed before the date was judged.
    EXPECT_EQ(link_refs({{" FV/9 ", "2024-13-01", {}}}, correction),
              "Faktura korygowana FV/9 ma nieprawidłową datę wystawienia: 2024-13-01");
    // The shape is right but the day does not exist, so the date has to be checked against the
    // calendar and not just against a pattern.
    EXPECT_EQ(link_refs({{"FV/9", "2024-02-30", {}}}, correction),
              "Faktura korygowana FV/9 ma nieprawidłową datę wystawienia: 2024-02-30");
    // The first reference needs all the clean-up: blanks around the number, 2024-3-5 to be written
    // as 2024-03-05, and a blank KSeF number to count as none. Once that is done, the third
    // reference has the same number and date as the first and is dropped as a repeat.
    ASSERT_EQ(
        link_refs(
            {{" FV/1 ", " 2024-3-5 ", "  "}, {"FV/2", "2024-03-06", " KSEF-2 "}, {"FV/1", "2024-03-05", "KSEF-X"}},
            correction),
        "ok");
    auto connection = MUST(pool->acquire());
    auto links = MUST(select_correction_links(*connection, correction));
    // Two links from three references. The first one keeps its empty KSeF number: the KSEF-X of
    // the repeat is not merged into it.
    ASSERT_EQ(links.size(), 2u);
    // An external reference points to no stored invoice, so its only identity is the number, the
    // date and the KSeF number.
    EXPECT_EQ(links[0].original_invoice_id, std::nullopt);
    EXPECT_EQ(links[0].original_invoice_number, "FV/1");
    EXPECT_EQ(links[0].original_issue_date, "2024-03-05");
    EXPECT_EQ(links[0].original_ksef_number, std::nullopt);
    EXPECT_EQ(links[1].original_ksef_number, "KSEF-2");
}

TEST_F(Links, ReadingBackAndWhatTheKeysAllow) {
    const auto settlement = invoice("FR/1", "SETTLEMENT", "draft");
    const auto advance = invoice("FZ/1", "ADVANCE", "accepted");
    ASSERT_EQ(link_advances({advance}, settlement), "ok");

    test_support::LogCapture logs;
    // Reads from the settlement's side, where the settlement is already known and its number is
    // therefore left empty. The query from the advance's side, below, does fill it in.
    auto own = MUST(load_advance_links(pool, settlement));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].settlement_invoice_number, std::nullopt);
    // The settlement's own links select no settlement number: nothing to warn of.
    EXPECT_FALSE(logs.any_message_contains("settlement_invoice_number"));
    auto connection = MUST(pool->acquire());
    auto settled_by = MUST(select_settlement_links(*connection, advance));
    ASSERT_EQ(settled_by.size(), 1u);
    EXPECT_EQ(settled_by[0].settlement_invoice_number, "FR/1");
    EXPECT_EQ(settled_by[0].settlement_invoice_id, settlement);
    // Advance links and correction links are separate: a settlement that holds one of the first
    // has none of the second.
    EXPECT_TRUE(MUST(load_correction_links(pool, settlement)).empty());

    // Tried while the link still exists. A linked advance cannot be deleted, whereas deleting the
    // settlement takes the link with it. In the opposite order the advance would be free and this
    // check would fail.
    EXPECT_FALSE(connection->execute("DELETE FROM invoices WHERE id = ?", advance));
    MUST(connection->execute("DELETE FROM invoices WHERE id = ?", settlement));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_advance_links"), 0);
}

// ---- candidate lists

class Candidates : public Links {
  protected:
    // An invoice of contractor 7 unless said otherwise.
    std::int64_t candidate(std::string number, std::string type, std::string status, std::string issue_date,
                           std::string direction = "issued",
                           std::string contractor = "contractor_id = 7, "
                                                    "contractor_nip = '1234563218'") {
        // The contractor argument is a piece of SQL that replaces the default as a whole. A caller
        // that passes only contractor_nip therefore gets an invoice without a contractor id.
        const auto id = invoice(std::move(number), std::move(type), std::move(status), std::move(direction));
        set(id, fmt::format("{}, issue_date = '{}'", contractor, issue_date));
        return id;
    }
    // Reduces a reply to its invoice numbers. A refusal is not an array, so it is returned as the
    // single element and appears in the failed comparison instead of throwing.
    std::vector<std::string> numbers(const json& reply) {
        std::vector<std::string> out;
        if (!reply.is_array()) return {reply.dump()};
        for (const auto& item : reply) out.push_back(item.at("invoice_number").get<std::string>());
        return out;
    }
};

TEST_F(Candidates, AdvanceInvoicesOfTheContractorThatNoOtherSettlementLinks) {
    add_company(2);
    candidate("FZ/1", "ADVANCE", "accepted", "2024-01-10");
    // The invoices that follow, up to company 2's, each miss the list for one reason: not accepted
    // yet, received, a correction, another contractor, or another company.
    const auto newer = candidate("FZ/2", "ADVANCE", "synced", "2024-02-10");
    candidate("FZ/P", "ADVANCE", "pending", "2024-02-11");
    candidate("FZ/R", "ADVANCE", "accepted", "2024-02-12", "received");
    candidate("KZ/1", "ADVANCE_CORRECTING", "accepted", "2024-02-13");
    candidate("FZ/O", "ADVANCE", "accepted", "2024-02-14", "issued", "contractor_id = 8, contractor_nip = NULL");
    set(candidate("FZ/C", "ADVANCE", "accepted", "2024-02-15"), "company_id = 2");
    // Both of these are eligible but already linked: own to the settlement being edited, foreign
    // to another one.
    const auto own = candidate("FZ/S1", "ADVANCE", "accepted", "2024-01-20");
    const auto foreign = candidate("FZ/S2", "ADVANCE", "accepted", "2024-01-21");
    const auto edited = invoice("FR/1", "SETTLEMENT", "draft");
    const auto other = invoice("FR/2", "SETTLEMENT", "draft");
    const auto unlinked = invoice("FR/3", "SETTLEMENT", "draft");
    ASSERT_EQ(link_advances({own}, edited), "ok");
    ASSERT_EQ(link_advances({foreign}, other), "ok");
    sql(fmt::format("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({0}, '8', 50, 4, 54), ({0}, '23', 100, 23, 123)",
                    newer));

    // Newest issue date first: FZ/2 of 10 February, then FZ/1 of 10 January. FZ/S1 and FZ/S2 are
    // missing because a settlement holds them.
    const std::vector<std::string> free = {"FZ/2", "FZ/1"};
    EXPECT_EQ(numbers(call("get_advance_invoices_for_settlement", {{"contractorId", 7}})), free);
    // Leaving the edited settlement out of account frees only its own advance, so FZ/S1 of 20
    // January takes its place between the two. FZ/S2 stays hidden, since another settlement has
    // it.
    EXPECT_EQ(
        numbers(call("get_advance_invoices_for_settlement", {{"contractorId", 7}, {"excludeSettlementId", edited}})),
        (std::vector<std::string>{"FZ/2", "FZ/S1", "FZ/1"}));
    // Excluding a settlement that holds no advance changes nothing.
    EXPECT_EQ(
        numbers(call("get_advance_invoices_for_settlement", {{"contractorId", 7}, {"excludeSettlementId", unlinked}})),
        free);
    // The id wins over the NIP.
    EXPECT_EQ(
        numbers(call("get_advance_invoices_for_settlement", {{"contractorId", 8}, {"contractorNip", "1234563218"}})),
        (std::vector<std::string>{"FZ/O"}));
    EXPECT_EQ(numbers(call("get_advance_invoices_for_settlement", {{"contractorNip", "1234563218"}})), free);

    // The first entry is compared as text, which fixes the field names, their order and the number
    // format. Its VAT rows are sorted by rate as text: 23 comes before 8 although 8 was inserted
    // first, hence id 2 ahead of id 1.
    const auto reply = call("get_advance_invoices_for_settlement", {{"contractorId", 7}});
    EXPECT_EQ(reply[0].dump(),
              fmt::format(R"({{"id":{0},"invoice_number":"FZ/2","issue_date":"2024-02-10","currency_code":"PLN",)"
                          R"("net_total":100.0,"vat_total":0.0,"gross_total":100.0,"vat_summary":[)"
                          R"({{"id":2,"invoice_id":{0},"vat_rate":"23","net_amount":100.0,"vat_amount":23.0,)"
                          R"("gross_amount":123.0}},{{"id":1,"invoice_id":{0},"vat_rate":"8","net_amount":50.0,)"
                          R"("vat_amount":4.0,"gross_amount":54.0}}]}})",
                          newer));
    // FZ/1 has no VAT rows and gets an empty array, not null. An unknown contractor likewise gets
    // an empty list rather than an error.
    EXPECT_EQ(reply[1].at("vat_summary"), json::array());
    EXPECT_EQ(call("get_advance_invoices_for_settlement", {{"contractorId", 99}}), json::array());
}

// What the list offers a settlement being edited is exactly what saving it
// takes: the save rewrites the settlement's links, as an edit does.
TEST_F(Candidates, TheAdvanceListOffersWhatTheSaveTakes) {
    add_company(2);
    const auto edited = invoice("FR/1", "SETTLEMENT", "draft");
    set(edited, "contractor_id = 7");
    const auto other = invoice("FR/2", "SETTLEMENT", "draft");
    // Exists only to be deleted below. Its link goes with it, so the advance it held must be
    // offered, and accepted, again.
    const auto deleted = invoice("FR/3", "SETTLEMENT", "draft");
    const auto by_other = candidate("FZ/S2", "ADVANCE", "accepted", "2024-01-02");
    const auto own = candidate("FZ/S1", "ADVANCE", "accepted", "2024-01-03");
    const auto freed = candidate("FZ/U", "ADVANCE", "accepted", "2024-01-04");
    ASSERT_EQ(link_advances({own}, edited), "ok");
    ASSERT_EQ(link_advances({by_other}, other), "ok");
    ASSERT_EQ(link_advances({freed}, deleted), "ok");
    sql(fmt::format("DELETE FROM invoices WHERE id = {}", deleted));
    // A link whose settlement row went without it (a file written with the
    // foreign keys off) still holds its advance.
    const auto orphaned = candidate("FZ/L", "ADVANCE", "accepted", "2024-01-05");
    // Settlement 9999 does not exist, which the foreign key would normally prevent. Enforcement is
    // restored in the same batch. The refusal for this advance ends after "fakturą " because there
    // is no settlement row to take a number from.
    sql(fmt::format("PRAGMA foreign_keys = OFF; INSERT INTO invoice_advance_links (settlement_invoice_id, "
                    "advance_invoice_id, advance_vat_summary, advance_invoice_number, advance_net_total, "
                    "advance_vat_total, advance_gross_total) VALUES (9999, {}, '[]', 'FZ/L', 0, 0, 0); "
                    "PRAGMA foreign_keys = ON;",
                    orphaned));
    struct Case {
        std::int64_t id;
        std::string text; // of the save; "ok" when it takes the advance
    };
    // Each row is tried as a save and then looked up in both lists, so one table states the rule
    // for all three. FZ/N has the right NIP but no contractor id, and must still be offered when
    // the list is asked by id.
    const Case cases[] = {
        {candidate("FZ/1", "ADVANCE", "accepted", "2024-02-01"), "ok"},
        {candidate("FZ/2", "ADVANCE", "synced", "2024-02-02"), "ok"},
        {own, "ok"},
        {freed, "ok"},
        // Typed for the register contractor's NIP.
        {candidate("FZ/N", "ADVANCE", "accepted", "2024-02-03", "issued", "contractor_nip = '1234563218'"), "ok"},
        {by_other, "Faktura zaliczkowa FZ/S2 jest już rozliczona fakturą FR/2"},
        {orphaned, "Faktura zaliczkowa FZ/L jest już rozliczona fakturą "},
        {candidate("FZ/O", "ADVANCE", "accepted", "2024-02-04", "issued", "contractor_id = 8, contractor_nip = NULL"),
         "Faktura zaliczkowa FZ/O jest wystawiona innemu nabywcy niż faktura rozliczeniowa"},
        {candidate("FZ/T", "ADVANCE", "accepted", "2024-02-05", "issued", "contractor_nip = '5260250274'"),
         "Faktura zaliczkowa FZ/T jest wystawiona innemu nabywcy niż faktura rozliczeniowa"},
        {candidate("FZ/P", "ADVANCE", "pending", "2024-02-06"),
         "Faktura zaliczkowa FZ/P musi być zaakceptowana przez KSeF (status: pending)"},
        {candidate("FZ/D", "ADVANCE", "draft", "2024-02-07"),
         "Faktura zaliczkowa FZ/D musi być zaakceptowana przez KSeF (status: draft)"},
        {candidate("FZ/J", "ADVANCE", "rejected", "2024-02-08"),
         "Faktura zaliczkowa FZ/J musi być zaakceptowana przez KSeF (status: rejected)"},
        {candidate("FZ/R", "ADVANCE", "synced", "2024-02-09", "received"),
         "Faktura zaliczkowa FZ/R jest fakturą otrzymaną — rozliczyć można tylko zaliczkę wystawioną"},
    };
    // Copied into a vector because the texts of the last three rows contain ids that are known
    // only once the invoices are inserted.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    const auto corrected = candidate("KZ/1", "ADVANCE_CORRECTING", "accepted", "2024-02-10");
    all.push_back(
        {corrected, fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: ADVANCE_CORRECTING)", corrected)});
    const auto vat = candidate("FV/1", "VAT", "accepted", "2024-02-11");
    all.push_back({vat, fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: VAT)", vat)});
    const auto elsewhere = candidate("FZ/C", "ADVANCE", "accepted", "2024-02-12");
    set(elsewhere, "company_id = 2");
    all.push_back({elsewhere, fmt::format("Faktura zaliczkowa {} nie należy do aktywnej firmy", elsewhere)});

    // One save that is never committed: the transaction ends with the lambda, so every try starts
    // from the same links.
    auto saved = [&](std::int64_t advance) {
        auto connection = MUST(pool->acquire());
        auto transaction = MUST(db::Transaction::begin(*connection));
        // Has to come before the insert. The settlement already holds FZ/S1, and without clearing
        // its links first it could not take that advance again.
        MUST(store::delete_advance_links(*connection, edited));
        auto written = insert_advance_links(*connection, {advance}, edited, 1);
        return written ? std::string("ok") : written.error().text();
    };
    // Both lists are read once, before the tries. That is enough because no try leaves anything
    // behind.
    const auto by_id =
        numbers(call("get_advance_invoices_for_settlement", {{"contractorId", 7}, {"excludeSettlementId", edited}}));
    const auto by_nip = numbers(call("get_advance_invoices_for_settlement",
                                     {{"contractorNip", "1234563218"}, {"excludeSettlementId", edited}}));
    for (const auto& c : all) {
        const auto number = scalar<std::string>(fmt::format("SELECT invoice_number FROM invoices WHERE id = {}", c.id));
        EXPECT_EQ(saved(c.id), c.text) << number;
        const bool taken = c.text == "ok";
        // The flag compares as 1 or 0, so an accepted advance has to be listed exactly once and a
        // refused one not at all.
        EXPECT_EQ(std::ranges::count(by_id, number), taken) << number;
        EXPECT_EQ(std::ranges::count(by_nip, number), taken) << number;
    }
    // Nothing was kept of the tries: the settlement still holds its own advance.
    EXPECT_EQ(MUST(load_advance_links(pool, edited)).size(), 1u);
}

// Through the window's commands: a second settlement of one advance is
// refused, and the first one re-saved with it is not.
TEST_F(Candidates, TheWindowSettlesAnAdvanceOnce) {
    // Fixes the clock shortly after the invoice dates used here, so the result does not depend on
    // the day the test runs.
    today_is(2026, 3, 15);
    const auto advance = candidate("FZ/1", "ADVANCE", "accepted", "2026-02-10");
    sql(fmt::format("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({}, '23', 100, 23, 123)",
                    advance));
    const json line = {{"name", "Całość"}, {"quantity", 1}, {"unit_net_price", 500}, {"vat_rate", "23"}};
    json payload = {{"issue_date", "2026-03-10"},        {"invoice_type", "SETTLEMENT"},
                    {"contractor_name", "Kupiec"},       {"contractor_nip", "1234563218"},
                    {"line_items", json::array({line})}, {"advance_invoice_ids", {advance}}};
    // A command answers with an object when it succeeds and with a plain string when it refuses;
    // the checks here tell the two apart by type.
    auto first = call("create_invoice", {{"payload", payload}});
    ASSERT_TRUE(first.is_object()) << first;
    const auto id = first["invoice"]["id"].get<std::int64_t>();
    const auto number = first["invoice"]["invoice_number"].get<std::string>();

    json edited = payload;
    edited["invoice_number"] = number;
    // The deduction line: 500 less the 100 of the advance leaves 400 net. The save has to accept
    // the negative price.
    edited["line_items"].push_back(
        {{"name", "Rozliczenie zaliczki nr FZ/1"}, {"quantity", 1}, {"unit_net_price", -100}, {"vat_rate", "23"}});
    edited["notes"] = "poprawione";
    // The advance is already linked, but to this very settlement, so saving it again is not a
    // second settlement.
    auto resaved = call("update_invoice", {{"id", id}, {"payload", edited}});
    ASSERT_TRUE(resaved.is_object()) << resaved;

    // The first payload again, unchanged. This time it would make a new settlement of the same
    // advance, and the refusal names the one that already holds it.
    EXPECT_EQ(call("create_invoice", {{"payload", payload}}),
              fmt::format("Faktura zaliczkowa FZ/1 jest już rozliczona fakturą {}", number));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_advance_links"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE invoice_type = 'SETTLEMENT'"), 1);
}

// A settlement deducts only its own buyer's advances, whichever door links
// them and whichever key names the buyer: a register contractor (whose NIP
// the settlement stores with it), that NIP typed, in any spelling the save
// reads. The other buyer's advance differs in both keys.
TEST_F(Candidates, AnotherBuyersAdvanceIsRefusedAtEveryDoor) {
    today_is(2026, 3, 15);
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (21, 'Pierwszy', '5260250274', 1), "
        "(22, 'Drugi', '7251801126', 1)");
    // Numbers the advances across all doors. Each gets its own invoice number and a matching KSeF
    // number, such as FZ/3 and KSEF-Z3, by which the XML document can refer to it.
    int made = 0;
    // A fresh advance of the contractor, for one try at one door.
    auto advance_of = [&](std::int64_t contractor, std::string_view nip) {
        const auto id = candidate(fmt::format("FZ/{}", ++made), "ADVANCE", "accepted", "2026-02-10", "issued",
                                  fmt::format("contractor_id = {}, contractor_nip = '{}'", contractor, nip));
        set(id, fmt::format("ksef_number = 'KSEF-Z{}'", made));
        sql(fmt::format("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                        "VALUES ({}, '23', 100, 23, 123)",
                        id));
        return id;
    };
    const json line = {{"name", "Całość"}, {"quantity", 1}, {"unit_net_price", 500}, {"vat_rate", "23"}};
    // The buyer's fields are merged over a fixed payload, so the way the buyer is named is all
    // that differs between the doors built on it.
    auto settlement = [&](json buyer, std::int64_t advance) {
        json payload = {{"issue_date", "2026-03-10"},
                        {"invoice_type", "SETTLEMENT"},
                        {"line_items", json::array({line})},
                        {"advance_invoice_ids", {advance}}};
        payload.update(buyer);
        return payload;
    };
    // "ok" when the door links the advance; else its refusal.
    auto linked = [&](const json& reply, std::int64_t advance) -> std::string {
        // A string is a refusal and is returned as it stands. For anything else the link table
        // decides, not the reply: exactly one link has to name the advance.
        if (reply.is_string()) return reply.get<std::string>();
        const auto links = scalar<std::int64_t>(
            fmt::format("SELECT COUNT(*) FROM invoice_advance_links WHERE advance_invoice_id = {}", advance));
        return links == 1 ? "ok" : reply.dump();
    };
    auto created = [&](json buyer) {
        // The buyer is captured by value because it is a parameter of the outer lambda and is gone
        // by the time the door is tried. The other captures are locals of the test and outlive the
        // table.
        return [&, buyer](std::int64_t advance) {
            return linked(call("create_invoice", {{"payload", settlement(buyer, advance)}}), advance);
        };
    };
    // An FA(3) settlement the company issued to the second contractor, deducting the advance by its KSeF number.
    auto document = [&](std::int64_t advance) {
        // The number placed at {0} is cut from the advance's KSeF number: substr counts from 1, so
        // position 7 of KSEF-Z12 gives 12. The amounts are those of a settlement of 500 less an
        // advance of 100: 400 net, 92 VAT at 23 %, 492 in total.
        return fmt::format(
            "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>"
            "<Podmiot1><DaneIdentyfikacyjne><NIP>5260000001</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne>"
            "<Adres><KodKraju>PL</KodKraju><AdresL1>Prosta 1</AdresL1></Adres></Podmiot1><Podmiot2>"
            "<DaneIdentyfikacyjne><NIP>7251801126</NIP><Nazwa>Drugi</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL"
            "</KodKraju><AdresL1>Krzywa 2</AdresL1></Adres></Podmiot2><Fa><KodWaluty>PLN</KodWaluty><P_1>2026-03-10"
            "</P_1><P_2>FR/X/{0}</P_2><P_13_1>400</P_13_1><P_14_1>92</P_14_1><P_15>492</P_15><RodzajFaktury>ROZ"
            "</RodzajFaktury><FakturaZaliczkowa><NrKSeFFaZaliczkowej>KSEF-Z{0}</NrKSeFFaZaliczkowej>"
            "</FakturaZaliczkowa><FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Całość</P_7><P_8B>1</P_8B><P_9A>400</P_9A>"
            "<P_11>400</P_11><P_12>23</P_12></FaWiersz></Fa></Faktura>",
            scalar<std::string>(fmt::format("SELECT substr(ksef_number, 7) FROM invoices WHERE id = {}", advance)));
    };
    struct Door {
        const char* name;
        std::function<std::string(std::int64_t advance)> link;
        const char* refusal; // what the door tells of the other buyer's advance; "{}" stands for the refusal
    };
    // Every way to link an advance, each for a settlement of contractor 22. A new way of saving
    // one belongs in this table, where it gets both the refused and the accepted try.
    const Door doors[] = {
        {"saved for the register contractor", created({{"contractor_id", 22}}), "{}"},
        {"saved for its NIP", created({{"contractor_name", "Drugi"}, {"contractor_nip", "7251801126"}}), "{}"},
        {"saved for its NIP as typed", created({{"contractor_name", "Drugi"}, {"contractor_nip", "PL 725-180-11-26"}}),
         "{}"},
        {"an edit of a settlement of the register contractor",
         [&](std::int64_t advance) {
             // The edit needs a settlement that already exists, so this door first creates one
             // with an advance of the right buyer and then adds the tried advance to its list.
             const auto own = advance_of(22, "7251801126");
             const auto first = call("create_invoice", {{"payload", settlement({{"contractor_id", 22}}, own)}});
             if (!first.is_object()) return first.dump();
             auto edited = settlement({{"contractor_id", 22}}, own);
             edited["invoice_number"] = first["invoice"]["invoice_number"];
             edited["advance_invoice_ids"].push_back(advance);
             return linked(call("update_invoice", {{"id", first["invoice"]["id"]}, {"payload", edited}}), advance);
         },
         "{}"},
        // The editor opens with the advances the document names that its buyer's settlement may take.
        {"read from an FA(3) document",
         [&](std::int64_t advance) -> std::string {
             const auto read = call("parse_invoice_xml", {{"xmlContent", document(advance)}});
             if (!read.is_object()) return read.dump();
             // Parsing saves nothing, so there is no link to count. The payload handed to the
             // editor is checked instead, and when the advance is missing from it, the first
             // warning has to say why.
             if (read["payload"]["advance_invoice_ids"] == json::array({advance})) return "ok";
             return read["warnings"].empty() ? read.dump() : read["warnings"][0].get<std::string>();
         },
         "{} — rozliczenie zachowa kwoty z pliku XML bez powiązania z nią."},
        // The document is kept; only the link it cannot have is left out.
        {"saved from an FA(3) document",
         [&](std::int64_t advance) -> std::string {
             const auto saved = call("save_invoice_xml", {{"xmlContent", document(advance)}});
             // A successful save without the link is the expected result for the other buyer's
             // advance, so it gets a text of its own and is not reported as a refusal.
             if (saved.is_object() && linked(saved, advance) != "ok") return "saved without the link";
             return linked(saved, advance);
         },
         "saved without the link"},
    };
    // Collects contractor 21's advances. As no door may take them, they serve again at the end as
    // the ones still on offer.
    std::vector<std::int64_t> others;
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        // Each door is tried twice, with the other buyer's advance and then with its own buyer's.
        // The second try shows that the refusal was due to the buyer and not to a door that links
        // nothing.
        const auto theirs = advance_of(21, "5260250274");
        others.push_back(theirs);
        const auto number =
            scalar<std::string>(fmt::format("SELECT invoice_number FROM invoices WHERE id = {}", theirs));
        const auto refused = fmt::format("Faktura zaliczkowa {} jest wystawiona innemu nabywcy niż faktura "
                                         "rozliczeniowa",
                                         number);
        // The format text comes from the table at run time, which fmt accepts only through
        // fmt::runtime. A text without {} comes out unchanged.
        EXPECT_EQ(door.link(theirs), fmt::format(fmt::runtime(door.refusal), refused));
        EXPECT_EQ(door.link(advance_of(22, "7251801126")), "ok");
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_advance_links l JOIN invoices a ON a.id = "
                                   "l.advance_invoice_id WHERE a.contractor_id = 21"),
              0);
    // A settlement of an advance is never copied, with its links or without.
    const auto stored = scalar<std::int64_t>("SELECT MIN(settlement_invoice_id) FROM invoice_advance_links");
    EXPECT_EQ(call("copy_invoice", {{"invoiceId", stored}}),
              "Nie można skopiować faktury rozliczeniowej — zawiera powiązania z zaliczkami");

    // The list offers each buyer its own advances only, by either key.
    const auto ours = advance_of(22, "7251801126");
    const auto offered = [&](json args, std::int64_t id) {
        const auto listed = call("get_advance_invoices_for_settlement", args);
        // Throws so that a refused command cannot pass for "not offered" and satisfy the
        // EXPECT_FALSE checks below.
        if (!listed.is_array()) throw std::runtime_error("get_advance_invoices_for_settlement: " + listed.dump());
        for (const auto& item : listed)
            if (item["id"] == id) return true;
        return false;
    };
    for (const json& own : {json{{"contractorId", 22}}, json{{"contractorNip", "7251801126"}}}) {
        EXPECT_TRUE(offered(own, ours)) << own;
        for (const auto other : others) EXPECT_FALSE(offered(own, other)) << own;
    }
    // Still free and visible to their own buyer, so the refused tries took nothing from contractor
    // 21.
    for (const auto other : others) EXPECT_TRUE(offered({{"contractorId", 21}}, other));
}

TEST_F(Candidates, CorrectableInvoicesOfTheContractorAndDirection) {
    // None of the first seven may be listed: five have a status that does not allow a correction,
    // and two are corrections themselves.
    candidate("FV/D", "VAT", "draft", "2024-01-01");
    candidate("FV/L", "VAT", "local", "2024-01-02");
    candidate("FV/RS", "VAT", "ready_to_send", "2024-01-03");
    candidate("FV/S", "VAT", "sending", "2024-01-04");
    candidate("FV/RJ", "VAT", "rejected", "2024-01-05");
    candidate("KOR/1", "VAT_CORRECTING", "accepted", "2024-01-06");
    candidate("KOR/2", "SETTLEMENT_CORRECTING", "accepted", "2024-01-07");
    const auto pending = candidate("FV/P", "VAT", "pending", "2024-02-01");
    candidate("FV/P2", "VAT", "accepted", "2024-02-01"); // same day: the later id first
    candidate("FZ/A", "ADVANCE", "accepted", "2024-02-02");
    set(candidate("FR/Y", "SETTLEMENT", "synced", "2024-02-03"), "ksef_number = 'KSEF-Y'");
    candidate("FV/IN", "VAT", "synced", "2024-02-04", "received");
    // Belongs to contractor 8 and has blanks stored around its NIP, so neither the id 7 nor the
    // trimmed NIP finds it.
    candidate("FV/O", "VAT", "accepted", "2024-02-05", "issued", "contractor_id = 8, contractor_nip = ' 1234563218 '");

    test_support::LogCapture logs;
    // Newest first, and on the same day the higher id first: FV/P2 was inserted after FV/P, and
    // both are of 1 February.
    const std::vector<std::string> issued = {"FR/Y", "FZ/A", "FV/P2", "FV/P"};
    // No direction is given, so the list falls back to issued invoices and logs a warning exactly
    // once.
    EXPECT_EQ(numbers(call("get_correctable_invoices", {{"contractorId", 7}})), issued);
    EXPECT_EQ(logs.count(Level::Warn, settlement_links_target,
                         "get_correctable_invoices: direction not specified, defaulting to Issued"),
              1u);
    EXPECT_EQ(numbers(call("get_correctable_invoices", {{"contractorId", 7}, {"direction", "received"}})),
              (std::vector<std::string>{"FV/IN"}));
    // The NIP is trimmed here; the stored one with blanks does not match.
    EXPECT_EQ(numbers(call("get_correctable_invoices", {{"contractorNip", "  1234563218 "}, {"direction", "issued"}})),
              issued);
    // Index 3 is FV/P, the last of the four. It has no KSeF number yet, and the entry says so with
    // an explicit null rather than by leaving the field out.
    EXPECT_EQ(call("get_correctable_invoices", {{"contractorId", 7}})[3].dump(),
              fmt::format(R"({{"id":{},"invoice_number":"FV/P","issue_date":"2024-02-01","ksef_number":null,)"
                          R"("ksef_status":"pending","invoice_type":"VAT","net_total":100.0,"gross_total":100.0,)"
                          R"("currency_code":"PLN"}})",
                          pending));
}

TEST_F(Candidates, ArgumentsAndTheActiveCompany) {
    // The NIP is stored with blanks on purpose, to set this command apart from
    // get_correctable_invoices, which trims its argument.
    candidate("FZ/1", "ADVANCE", "accepted", "2024-01-10", "issued",
              "contractor_id = 7, contractor_nip = ' 1234563218 '");
    // The advance list binds the NIP untrimmed: only the same blanks match.
    EXPECT_EQ(numbers(call("get_advance_invoices_for_settlement", {{"contractorNip", " 1234563218 "}})),
              (std::vector<std::string>{"FZ/1"}));
    EXPECT_EQ(call("get_advance_invoices_for_settlement", {{"contractorNip", "1234563218"}}), json::array());
    for (const char* command : {"get_advance_invoices_for_settlement", "get_correctable_invoices"}) {
        // Blanks alone count as no NIP, so the answer is the same as for a call without arguments.
        EXPECT_EQ(call(command, {{"contractorNip", "   "}}), "Wymagany contractor_id lub contractor_nip") << command;
        EXPECT_EQ(call(command), "Wymagany contractor_id lub contractor_nip") << command;
        // The null stands for no active company. This call names no contractor either, so the
        // answer also shows that the company is checked first.
        EXPECT_EQ(call(command, json::object(), std::nullopt), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.")
            << command;
    }
}

} // namespace
