// The console program at its door, run as a process on seeded data: a value
// of another kind is refused in Polish naming its field and stores nothing,
// a value the help writes is taken as it writes it, a product's quantity has
// the six decimals of an invoice line's, and a change whose answer cannot be
// printed says on standard error what it saved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/models/templates.hpp"
#include "recurring/recurring.hpp"
#include "seeded.hpp"
#include "support/migrated_db.hpp"

namespace {

// Starts the console program as a separate process for each step and judges it from outside, by
// its exit code, its output and the rows it leaves in the database. One test feeds a table of good
// and bad values and compares each answer; the other runs every listed change with a standard
// output that cannot be written and compares standard error with a sentence built from the stored
// rows. Both take row counts before the first run, since the seeded data already has invoices and
// products, and check the growth at the end. Runs within a test share one database, so their order
// matters.
class ConsoleDoor : public tools_test::SeededData {
  protected:
    // Opens a pool of its own for every query, so the answer shows what the finished process
    // committed. The pool is closed and waited for before returning, so that nothing here still
    // holds the database when the next process starts.
    template <class T> T scalar(const std::string& query) {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        auto value = MUST(MUST(pool->acquire())->query_scalar<T>(query));
        pool->close();
        pool->wait_closed();
        return value;
    }
    // The error document's text, or "ok" with the data.
    static std::string answer(const tools_test::ToolRun& run) {
        // With exceptions off, output that is not JSON parses to a discarded value, for which
        // is_object() is false. It then falls through to the last return instead of throwing.
        const auto doc = nlohmann::json::parse(run.out, nullptr, false);
        // Success needs both exit code 0 and a "data" member; data printed with another code is
        // not "ok".
        if (run.code == 0 && doc.is_object() && doc.contains("data")) return "ok";
        if (doc.is_object() && doc.contains("error")) return doc["error"].get<std::string>();
        // Neither form was printed: the whole output goes into the text, so the failed comparison
        // shows what the process really said.
        return "exit " + std::to_string(run.code) + ": " + run.out + run.err;
    }
    // A new document of the company, written by the console as usual.
    void create(const char* command, const std::string& document, std::int64_t& id) {
        // The id goes out through a reference because ASSERT_EQ can only be used in a function
        // returning void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on
        // with the id still 0.
        const auto done = cli({command, "--from-json", "-"}, document);
        ASSERT_EQ(done.code, 0) << done.out << done.err;
        id = done.data()["invoice"]["id"].get<std::int64_t>();
    }
    // The kind is pasted in as raw JSON, so the caller picks its type as well as its value: 3
    // becomes a number, "\"2\"" a text. The doubled braces are fmt's escape for single ones.
    std::string correction(const std::string& kind) const {
        return fmt::format(R"({{"issue_date":"2026-12-01","invoice_type":"VAT_CORRECTING","correction_reason":"Rabat",
            "correction_type":{},"original_invoice_ids":[{}],"contractor_name":"Kupiec sp. z o.o.",
            "contractor_nip":"7740001454","contractor_city":"Gdansk","contractor_postal_code":"80-001",
            "line_items":[{{"name":"Szkolenie","quantity":1,"unit_net_price":10,"vat_rate":"23"}}]}})",
                           kind, invoice("accepted"));
    }
};

// Fragments to be spliced into a larger document: this one is a complete object for the line_items
// array, while the buyer below is bare members without braces.
const std::string line = R"({"name":"Usluga","quantity":1,"unit_net_price":10,"vat_rate":"23"})";
const std::string buyer = R"("contractor_name":"Kupiec sp. z o.o.","contractor_nip":"7740001454")";

TEST_F(ConsoleDoor, ValuesAreTakenAsTheHelpWritesThemAndOtherKindsRefusedNamingTheField) {
    // Taken before any case runs; the totals at the end are relative to these.
    const auto invoices = scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
    const auto products = scalar<std::int64_t>("SELECT COUNT(*) FROM products");
    const std::vector<std::string> product = {"create-product",   "--name", "Kawa", "--vat-rate", "23",
                                              "--unit-net-price", "10"};
    // Takes the arguments by value, so each case extends its own copy and the base command stays
    // without a quantity.
    const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The input is fed to standard input, which "--from-json -" reads; the answer is "ok" or the
    // exact text of the refusal.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string answer;
    };
    // The cases sit on both sides of each limit. A bare 3 is taken, but 3.0 is refused for its
    // form before its value counts, while 4 has the right form and fails as a kind. Lines are
    // counted from one in the messages: the bad quantity follows one good line, hence
    // line_items.2. For products, 0.000001 is the smallest step of six decimals and
    // 999999999.999999 the last value below the refused 1000000000.
    const std::vector<Case> cases = {
        // The kind of a correction as the help writes it, bare; its text as the record keeps it.
        {"a correction kind written bare", {"create-invoice", "--from-json", "-"}, correction("3"), "ok"},
        {"a correction kind written as text", {"create-invoice", "--from-json", "-"}, correction("\"2\""), "ok"},
        {"a correction kind outside the three",
         {"create-invoice", "--from-json", "-"},
         correction("4"),
         "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)"},
        {"a correction kind with a point",
         {"create-invoice", "--from-json", "-"},
         correction("3.0"),
         "Niepoprawne dane faktury: Pole correction_type: wartość musi być tekstem (jest 3.0)."},
        {"a quantity of a line as text",
         {"create-invoice", "--from-json", "-"},
         R"({"issue_date":"2026-12-01",)" + buyer + R"(,"line_items":[)" + line +
             R"(,{"name":"B","quantity":"1","unit_net_price":10,"vat_rate":"23"}]})",
         "Pole line_items.2.quantity: wartość musi być liczbą (jest \"1\")."},
        {"a product's price as text",
         {"create-product", "--from-json", "-"},
         R"({"name":"Kawa","vat_rate":"23","unit_net_price":"10"})",
         "Pole unit_net_price: wartość musi być liczbą (jest \"10\")."},
        {"a product's quantity of six decimals", with(product, {"--quantity", "0.000001"}), "", "ok"},
        {"a product's quantity of seven decimals", with(product, {"--quantity", "0.0000001"}), "",
         "Ilość produktu: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.0000001)."},
        {"the largest quantity", with(product, {"--quantity", "999999999.999999"}), "", "ok"},
        {"a quantity at the bound", with(product, {"--quantity", "1000000000"}), "",
         "Ilość produktu: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(cli(c.args, c.input)), c.answer);
    }
    // The number 3 and the text "2" end up stored alike. The exact match also needs the refused
    // kinds, 4 and 3.0, to have left no row.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(correction_type, ',') FROM invoices WHERE invoice_type = "
                                  "'VAT_CORRECTING'"),
              "3,2");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), invoices + 2);
    // SQLite writes the real number 0.000001 as 1.0e-06 when it turns it into text; the largest
    // quantity comes back with all its decimals.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(quantity, ',') FROM products WHERE name = 'Kawa'"),
              "1.0e-06,999999999.999999");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM products"), products + 2);
}

// A change stored, and its answer not printed (standard output closed or the
// device full): standard error says what was saved, so that no one repeats it.
TEST_F(ConsoleDoor, AChangeWhoseAnswerCannotBePrintedSaysWhatWasSaved) {
    // Gives back only the exit code and standard error, because standard output is the channel
    // made unusable here.
    const auto run = [&](std::vector<std::string> args, const std::string& input, bool closed) {
        const auto done = cli(std::move(args), input, closed ? tools_test::Output::Closed : tools_test::Output::Full);
        return std::pair(done.code, done.err);
    };
    // Within this test the name hides the inherited invoice(...) used by correction(), so seeded
    // invoices cannot be looked up that way here.
    const std::string invoice = R"({"issue_date":"2026-12-01",)" + buyer + R"(,"line_items":[)" + line + "]}";
    // A buyer with the address a finalised invoice needs.
    const std::string draft_invoice = R"({"issue_date":"2026-12-01",)" + buyer +
                                      R"(,"contractor_street":"Długa","contractor_building_number":"1",)"
                                      R"("contractor_postal_code":"80-001","contractor_city":"Gdańsk","line_items":[)" +
                                      line + "]}";
    // The same text as the plain invoice above: the command it is passed to decides which document
    // is made.
    const std::string proforma = R"({"issue_date":"2026-12-01",)" + buyer + R"(,"line_items":[)" + line + "]}";
    // Each of the two passes adds three rows, a draft and a pro-forma in the set-up and one
    // create-invoice among the changes, which gives the 6 expected at the end.
    const auto invoices = scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
    // The highest id is the row just added only if this is called right after the command that
    // added it.
    const auto last = [&](std::string_view table) {
        return scalar<std::int64_t>(fmt::format("SELECT MAX(id) FROM {}", table));
    };
    const auto last_number = [&] {
        return scalar<std::string>("SELECT invoice_number FROM invoices ORDER BY id DESC LIMIT 1");
    };
    // Asks the database at each call, so a message about finalising is compared with the number
    // the row holds after the command, not with one remembered from before.
    const auto number_of = [&](std::int64_t id) {
        return scalar<std::string>(fmt::format("SELECT invoice_number FROM invoices WHERE id = {}", id));
    };
    // Also used after a delete command, so it relies on deleted products and contractors keeping
    // their row and name.
    const auto name_of = [&](std::string_view table, std::int64_t id) {
        return scalar<std::string>(fmt::format("SELECT name FROM {} WHERE id = {}", table, id));
    };
    // One seeded invoice serves both passes: each marks it paid by id and then unpaid by number,
    // so the second pass finds it unpaid again.
    const auto marked = scalar<std::int64_t>("SELECT MIN(id) FROM invoices");
    const auto marked_number = number_of(marked);
    std::vector<std::int64_t> drafts, proformas, schedules;
    // The whole list of changes runs twice, once for each way printing can fail; only the cause at
    // the end of the message differs.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "full");
        const std::string cause = closed ? "nieprawidłowy deskryptor pliku" : "brak miejsca na dysku";
        // A new name for each pass, because a contractor whose name already exists is refused as a
        // duplicate.
        const std::string contractor = closed ? "Gamma" : "Delta";
        // Each pass deletes its own seeded product and contractor, so the second does not meet
        // rows the first has already deleted.
        const std::size_t pass = closed ? 0 : 1;
        const std::int64_t product = ids["products"][pass], seeded_contractor = ids["contractors"][pass];
        std::int64_t draft = 0, pending = 0;
        ASSERT_NO_FATAL_FAILURE(create("create-invoice", draft_invoice, draft));
        ASSERT_NO_FATAL_FAILURE(create("create-proforma", proforma, pending));
        drafts.push_back(draft);
        proformas.push_back(pending);
        // The schedule is made through the library from this pass's draft, for company 1, and its
        // pool is closed before the next process runs. The id is copied out of the vector, so the
        // vector's later growth does not touch it.
        const std::int64_t schedule = schedules.emplace_back([&] {
            auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
            app_lib::db::models::CreateRecurringFromInvoiceParams params;
            params.name = "Abonament " + contractor;
            const auto made = MUST(app_lib::recurring::create_recurring_from_invoice_core(pool, 1, draft, params));
            pool->close();
            pool->wait_closed();
            return made.id;
        }());
        // Each change and what it saved, read from the database after it ran.
        const std::vector<std::pair<std::vector<std::string>, std::function<std::string()>>> changes = {
            {{"create-invoice", "--from-json", "-"}, [&] { return "Zapisano fakturę " + last_number(); }},
            {{"create-product", "--name", "Herbata", "--vat-rate", "5", "--unit-net-price", "9"},
             [&] { return fmt::format("Zapisano produkt „Herbata” (ID {})", last("products")); }},
            {{"delete-product", std::to_string(product)},
             [&] { return fmt::format("Usunięto produkt „{}” (ID {})", name_of("products", product), product); }},
            {{"create-contractor", "--name", contractor},
             [&] { return fmt::format("Zapisano kontrahenta „{}” (ID {})", contractor, last("contractors")); }},
            {{"delete-contractor", std::to_string(seeded_contractor)},
             [&] {
                 return fmt::format("Usunięto kontrahenta „{}” (ID {})", name_of("contractors", seeded_contractor),
                                    seeded_contractor);
             }},
            // Named by its id, the invoice is told by its number.
            {{"mark-invoice-paid", std::to_string(marked)},
             [&] { return "Oznaczono fakturę " + marked_number + " jako zapłaconą"; }},
            {{"mark-unpaid", marked_number},
             [&] { return "Oznaczono fakturę " + marked_number + " jako niezapłaconą"; }},
            {{"finalize-invoice", std::to_string(draft)}, [&] { return "Zatwierdzono fakturę " + number_of(draft); }},
            {{"unfinalize-invoice", std::to_string(draft)},
             [&] { return "Cofnięto fakturę " + number_of(draft) + " do szkicu"; }},
            {{"cancel-proforma", std::to_string(pending)}, [&] { return "Anulowano pro-formę " + number_of(pending); }},
            {{"ksef-authorize", "token-" + contractor},
             [&] { return std::string("Zapisano token KSeF (środowisko test)"); }},
            {{"pause-recurring", std::to_string(schedule)},
             [&] { return fmt::format("Wstrzymano fakturę cykliczną „Abonament {}” (ID {})", contractor, schedule); }},
            {{"resume-recurring", std::to_string(schedule)},
             [&] { return fmt::format("Wznowiono fakturę cykliczną „Abonament {}” (ID {})", contractor, schedule); }},
            {{"delete-recurring", std::to_string(schedule)},
             [&] { return fmt::format("Usunięto fakturę cykliczną „Abonament {}” (ID {})", contractor, schedule); }},
        };
        // The order of the list carries state: the draft is finalised before it is taken back, and
        // the schedule is paused, resumed and only then deleted.
        for (const auto& [args, saved] : changes) {
            SCOPED_TRACE(args.front());
            // Only create-invoice reads a document; the others get empty input.
            const auto [code, err] = run(args, args.front() == "create-invoice" ? invoice : "", closed);
            // The code is 1 although the change is stored, so the code alone cannot tell a caller
            // whether to repeat the command.
            EXPECT_EQ(code, 1);
            // The expected sentence is built here, after the process has ended. Built earlier,
            // last("products") would still give the previous row's id.
            EXPECT_EQ(err, fmt::format("{}, ale nie można wypisać wyniku: {}\n", saved(), cause));
        }
    }
    // One invoice for each call: none saved twice, none lost; each change made.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), invoices + 6);
    const auto joined = [](const std::vector<std::int64_t>& rows) { return fmt::format("{}", fmt::join(rows, ",")); };
    // Four ids are asked for but two pairs come out: in SQL, text joined with NULL is NULL, and
    // group_concat skips it, so a row without a proforma_status adds nothing.
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT group_concat(ksef_status || ' ' || proforma_status, ',') FROM "
                                              "invoices WHERE id IN ({}, {})",
                                              joined(drafts), joined(proformas))),
              "draft cancelled,draft cancelled");
    // Deleting a schedule keeps its row and clears is_active; the status is 'active' because the
    // resume came before the delete. One row for each pass gives 2.
    EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM recurring_invoices WHERE id IN ({}) AND "
                                               "is_active = 0 AND status = 'active'",
                                               joined(schedules))),
              2);
    // A read changes nothing and says only that its answer was not printed.
    const auto [code, err] = run({"list-products"}, "", true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Nie można zapisać wyniku na standardowe wyjście: nieprawidłowy deskryptor pliku\n");
}

} // namespace
