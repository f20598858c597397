/*
 * Drives the export_payment_file command against a database with a pinned date of 7 March 2025 and
 * checks both its JSON reply and the bytes it writes. A test stores a company account and
 * invoices, calls run() or call(), then reads the file back through crlf_lines() and fields().
 * Replies are compared as dumped text, so the order of keys and of skipped entries counts as well
 * as their content. The company account has to be stored before the export runs, since without a
 * usable one the invoices are refused. The database environment chosen by the test class decides
 * whether the VAT white list plays a part.
 */
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/payment_file.hpp"
#include "payment_db.hpp"
#include "support/data_paths.hpp"

namespace payments_test {
namespace {

namespace cpf = app_lib::commands::payment_file;
using nlohmann::json;
using nlohmann::ordered_json;
using std::string;

// Splits on CR LF and drops the separators. For "a\r\nb\r\n" start moves 0, 3, 6 and ends equal to
// the size; text after the last CR LF would leave start short of it and fail the check. Empty text
// gives no lines and passes.
std::vector<string> crlf_lines(const string& text) {
    std::vector<string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the last record ends with CR LF";
    return lines;
}

// The fields of one Elixir record; commas inside quotes belong to the field.
std::vector<string> fields(const string& record) {
    // Starting with one empty field keeps out.back() valid from the first character and makes n
    // separating commas give n + 1 fields, empty ones included.
    std::vector<string> out(1);
    bool quoted = false;
    for (char c : record) {
        // The quote flips the state and is still appended below, so expected values have to
        // include their surrounding quotes.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// ordered_json keeps keys in insertion order, which matters because the tests compare dump()
// output: id, number, reason is the order the reply must have.
ordered_json entry(std::int64_t id, string number, string reason) {
    return {{"invoice_id", id}, {"invoice_number", std::move(number)}, {"reason", std::move(reason)}};
}
// The shape without a reason serves the paid_despite_not_listed and whitelist_not_checked lists,
// whose entries were not refused.
ordered_json entry(std::int64_t id, string number) {
    return {{"invoice_id", id}, {"invoice_number", std::move(number)}};
}

class PaymentExport : public PaymentDb {
  protected:
    using PaymentDb::PaymentDb;
    // The path lies inside the test's temporary directory and nothing here creates the file, so
    // finding it after a run means the export wrote it.
    std::filesystem::path dest() const { return temp_.path() / "przelewy.txt"; }
    // Sends all four arguments every time; with the default, decisions travels as an explicit JSON
    // null rather than a missing key. Repeated runs in one test share the same destination, so
    // file() shows what the latest successful write left there.
    ordered_json run(const std::vector<std::int64_t>& ids, string format = "elixir", json decisions = nullptr) {
        return call("export_payment_file",
                    {{"invoiceIds", ids}, {"format", format}, {"destPath", dest().string()}, {"decisions", decisions}});
    }
    string file() const { return test_support::read_file(dest()); }
    // A received invoice with one supplier account.
    std::int64_t payable(Invoice invoice = {}, Account a = {}) const {
        // The invoice has to be stored first because the account row refers to its id. Passing an
        // Account with number set to nullopt still adds a row, just one without a number.
        const auto id = add(invoice);
        account(id, a);
        return id;
    }
    // The supplier is an active VAT payer whose listed accounts do not include ours.
    void supplier_account_not_listed() const {
        // The listed number differs from supplier_nrb in its two leading check digits alone (11
        // instead of 27), so the supplier is found but the account on the invoice is not among its
        // accounts. The check date equals the pinned day.
        exec(
            "INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
            "has_virtual_accounts, account_numbers) VALUES (1, ?, '2025-03-07', '2025-03-07T07:00:00.000Z', 'auto', "
            "1, 'Czynny', 0, ?)",
            supplier_nip, string(R"(["11114020040000300201355387"])"));
    }
};

// The white list answers for production data: it is asked only about the
// invoices of the production database.
class PaymentExportInProduction : public PaymentExport {
  protected:
    // The environment goes to the base constructor because it is used there to open the database
    // and later to build the application state; it cannot be switched after construction.
    PaymentExportInProduction() : PaymentExport(app_lib::db::KsefEnvironment::Production) {}
};

// One invoice per refusal reason, plus two that pass. The invoices otherwise keep the payable
// defaults, so the changed field is what causes the refusal.
TEST_F(PaymentExport, ElixirExportsPayableInvoicesAndNamesTheOthers) {
    company_account(payer_nrb);
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Inna', '5260000002')");
    const auto first = payable({.number = "FV 1", .gross = 123.45});
    const auto issued = payable({.number = "S 1", .direction = "issued"});
    const auto euro = payable({.number = "E 1", .currency = "EUR"});
    // The currency comparison is case-sensitive: "pln" is refused just like EUR.
    const auto lower = payable({.number = "L 1", .currency = "pln"});
    const auto paid = payable({.number = "P 1", .paid = true});
    const auto paid_by_document = payable({.number = "P 2", .paid_by_document = true});
    // A stated amount due of zero differs from an absent one. Zero is refused even though the
    // gross is 123.45, while the first invoice, with no amount due, is exported for its gross.
    const auto due_zero = payable({.number = "D 1", .amount_due = 0.0});
    // Rounds to 0 grosze and is refused, whereas 0.005 further down rounds to 1 grosz and is
    // exported. Setting the VAT to 0 also keeps the stored net, gross minus VAT, from going
    // negative.
    const auto tiny = payable({.number = "T 1", .gross = 0.004, .vat = 0});
    const auto anonymous = payable({.number = "A 1", .contractor_name = std::nullopt});
    const auto other_kind = payable({.number = "O 1"}, {.number = std::nullopt, .kind = "other"});
    // An IBAN from abroad in the account number field gets its own reason, distinct from the
    // failed checksum of the next invoice.
    const auto foreign = payable({.number = "F 1"}, {.number = "DE89370400440532013000"});
    // The supplier's number with its last digit changed from 7 to 8, so the length is right and
    // the check digits no longer match.
    const auto checksum = payable({.number = "C 1"}, {.number = "27114020040000300201355388"});
    const auto half_grosz = payable({.number = "H 1", .gross = 0.005, .vat = 0});

    // Fourteen ids with the first one repeated at the end: two transfers and eleven refusals
    // account for the thirteen distinct invoices, so a duplicate id does not pay an invoice twice.
    auto reply = run({first, issued, euro, lower, paid, paid_by_document, due_zero, tiny, anonymous, other_kind,
                      foreign, checksum, half_grosz, first});
    const ordered_json expected = {
        {"transfers_count", 2},
        {"skipped",
         ordered_json::array(
             {entry(issued, "S 1", "nie jest fakturą otrzymaną"), entry(euro, "E 1", "waluta inna niż PLN"),
              entry(lower, "L 1", "waluta inna niż PLN"), entry(paid, "P 1", "faktura już opłacona"),
              entry(paid_by_document, "P 2", "faktura już opłacona"), entry(due_zero, "D 1", "brak kwoty do zapłaty"),
              entry(tiny, "T 1", "kwota nie jest dodatnia"), entry(anonymous, "A 1", "brak danych dostawcy"),
              entry(other_kind, "O 1", "brak konta odbiorcy"), entry(foreign, "F 1", "rachunek zagraniczny"),
              entry(checksum, "C 1", "niepoprawny numer rachunku odbiorcy")})},
        {"paid_despite_not_listed", ordered_json::array()},
        {"whitelist_not_checked", ordered_json::array()},
    };
    EXPECT_EQ(reply.dump(), expected.dump());

    const auto lines = crlf_lines(file());
    // An assertion rather than an expectation, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    // The amount is in grosze (123.45 becomes 12345), and the bank codes are digits 3 to 10 of the
    // account numbers: 61 10901014 ... gives 10901014. The byte f3 is the letter ó in
    // Windows-1250, as the file is not UTF-8.
    EXPECT_EQ(fields(lines[0]),
              (std::vector<string>{"110", "20250307", "12345", "10901014", R"("")", R"(")" + string(payer_nrb) + R"(")",
                                   R"(")" + string(supplier_nrb) + R"(")", R"("Firma|Prosta 1, 00-001 Warszawa")",
                                   "\"Dostawca Sp. z o.o.|Krzywa 2, 30-001 Krak\xf3w\"", "0", "11402004", R"("FV 1")",
                                   R"("")", R"("")", R"("51")"}));
    EXPECT_EQ(fields(lines[1])[2], "1");
}

// An invoice of another company or an unknown id is an error for the whole call, not a skipped
// entry: the valid invoice ahead of it is not exported either.
TEST_F(PaymentExport, AnotherCompanysInvoiceStopsTheWholeExport) {
    company_account(payer_nrb);
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Inna', '5260000002')");
    const auto own = payable();
    const auto foreign = payable({.company_id = 2});
    EXPECT_EQ(run({own, foreign}).dump(),
              ordered_json(
                  {{"code", "UNKNOWN"}, {"message", fmt::format("Faktura {} nie należy do aktywnej firmy", foreign)}})
                  .dump());
    EXPECT_EQ(run({own, 9999}).dump(), R"({"code":"UNKNOWN","message":"Faktura 9999 nie istnieje"})");
    // Checked after both failing runs, so neither left a partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dest()));
}

TEST_F(PaymentExport, WithoutAUsableCompanyAccountNoFileIsWritten) {
    company_account("27114020040000300201355388"); // bad checksum
    company_account(payer_nrb, "", "EUR");         // not a PLN account
    const auto id = payable();
    // A missing company account is reported against the invoice as a skip reason, so the call
    // itself still succeeds with zero transfers.
    EXPECT_EQ(run({id})["skipped"].dump(),
              ordered_json::array({entry(id, "FV 1/2025", "brak poprawnego rachunku firmy (PLN)")}).dump());
    EXPECT_EQ(run({id})["transfers_count"], 0);
    EXPECT_FALSE(std::filesystem::exists(dest()));
    // With the EUR account still stored, the refusal concerns the recipient, whose number 12345
    // cannot give an IBAN. After the accounts are deleted, the next invoice uses the valid default
    // supplier account, leaving the company side as the cause.
    EXPECT_EQ(run({payable({.currency = "EUR"}, {.number = "12345"})}, "sepa")["skipped"][0]["reason"],
              "brak/niepoprawny IBAN");
    sql("DELETE FROM bank_accounts");
    EXPECT_EQ(run({payable({.currency = "EUR"})}, "sepa")["skipped"][0]["reason"],
              "brak poprawnego konta firmy (IBAN)");
}

TEST_F(PaymentExport, SplitPaymentTitlesAndRefusals) {
    company_account(payer_nrb);
    const auto ok = payable({.number = "FV 1/2025", .vat = 23.0});
    const auto no_vat = payable({.number = "V", .vat = 0});
    // The last digit is 5 where the checksum calls for 4.
    const auto bad_nip = payable({.number = "N", .contractor_nip = "5260250275"});
    const auto no_nip = payable({.number = "B", .contractor_nip = std::nullopt});
    // In this format the split-payment rules apply to the whole list without any decisions, so an
    // invoice lacking VAT or a valid supplier NIP is refused instead of falling back to an
    // ordinary transfer.
    auto reply = run({ok, no_vat, bad_nip, no_nip}, "elixir-mpp");
    EXPECT_EQ(reply["skipped"].dump(),
              ordered_json::array({entry(no_vat, "V", "brak VAT — split payment nie dotyczy"),
                                   entry(bad_nip, "N", "niepoprawny NIP dostawcy (suma kontrolna)"),
                                   entry(no_nip, "B", "brak NIP dostawcy")})
                  .dump());
    // Index 11 is the title field. The VAT is written in grosze, 23.0 as 2300, and the slash
    // inside the invoice number is kept as it stands.
    EXPECT_EQ(fields(crlf_lines(file()).at(0))[11], R"("/VAT/2300/IDC/5260250274/INV/FV 1/2025/TXT/")");

    // Format elixir: only a split_payment decision makes a split payment.
    const auto decided = payable({.number = "D 1", .vat = 10.0});
    const auto anyway = payable({.number = "D 2"});
    // The first invoice has two decisions, pay_anyway followed by split_payment, and comes out as
    // a split payment; pay_anyway by itself leaves the title as the plain invoice number.
    run({decided, anyway}, "elixir",
        json::array({{{"invoice_id", decided}, {"decision", "pay_anyway"}},
                     {{"invoice_id", decided}, {"decision", "split_payment"}},
                     {{"invoice_id", anyway}, {"decision", "pay_anyway"}}}));
    const auto lines = crlf_lines(file());
    EXPECT_EQ(fields(lines.at(0))[11], R"("/VAT/1000/IDC/5260250274/INV/D 1/TXT/")");
    EXPECT_EQ(fields(lines.at(1))[11], R"("D 2")");
}

TEST_F(PaymentExport, ExecutionDateIsTheDueDateUnlessItHasPassed) {
    company_account(payer_nrb);
    const auto past = payable({.due_date = "2025-03-06"});
    const auto today = payable({.due_date = "2025-03-07"});
    const auto later = payable({.due_date = "2025-04-10"});
    // Without the zero-padded month this is not accepted as a date, so the transfer falls back to
    // the pinned day instead of being refused.
    const auto odd = payable({.due_date = "2025-4-10"});
    run({past, today, later, odd});
    const auto lines = crlf_lines(file());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(fields(lines[0])[1], "20250307");
    EXPECT_EQ(fields(lines[1])[1], "20250307");
    EXPECT_EQ(fields(lines[2])[1], "20250410");
    EXPECT_EQ(fields(lines[3])[1], "20250307");
}

TEST_F(PaymentExport, SepaFileValidatesAgainstTheSchema) {
    // The company IBAN is stored with spaces and must come out without them, as the first XML
    // check below shows. The plain account number is empty, so the IBAN alone has to suffice.
    company_account("", "PL61 1090 1014 0000 0712 1981 2874", "EUR");
    const auto eur = payable({.number = "INV-1", .currency = "EUR", .gross = 100.5},
                             {.number = std::nullopt, .iban = "DE89370400440532013000", .swift = "COBADEFFXXX"});
    const auto pln = payable({.number = "PLN-1"});
    const auto no_iban = payable({.number = "X-1", .currency = "EUR"}, {.number = "12345"});
    auto reply = run({eur, pln, no_iban}, "sepa");
    EXPECT_EQ(reply["transfers_count"], 1);
    EXPECT_EQ(reply["skipped"].dump(), ordered_json::array({entry(pln, "PLN-1", "waluta inna niż EUR"),
                                                            entry(no_iban, "X-1", "brak/niepoprawny IBAN")})
                                           .dump());
    const string xml = file();
    EXPECT_NE(xml.find("<IBAN>PL61109010140000071219812874</IBAN>"), string::npos) << xml;
    EXPECT_NE(xml.find("<InstdAmt Ccy=\"EUR\">100.50</InstdAmt>"), string::npos) << xml;
    EXPECT_NE(xml.find("<BIC>COBADEFFXXX</BIC>"), string::npos) << xml;
    // The searches above check single values; the schema check covers the structure and order of
    // elements around them.
    EXPECT_EQ(test_support::xsd_errors("sepa", dest()), "");
}

// In a production database an unlisted account blocks an ordinary transfer until a decision is
// given: none refuses it, pay_anyway exports and reports it, split_payment exports it with a
// split-payment title and no report.
TEST_F(PaymentExportInProduction, NotListedAccountNeedsTheUsersDecision) {
    company_account(payer_nrb);
    supplier_account_not_listed();
    const auto undecided = payable({.number = "U"});
    const auto anyway = payable({.number = "A"});
    const auto split = payable({.number = "S"});
    const auto issued = payable({.number = "I", .direction = "issued"});
    const json decisions = json::array(
        {{{"invoice_id", anyway}, {"decision", "pay_anyway"}}, {{"invoice_id", split}, {"decision", "split_payment"}}});
    // The issued invoice is last in the request yet first among the skipped, because white-list
    // refusals are listed after those for the invoice itself.
    auto reply = run({undecided, anyway, split, issued}, "elixir", decisions);
    EXPECT_EQ(
        reply.dump(),
        ordered_json({{"transfers_count", 2},
                      {"skipped", ordered_json::array({entry(issued, "I", "nie jest fakturą otrzymaną"),
                                                       entry(undecided, "U", "rachunek spoza białej listy VAT")})},
                      {"paid_despite_not_listed", ordered_json::array({entry(anyway, "A")})},
                      {"whitelist_not_checked", ordered_json::array()}})
            .dump());
    const auto lines = crlf_lines(file());
    EXPECT_EQ(fields(lines.at(0))[11], R"("A")");
    // Six characters cover the opening quote and "/VAT/", enough to tell a split-payment title
    // from an invoice number.
    EXPECT_EQ(fields(lines.at(1))[11].substr(0, 6), R"("/VAT/)");

    // Split-payment files do not consult the list.
    EXPECT_EQ(run({undecided}, "elixir-mpp")["transfers_count"], 1);
}

// A test database's invoices are never checked against the white list,
// whatever environment its company's row names: a company created before
// its environment was stored holds "production" there until its token is
// saved, and one whose token was saved elsewhere may hold anything.
TEST_F(PaymentExport, ATestDatabaseNeverConsultsTheList) {
    company_account(payer_nrb);
    supplier_account_not_listed();
    const auto undecided = payable({.number = "U"});
    // The same journal row refuses an undecided invoice in production, so one transfer and empty
    // lists for all three values show that the row's environment is not what decides.
    for (const char* stated : {"production", "test", "demo"}) {
        sql(fmt::format("UPDATE company_config SET ksef_environment = '{}' WHERE id = 1", stated));
        EXPECT_EQ(run({undecided}).dump(), ordered_json({{"transfers_count", 1},
                                                         {"skipped", ordered_json::array()},
                                                         {"paid_despite_not_listed", ordered_json::array()},
                                                         {"whitelist_not_checked", ordered_json::array()}})
                                               .dump())
            << stated;
    }
}

TEST_F(PaymentExportInProduction, UnreadableWhiteListMarksTransfersAsNotChecked) {
    company_account(payer_nrb);
    supplier_account_not_listed();
    const auto first = payable({.number = "U"});
    const auto second = payable({.number = "V"});
    // The supplier's journal row stays in its own table, but with this one gone the list cannot be
    // evaluated. The export then goes ahead and names the transfers as unchecked rather than
    // refusing them or failing.
    sql("DROP TABLE whitelist_account_checks");
    auto reply = run({first, second});
    EXPECT_EQ(reply.dump(),
              ordered_json({{"transfers_count", 2},
                            {"skipped", ordered_json::array()},
                            {"paid_despite_not_listed", ordered_json::array()},
                            {"whitelist_not_checked", ordered_json::array({entry(first, "U"), entry(second, "V")})}})
                  .dump());
    EXPECT_EQ(crlf_lines(file()).size(), 2u);
}

// Without a path the export answers what the file would hold, before the user picks where it goes.
TEST_F(PaymentExport, WithoutAPathTellsWhatTheFileWouldHold) {
    company_account(payer_nrb);
    const auto payable_one = payable({.number = "FV 1"});
    const auto without_account = payable({.number = "FV 2"}, {.number = std::nullopt});
    // Called directly because run() always sends a path. The decisions key is left out too, and
    // the reply has the same form as after a real export.
    const auto reply = call("export_payment_file",
                            {{"invoiceIds", json::array({payable_one, without_account})}, {"format", "elixir"}});
    EXPECT_EQ(reply.dump(),
              ordered_json({{"transfers_count", 1},
                            {"skipped", ordered_json::array({entry(without_account, "FV 2", "brak konta odbiorcy")})},
                            {"paid_despite_not_listed", ordered_json::array()},
                            {"whitelist_not_checked", ordered_json::array()}})
                  .dump());
}

TEST_F(PaymentExport, FileErrorsAndArguments) {
    company_account(payer_nrb);
    const auto id = payable();
    // The export does not create missing parent folders; the failed write comes back as an error
    // with a readable cause.
    EXPECT_EQ(call("export_payment_file", {{"invoiceIds", json::array({id})},
                                           {"format", "elixir"},
                                           {"destPath", (temp_.path() / "missing" / "f.txt").string()}})
                  .dump(),
              R"x({"code":"UNKNOWN","message":"Nie udało się zapisać pliku: nie ma takiego pliku ani folderu"})x");
    // Passing nullopt leaves the state without an active company. The invoice and account exist,
    // so the missing selection is what stops the call.
    EXPECT_EQ(call("export_payment_file", {{"invoiceIds", json::array({id})}, {"format", "elixir"}, {"destPath", "x"}},
                   std::nullopt)
                  .dump(),
              R"({"code":"NO_ACTIVE_COMPANY","message":"Brak aktywnej firmy. Utwórz firmę w ustawieniach."})");
    // Called without the command table, and still dated by the clock the base class pins, so the
    // date in the name is fixed as well.
    EXPECT_EQ(cpf::payment_file_default_name(cpf::PaymentFormat::Sepa), "przelewy_sepa_20250307.xml");
    EXPECT_EQ(cpf::payment_file_default_name(cpf::PaymentFormat::ElixirMpp), "przelewy_mpp_20250307.txt");
}

} // namespace
} // namespace payments_test
