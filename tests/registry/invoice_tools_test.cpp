// The invoice tools end to end on a seeded database: the console
// sub-commands run as processes, the MCP-only forms through call_from_mcp.
#include <limits>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "invoice_pdf/pdf_keys.hpp"
#include "invoice_pdf/pdf_reader.hpp"
#include "invoices/documents.hpp"
#include "ksef/send_preflight.hpp"
#include "registry/seeded.hpp"
#include "startup/database.hpp"
#include "support/data_paths.hpp"
#include "support/fake_http.hpp"
#include "support/logo_fixtures.hpp"
#include "support/user_data.hpp"

namespace {

using nlohmann::json;
using tools_test::ToolRun;
namespace registry = tolvka_cli::cli::registry;

// The second line gives only a product id and a quantity, so its name, price and VAT rate have to
// come from the seeded product. With that product at 40 the net total is 2 x 150 + 3 x 40 = 420.
// The allow_duplicate inside the document is there to be ignored: tests at both doors show that
// only the flag or the tool argument counts.
const char* invoice_document = R"({
  "issue_date": "2026-11-20", "sale_date": "2026-11-20", "invoice_number": "FV/NR/1",
  "contractor_id": 1,
  "line_items": [{"name": "Projekt", "quantity": 2, "unit_net_price": 150, "vat_rate": "23"},
                 {"product_id": 2, "quantity": 3}],
  "allow_duplicate": true
})";

// Base for the tests that go through the console. They run a sub-command with cli(), whose
// optional second argument is the text given on standard input, and read either data() or the
// error in the JSON on standard output.
class InvoiceTools : public tools_test::SeededData {
  protected:
    // The file name is fixed, so a second call in the same test overwrites the first document. Run
    // the command that reads one document before asking for the next.
    std::string document_file(const char* text = invoice_document) {
        const auto path = temp_ / "invoice.json";
        test_support::write_file(path, text);
        return path.string();
    }
};

// The console's doors hold the quantity bounds: an invoice line's and a product's default.
TEST_F(InvoiceTools, QuantitiesPastTheirBoundsAreRefused) {
    // 1e-9 needs nine decimal places where six are kept, so it is refused rather than rounded to
    // zero. The message writes the number out as 0.000000001, not in exponent form, and the
    // console adds the field's path in brackets at the end.
    const ToolRun line = cli({"create-invoice", "--from-json", "-"}, R"({
      "issue_date": "2026-11-20", "contractor_id": 1, "allow_duplicate": true,
      "line_items": [{"name": "Projekt", "quantity": 1e-9, "unit_net_price": 150, "vat_rate": "23"}]})");
    EXPECT_EQ(line.code, 1);
    EXPECT_EQ(json::parse(line.out)["error"],
              "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest "
              "0.000000001). (pole line_items.1.quantity)");
    // Twenty digits, far past the upper bound of 999 999 999.999999. Exit code 1 with a JSON error
    // shows that the option itself was accepted and the value was refused afterwards; an option
    // that refuses its own value exits with 2.
    const ToolRun product = cli({"create-product", "--name", "Węgiel", "--unit-net-price", "1", "--vat-rate", "23",
                                 "--quantity", "12345678901234567890"});
    EXPECT_EQ(product.code, 1);
    EXPECT_EQ(
        json::parse(product.out)["error"],
        "Ilość produktu: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999).");
}

// The same number is submitted three times: the first is saved as a draft, the second is refused
// because the flag is absent, and the third passes with the flag and is finalised in the same
// command. The order matters, since the refusal needs the first invoice to be in the database.
TEST_F(InvoiceTools, CreateFromAJsonDocumentSavesFinalisesAndRefusesADuplicateNumber) {
    const std::string file = document_file();
    const ToolRun saved = cli({"create-invoice", "--from-json", file});
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    // This local variable hides the fixture's invoice(), which looks up a seeded id by name, until
    // the end of the test.
    json invoice = saved.data()["invoice"];
    EXPECT_EQ(invoice["ksef_status"], "draft");
    EXPECT_EQ(invoice["net_total"], 420.0); // 2 x 150 and three books at 40
    EXPECT_EQ(saved.data()["line_items"].size(), 2u);

    // The document's own allow_duplicate is replaced by the flag.
    const ToolRun duplicate = cli({"create-invoice", "--from-json", file});
    EXPECT_EQ(duplicate.code, 1);
    const std::string message = json::parse(duplicate.out)["error"];
    // Only the beginning and the end of the message are pinned. The end must name the console's
    // flag; the MCP form of the same refusal names its argument instead.
    EXPECT_TRUE(message.starts_with("Faktura o numerze FV/NR/1")) << message;
    EXPECT_TRUE(message.ends_with("\nUżyj --allow-duplicate żeby mimo to zapisać.")) << message;

    // Here the document comes from standard input and both flags are given, so one command has to
    // pass the duplicate check, save the invoice and move it on to ready_to_send.
    const ToolRun from_stdin =
        cli({"create-invoice", "--from-json", "-", "--allow-duplicate", "--finalize"}, invoice_document);
    ASSERT_EQ(from_stdin.code, 0) << from_stdin.out << from_stdin.err;
    EXPECT_EQ(from_stdin.data()["invoice"]["ksef_status"], "ready_to_send");
}

// Gross-priced lines whose gross does not come out at price times quantity
// (4.26 and 9.78 asked, 4.24 and 9.74 reached) are reported line by line.
const char* snapped_document = R"({
  "issue_date": "2026-11-20", "contractor_id": 1,
  "line_items": [{"name": "Kawa", "quantity": 3, "unit_gross_price": 1.42, "vat_rate": "23"},
                 {"name": "Projekt", "quantity": 2, "unit_net_price": 150, "vat_rate": "23"},
                 {"name": "Herbata", "quantity": 6, "unit_gross_price": 1.63, "vat_rate": "23"}]
})";

// The result has two shapes. When some line misses its asked gross, the saved record is wrapped
// under "invoice" next to "line_snap_info"; otherwise the record itself is the result. Code that
// reads an id or a status has to know which shape it holds.
TEST_F(InvoiceTools, CreateReportsTheGrossOfLinesThatDidNotReproduceTheirPrice) {
    const ToolRun snapped = cli({"create-invoice", "--from-json", document_file(snapped_document)});
    ASSERT_EQ(snapped.code, 0) << snapped.out << snapped.err;
    // One entry for each line, in line order, with null for the net-priced line so that positions
    // still match. 4.24 is what 3 x 1.15 net gives: 3.45 plus 0.79 VAT. 9.74 is what 6 x 1.32 net
    // gives: 7.92 plus 1.82 VAT.
    EXPECT_EQ(snapped.data()["line_snap_info"], json::parse("[4.24, null, 9.74]"));
    // The outer "invoice" is the wrapped record and the inner one its header. The total adds the
    // reached amounts, not the asked ones: 4.24 + 369.00 + 9.74 = 382.98.
    EXPECT_EQ(snapped.data()["invoice"]["invoice"]["gross_total"], 382.98);
    // Exactly two keys, the record and the line report, so nothing else is mixed in at this level.
    EXPECT_EQ(snapped.data().size(), 2u);

    // Lines that come out exactly give the bare record.
    const ToolRun exact = cli({"create-invoice", "--from-json", document_file()});
    ASSERT_EQ(exact.code, 0) << exact.out << exact.err;
    EXPECT_FALSE(exact.data().contains("line_snap_info"));
    EXPECT_TRUE(exact.data().contains("line_items"));
}

// Two different failures share exit code 1. Without a source nothing is created, while a failed
// finalisation leaves a saved draft behind, and the message has to say so or the user would create
// the invoice again.
TEST_F(InvoiceTools, CreateRefusesAMissingSourceAndReportsAFailedFinalisation) {
    const ToolRun neither = cli({"create-invoice"});
    EXPECT_EQ(neither.code, 1);
    EXPECT_NE(neither.out.find("Podaj --from-json <sciezka|-> lub --from-template <id>. Jedna opcja jest wymagana."),
              std::string::npos);

    // A received invoice can be saved but not finalised, which makes the second step fail after
    // the first has succeeded.
    const std::string received = document_file(R"({"direction": "received", "invoice_number": "Z/1",
        "issue_date": "2026-11-20", "contractor_id": 2,
        "line_items": [{"name": "Toner", "quantity": 1, "unit_net_price": 90, "vat_rate": "23"}]})");
    const ToolRun refused = cli({"create-invoice", "--from-json", received, "--finalize"});
    EXPECT_EQ(refused.code, 1);
    // The status line on standard error still reports the saved draft, although the command as a
    // whole fails.
    EXPECT_NE(refused.err.find("— status: szkic"), std::string::npos) << refused.err;
    const std::string message = json::parse(refused.out)["error"];
    EXPECT_TRUE(message.starts_with("Faktura utworzona (ID ")) << message;
    EXPECT_NE(message.find("Faktura pozostaje jako szkic"), std::string::npos);
}

// An advance invoice for the seeded buyer, and a settlement of it.
const char* advance_document = R"({"invoice_type": "ADVANCE", "invoice_number": "FZ/1/2026",
  "issue_date": "2026-11-20", "contractor_id": 1, "payment_method": "cash",
  "line_items": [{"name": "Zaliczka", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}]})";

// The other seeded contractor has a NIP of its own: its settlement takes no advance of the first one's.
json settlement_document(std::int64_t advance_id, std::int64_t contractor_id = 1) {
    // nlohmann::json turns a braced list of string-and-value pairs into an object, and one more
    // pair of braces around it into an array. That is why "line_items" carries the extra braces
    // and the single advance id has its own: without them the document would hold an object and a
    // bare number where lists belong. No invoice number is given, so the program assigns one.
    return {{"invoice_type", "SETTLEMENT"},
            {"issue_date", "2026-11-25"},
            {"contractor_id", contractor_id},
            {"payment_method", "cash"},
            {"line_items", {{{"name", "Całość"}, {"quantity", 1}, {"unit_net_price", 500}, {"vat_rate", "23"}}}},
            {"advance_invoice_ids", {advance_id}}};
}

// The invoice as KSeF accepted it.
void mark_accepted(const app_lib::db::Pool& pool, std::int64_t id) {
    // The status is written straight into the table, so no send to KSeF is needed. The connection
    // is a temporary and lives only for this statement.
    MUST(MUST(pool->acquire())->execute("UPDATE invoices SET ksef_status = 'accepted' WHERE id = ?", id));
}

// The refusal for the wrong buyer is tried first, while the advance is still unsettled, so the
// buyer is what it is refused for. Then the right buyer's settlement takes the advance, and the
// same document sent again is refused because the advance is used up.
TEST_F(InvoiceTools, ASettlementTakesItsOwnBuyersAdvanceOnce) {
    const ToolRun advance = cli({"create-invoice", "--from-json", "-"}, advance_document);
    ASSERT_EQ(advance.code, 0) << advance.out << advance.err;
    const auto advance_id = advance.data()["invoice"]["id"].get<std::int64_t>();
    {
        // The pool is open only for this block. It is closed, and the closing waited for, before
        // the next sub-command opens the same database from its own process.
        auto pool = MUST(app_lib::startup::open_database_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        mark_accepted(pool, advance_id);
        pool->close();
        pool->wait_closed();
    }
    const ToolRun other = cli({"create-invoice", "--from-json", "-"}, settlement_document(advance_id, 2).dump());
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(json::parse(other.out)["error"],
              "Faktura zaliczkowa FZ/1/2026 jest wystawiona innemu nabywcy niż faktura rozliczeniowa");
    // The very same text is submitted twice. It carries no invoice number, so the second attempt
    // fails on the advance and not on a duplicate number.
    const std::string document = settlement_document(advance_id).dump();
    const ToolRun first = cli({"create-invoice", "--from-json", "-"}, document);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const ToolRun second = cli({"create-invoice", "--from-json", "-"}, document);
    EXPECT_EQ(second.code, 1);
    // The message names the settlement that took the advance. Its number was assigned by the
    // program, so it is read back from the first result.
    EXPECT_EQ(json::parse(second.out)["error"], "Faktura zaliczkowa FZ/1/2026 jest już rozliczona fakturą " +
                                                    first.data()["invoice"]["invoice_number"].get<std::string>());
}

// NBP refuses every question (a EUR invoice is then kept as a draft without
// its exchange rate, and neither way of finalising it puts it in the send
// queue), or answers with its table A for any currency and day.
enum class Nbp { Refuses, Answers };
// Runs a local HTTP server and points TOLVKA_NBP_API_URL at it for as long as the object lives. It
// has to be created before the commands or calls that may ask for a rate, and be held in a named
// local variable; a temporary would be gone by the next statement.
class FakeNbp {
  public:
    // The answers are registered before the server starts, and the address is published last, so
    // no question can reach a server that has no answer ready.
    explicit FakeNbp(Nbp mode) {
        if (mode == Nbp::Answers)
            test_support::answer_nbp_rates(peer_.server(), 4.2512, "226/A/NBP/2026");
        else
            peer_.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
                // Any GET, whatever its path, gets a 400 with a body that is not JSON, so no rate
                // can be read from it.
                response.status = 400;
                response.set_content("x", "text/plain");
            });
        peer_.start();
        address_.emplace("TOLVKA_NBP_API_URL", peer_.base_url());
    }

  private:
    test_support::FakeHttpPeer peer_;
    // Optional because the address is known only in the constructor's body, once the server has
    // started. Being declared after the server, it is destroyed first, so the variable is dealt
    // with before the server it points to goes away.
    std::optional<test_support::ScopedEnv> address_;
};

// Priced in EUR but stating no exchange rate, so whether the invoice gets one depends on how the
// fake NBP answers.
const char* euro_document = R"({
  "issue_date": "2026-11-20", "invoice_number": "FV/EUR/1", "currency_code": "EUR", "contractor_id": 1,
  "payment_method": "cash", "allow_duplicate": true,
  "line_items": [{"name": "Projekt", "quantity": 1, "unit_net_price": 150, "vat_rate": "23"}]
})";

// One text for both doors: finalising by itself gives exactly this sentence, and create-invoice
// with --finalize embeds it in its longer message.
constexpr const char* missing_rate_text =
    "Faktura w EUR nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs przyciskiem „Pobierz kurs "
    "NBP” na stronie faktury.";

// Both ways to finalise are tried: the separate command on a saved draft, and --finalize at
// creation. NBP's refusal does not make the saving fail, only the finalising.
TEST_F(InvoiceTools, AForeignDraftWithoutItsRateIsNotFinalised) {
    FakeNbp nbp(Nbp::Refuses);
    const ToolRun saved = cli({"create-invoice", "--from-json", "-"}, euro_document);
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    // The console returns the bare record here, with the header one level down. The MCP form of
    // the same creation wraps the record next to "nbp_rate_error".
    EXPECT_EQ(saved.data()["invoice"]["ksef_status"], "draft");
    // The draft is found by its number, which works as a unique name only at this point: the next
    // command saves a second invoice under FV/EUR/1.
    const ToolRun refused = cli({"finalize-invoice", "FV/EUR/1"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(json::parse(refused.out)["error"], missing_rate_text) << refused.out;

    const ToolRun finalised =
        cli({"create-invoice", "--from-json", "-", "--allow-duplicate", "--finalize"}, euro_document);
    EXPECT_EQ(finalised.code, 1);
    // The message has three parts, each checked: the invoice was created, why it was not
    // finalised, and that it stays a draft.
    const std::string message = json::parse(finalised.out)["error"];
    EXPECT_TRUE(message.starts_with("Faktura utworzona (ID ")) << message;
    EXPECT_NE(message.find(missing_rate_text), std::string::npos) << message;
    EXPECT_NE(message.find("Faktura pozostaje jako szkic"), std::string::npos) << message;
}

// The issue date comes from the option, and the due date is counted from it: 14 days from 25
// January are 6 to the end of the month and 8 more, which gives 8 February.
TEST_F(InvoiceTools, CreateFromATemplateWorksOutTheDates) {
    const ToolRun made = cli({"create-invoice", "--from-template", "1", "--issue-date", "2026-01-25"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    json invoice = made.data()["invoice"];
    EXPECT_EQ(invoice["issue_date"], "2026-01-25");
    EXPECT_EQ(invoice["due_date"], "2026-02-08"); // 14 days
    EXPECT_EQ(invoice["contractor_id"], 1);

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The two dates fail for different reasons. 2025-02-30 has the right shape but names no real
    // day, while 17.03.2025 has the wrong separators. The template's message covers both an
    // unknown template and one of another company, so it does not tell which it was.
    const Case refused[] = {
        {{"create-invoice", "--from-template", "1", "--issue-date", "2025-02-30"},
         "Niepoprawny format daty: '2025-02-30'. Oczekiwany: YYYY-MM-DD (input is out of range)"},
        {{"create-invoice", "--from-template", "1", "--issue-date", "17.03.2025"},
         "Niepoprawny format daty: '17.03.2025'. Oczekiwany: YYYY-MM-DD (input contains invalid characters)"},
        {{"create-invoice", "--from-template", "99"}, "Szablon nie istnieje lub nie należy do aktywnej firmy"},
    };
    for (const Case& c : refused) {
        const ToolRun run = cli(c.words);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(json::parse(run.out)["error"], c.message);
    }
}

// The steps share one database, so their order matters. The list counts come first, because
// copying adds a draft and unfinalising makes another, and both would change what the filters
// return.
TEST_F(InvoiceTools, ListGetCopyPaidStateAndUnfinalize) {
    const ToolRun received = cli({"list-invoices", "--direction", "received"});
    ASSERT_EQ(received.code, 0) << received.out;
    ASSERT_EQ(received.data().size(), 1u);
    EXPECT_EQ(received.data()[0]["invoice_number"], "FZ/7/2026");
    EXPECT_EQ(cli({"list-invoices", "--limit", "2"}).data().size(), 2u);
    // No page of no rows: the window's rule.
    const ToolRun none = cli({"list-invoices", "--limit", "0"});
    EXPECT_EQ(none.code, 1) << none.out;
    EXPECT_EQ(json::parse(none.out)["error"], "Liczba faktur na stronie listy musi być dodatnia: 0");
    EXPECT_EQ(cli({"list-invoices", "--only-outside-ksef"}).data().size(), 2u); // the draft and the received
    // Each bound is a proper number on its own; it is the pair that is refused. That check comes
    // after the options are read, so its error is JSON on standard output, unlike the cases below.
    const ToolRun reversed = cli({"list-invoices", "--value-from", "100", "--value-to", "50"});
    EXPECT_EQ(json::parse(reversed.out)["error"], "value_from (100) nie moze byc wieksze niz value_to (50)");
    // A bound that is no decimal number would match nothing and say nothing:
    // the option itself refuses it, naming itself.
    const std::pair<std::vector<std::string>, std::string> no_number[] = {
        {{"--value-from", "NaN"}, "--value-from: wartość musi być liczbą dziesiętną, np. 12.50 (jest NaN)."},
        {{"--value-from", "1e999"}, "--value-from: wartość musi być liczbą dziesiętną, np. 12.50 (jest 1e999)."},
        {{"--value-from", "1", "--value-to", "-inf"},
         "--value-to: wartość musi być liczbą dziesiętną, np. 12.50 (jest -inf)."},
    };
    // The option words are appended to the sub-command's name. In the last case "-inf" begins with
    // a dash and still has to be taken as the value of --value-to, not as another option.
    for (const auto& [words, error] : no_number) {
        std::vector<std::string> args{"list-invoices"};
        args.insert(args.end(), words.begin(), words.end());
        const ToolRun run = cli(args);
        // Exit code 2 marks a command line that was refused: the text goes to standard error and
        // standard output stays empty, so there is no JSON to parse. Refusals made by the tool
        // itself exit with 1 and put JSON on standard output.
        EXPECT_EQ(run.code, 2) << run.out;
        EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    // The argument may be a number or an id. Here the number is given, and the id that comes back
    // is compared with the seeded one.
    const ToolRun by_number = cli({"get-invoice", "FZ/7/2026"});
    ASSERT_EQ(by_number.code, 0) << by_number.out;
    EXPECT_EQ(by_number.data()["invoice"]["id"], invoice("received"));
    // Another company's invoice gets the ordinary not-found answer, which does not reveal that the
    // id exists.
    EXPECT_EQ(json::parse(cli({"get-invoice", invoice_text("other_company")}).out)["error"],
              "Nie znaleziono faktury o ID lub numerze '" + invoice_text("other_company") + "'");

    // The copy of an accepted invoice starts again as a draft and takes the given issue date, not
    // the original's.
    const ToolRun copied = cli({"copy-invoice", invoice_text("accepted"), "--issue-date", "2026-12-01"});
    ASSERT_EQ(copied.code, 0) << copied.out;
    EXPECT_EQ(copied.data()["invoice"]["ksef_status"], "draft");
    EXPECT_EQ(copied.data()["invoice"]["issue_date"], "2026-12-01");
    EXPECT_EQ(json::parse(cli({"copy-invoice", invoice_text("received")}).out)["error"],
              "Nie można skopiować faktury otrzymanej");

    // The invoice is named by its number, but the answer reports its id. The flag is then read
    // back by a separate command, which proves that it was stored and not just reported.
    const ToolRun paid = cli({"mark-paid", "FZ/7/2026"});
    EXPECT_EQ(paid.data(), json::parse(R"({"status":"paid","invoice_id":)" + invoice_text("received") + "}"));
    EXPECT_EQ(cli({"get-invoice", "FZ/7/2026"}).data()["invoice"]["internal_is_paid"], true);
    EXPECT_EQ(cli({"mark-unpaid", "FZ/7/2026"}).data()["status"], "unpaid");
    EXPECT_EQ(cli({"get-invoice", "FZ/7/2026"}).data()["invoice"]["internal_is_paid"], false);

    // Run twice on the same invoice. The first run turns it from ready to send into a draft, and
    // so the second is refused: only an invoice approved for sending can go back.
    const ToolRun back = cli({"unfinalize-invoice", invoice_text("ready")});
    EXPECT_EQ(back.data(), json::parse(R"({"status":"unfinalized","ksef_status":"draft","invoice_id":)" +
                                       invoice_text("ready") + "}"));
    EXPECT_EQ(json::parse(cli({"unfinalize-invoice", invoice_text("ready")}).out)["error"],
              "Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki");
}

// Tries each way of handing over the token: standard input, a dash, the positional word and a
// file. It ends by looking at what was stored. Each successful save replaces the one before it, so
// the order of the saves decides what the last check sees.
TEST_F(InvoiceTools, KsefTokenComesFromStandardInputAndIsNeverShown) {
    const ToolRun saved = cli({"ksef-authorize"}, "  sekretny-token-123\n");
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    EXPECT_EQ(saved.data(), json::parse(R"({"environment":"test","message":"Token KSeF zapisany","status":"saved"})"));
    // Only a fragment is searched for, so output that cut the token short would be caught as well
    // as one that printed it whole.
    EXPECT_EQ(saved.out.find("sekretny"), std::string::npos);
    EXPECT_EQ(saved.err.find("sekretny"), std::string::npos);
    // The dash asks for standard input explicitly. Text made only of blanks and a line break
    // counts as empty and is refused.
    EXPECT_EQ(json::parse(cli({"ksef-authorize", "-"}, "   \n").out)["error"], "Token nie może być pusty.");
    EXPECT_EQ(cli({"ksef-authorize", "token-ze-skryptu"}).code, 0); // the positional form stays for scripts

    // Or from a file, so that it shows neither in the process list nor in the shell history.
    const auto token_file = temp_ / "token.txt";
    test_support::write_file(token_file, "sekretny-token-z-pliku\n");
    const ToolRun from_file = cli({"ksef-authorize", "--token-file", token_file.string()});
    ASSERT_EQ(from_file.code, 0) << from_file.out << from_file.err;
    EXPECT_EQ(from_file.data()["status"], "saved");
    const auto missing = (temp_ / "brak.txt").string();
    EXPECT_EQ(json::parse(cli({"ksef-authorize", "--token-file", missing}).out)["error"],
              "Nie udało się odczytać pliku '" + missing + "': nie ma takiego pliku ani folderu");
    // Two sources at once are a mistake on the command line, hence exit code 2, and the token
    // saved before stays in place.
    EXPECT_EQ(cli({"ksef-authorize", "token", "--token-file", token_file.string()}).code, 2);

    // Opened only after the last sub-command has finished, and for the same test environment the
    // commands report, so that it reads the database they wrote to.
    auto pool = MUST(app_lib::startup::open_database_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
    auto stored = MUST(MUST(pool->acquire())
                           ->query_scalar<std::string>("SELECT ksef_token_encrypted FROM company_config WHERE id = 1"));
    EXPECT_FALSE(stored.empty());
    // The last successful save was the one from the file, and that token contains this fragment.
    // The check has meaning only because of that order: the positional token does not contain the
    // fragment, so it would pass with plain text too.
    EXPECT_EQ(stored.find("sekretny"), std::string::npos);
    pool->close();
    pool->wait_closed();
}

// The MCP forms, called as the server calls them, on the seeded database.
class McpInvoiceTools : public tools_test::SeededData {
  protected:
    // The base class is complete before this initialiser runs, so app_data_dir() can already be
    // asked for the directory of the seeded database.
    McpInvoiceTools()
        : pool(MUST(app_lib::startup::open_database_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test))) {}
    // Runs before the base class and its temporary directory are destroyed, so no connection is
    // still open when they go.
    ~McpInvoiceTools() override {
        pool->close();
        pool->wait_closed();
    }
    // The tool result (or its failure text); a parameter misfit fails the test.
    app_lib::Result<nlohmann::ordered_json> call(std::string_view tool, const json& arguments) {
        // Entries that exist only for the console are passed over, so a tool is found here only if
        // it has an MCP form.
        for (const registry::ToolEntry* e : registry::all_tools()) {
            if (e->name != tool || e->form == registry::ToolForm::CliOnly) continue;
            registry::ToolContext context{app_data_dir(), 1, pool, false, app_lib::db::KsefEnvironment::Test, false};
            // The outcome has two layers. The outer one fails when the arguments do not fit the
            // tool's parameters, which is a mistake in the test and is reported at once. The inner
            // one is the tool's own result, and a test that expects a refusal looks at that.
            auto outcome = registry::call_from_mcp(*e, context, &arguments);
            EXPECT_TRUE(outcome) << tool;
            return outcome ? std::move(*outcome) : app_lib::fail("parameters refused");
        }
        return app_lib::fail("no such tool");
    }
    // Shared by the tools called in this process and by the tests' own SQL. Console commands run
    // beside it and open the database for themselves.
    app_lib::db::Pool pool;
};

// A stored logo that no drawing bound keeps is left out of the PDF at the
// console's and the MCP server's door, within seconds.
TEST_F(McpInvoiceTools, AStoredLogoPastTheBoundsIsLeftOutOfTheExport) {
    const auto id = invoice_text("draft");
    // Exports the draft through both doors, requires each to finish within three seconds and both
    // files to be byte for byte the same, and returns those bytes. The MCP file goes into its own
    // subfolder, so the console's export cannot overwrite it before the two are compared.
    const auto exported = [&](const std::string& folder) {
        std::filesystem::create_directories(folder + "/mcp");
        auto started = std::chrono::steady_clock::now();
        const auto mcp =
            call("export_invoice", {{"id", invoice("draft")}, {"format", {"pdf"}}, {"output_dir", folder + "/mcp"}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        started = std::chrono::steady_clock::now();
        const ToolRun console = cli({"export-invoice", id, "--format", "pdf", "--output-dir", folder});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(console.code, 0) << console.out << console.err;
        // When the MCP call fails, its error text is returned in place of the PDF, so the
        // comparison with the plain export fails and shows the reason.
        if (!mcp) return "MCP: " + mcp.error().text();
        const std::string mcp_pdf = test_support::read_file((*mcp)["files"][0]["path"].get<std::string>());
        EXPECT_EQ(test_support::read_file(console.data()["files"][0]["path"].get<std::string>()), mcp_pdf);
        return mcp_pdf;
    };
    // The reference is made before any logo is set. A logo that is left out must then give exactly
    // these bytes, which also means that the PDF may not depend on the output folder or on the
    // time of drawing.
    const std::string plain = exported((temp_ / "plain").string());
    const auto logos = app_data_dir() / "logos";
    std::filesystem::create_directories(logos);
    int n = 0;
    // The logo's file is written first and then named in the company's row, so the export finds a
    // stored logo that it has to reject while drawing. Each round gets a folder of its own.
    for (const auto& logo : test_support::exhausting_logos()) {
        SCOPED_TRACE(logo.name);
        test_support::write_file(logos / logo.name, logo.bytes);
        MUST(MUST(pool->acquire())->execute("UPDATE company_config SET logo_filename = ? WHERE id = 1", logo.name));
        EXPECT_EQ(exported((temp_ / fmt::format("out{}", ++n)).string()), plain);
    }
}

// The window's rule for a page of the list: a page of no rows is refused, naming the argument.
TEST_F(McpInvoiceTools, ListInvoicesRefusesAPageOfNoRows) {
    auto none = call("list_invoices", {{"limit", 0}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, app_lib::ErrorKind::Invalid);
    EXPECT_EQ(none.error().field, "limit");
    EXPECT_EQ(none.error().text(), "Liczba faktur na stronie listy musi być dodatnia: 0");
    // One is the smallest page allowed, right next to the refused zero.
    auto one = call("list_invoices", {{"limit", 1}});
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->size(), 1u);
    // An amount bound is named as the tool's argument.
    auto endless = call("list_invoices", {{"value_to", std::numeric_limits<double>::infinity()}});
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().field, "value_to");
    EXPECT_EQ(endless.error().text(), "value_to: kwota musi być liczbą skończoną (jest inf).");
}

// The payload is given first as text and then as an object, and both must be read as the same
// invoice: the second is refused as a duplicate of the first.
TEST_F(McpInvoiceTools, CreateInvoiceTakesAnObjectOrItsTextAndNamesTheDuplicateFlag) {
    json invoice = json::parse(invoice_document);
    // The stored contractor is replaced by one described in the payload. Its tax id type is
    // written "Eu_Vat" and comes back as "VAT_EU", so other spellings are accepted and one form is
    // kept.
    invoice["contractor_id"] = nullptr;
    invoice["contractor_name"] = "Klient UE";
    invoice["contractor_tax_id_type"] = "Eu_Vat";
    invoice["contractor_tax_id_value"] = "DE123456789";
    invoice["contractor_country_code"] = "DE";
    auto created = call("create_invoice", {{"invoice", invoice.dump()}});
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ((*created)["invoice"]["ksef_status"], "draft");
    EXPECT_EQ((*created)["contractor_snapshot"]["tax_id_type"], "VAT_EU");

    // The payload still says allow_duplicate true, taken over from the document, and is refused
    // all the same. Only the tool's own argument, given in the next call, lets it through.
    auto duplicate = call("create_invoice", {{"invoice", invoice}});
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().text().ends_with(" Ustaw allow_duplicate na true, żeby mimo to utworzyć."))
        << duplicate.error().text();
    EXPECT_TRUE(call("create_invoice", {{"invoice", invoice}, {"allow_duplicate", true}}));

    auto snapped = call("create_invoice", {{"invoice", json::parse(snapped_document)}});
    ASSERT_TRUE(snapped) << snapped.error().text();
    EXPECT_EQ((*snapped)["line_snap_info"], json::parse("[4.24, null, 9.74]"));
    EXPECT_EQ((*snapped)["invoice"]["invoice"]["ksef_status"], "draft");

    // Any string fits the parameter, so unreadable JSON gets past the parameter check and comes
    // back as the tool's own refusal.
    auto broken = call("create_invoice", {{"invoice", "{nie json"}});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("Niepoprawne dane faktury: ")) << broken.error().text();
}

// The quantity bounds of every door hold at the MCP door, naming the line's field.
TEST_F(McpInvoiceTools, CreateInvoiceRefusesAQuantityFa3CannotKeep) {
    json invoice = json::parse(invoice_document);
    invoice["line_items"] = json::parse(R"([{"name": "Projekt", "quantity": 1e-9, "unit_net_price": 1,
                                             "vat_rate": "23"}])");
    auto refused = call("create_invoice", {{"invoice", invoice}});
    ASSERT_FALSE(refused);
    // The field is carried apart from the text, with the line counted from 1. The console has no
    // such field in its error and appends the path to the sentence instead.
    EXPECT_EQ(refused.error().field, "line_items.1.quantity");
    EXPECT_EQ(refused.error().text(),
              "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest "
              "0.000000001).");
}

// Amounts a document states for itself are the program's to compute: a
// payload's line amounts and "stated_totals" are skipped on both doors.
const char* stated_amounts_document = R"({
  "issue_date": "2026-11-20", "invoice_number": "FV/ST/1", "contractor_id": 1, "allow_duplicate": true,
  "line_items": [{"name": "Projekt", "quantity": 1, "unit_net_price": 100, "vat_rate": "23",
                  "net_amount": 1, "vat_amount": 0, "gross_amount": 1}],
  "stated_totals": {"vat_summary": [{"vat_rate": "23", "net_amount": 1, "vat_amount": 0}], "gross_total": 5}
})";

// Shared by both doors. The document states 1, 0 and 5, values that cannot be mistaken for the
// computed 100 net, 23 VAT and 123 gross. A failed ASSERT leaves only this function, and the
// calling test goes on.
void expect_computed_amounts(const json& saved) {
    ASSERT_TRUE(saved.contains("invoice")) << saved;
    EXPECT_EQ(saved["invoice"]["net_total"], 100.0) << saved["invoice"];
    EXPECT_EQ(saved["invoice"]["vat_total"], 23.0);
    EXPECT_EQ(saved["invoice"]["gross_total"], 123.0);
    ASSERT_EQ(saved["line_items"].size(), 1u);
    EXPECT_EQ(saved["line_items"][0]["net_amount"], 100.0);
    EXPECT_EQ(saved["line_items"][0]["vat_amount"], 23.0);
    EXPECT_EQ(saved["line_items"][0]["gross_amount"], 123.0);
    ASSERT_EQ(saved["vat_summary"].size(), 1u);
    EXPECT_EQ(saved["vat_summary"][0]["gross_amount"], 123.0);
}

// Finalising as well shows that the stated amounts do not get in the way of the invoice reaching
// the send queue.
TEST_F(InvoiceTools, CreateFromJsonComputesAmountsTheDocumentStates) {
    const ToolRun saved = cli({"create-invoice", "--from-json", "-", "--finalize"}, stated_amounts_document);
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    EXPECT_EQ(saved.data()["invoice"]["ksef_status"], "ready_to_send");
    expect_computed_amounts(saved.data());
}

TEST_F(McpInvoiceTools, CreateInvoiceComputesAmountsTheDocumentStates) {
    // The first value is the parsed object, the second a JSON string that holds the same document
    // as text. Both rounds save the same number, so the call has to allow duplicates.
    for (const json& invoice : {json::parse(stated_amounts_document), json(stated_amounts_document)}) {
        auto created = call("create_invoice", {{"invoice", invoice}, {"allow_duplicate", true}});
        ASSERT_TRUE(created) << created.error().text();
        expect_computed_amounts(*created);
    }
}

// Refused by kind and field, the invoice left a draft; with its rate stated it finalises.
TEST_F(McpInvoiceTools, ASettlementTakesItsOwnBuyersAdvanceOnce) {
    auto advance = call("create_invoice", {{"invoice", json::parse(advance_document)}});
    ASSERT_TRUE(advance) << advance.error().text();
    const auto advance_id = (*advance)["invoice"]["id"].get<std::int64_t>();
    mark_accepted(pool, advance_id);
    auto other = call("create_invoice", {{"invoice", settlement_document(advance_id, 2)}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().field, "advance_invoice_ids");
    EXPECT_EQ(other.error().text(),
              "Faktura zaliczkowa FZ/1/2026 jest wystawiona innemu nabywcy niż faktura rozliczeniowa");
    auto first = call("create_invoice", {{"invoice", settlement_document(advance_id)}});
    ASSERT_TRUE(first) << first.error().text();
    auto second = call("create_invoice", {{"invoice", settlement_document(advance_id)}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().field, "advance_invoice_ids");
    EXPECT_EQ(second.error().text(), "Faktura zaliczkowa FZ/1/2026 jest już rozliczona fakturą " +
                                         (*first)["invoice"]["invoice_number"].get<std::string>());
    // One link in all: the successful settlement made it, and neither of the two refused ones left
    // a link behind.
    EXPECT_EQ(MUST(MUST(pool->acquire())
                       ->query_scalar<std::int64_t>(
                           "SELECT COUNT(*) FROM invoice_advance_links WHERE advance_invoice_id = ?", advance_id)),
              1);
}

TEST_F(McpInvoiceTools, FinaliseRefusesAForeignDraftWithoutItsRate) {
    FakeNbp nbp(Nbp::Refuses);
    auto created = call("create_invoice", {{"invoice", euro_document}});
    ASSERT_TRUE(created) << created.error().text();
    // The creation succeeds although NBP refused, and the reason is reported next to the record.
    // That is why the id is read one level deeper than in a bare result.
    ASSERT_TRUE(created->contains("nbp_rate_error")) << created->dump();
    const auto id = (*created)["invoice"]["invoice"]["id"].get<std::int64_t>();
    auto refused = call("finalize_invoice", {{"id", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::Invalid);
    EXPECT_EQ(refused.error().field, "exchange_rate");
    EXPECT_EQ(refused.error().text(), missing_rate_text);
    // The refusal must not have moved the status. The rate is then written into the row directly,
    // so the only change between the refused and the successful finalisation is the rate and its
    // date.
    auto connection = MUST(pool->acquire());
    EXPECT_EQ(
        MUST(connection->query_scalar<std::string>(fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", id))),
        "draft");
    MUST(connection->execute(
        fmt::format("UPDATE invoices SET exchange_rate = 4.25, exchange_rate_date = '2026-11-19' WHERE id = {}", id)));
    auto done = call("finalize_invoice", {{"id", id}});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ((*done)["ksef_status"], "ready_to_send");
}

// Counts matches that do not overlap, because the search resumes after the end of each one: "aa"
// is found twice in "aaaa". The part must not be empty, or the search would never move on.
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// An issued EUR invoice made through MCP with the rate of its prices alone
// states its VAT in złoty at NBP's rate of its day, as the window's does;
// a VAT rate the payload states is kept.
TEST_F(McpInvoiceTools, AForeignInvoiceStatesItsVatInZlotyAtNbpsRate) {
    FakeNbp nbp(Nbp::Answers);
    struct Case {
        const char* name;
        json rate; // exchange_rate_info
        // When empty, the payload gets no "vat_exchange_rate" at all, and the program has to find
        // the rate itself.
        std::optional<double> vat_rate;
        std::string stated;     // KursWaluty of each line
        std::string vat_in_pln; // P_14_1W
    };
    // The second rate differs from NBP's and names no table. It may serve for the prices, but
    // without a stated VAT rate the document must still show 4.2512.
    const json nbps = {{"rate", 4.2512}, {"date", "2026-11-19"}, {"table_no", "226/A/NBP/2026"}};
    const json banks = {{"rate", 4.3}, {"date", "2026-11-20"}};
    const Case cases[] = {
        {"NBP's rate given", nbps, std::nullopt, "4.2512", "244.44"},
        {"another rate given", banks, std::nullopt, "4.2512", "244.44"},
        {"the VAT rate given", banks, 4.1, "4.1000", "235.75"},
    };
    // Gives each case its own invoice number. Without it the second case would be refused as a
    // duplicate, since the payload's allow_duplicate does not count.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json invoice = json::parse(euro_document);
        invoice["invoice_number"] = fmt::format("FV/EUR/{}", ++number);
        // A second line makes the net 150 + 2 x 50 = 250 EUR and the VAT 57.50 EUR. At 4.2512 that
        // is 244.444, so 244.44 in złoty; at 4.1 it is 235.75.
        invoice["line_items"].push_back(
            {{"name", "Wdrożenie"}, {"quantity", 2}, {"unit_net_price", 50}, {"vat_rate", "23"}});
        invoice["exchange_rate_info"] = c.rate;
        if (c.vat_rate) invoice["vat_exchange_rate"] = *c.vat_rate;
        auto created = call("create_invoice", {{"invoice", invoice}});
        ASSERT_TRUE(created) << created.error().text();
        // The stored document, wrapped when the result reports more than it.
        const json& stored = (*created)["invoice"].contains("invoice") ? (*created)["invoice"] : *created;
        ASSERT_FALSE(created->contains("nbp_rate_error")) << created->dump();
        const auto id = stored["invoice"]["id"].get<std::int64_t>();
        auto done = call("finalize_invoice", {{"id", id}});
        ASSERT_TRUE(done) << done.error().text();
        const auto xml = app_lib::invoices::generate_invoice_xml_core(pool, 1, id);
        ASSERT_TRUE(xml) << xml.error().text();
        EXPECT_EQ(occurrences(*xml, "<FaWiersz>"), 2u) << *xml;
        // The rate stands on each of the two lines, written with four decimals, so 4.1 appears as
        // 4.1000. The VAT in złoty appears once, for the whole invoice.
        EXPECT_EQ(occurrences(*xml, "<KursWaluty>" + c.stated + "</KursWaluty>"), 2u) << *xml;
        EXPECT_EQ(occurrences(*xml, "<P_14_1W>" + c.vat_in_pln + "</P_14_1W>"), 1u) << *xml;
        // An empty string means that the schema check found no error in the document.
        EXPECT_EQ(test_support::xsd_errors_of("fa3", *xml), "");
    }
}

TEST_F(McpInvoiceTools, PaidStateAndOpeningStayWithinTheActiveCompany) {
    const std::int64_t other = invoice("other_company");
    // An invoice of another company is answered as not found, with the id in the place of the
    // number.
    auto foreign = call("mark_invoice_paid", {{"id", other}, {"is_paid", true}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "Nie znaleziono faktury o ID lub numerze '" + std::to_string(other) + "'");
    auto unpaid = call("mark_invoice_paid", {{"id", invoice("draft")}, {"is_paid", false}});
    ASSERT_TRUE(unpaid);
    // An ordered_json object keeps its keys in the order they were added and compares them in that
    // order, so "status" has to come first in the answer too.
    EXPECT_EQ(*unpaid, nlohmann::ordered_json({{"status", "unpaid"}, {"invoice_id", invoice("draft")}}));

    const auto pending = app_data_dir() / "pending_action.json";
    // The refused invoice must leave no trace, so the file's absence is checked before the next
    // call, which does create it.
    EXPECT_FALSE(call("open_invoice", {{"id", other}}));
    EXPECT_FALSE(std::filesystem::exists(pending));
    // No desktop program beside the test: the invoice waits in the pending action.
    auto opened = call("open_invoice", {{"id", invoice("draft")}});
    // Opening counts as failed because no program took the request, yet the request is kept: the
    // message says when it will be carried out, and the file holds the action and the id.
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().ends_with(". Faktura #" + invoice_text("draft") +
                                                " otworzy sie przy nastepnym uruchomieniu aplikacji."))
        << opened.error().text();
    EXPECT_EQ(json::parse(test_support::read_file(pending)),
              json::parse(R"({"action":"edit_invoice","invoice_id":)" + invoice_text("draft") + "}"));
}

} // namespace

namespace {

// Two formats are asked for and one can be made. The command still succeeds, as long as at least
// one file was written, and lists the formats in the order they were given, the skipped one
// included.
TEST_F(InvoiceTools, ExportWritesThePdfAndSkipsAMissingXml) {
    const auto folder = temp_ / "eksport";
    std::filesystem::create_directories(folder);
    const tools_test::ToolRun both =
        cli({"export", invoice_text("draft"), "--format", "pdf,xml", "--output-dir", folder.string()});
    ASSERT_EQ(both.code, 0) << both.out << both.err;
    const json files = both.data()["files"];
    ASSERT_EQ(files.size(), 2u);
    const std::string pdf = files[0]["path"];
    // The seeded company's row says production, as every company created
    // before its environment was stored does: the names are of the test
    // database all the same.
    EXPECT_TRUE(pdf.starts_with(folder.string() + "/test-wystawiona-")) << pdf;
    // A PDF file begins with these five characters, so this tells a real PDF from an empty or
    // wrongly written file.
    EXPECT_EQ(test_support::read_file(pdf).substr(0, 5), "%PDF-");
    EXPECT_EQ(files[1]["skipped"], true);
    EXPECT_NE(both.err.find("Zapisano: " + pdf + "\nPominieto xml: Faktura "), std::string::npos) << both.err;

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // With XML alone nothing is left to write, so what was a mere skip above becomes an error.
    // Language and format names are matched by exact lower-case spelling, so EN and PDF are
    // unknown. A missing output folder is refused, not created.
    const Case refused[] = {
        {{"export", invoice_text("draft"), "--format", "xml", "--output-dir", folder.string()},
         "Nie wyeksportowano zadnego pliku — wszystkie formaty pominiete"},
        {{"export", "999", "--language", "EN"}, "Nieznany jezyk 'EN'. Dostepne: pl, en, de"},
        {{"export", invoice_text("draft"), "--format", "PDF", "--output-dir", folder.string()},
         "Nieznany format 'PDF'. Dostepne: pdf, xml"},
        {{"export", invoice_text("draft"), "--output-dir", (folder / "brak").string()},
         "Sciezka '" + (folder / "brak").string() + "' nie jest katalogiem lub nie istnieje"},
    };
    for (const Case& c : refused) EXPECT_EQ(json::parse(cli(c.words).out)["error"], c.message) << c.words[1];
}

} // namespace

namespace {

// The payment file's lines on the console are Polish with its letters: an
// issued invoice is left out, and no file is made of nothing.
TEST_F(InvoiceTools, PaymentFileSaysInPolishWhatItLeftOutAndThatNoFileWasMade) {
    const ToolRun run = cli({"generate-payment-file", invoice_text("draft"), "--output-dir", temp_.path().string()});
    // Leaving out an invoice is not an error, even when none remains: the command ends with 0, and
    // the absence of a file is told only in the text on standard error.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json skipped = run.data()["skipped"];
    ASSERT_EQ(skipped.size(), 1u) << run.out;
    // The whole of standard error is compared, so an extra or missing line would fail. The invoice
    // number in it is taken from the JSON result, which ties the two reports together.
    EXPECT_EQ(run.err, "Pominięto fakturę " + invoice_text("draft") + " (" +
                           skipped[0]["invoice_number"].get<std::string>() +
                           "): nie jest fakturą otrzymaną\n"
                           "Brak kwalifikujących się faktur do przelewu — plik nie został utworzony.\n");

    // Upper-case SEPA is unknown, as the accepted names are lower-case. Unlike a skipped invoice,
    // a wrong format ends the command with 1.
    const ToolRun refused = cli({"generate-payment-file", invoice_text("draft"), "--format", "SEPA"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(
        (refused.out + refused.err).find("Nieznany format pliku płatności: 'SEPA'. Dostępne: elixir, elixir-mpp, sepa"),
        std::string::npos)
        << refused.out << refused.err;
}

// A PDF is read and written to its file, never to the database: the
// console's export (which opens the database for reading) and MCP's draw the
// PDF of a finalised invoice and of one stored ready without its document
// (queued by a schedule, or finalised before finalising made it), leave
// every row as it was, and print the OFFLINE code of the document its send
// sends.
TEST_F(McpInvoiceTools, ExportOfAReadyInvoiceDrawsItsPdfAndWritesNothing) {
    MUST(MUST(pool->acquire())->execute("UPDATE invoices SET contractor_building_number = '5' WHERE company_id = 1"));
    const ToolRun finalised = cli({"finalize-invoice", invoice_text("draft")});
    ASSERT_EQ(finalised.code, 0) << finalised.out << finalised.err;
    // Empty when the column is NULL, which is how an invoice without its document is told from one
    // that has it.
    const auto stored = [&](std::int64_t id) {
        auto connection = MUST(pool->acquire());
        return MUST(
            connection->query_scalar<std::optional<std::string>>("SELECT xml_content FROM invoices WHERE id = ?", id));
    };
    // Reads the rows of the whole database, so a write to any table by an export shows up as a
    // difference, not just one to the invoice.
    const auto rows = [&] { return MUST(test_support::read_all_rows(*MUST(pool->acquire()))); };
    const auto folder = temp_ / "eksport";
    std::filesystem::create_directories(folder);
    // Returns the single code found in the PDF. With none or several it returns a text such as
    // "codes: 0", which fails the checks below and shows how many there were.
    const auto code_of = [&](const std::string& path) {
        const auto read = pdf_test::read_pdf(temp_.path(), test_support::read_file(path));
        return read.codes.size() == 1 ? read.codes[0] : std::string("codes: ") + std::to_string(read.codes.size());
    };

    struct Case {
        const char* name;
        std::int64_t id;
        bool has_document;
    };
    for (const Case& c : {Case{"finalised", invoice("draft"), true}, Case{"stored ready", invoice("ready"), false}}) {
        SCOPED_TRACE(c.name);
        // Makes sure of the starting point: the first invoice has its document and the second does
        // not. Otherwise both rounds could test the same path.
        EXPECT_EQ(stored(c.id).has_value(), c.has_document);
        const auto before = rows();

        const ToolRun console = cli({"export-invoice", std::to_string(c.id), "--output-dir", folder.string()});
        ASSERT_EQ(console.code, 0) << console.out << console.err;
        // Read before the MCP export runs, because that one writes into the same folder and may
        // replace the file.
        const std::string console_code = code_of(console.data()["files"][0]["path"]);
        EXPECT_EQ(rows(), before);

        auto exported = call("export_invoice", {{"id", c.id}, {"output_dir", folder.string()}});
        ASSERT_TRUE(exported) << exported.error().text();
        EXPECT_EQ(code_of((*exported)["files"][0]["path"]), console_code);
        EXPECT_EQ(rows(), before);

        // What the send sends: the stored document, or the one it builds and stores first.
        std::string sent;
        if (c.has_document) {
            sent = *stored(c.id);
        } else {
            // Done only after both exports have been checked, because it stores the document and
            // so changes the row that they had to leave alone.
            auto built = app_lib::ksef::build_and_store_invoice_xml(pool, 1, c.id);
            ASSERT_TRUE(built) << built.error().error.text();
            sent = *built;
            EXPECT_EQ(stored(c.id), sent);
        }
        EXPECT_TRUE(console_code.starts_with("https://")) << console_code;
        // The code ends with the hash of the document that is sent. For the invoice without a
        // stored document this means that the exports worked out exactly the bytes that the send
        // later builds; a single differing character would change the hash.
        EXPECT_TRUE(console_code.ends_with("/" + pdf_test::sha256_url(sent))) << console_code;
    }
}

} // namespace
