// The pro-forma tools' own steps: the status filter and limit of the list,
// the reference by number, the replies of get and cancel, the intake and
// replies of create and convert; and the sub-commands end to end.
#include <gtest/gtest.h>

#include "cli/registry/proformas.hpp"
#include "nbp/client.hpp"
#include "registry/seeded.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::proformas;

namespace {

// The list, get and cancel tests plant invoice rows directly in the state they need, while the
// create and convert tests let the tools write the rows and then count them, to show that a
// refusal left nothing behind. All planted rows belong to company 1. A context takes the company
// and whether the call comes from MCP, which decides where create reads its document.
class ProformaTools : public tools_test::ToolDb {
  protected:
    // The given date serves as both issue and sale date. Documents other than pro-formas pass no
    // status, which is stored as NULL.
    std::int64_t document(std::string_view kind, std::string_view number, std::optional<std::string> status,
                          std::string_view month_date = "2026-03-01") {
        // One connection serves both the insert and the id query, because last_insert_rowid
        // answers for the connection that did the insert.
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, sale_date, direction, ksef_status, "
            "document_kind, invoice_type, company_id, contractor_name, gross_total, net_total, proforma_status) "
            "VALUES (?, ?, ?, 'issued', 'draft', ?, 'VAT', 1, 'K', 10, 10, ?)",
            number, month_date, month_date, kind, status));
        return connection->last_insert_rowid();
    }
    // The numbers stay in the order of the reply, so a comparison checks the sorting together with
    // the selection.
    std::vector<std::string> numbers(const ListProformasParams& params) {
        auto c = context();
        std::vector<std::string> out;
        for (const auto& row : MUST(list_proformas(c, params))) out.push_back(row["invoice_number"]);
        return out;
    }
};

TEST_F(ProformaTools, ListFiltersByStatusThenLimits) {
    document("proforma", "PF/1/2026", "pending", "2026-03-01");
    document("proforma", "PF/2/2026", "cancelled", "2026-03-02");
    document("proforma", "PF/3/2026", "pending", "2026-03-03");
    // This invoice has the latest date and would head the list if the kind of document were not
    // filtered.
    document("invoice", "FV/1/2026", std::nullopt, "2026-03-05");

    // Without a status or a limit all pro-formas come, newest issue date first.
    EXPECT_EQ(numbers({}), (std::vector<std::string>{"PF/3/2026", "PF/2/2026", "PF/1/2026"}));
    EXPECT_EQ(numbers({"pending", std::nullopt}), (std::vector<std::string>{"PF/3/2026", "PF/1/2026"}));
    // The limit takes from the newest end: of the two pending documents, the one of 3 March stays.
    EXPECT_EQ(numbers({"pending", 1}), (std::vector<std::string>{"PF/3/2026"}));
    // A limit of 0 means no rows; it is not a way to ask for all of them.
    EXPECT_EQ(numbers({std::nullopt, 0}), std::vector<std::string>{});

    auto c = context();
    // The status is compared with its case, and an unknown one is refused, so a typing error does
    // not look like an empty list.
    EXPECT_EQ(refusal(list_proformas(c, {"Pending", std::nullopt})),
              "Nieznany status pro-formy: 'Pending'. Dozwolone: pending, realized, cancelled");
}

TEST_F(ProformaTools, GetAndCancelByIdOrNumber) {
    const auto pending = document("proforma", "PF/3/2026", "pending");
    const auto invoice = document("invoice", "FV/1/2026", std::nullopt);
    auto c = context();

    // The same reading of text serves both kinds of reference: a number with slashes here, and the
    // digits of an id in the cancel below.
    const auto got = MUST(get_proforma(c, {InvoiceRef::from_text("PF/3/2026")}));
    EXPECT_EQ(got["proforma"]["invoice"]["id"], pending);
    // The key is present before any conversion too, with null as its value.
    EXPECT_TRUE(got["realized_invoice"].is_null());
    // The id belongs to a real document, so the refusal speaks of its kind, not of a missing row.
    EXPECT_EQ(refusal(get_proforma(c, {InvoiceRef{invoice, {}}})),
              fmt::format("Dokument o id={} nie jest pro-formą", invoice));

    const nlohmann::ordered_json cancelled = {{"proforma_id", pending}, {"status", "cancelled"}};
    EXPECT_EQ(MUST(cancel_proforma(c, {InvoiceRef::from_text(std::to_string(pending))})), cancelled);
    // A second cancel is an error, since cancelling starts only from 'pending'.
    EXPECT_EQ(refusal(cancel_proforma(c, {InvoiceRef{pending, {}}})),
              "Nie można anulować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
}

// The number, direction, type and kind all contradict what a pro-forma must have, so the tests can
// see them replaced. The issue date sets the year 2025 in the series, and 2 units at 50 give a net
// total of 100.
constexpr const char* proforma_document = R"({
  "issue_date": "2025-03-07", "contractor_name": "Kupiec", "invoice_number": "FV/WLASNY/1",
  "direction": "received", "invoice_type": "ADVANCE", "document_kind": "invoice",
  "line_items": [{"name": "Usługa", "quantity": 2, "unit_net_price": 50, "vat_rate": "23"}]
})";

// A call's result and what it wrote to standard error.
template <class F> auto with_stderr(F&& call) {
    // The capture covers the standard error of the whole process and cannot be nested, so the call
    // passed in must not start one itself.
    testing::internal::CaptureStderr();
    // The result is kept in a variable so that the call is over before the captured text is
    // collected.
    auto result = call();
    return std::pair{std::move(result), testing::internal::GetCapturedStderr()};
}

TEST_F(ProformaTools, CreateTakesTheDocumentOrItsTextAndForcesTheSeries) {
    // The second argument marks the context as an MCP call, where the document comes in the
    // proforma parameter.
    auto c = context(1, true);
    auto [text_made, notice] = with_stderr([&] {
        // This wraps the text in a JSON string value, while the call further down parses it into
        // an object. Both must lead to the same stored document.
        return create_proforma(c, tools_test::with<CreateProformaParams>([](auto& p) {
                                   p.proforma = records::AnyValue(nlohmann::json(proforma_document));
                               }));
    });
    // The whole captured text is compared, so the notice must come once and with nothing beside
    // it.
    EXPECT_EQ(notice, "MCP create_proforma: proforma param received as JSON string, re-parsing\n");
    const auto from_text = MUST(std::move(text_made));
    const auto from_object = MUST(create_proforma(c, tools_test::with<CreateProformaParams>([](auto& p) {
                                                      p.proforma =
                                                          records::AnyValue(nlohmann::json::parse(proforma_document));
                                                  })));
    // The two calls take consecutive numbers of the 2025 series, so the year follows the issue
    // date of the document and the number written in it is ignored.
    for (const auto& [made, number] : {std::pair{from_text, "PF/1/2025"}, std::pair{from_object, "PF/2/2025"}}) {
        const auto& invoice = made["invoice"];
        EXPECT_EQ(invoice["invoice_number"], number);
        EXPECT_EQ(invoice["direction"], "issued");
        EXPECT_EQ(invoice["invoice_type"], "VAT");
        EXPECT_EQ(invoice["document_kind"], "proforma");
        EXPECT_EQ(invoice["proforma_status"], "pending");
        EXPECT_EQ(invoice["net_total"], 100.0);
    }
}

// From the command line and from MCP alike the pro-forma series stops at
// the numbering's bound: the last running number is given, the one after it
// refused, and nothing is written then.
TEST_F(ProformaTools, CreateStopsAtTheNumberingBound) {
    const auto file = temp_.path() / "proforma.json";
    test_support::write_file(file, proforma_document);
    for (const bool mcp : {false, true}) {
        SCOPED_TRACE(mcp ? "MCP" : "command line");
        // The second pass needs an empty table as well; otherwise the rows of the first would
        // already have used up the series.
        MUST(MUST(pool->acquire())->execute("DELETE FROM invoices"));
        // The planted number is one below the last permitted, which leaves room for a single
        // document.
        document("proforma", "PF/999999999999999998/2025", "pending");
        auto c = context(1, mcp);
        // The document is given both ways so that one set of parameters serves both passes: MCP
        // takes the parameter, the command line reads the file.
        const auto params = tools_test::with<CreateProformaParams>([&](auto& p) {
            p.proforma = records::AnyValue(nlohmann::json::parse(proforma_document));
            p.from_json = file.string();
        });
        const auto last = create_proforma(c, params);
        ASSERT_TRUE(last) << last.error().text();
        EXPECT_EQ((*last)["invoice"]["invoice_number"], "PF/999999999999999999/2025");
        // The same parameters worked a moment ago, so the used-up series is the only reason for
        // the refusal.
        EXPECT_EQ(refusal(create_proforma(c, params)),
                  "Numeracja doszła do końca: numer kolejny nie może przekroczyć 999999999999999999");
        // The planted document and the last permitted one.
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 2);
    }
}

TEST_F(ProformaTools, CreateRefusesWhatItCannotRead) {
    struct Case {
        bool mcp;
        CreateProformaParams params;
        // Just the beginning is compared, as the words after it depend on which part of the input
        // failed.
        std::string starts;
    };
    // In turn: a text that is not JSON, valid JSON without a date or a contractor, and a
    // command-line call that names no file.
    const Case cases[] = {
        {true, {records::AnyValue(nlohmann::json("{nie json")), false, {}}, "Niepoprawne dane pro-formy: "},
        {true,
         {records::AnyValue(nlohmann::json::parse(
              R"({"line_items": [{"name": "X", "quantity": 1, "unit_net_price": 1, "vat_rate": "23"}]})")),
          false,
          {}},
         "Niepoprawne dane pro-formy: "},
        {false, {}, "Brak --from-json"},
    };
    for (const auto& c : cases) {
        auto call = context(1, c.mcp);
        // The first case also writes the re-parsing notice to standard error; the capture keeps it
        // out of the test's output, and the text of the refusal is all that is used.
        const std::string text = with_stderr([&] { return refusal(create_proforma(call, c.params)); }).first;
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 0);
}

// A foreign-currency document with its own exchange rate whose NBP rate
// cannot be fetched is stored; the reply names the failure, and only the
// command line warns on standard error.
TEST_F(ProformaTools, CreateReportsAnNbpRateNotStored) {
    auto document = nlohmann::json::parse(proforma_document);
    document["currency_code"] = "EUR";
    // The document's own rate lets it be stored without NBP, so the missing rate source affects
    // just the extra NBP step.
    document["exchange_rate_info"] = {{"rate", 4.25}, {"date", "2025-03-06"}, {"table_no", "045/A/NBP/2025"}};
    const auto file = temp_.path() / "proforma.json";
    // The command-line pass reads the same document from this file.
    test_support::write_file(file, document.dump());
    for (const bool mcp : {true, false}) {
        SCOPED_TRACE(mcp ? "MCP" : "command line");
        auto c = context(1, mcp);
        // A client without a source makes the fetch fail every time, with no network involved.
        c.nbp_client = std::make_shared<app_lib::nbp::NbpRateClient>(); // no rate source
        auto [made, warning] = with_stderr([&] {
            return create_proforma(c, tools_test::with<CreateProformaParams>([&](auto& p) {
                                       p.proforma = records::AnyValue(document);
                                       p.from_json = file.string();
                                   }));
        });
        ASSERT_TRUE(made) << made.error().text();
        // Failing to store the NBP rate does not fail the creation: the call succeeds and carries
        // the reason under this key.
        ASSERT_TRUE(made->contains("nbp_rate_error")) << made->dump();
        // The document lies one level deeper here than in a reply without the rate error, where
        // its fields stand directly under "invoice".
        const auto& stored = (*made)["invoice"]["invoice"];
        // Comparing with !mcp checks both ways at once: the warning must open the text on the
        // command line and must not on MCP.
        EXPECT_EQ(warning.starts_with(
                      fmt::format("Uwaga: nie udalo sie zapisac kursu NBP dla dokumentu {} (ID {}, EUR 2025-03-07): ",
                                  stored["invoice_number"].get<std::string>(), stored["id"].get<std::int64_t>())),
                  !mcp)
            << warning;
    }
}

// The order matters: the two refusals come first and must leave the pro-forma pending, or the real
// conversion after them could not succeed.
TEST_F(ProformaTools, ConvertChecksTheTargetAndDateThenConvertsOnce) {
    auto c = context();
    const auto made = MUST(create_proforma(c, tools_test::with<CreateProformaParams>([&](auto& p) {
                                               const auto file = temp_.path() / "proforma.json";
                                               test_support::write_file(file, proforma_document);
                                               p.from_json = file.string();
                                           })));
    const std::int64_t id = made["invoice"]["id"];
    // The first pro-forma issued in 2025 on an empty table has running number 1.
    const auto by_number = InvoiceRef::from_text("PF/1/2025");

    // Targets are lower-case words of their own, so the invoice type "VAT" is not accepted as one.
    EXPECT_EQ(refusal(convert_proforma(c, {by_number, "VAT", std::nullopt})),
              "Nieznany typ docelowy: 'VAT'. Dozwolone: vat, advance");
    EXPECT_EQ(refusal(convert_proforma(c, {by_number, "vat", "15.03.2025"})),
              "Niepoprawna data płatności: '15.03.2025'. Oczekiwany format: YYYY-MM-DD");
    // Just the pro-forma: neither refusal wrote an invoice.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 1);

    const auto converted = MUST(convert_proforma(c, {by_number, "advance", "2025-03-10"}));
    const auto& invoice = converted["invoice"];
    EXPECT_EQ(invoice["invoice_type"], "ADVANCE");
    EXPECT_EQ(invoice["document_kind"], "invoice");
    // The new invoice has the issue date of the pro-forma, not the payment date or the current
    // day.
    EXPECT_EQ(invoice["issue_date"], "2025-03-07");
    // Giving a payment date is what marks the invoice as paid.
    EXPECT_EQ(invoice["is_paid"], true);
    EXPECT_EQ(invoice["payment_date"], "2025-03-10");
    // The link runs from the invoice to its source, and the source changes its status to
    // 'realized' in turn.
    EXPECT_EQ(invoice["parent_proforma_id"], id);
    EXPECT_EQ(scalar<std::string>("SELECT proforma_status FROM invoices WHERE id = ?", id), "realized");

    EXPECT_EQ(refusal(convert_proforma(c, {by_number, "vat", std::nullopt})),
              "Nie można przekształcić pro-formy w statusie 'realized' — operacja możliwa tylko dla 'pending'");
    // The pro-forma and its one invoice; the second attempt added nothing.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 2);
}

// The sub-commands as processes on a seeded database.
class ProformaCommands : public tools_test::SeededData {};

// The first pro-forma is converted and the second cancelled, so both ways out of 'pending' are
// tried, along with both ways of naming a document: by id and by number.
TEST_F(ProformaCommands, CreateConvertAndCancel) {
    const auto file = temp_ / "proforma.json";
    // The file names the contractor and the product by id alone; names and prices come from the
    // seeded rows, hence the net total of 200 for one unit.
    test_support::write_file(file, R"({"issue_date": "2026-12-01", "contractor_id": 1,
                                      "line_items": [{"product_id": 1, "quantity": 1}]})");
    const tools_test::ToolRun first = cli({"create-proforma", "--from-json", file.string()});
    // The later steps need this document's id, so the test stops here if the command failed.
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::int64_t id = first.data()["invoice"]["id"];
    EXPECT_EQ(first.data()["invoice"]["net_total"], 200.0);
    // A dash makes the command read the document from standard input, which the second argument
    // fills.
    const tools_test::ToolRun second = cli({"create-proforma", "--from-json", "-"}, test_support::read_file(file));
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    const std::string second_number = second.data()["invoice"]["invoice_number"];

    const tools_test::ToolRun converted =
        cli({"convert-proforma", std::to_string(id), "--target", "advance", "--payment-date", "2026-12-02"});
    ASSERT_EQ(converted.code, 0) << converted.out << converted.err;
    EXPECT_EQ(converted.data()["invoice"]["invoice_type"], "ADVANCE");
    // Read from the other side, the pro-forma must point at the very invoice the conversion
    // returned.
    EXPECT_EQ(cli({"get-proforma", std::to_string(id)}).data()["realized_invoice"]["invoice"]["id"],
              converted.data()["invoice"]["id"]);

    EXPECT_EQ(cli({"cancel-proforma", second_number}).data()["status"], "cancelled");
    // The option is accepted as --target-type here and as --target above.
    const tools_test::ToolRun again = cli({"convert-proforma", second_number, "--target-type", "vat"});
    // A refusal by the tool ends with code 1 and puts its JSON error on standard output.
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(nlohmann::json::parse(again.out)["error"],
              "Nie można przekształcić pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
}

} // namespace
