// The XML back-fills on a real environment database: each step's write, the
// bookkeeping of parse failures across version codes, write errors that keep
// a step unfinished, and the log lines that tell the user what happened.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fa3/fa_invoice.hpp"
#include "fa3/small_document.hpp"
#include "startup/database.hpp"
#include "startup/xml_backfill.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::db;
using namespace app_lib::startup;
using app_lib::log::Level;
using test_support::LogCapture;

constexpr std::string_view backfill_target = "app_lib::db::xml_backfill";

// The code is major * 1000000 + minor * 1000 + patch: 0.19.1 gives 19 * 1000 + 1 = 19001. A suffix
// such as "-dev" is dropped. Later versions compare as larger numbers, which the retry rule for
// parse failures relies on.
static_assert(version_code("0.19.1") == 19001);
static_assert(version_code("1.2.3-dev") == 1'002'003);

using fa3_test::document;

// The elements are never closed, so the parser refuses the text; the tests use it wherever an
// invoice must fail to parse.
const std::string broken_xml = "<Faktura><Fa>";

// Gives each test a migrated database in which the back-fill steps look as if they had never run.
// Tests insert invoices, call one step directly with a version code, and then compare columns,
// failure rows, the finished flag and the log lines.
class XmlBackfill : public test_support::SandboxTest {
  protected:
    XmlBackfill() : pool(MUST(test_support::open_migrated_pool(temp_.path(), KsefEnvironment::Test))) {
        // invoice() writes company_id 1, so this row has to exist before the first invoice is
        // inserted.
        sql("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260000001')");
        // The open has run every step on the empty database; each test starts before their first run.
        sql("DELETE FROM _migrations WHERE name IN ('026_backfill_xml_fields', 'backfill_gross_line_items', "
            "'064_backfill_payment_method', '082_backfill_payment_adjustments')");
    }

    // Runs on a connection of its own that is given back at the end of the call. Triggers made
    // this way belong to the database and not to the connection, so they also act on the
    // connections the steps acquire.
    void sql(std::string_view statements) const {
        auto c = MUST(pool->acquire());
        MUST(c->execute_batch(statements));
    }
    // T has to be a std::optional when the column may be NULL, as in text_of and the amount_due
    // checks.
    template <class T, class... Args> T scalar(std::string_view query, const Args&... args) const {
        auto c = MUST(pool->acquire());
        return MUST(c->query_scalar<T>(query, args...));
    }
    // Inserts an issued invoice and returns its id. The defaults matter: a stored payment method
    // of "transfer" is not overwritten by the field step, and a net total other than zero keeps
    // the invoice in reach of the gross step.
    std::int64_t invoice(const std::string& xml, std::string_view payment_method = "transfer",
                         double net_total = 100) const {
        auto c = MUST(pool->acquire());
        MUST(c->execute("INSERT INTO invoices (invoice_number, issue_date, direction, company_id, xml_content, "
                        "payment_method, net_total) VALUES (?, '2025-01-02', 'issued', 1, ?, ?, ?)",
                        fmt::format("FV/{}", ++numbers_), xml, payment_method, net_total));
        // SQLite keeps the last row id per connection, so it has to be read from the connection
        // that did the insert.
        return c->last_insert_rowid();
    }
    // A step is finished when its name is in _migrations; while the name is missing, the next run
    // is a Full one.
    bool flagged(std::string_view step) const {
        return scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = ?", step) == 1;
    }
    // "id:version" of the step's failure rows, by id.
    std::vector<std::string> failures(std::string_view step) const {
        auto c = MUST(pool->acquire());
        return MUST(c->query_all(
            "SELECT invoice_id, app_version FROM xml_backfill_parse_failures WHERE backfill = ? ORDER BY invoice_id",
            [](const Row& r) -> app_lib::Result<std::string> { return fmt::format("{}:{}", r.int64(0), r.int64(1)); },
            step));
    }
    // A column name cannot be bound as a parameter, so it is formatted into the query, while the
    // id is bound. NULL comes back as an empty optional, which differs from an empty text.
    std::optional<std::string> text_of(std::string_view column, std::int64_t id) const {
        return scalar<std::optional<std::string>>(fmt::format("SELECT {} FROM invoices WHERE id = ?", column), id);
    }
    // The texts of one backfill_target's records, "LEVEL message".
    static std::vector<std::string> lines(const LogCapture& log) {
        // Records of other targets are left out, so a test can compare the complete list and
        // notice an extra or a missing line.
        std::vector<std::string> out;
        for (const auto& r : log.records())
            if (r.target == backfill_target)
                out.push_back(fmt::format("{} {}", app_lib::log::level_name(r.level), r.message));
        return out;
    }
    // Meant for XML that does not parse: the error is taken without a check for success. The tests
    // use it to expect the parser's own words instead of a copy of them.
    std::string parse_error(const std::string& xml) const {
        return app_lib::ksef::xml_parser::parse_fa_xml(xml).error().text();
    }

    Pool pool;

  private:
    // Gives each invoice of a test its own number. It is mutable because invoice() is const.
    mutable int numbers_ = 0;
};

// Uses no fixture, because the XmlBackfill constructor removes the very flags that this test
// expects the open to have set.
TEST(XmlBackfillOpen, EmptyDatabaseRunsEveryStepOnceAndFlagsIt) {
    test_support::TempDir dir;
    LogCapture log;
    // Opening the database is what runs the steps; the test calls none of them itself. The log
    // capture must exist before this line to see them.
    auto pool = MUST(open_database_pool(dir.path(), KsefEnvironment::Test));
    std::vector<std::string> seen;
    for (const auto& r : log.records())
        if (r.target == backfill_target)
            seen.push_back(fmt::format("{} {}", app_lib::log::level_name(r.level), r.message));
    // The gross step says nothing when it finds nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "INFO Backfill: uzupełnianie 0 faktur z xml_content (Full)",
                        "INFO Backfill: uzupełniono 0/0 faktur",
                        "INFO Backfill payment_method: sprawdzanie 0 faktur z xml_content (Full)",
                        "INFO Backfill payment_method: poprawiono 0/0 faktur",
                        "INFO Backfill Rozliczenie: sprawdzanie 0 faktur z xml_content (Full)",
                        "INFO Backfill Rozliczenie: uzupełniono 0/0 faktur",
                    }));
    auto c = MUST(pool->acquire());
    EXPECT_EQ(
        MUST(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name IN ('026_backfill_xml_fields', "
                                           "'backfill_gross_line_items', '064_backfill_payment_method')")),
        3);
    // With no invoices there is nothing to fail, so the steps are flagged without leaving work for
    // a later version.
    EXPECT_EQ(MUST(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM xml_backfill_parse_failures")), 0);
    // A second open finds every step finished.
    log.clear();
    // The same folder is opened again. The flags are found in the database, so none of the steps
    // writes even its opening line.
    auto again = MUST(open_database_pool(dir.path(), KsefEnvironment::Test));
    for (const auto& r : log.records()) EXPECT_NE(r.target, backfill_target) << r.message;
}

TEST_F(XmlBackfill, XmlFieldsFillOnlyTheEmptyColumns) {
    // Holds a value for each column checked below except payment_description. The quotes around A
    // test the JSON escaping, and payment form 2 is the code that becomes "card".
    const auto full = document("<DodatkowyOpis><Klucz>Projekt</Klucz><Wartosc>\"A\"</Wartosc></DodatkowyOpis>"
                               "<DodatkowyOpis><Klucz>Etap</Klucz><Wartosc>2</Wartosc></DodatkowyOpis>"
                               "<Platnosc><Zaplacono>1</Zaplacono><DataZaplaty>2025-01-05</DataZaplaty>"
                               "<FormaPlatnosci>2</FormaPlatnosci></Platnosc>"
                               "<WarunkiTransakcji><Zamowienia><DataZamowienia>2024-12-30</DataZamowienia>"
                               "<NrZamowienia>Z/7</NrZamowienia></Zamowienia></WarunkiTransakcji>",
                               "<Podmiot2><DaneIdentyfikacyjne><NIP>1111111111</NIP><Nazwa>K</Nazwa>"
                               "</DaneIdentyfikacyjne><NrKlienta>K-9</NrKlienta></Podmiot2>",
                               "<SystemInfo>Inny program 1.0</SystemInfo>");
    const auto with_method = invoice(full);
    const auto without_method = invoice(full);
    // invoice() always stores a method, so it is cleared afterwards to get a row whose method may
    // be filled from the XML.
    sql(fmt::format("UPDATE invoices SET payment_method = NULL WHERE id = {}", without_method));
    const auto nothing_in_xml = invoice(document(""));
    const auto filled = invoice(full);
    // A single filled column is enough to keep this invoice out, although its XML has values for
    // the others too.
    sql(fmt::format("UPDATE invoices SET order_number = 'stary' WHERE id = {}", filled));

    LogCapture log;
    backfill_xml_fields(pool, 19001);
    for (auto id : {with_method, without_method}) {
        EXPECT_EQ(text_of("payment_date", id), "2025-01-05");
        EXPECT_EQ(text_of("system_info", id), "Inny program 1.0");
        EXPECT_EQ(text_of("client_number", id), "K-9");
        EXPECT_EQ(text_of("order_number", id), "Z/7");
        EXPECT_EQ(text_of("order_date", id), "2024-12-30");
        // The descriptions are stored as one JSON array in document order, with the inner quotes
        // escaped.
        EXPECT_EQ(text_of("additional_descriptions", id),
                  R"([{"key":"Projekt","value":"\"A\""},{"key":"Etap","value":"2"}])");
        EXPECT_EQ(text_of("payment_description", id), std::nullopt);
    }
    // payment_method is not part of the selection, and a stored value wins.
    EXPECT_EQ(text_of("payment_method", with_method), "transfer");
    // The stored method was NULL, so the XML's card is taken; the twin invoice above keeps its
    // "transfer" although its XML says the same.
    EXPECT_EQ(text_of("payment_method", without_method), "card");
    EXPECT_EQ(text_of("additional_descriptions", nothing_in_xml), std::nullopt);
    // One column already filled keeps the invoice out of the selection.
    EXPECT_EQ(text_of("system_info", filled), std::nullopt);
    // The three are with_method, without_method and nothing_in_xml. An invoice whose XML has
    // nothing to offer still counts as done, so the second figure is 3 as well.
    EXPECT_EQ(lines(log), (std::vector<std::string>{"INFO Backfill: uzupełnianie 3 faktur z xml_content (Full)",
                                                    "INFO Backfill: uzupełniono 3/3 faktur"}));
    EXPECT_TRUE(flagged("026_backfill_xml_fields"));

    log.clear();
    // nothing_in_xml still has empty columns and would be selected again. It is the flag that
    // stops the second run before it looks.
    backfill_xml_fields(pool, 19001);
    EXPECT_TRUE(lines(log).empty());
}

TEST_F(XmlBackfill, ParseFailuresAreRetriedOncePerNewerVersion) {
    // Two broken invoices and a good one: the good one shows that a parse failure does not stop
    // the pass, and the second broken one is mended later.
    const auto first = invoice(broken_xml);
    const auto second = invoice(broken_xml);
    const auto good = invoice(document("", "", "<SystemInfo>S</SystemInfo>"));
    const auto error = parse_error(broken_xml);
    LogCapture log;

    backfill_xml_fields(pool, 19001);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "INFO Backfill: uzupełnianie 3 faktur z xml_content (Full)",
                              fmt::format("WARN Backfill: błąd parsowania faktury id={}: {}", first, error),
                              fmt::format("WARN Backfill: błąd parsowania faktury id={}: {}", second, error),
                              "INFO Backfill: uzupełniono 1/3 faktur",
                          }));
    EXPECT_EQ(text_of("system_info", good), "S");
    EXPECT_TRUE(flagged("026_backfill_xml_fields")); // a parse failure is no write error
    // Each failure is stored with the version code that saw it. The step is flagged as finished at
    // the same time, so this table is the one place that remembers the two invoices.
    EXPECT_EQ(failures("026_backfill_xml_fields"),
              (std::vector<std::string>{fmt::format("{}:19001", first), fmt::format("{}:19001", second)}));

    log.clear();
    backfill_xml_fields(pool, 19001);
    EXPECT_TRUE(lines(log).empty()) << "the same version skips the step";

    // A newer version retries exactly the recorded invoices; one parses now.
    sql(fmt::format("UPDATE invoices SET xml_content = '{}' WHERE id = {}",
                    document("", "", "<SystemInfo>T</SystemInfo>"), second));
    log.clear();
    // 20000 stands for 0.20.0. It is above the recorded 19001, so the finished step opens again,
    // but just for the recorded invoices.
    backfill_xml_fields(pool, 20000);
    // Two invoices and not three: the good one is not in the failure table. In a retry the single
    // parse error goes down to DEBUG, and one closing warning names the ids that still fail.
    EXPECT_EQ(lines(log),
              (std::vector<std::string>{
                  "INFO Backfill: uzupełnianie 2 faktur z xml_content (Retry)",
                  fmt::format("DEBUG Backfill: ponowienie, błąd parsowania faktury id={}: {}", first, error),
                  "INFO Backfill: uzupełniono 1/2 faktur",
                  fmt::format("WARN Backfill: ponowienie: 1 z 2 faktur nadal nie daje się sparsować "
                              "(id: {})",
                              first),
              }));
    EXPECT_EQ(text_of("system_info", second), "T");
    // The repaired invoice has lost its row, and the row of the other has moved on to 20000, so
    // this version will not try it again.
    EXPECT_EQ(failures("026_backfill_xml_fields"), (std::vector<std::string>{fmt::format("{}:20000", first)}));
    // An empty result means that there is nothing to do: the step is flagged and no recorded
    // failure is older than 20000.
    EXPECT_EQ(backfill_step_done(pool, "026_backfill_xml_fields", "Backfill", 20000), std::nullopt);

    // A development build has no version code: every recorded failure is older.
    EXPECT_EQ(backfill_step_done(pool, "026_backfill_xml_fields", "Backfill", std::nullopt), BackfillPass::Retry);
    // This document parses but has no values to fill, which is enough: a retry is settled by
    // parsing and not by finding something.
    sql(fmt::format("UPDATE invoices SET xml_content = '{}' WHERE id = {}", document(""), first));
    log.clear();
    backfill_xml_fields(pool, std::nullopt);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "INFO Backfill: uzupełnianie 1 faktur z xml_content (Retry)",
                              "INFO Backfill: uzupełniono 1/1 faktur",
                              "INFO Backfill: ponowienie: wszystkie ponowione faktury sparsowane (1)",
                          }));
    EXPECT_TRUE(failures("026_backfill_xml_fields").empty());
}

TEST_F(XmlBackfill, RetryListNoLongerMatchingTheSelectionIsCleared) {
    const auto id = invoice(broken_xml);
    backfill_xml_fields(pool, 19001);
    ASSERT_EQ(failures("026_backfill_xml_fields").size(), 1u);
    // Filling one column takes the invoice out of the step's selection while its failure row stays
    // behind.
    sql(fmt::format("UPDATE invoices SET client_number = 'K' WHERE id = {}", id));
    LogCapture log;
    // The retry list has one entry but the selection finds none. The entry has to go, or each
    // newer version would start a retry pass for an invoice it can never pick up.
    backfill_xml_fields(pool, 20000);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "INFO Backfill: uzupełnianie 0 faktur z xml_content (Retry)",
                              "INFO Backfill: uzupełniono 0/0 faktur",
                              "INFO Backfill: ponowienie: żadna faktura z listy nie pasuje już do warunku, wpisy "
                              "usunięte",
                          }));
    EXPECT_TRUE(failures("026_backfill_xml_fields").empty());
    // Deleting an invoice takes its failure rows with it.
    const auto other = invoice(broken_xml);
    // Removing the flag forces a Full pass, which picks up the new broken invoice. The first one
    // still has its client number and stays out, so one row is expected.
    sql("DELETE FROM _migrations WHERE name = '026_backfill_xml_fields'");
    backfill_xml_fields(pool, 20000);
    ASSERT_EQ(failures("026_backfill_xml_fields").size(), 1u);
    sql(fmt::format("DELETE FROM invoices WHERE id = {}", other));
    // A row left behind for a deleted invoice would bring on a retry with nothing to work on.
    EXPECT_TRUE(failures("026_backfill_xml_fields").empty());
}

TEST_F(XmlBackfill, WriteErrorsKeepTheStepUnfinished) {
    const auto blocked = invoice(document("", "", "<SystemInfo>S</SystemInfo>"));
    const auto fine = invoice(document("", "", "<SystemInfo>S</SystemInfo>"));
    // The trigger refuses updates of one invoice, so the other shows that the pass goes on after a
    // write error. The trigger's own text does not appear in the expected warning, which has a
    // general message and points to the log.
    sql(fmt::format("CREATE TRIGGER block_update BEFORE UPDATE ON invoices WHEN OLD.id = {} "
                    "BEGIN SELECT RAISE(ABORT, 'zablokowane'); END;",
                    blocked));
    LogCapture log;
    backfill_xml_fields(pool, 19001);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "INFO Backfill: uzupełnianie 2 faktur z xml_content (Full)",
                              fmt::format("WARN Backfill: błąd aktualizacji faktury id={}: baza danych odrzuciła "
                                          "zapis, bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                                          blocked),
                              "INFO Backfill: uzupełniono 1/2 faktur",
                              "WARN Backfill: 1 błędów zapisu — przebieg powtórzy się przy następnym starcie",
                          }));
    EXPECT_EQ(text_of("system_info", fine), "S");
    // Unlike a parse failure, a write error leaves the step without its flag, so the same version
    // tries again at the next start.
    EXPECT_FALSE(flagged("026_backfill_xml_fields"));

    // The next run is Full again and only finds what is still missing.
    sql("DROP TRIGGER block_update");
    log.clear();
    backfill_xml_fields(pool, 19001);
    // One invoice and not two: the first pass filled system_info in the other, and a filled column
    // takes it out of the selection. Repeating a Full pass therefore does not redo finished work.
    EXPECT_EQ(lines(log), (std::vector<std::string>{"INFO Backfill: uzupełnianie 1 faktur z xml_content (Full)",
                                                    "INFO Backfill: uzupełniono 1/1 faktur"}));
    EXPECT_TRUE(flagged("026_backfill_xml_fields"));
}

TEST_F(XmlBackfill, FailureThatCannotBeRecordedCountsAsWriteError) {
    const auto id = invoice(broken_xml);
    // Refuses new failure rows, so the step can neither fill this invoice nor note it down for
    // later.
    sql("CREATE TRIGGER block_failures BEFORE INSERT ON xml_backfill_parse_failures "
        "BEGIN SELECT RAISE(ABORT, 'pełno'); END;");
    LogCapture log;
    backfill_xml_fields(pool, 19001);
    const auto seen = lines(log);
    // The five lines are the start, the parse error, the failed note, the count and the
    // write-error summary.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2],
              fmt::format("WARN Backfill: nie udało się zapisać faktury id={} do ponowienia: baza danych odrzuciła "
                          "zapis, bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                          id));
    EXPECT_EQ(seen[4], "WARN Backfill: 1 błędów zapisu — przebieg powtórzy się przy następnym starcie");
    // If the step were flagged now, the invoice would be forgotten: not filled, and not on the
    // retry list either.
    EXPECT_FALSE(flagged("026_backfill_xml_fields"));

    // Recorded once, then retried by a newer version that cannot refresh the row: the summary counts
    // the invoice among those that still fail.
    sql("DROP TRIGGER block_failures");
    // The step has no flag yet, so the same version runs a Full pass and this time stores the
    // failure.
    backfill_xml_fields(pool, 19001);
    ASSERT_EQ(failures("026_backfill_xml_fields"), (std::vector<std::string>{fmt::format("{}:19001", id)}));
    // A retry refreshes the version in the existing row, which is an UPDATE, so the trigger has to
    // sit on updates and not on inserts as before.
    sql("CREATE TRIGGER block_refresh BEFORE UPDATE ON xml_backfill_parse_failures "
        "BEGIN SELECT RAISE(ABORT, 'pełno'); END;");
    log.clear();
    backfill_xml_fields(pool, 20000);
    const auto retried = lines(log);
    // One line more than in the Full pass: the summary of invoices that still cannot be parsed
    // comes between the count and the write-error line.
    ASSERT_EQ(retried.size(), 6u);
    EXPECT_EQ(retried[0], "INFO Backfill: uzupełnianie 1 faktur z xml_content (Retry)");
    EXPECT_EQ(retried[3], "INFO Backfill: uzupełniono 0/1 faktur");
    EXPECT_EQ(retried[4],
              fmt::format("WARN Backfill: ponowienie: 1 z 1 faktur nadal nie daje się sparsować (id: {})", id));
    EXPECT_EQ(retried[5], "WARN Backfill: 1 błędów zapisu — przebieg powtórzy się przy następnym starcie");
    // The row keeps 19001, so for version 20000 the failure is still an old one and will be tried
    // again.
    EXPECT_EQ(failures("026_backfill_xml_fields"), (std::vector<std::string>{fmt::format("{}:19001", id)}));
}

TEST_F(XmlBackfill, PaymentMethodTakesOnlyAMethodOtherThanOther) {
    // Payment form 1 in the XML becomes "cash". This is the plain case: the stored method is
    // "other" and no description explains it.
    const auto cash = invoice(document("<Platnosc><FormaPlatnosci>1</FormaPlatnosci></Platnosc>"), "other");
    const auto other = invoice(
        document("<Platnosc><PlatnoscInna>1</PlatnoscInna><OpisPlatnosci>barter</OpisPlatnosci></Platnosc>"), "other");
    const auto none = invoice(document(""), "other");
    const auto described = invoice(document("<Platnosc><FormaPlatnosci>1</FormaPlatnosci></Platnosc>"), "other");
    // A description shows that "other" was meant, so the invoice is not selected and keeps its
    // method although its XML says cash.
    sql(fmt::format("UPDATE invoices SET payment_description = 'barter' WHERE id = {}", described));
    const auto compensation = invoice(document("<Platnosc><PlatnoscInna>1</PlatnoscInna><OpisPlatnosci>Kompensata"
                                               "</OpisPlatnosci></Platnosc>"),
                                      "other");
    // The exception to that rule: a description of "kompensata" is recognised in spite of the
    // spaces and capital letters, and the invoice stays in the selection.
    sql(fmt::format("UPDATE invoices SET payment_description = ' KOMPENSATA ' WHERE id = {}", compensation));

    LogCapture log;
    backfill_payment_method_from_xml(pool, 19001);
    EXPECT_EQ(text_of("payment_method", cash), "cash");
    EXPECT_EQ(text_of("payment_method", other), "other");
    EXPECT_EQ(text_of("payment_method", none), "other");
    EXPECT_EQ(text_of("payment_method", described), "other");
    EXPECT_EQ(text_of("payment_method", compensation), "compensation");
    // The four are cash, other, none and compensation; described is left out. Two are corrected,
    // cash and compensation, because the XML of the other two gives no better method.
    EXPECT_EQ(lines(log),
              (std::vector<std::string>{"INFO Backfill payment_method: sprawdzanie 4 faktur z xml_content (Full)",
                                        "INFO Backfill payment_method: poprawiono 2/4 faktur"}));
    // An invoice left on 'other' is no failure: a newer version does not look at it again.
    EXPECT_TRUE(failures("064_backfill_payment_method").empty());
    // The check with a newer version returns nothing to do, because the step is flagged and has no
    // failure rows.
    EXPECT_EQ(backfill_step_done(pool, "064_backfill_payment_method", "Backfill payment_method", 20000), std::nullopt);
}

TEST_F(XmlBackfill, GrossLineItemsAreRebuiltFromTheXml) {
    // The first line has a unit and no GTU code, the second a GTU code and no unit, so a mix-up of
    // optional columns would show. Neither line states a VAT or gross amount.
    const auto lines_xml = document("<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_8A>godz.</P_8A>"
                                    "<P_8B>2</P_8B><P_9A>50</P_9A><P_11>100</P_11><P_12>23</P_12></FaWiersz>"
                                    "<FaWiersz><NrWierszaFa>2</NrWierszaFa><P_7>Towar</P_7><P_8B>1</P_8B>"
                                    "<P_9A>10</P_9A><P_11>10</P_11><P_12>8</P_12><GTU>GTU_06</GTU></FaWiersz>");
    const auto repaired = invoice(lines_xml);
    const auto failing = invoice(lines_xml);
    // Same XML and same old line as the others; the net total of 0 is the one difference, and it
    // keeps the invoice out of the repair.
    const auto zero_total = invoice(lines_xml, "transfer", 0);
    for (auto id : {repaired, failing, zero_total})
        sql(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, net_amount, gross_amount) "
                        "VALUES ({}, 1, 'stara', 0, 0)",
                        id));
    // The second line is refused and not the first, so the failure comes when the old line has
    // been deleted and a new one inserted. Both changes have to be undone.
    sql(fmt::format("CREATE TRIGGER block_lines BEFORE INSERT ON invoice_line_items WHEN NEW.invoice_id = {} AND "
                    "NEW.line_number = 2 BEGIN SELECT RAISE(ABORT, 'nie'); END;",
                    failing));
    // The XML has no VAT or gross amounts, so the expected ones are taken from the parser. The
    // test thus checks that the step stores what was parsed, not the sums themselves.
    const auto parsed = MUST(app_lib::ksef::xml_parser::parse_fa_xml(lines_xml));

    LogCapture log;
    backfill_gross_line_items(pool, 19001);
    auto c = MUST(pool->acquire());
    auto stored = MUST(c->query_all(
        "SELECT line_number, is_before_correction, name, unit, gtu_code, quantity, unit_net_price, net_amount, "
        "vat_rate, vat_amount, gross_amount, calc_mode, pkwiu FROM invoice_line_items WHERE invoice_id = ? ORDER BY "
        "line_number",
        [](const Row& r) -> app_lib::Result<std::string> {
            // Each row becomes one text so that a mismatch prints readably. A NULL in an optional
            // column shows as "-", and whole amounts print without decimals.
            return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {}", r.int64(0), r.int64(1), r.text(2),
                               r.opt_text(3).value_or("-"), r.opt_text(4).value_or("-"), r.real(5), r.real(6),
                               r.real(7), r.text(8), r.real(9), r.real(10), r.text(11), r.opt_text(12).value_or("-"));
        },
        repaired));
    ASSERT_EQ(parsed.line_items.size(), 2u);
    // Exactly two rows: the old line numbered 1 was replaced and not kept beside the new ones.
    EXPECT_EQ(stored, (std::vector<std::string>{
                          fmt::format("1 0 Usługa godz. - 2 50 100 23 {} {} od_stu -", parsed.line_items[0].vat_amount,
                                      parsed.line_items[0].gross_amount),
                          fmt::format("2 0 Towar - GTU_06 1 10 10 8 {} {} od_stu -", parsed.line_items[1].vat_amount,
                                      parsed.line_items[1].gross_amount),
                      }));
    // The failed insert rolled the delete back: the old line is still there.
    EXPECT_EQ(MUST(c->query_scalar<std::string>(
                  "SELECT group_concat(name) FROM invoice_line_items WHERE invoice_id = ?", failing)),
              "stara");
    // group_concat joins the names of all lines, so "stara" alone also proves that no new line was
    // added.
    EXPECT_EQ(MUST(c->query_scalar<std::string>(
                  "SELECT group_concat(name) FROM invoice_line_items WHERE invoice_id = ?", zero_total)),
              "stara");
    EXPECT_EQ(lines(log),
              (std::vector<std::string>{
                  "INFO Backfill gross line items: naprawianie pozycji 2 faktur (Full)",
                  fmt::format("WARN Backfill gross line items: błąd zapisu pozycji id={}: baza danych odrzuciła zapis, "
                              "bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                              failing),
                  "INFO Backfill gross line items: naprawiono 1/2 faktur",
                  "WARN Backfill gross line items: 1 błędów zapisu — przebieg powtórzy się przy następnym "
                  "starcie",
              }));
    // One invoice was repaired, but the write error of the other keeps the step open for the next
    // start.
    EXPECT_FALSE(flagged("backfill_gross_line_items"));
}

TEST_F(XmlBackfill, SettlementItemsAndAmountDueAreStored) {
    // The figures agree with each other: 100 + 10 - 4 = 106, the amount stated in DoZaplaty.
    const auto settled = invoice(document("<P_15>100</P_15><Rozliczenie><Obciazenia><Kwota>10</Kwota><Powod>kaucja"
                                          "</Powod></Obciazenia><Odliczenia><Kwota>4</Kwota><Powod>zwrot</Powod>"
                                          "</Odliczenia><DoZaplaty>106</DoZaplaty></Rozliczenie>"));
    // The settlement element is present but empty, so there are no items to store, and this must
    // not be taken for an error.
    const auto empty = invoice(document("<P_15>100</P_15><Rozliczenie></Rozliczenie>"));
    const auto failing = invoice(document("<P_15>50</P_15><Rozliczenie><Odliczenia><Kwota>5</Kwota><Powod>r</Powod>"
                                          "</Odliczenia></Rozliczenie>"));
    const auto kept = invoice(document("<P_15>100</P_15><Rozliczenie><Obciazenia><Kwota>1</Kwota><Powod>nowy</Powod>"
                                       "</Obciazenia></Rozliczenie>"));
    // An item entered earlier. The XML of this invoice has a different one, so a step that
    // overwrote or added items would be noticed.
    sql(fmt::format("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, display_order) VALUES "
                    "({}, 'charge', 7, 'stary', 0)",
                    kept));
    sql(fmt::format("CREATE TRIGGER block_items BEFORE INSERT ON invoice_payment_adjustments WHEN NEW.invoice_id = {} "
                    "BEGIN SELECT RAISE(ABORT, 'nie'); END;",
                    failing));
    // A marker value: if the step changed the amount due before the item insert failed and did not
    // roll back, the 1 would be gone.
    sql(fmt::format("UPDATE invoices SET amount_due = 1 WHERE id = {}", failing));

    LogCapture log;
    backfill_payment_adjustments(pool, 19001);
    auto c = MUST(pool->acquire());
    // Ordering by id shows the items in the order in which they were inserted. The lambda uses the
    // connection c, which has to outlive its calls.
    const auto items = [&](std::int64_t id) {
        return MUST(c->query_all(
            "SELECT kind, amount, reason, origin, display_order FROM invoice_payment_adjustments "
            "WHERE invoice_id = ? ORDER BY id",
            [](const Row& r) -> app_lib::Result<std::string> {
                return fmt::format("{} {} {} {} {}", r.text(0), r.real(1), r.text(2), r.text(3), r.int64(4));
            },
            id));
    };
    // Both items have display order 0, so charges and deductions are numbered separately, each
    // kind from 0.
    EXPECT_EQ(items(settled), (std::vector<std::string>{"charge 10 kaucja manual 0", "deduction 4 zwrot manual 0"}));
    EXPECT_EQ(scalar<std::optional<double>>("SELECT amount_due FROM invoices WHERE id = ?", settled), 106);
    EXPECT_TRUE(items(empty).empty());
    // The stored item stays as it was and the item from the XML is not added to it.
    EXPECT_EQ(items(kept), (std::vector<std::string>{"charge 7 stary manual 0"}));
    // The failed insert rolled the whole invoice back.
    EXPECT_TRUE(items(failing).empty());
    // The amount due and the items are written as a unit: a refused item must not leave an invoice
    // with a new amount and no items to explain it.
    EXPECT_EQ(scalar<std::optional<double>>("SELECT amount_due FROM invoices WHERE id = ?", failing), 1);
    EXPECT_EQ(
        lines(log),
        (std::vector<std::string>{
            "INFO Backfill Rozliczenie: sprawdzanie 3 faktur z xml_content (Full)",
            fmt::format(
                "WARN Backfill Rozliczenie: Nie udało się zapisać pozycji rozliczenia faktury "
                "{}: baza danych odrzuciła zapis, bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                failing),
            "INFO Backfill Rozliczenie: uzupełniono 1/3 faktur",
            "WARN Backfill Rozliczenie: 1 błędów zapisu — przebieg powtórzy się przy następnym "
            "starcie",
        }));
    EXPECT_FALSE(flagged("082_backfill_payment_adjustments"));
}

// Every official sample goes through the field back-fill and gives its parsed values.
TEST_F(XmlBackfill, OfficialSamplesFillTheirColumns) {
    // Each invoice id is kept with its own parse result, so the order in which the folder is read
    // does not matter.
    std::vector<std::pair<std::int64_t, app_lib::ksef::xml_parser::ParsedFaInvoice>> stored;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::fa3_samples_dir())) {
        if (entry.path().extension() != ".xml") continue;
        const auto xml = test_support::read_file(entry.path());
        auto parsed = app_lib::ksef::xml_parser::parse_fa_xml(xml);
        // Stops the test at the first sample that does not parse, because the next line takes the
        // value out of the result.
        ASSERT_TRUE(parsed) << entry.path().filename() << ": " << parsed.error().text();
        stored.emplace_back(invoice(xml), std::move(*parsed));
    }
    // Guards against an empty pass: with no samples found, the comparing loop below would succeed
    // without checking anything.
    ASSERT_GT(stored.size(), 10u);
    // invoice() stores "transfer" and a stored method wins, so it has to be cleared for the method
    // from the XML to be written.
    sql("UPDATE invoices SET payment_method = NULL");
    backfill_xml_fields(pool, 19001);
    EXPECT_TRUE(failures("026_backfill_xml_fields").empty());
    for (const auto& [id, parsed] : stored) {
        // The column is read as an optional text, so NULL is not accepted in place of a value that
        // the parser did find.
        EXPECT_EQ(text_of("payment_date", id), parsed.payment_date) << parsed.invoice_number;
        EXPECT_EQ(text_of("payment_description", id), parsed.payment_description) << parsed.invoice_number;
        EXPECT_EQ(text_of("payment_method", id), parsed.payment_method) << parsed.invoice_number;
        EXPECT_EQ(text_of("system_info", id), parsed.system_info) << parsed.invoice_number;
        EXPECT_EQ(text_of("client_number", id), parsed.client_number) << parsed.invoice_number;
        EXPECT_EQ(text_of("order_number", id), parsed.order_number) << parsed.invoice_number;
        EXPECT_EQ(text_of("order_date", id), parsed.order_date) << parsed.invoice_number;
        // Here just the presence is compared: an empty list must leave the column NULL and not
        // store an empty JSON array. The exact JSON is covered by the test of the empty columns.
        EXPECT_EQ(text_of("additional_descriptions", id).has_value(), !parsed.additional_descriptions.empty())
            << parsed.invoice_number;
    }
}

} // namespace
