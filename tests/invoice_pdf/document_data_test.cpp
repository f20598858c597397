/*
 * Checks the JSON that build_pdf_data derives from an invoice, a company and render options, by
 * comparing its texts, rows and flags with exact expected values. A test takes the sample invoice,
 * changes the fields it is about, passes it through build() and reads keys from the result; the
 * expected failures call build_pdf_data directly, because build() would report them as test
 * failures. For synchronised invoices the input is an FA(3) document put into xml_content, whose
 * statements then replace the sample's fields. Tests share no state, but within a test order
 * matters: a LogCapture has to exist before the build whose messages it checks, and several tests
 * go on changing the same details between builds.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fa3/builder.hpp"
#include "invoice_pdf/document_data.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "support/log_capture.hpp"

namespace pdf_document_data_test {
namespace {

using namespace app_lib::invoice_pdf;
using app_lib::db::DocumentKind;
using app_lib::db::InvoiceType;
using app_lib::db::KsefStatus;
using app_lib::log::Level;
using nlohmann::json;
namespace models = app_lib::db::models;

// The defaults ask for no KSeF code, no logo and no statement about the payment code's amount, so
// a call names only what differs. The arguments are positional: a test that needs payment_overflow
// has to pass mode and logo as well.
PdfRenderOptions options(PdfLanguage language, KsefQrMode mode = KsefQrMode::None,
                         std::optional<LogoFormat> logo = std::nullopt,
                         std::optional<bool> payment_overflow = std::nullopt) {
    PdfRenderOptions result;
    result.language = language;
    result.qr_mode = mode;
    result.logo = logo;
    result.payment_qr_amount_overflow = payment_overflow;
    return result;
}

// Unwraps the result so that tests can index the data directly. A failed build is recorded with
// its error text and gives a null json instead of ending the test, since GoogleTest's fatal ASSERT
// macros work only in functions returning void. Reading a key from a const null json then throws,
// which fails the test a second time.
json build(const models::InvoiceWithDetails& details, const models::CompanyConfig& company,
           PdfRenderOptions render_options = {}) {
    auto data = build_pdf_data(details, company, render_options);
    EXPECT_TRUE(data) << (data ? "" : data.error().text());
    return data ? *data : json();
}

// The baseline for the other tests: a draft in PLN with default options, which print in Polish.
// Where a later test expects another title, caption or flag, the difference comes from the fields
// or options it changes.
TEST(PdfDocumentData, DomesticInvoice) {
    const auto data = build(pdf_test::sample_invoice(), pdf_test::sample_company());
    EXPECT_EQ(data["title"], "FAKTURA VAT");
    EXPECT_EQ(data["subtitle"], "Faktura nr: FV/1/12/2026");
    EXPECT_EQ(data["lang"], "pl");
    EXPECT_EQ(data["is_draft"], true);
    // The whole object is compared, so a key added to or dropped from the seller fails here too.
    // The country stays empty between two Polish parties;
    // ForeignBuyerShowsEveryCountryAndTheSellersPrefix has the opposite case. The parentheses
    // around json{...} keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(data["seller"], (json{{"name", "Firma Testowa sp. z o.o."},
                                    {"street", "Marszałkowska 10/4"},
                                    {"city_line", "00-590 Warszawa"},
                                    {"country", ""},
                                    {"tax_id", "NIP: 5260250274"},
                                    {"email", "biuro@example.pl"},
                                    {"phone", "+48 22 000 00 00"},
                                    {"extra_lines", json::array()}}));
    EXPECT_EQ(data["buyer"]["tax_id"], "NIP: 7251801126");
    EXPECT_EQ(data["buyer"]["email"], "");
    EXPECT_EQ(data["payment_method_text"], "Przelew");
    EXPECT_EQ(data["amount_due_text"], "Do zapłaty: 1 230,00 PLN");
    EXPECT_EQ(data["amount_due_pln_text"], "");
    // Arrays compare in order, so this also fixes the sequence of the rows: due date, account,
    // bank. The account number is printed in groups, two digits first and then fours.
    EXPECT_EQ(data["payment_details"],
              (json{{{"label", "Termin płatności"}, {"value", "2026-12-29"}, {"bold", true}},
                    {{"label", "Numer konta"}, {"value", "61 1090 1014 0000 0712 1981 2874"}, {"bold", true}},
                    {{"label", "Bank"}, {"value", "Bank Testowy"}, {"bold", false}}}));
    // Nine columns without a discount column, as the sample has no discount to show.
    EXPECT_EQ(data["items_header"].size(), 9u);
    EXPECT_EQ(data["vat_header"], (json{"Stawka VAT", "Netto", "VAT", "Brutto"}));
    EXPECT_EQ(data["gross_total"], "1 230,00");
    EXPECT_EQ(data["has_qr_code"], false);
    EXPECT_EQ(data["payment_qr_caption"], "Zeskanuj i zapłać");
    EXPECT_EQ(data["has_logo"], false);
    // Checks that a text without a value is an empty string rather than null. Only the top level
    // is walked; nulls inside nested objects or rows would pass this loop. The key is streamed so
    // that a failure names it.
    for (const auto& [key, value] : data.items()) EXPECT_FALSE(value.is_null()) << key;
}

// The NIP is printed as stored; the EU prefix of a seller selling abroad
// stands on its own line.
TEST(PdfDocumentData, ForeignBuyerShowsEveryCountryAndTheSellersPrefix) {
    auto details = pdf_test::sample_invoice();
    // The contractor becomes German while the seller stays Polish. That alone makes both countries
    // print, in the language of the document, and makes the seller's EU prefix relevant.
    details.contractor_snapshot->country_code = "DE";
    details.contractor_snapshot->tax_id_type = "VAT_EU";
    details.contractor_snapshot->tax_id_value = "DE811115368";
    details.contractor_snapshot->address_line1 = "Unter den Linden 1";
    details.contractor_snapshot->address_line2 = "10117 Berlin";
    auto company = pdf_test::sample_company();
    struct Case {
        const char* nip;
        const char* tax_id;
        json extra_lines;
    };
    // The first NIP has no prefix, so the prefix gets a line of its own; the second already starts
    // with "pl", so no line is added and the lower case stays as stored. Braces around the single
    // string make a json array with one element, which is what extra_lines has to equal, not a
    // plain string.
    for (const Case& c : {Case{"5260250274", "NIP: 5260250274", {"USt-Präfix: PL"}},
                          Case{"pl5260250274", "NIP: pl5260250274", json::array()}}) {
        company.nip = c.nip;
        const auto data = build(details, company, options(PdfLanguage::De));
        EXPECT_EQ(data["seller"]["tax_id"], c.tax_id);
        EXPECT_EQ(data["seller"]["extra_lines"], c.extra_lines);
        EXPECT_EQ(data["seller"]["country"], "POLEN");
        EXPECT_EQ(data["buyer"]["country"], "DEUTSCHLAND");
        EXPECT_EQ(data["buyer"]["street"], "Unter den Linden 1");
        EXPECT_EQ(data["buyer"]["tax_id"], "VAT UE: DE811115368");
    }
}

// Past its draft an issued invoice names the seller its stored document
// names, printed as the company's own rows print it; only the contacts,
// which the document does not state, are today's. A draft, and an invoice
// whose document no longer reads (logged), follow the company as it is.
TEST(PdfDocumentData, AnIssuedDocumentNamesItsSeller) {
    auto details = pdf_test::sample_invoice();
    const auto issued_as = pdf_test::sample_company();
    // Taken while the invoice is still a draft with no changes, so this is the seller as the
    // company's own rows print it. The accepted invoice below has to give exactly the same object.
    const json seller = build(details, issued_as)["seller"];
    // The document is built from issued_as before the company moves, so from here on the xml and
    // `today` name different sellers.
    details.xml_content = MUST(
        app_lib::invoice_xml::build_invoice_xml(details.invoice, details.line_items, details.vat_summary, issued_as,
                                                details.contractor_snapshot, details.bank_accounts, {}, {}, {}, {}));
    auto today = issued_as;
    today.company_name = "Przeniesiona sp. z o.o.";
    today.nip = "7251801126";
    today.street = "Portowa";
    today.postal_code = "80-001";
    today.city = "Gdańsk";
    const json today_seller = build(pdf_test::sample_invoice(), today)["seller"];
    // The xml is already stored at this point, yet today's company is printed: the status decides
    // whether the document counts, not its presence.
    EXPECT_EQ(build(details, today)["seller"], today_seller); // a draft

    details.invoice.ksef_status = KsefStatus::Accepted;
    EXPECT_EQ(build(details, today)["seller"], seller);
    // Changed only after the comparison of the whole seller above. Until then `today` still has
    // the contacts of issued_as, and an earlier change would make that comparison fail on the
    // email.
    today.email = "nowy@example.pl";
    EXPECT_EQ(build(details, today)["seller"]["email"], "nowy@example.pl");
    EXPECT_EQ(build(details, today)["seller"]["name"], "Firma Testowa sp. z o.o.");

    // A foreign buyer: the stated NIP with its EU prefix.
    auto abroad = details;
    // Works on a copy, so the checks after this block still see a Polish buyer. The xml was built
    // before the change: the prefix line follows the buyer's country in the snapshot, while the
    // NIP is still the one the document states and not today's 7251801126.
    abroad.contractor_snapshot->country_code = "DE";
    const auto foreign = build(abroad, today)["seller"];
    EXPECT_EQ(foreign["tax_id"], "NIP: 5260250274");
    EXPECT_EQ(foreign["extra_lines"], json::array({"Prefiks VAT: PL"}));

    // Well-formed XML without any FA(3) content, so reading it fails and the seller falls back to
    // today's company. The expected message stops at the opening bracket, which leaves the reason
    // after it free to change.
    details.xml_content = "<Faktura/>";
    test_support::LogCapture logs;
    EXPECT_EQ(build(details, today)["seller"]["name"], "Przeniesiona sp. z o.o.");
    EXPECT_TRUE(logs.any_message_contains("Invoice 7: stored FA(3) document does not read ("));
}

TEST(PdfDocumentData, Titles) {
    // One row of the title table. The margin is optional because an absent procedure and a blank
    // one are separate inputs, though both print nothing.
    struct Case {
        InvoiceType type;
        DocumentKind kind;
        std::optional<std::string> margin;
        const char* title;
        const char* margin_text;
    };
    // The kind wins over the type: an advance invoice of kind Proforma is titled as a pro forma. A
    // known margin procedure turns a plain VAT invoice into a margin scheme invoice, but an
    // advance invoice keeps its own title. The unknown procedure "art" is printed as it stands.
    const Case cases[] = {
        {InvoiceType::Vat, DocumentKind::Invoice, std::nullopt, "INVOICE", ""},
        {InvoiceType::Vat, DocumentKind::Invoice, "USED_GOODS", "MARGIN SCHEME INVOICE",
         "Margin scheme \u2014 Second-hand goods"},
        // A blank stored procedure is none: a plain invoice keeps its title.
        {InvoiceType::Vat, DocumentKind::Invoice, "  ", "INVOICE", ""},
        {InvoiceType::Advance, DocumentKind::Invoice, "art", "ADVANCE INVOICE", "art"},
        {InvoiceType::Margin, DocumentKind::Invoice, std::nullopt, "MARGIN SCHEME INVOICE", ""},
        {InvoiceType::SettlementCorrecting, DocumentKind::Invoice, std::nullopt, "SETTLEMENT CORRECTIVE INVOICE", ""},
        {InvoiceType::Advance, DocumentKind::Proforma, std::nullopt, "PRO FORMA INVOICE", ""},
    };
    for (const auto& c : cases) {
        auto details = pdf_test::sample_invoice();
        details.invoice.invoice_type = c.type;
        details.invoice.document_kind = c.kind;
        details.invoice.margin_procedure_type = c.margin;
        // A new capture for each case, so that a warning logged for an earlier row can't satisfy
        // or break the checks of a later one.
        test_support::LogCapture logs;
        const auto data = build(details, pdf_test::sample_company(), options(PdfLanguage::En));
        EXPECT_EQ(data["title"], c.title) << c.title;
        EXPECT_EQ(data["margin_procedure_text"], c.margin_text);
        // The missing procedure is reported only for the Margin type, which needs one; the VAT
        // invoice with a blank procedure logs nothing. The last check compares an optional with a
        // string, which is false for an absent margin, so only the row with "art" expects the
        // warning.
        const bool margin_logged = logs.any_message_contains("margin_procedure_type is empty");
        EXPECT_EQ(margin_logged, c.type == InvoiceType::Margin);
        EXPECT_EQ(logs.any_message_contains("Nieznana procedura marży"), c.margin == "art");
    }
}

// The sample counts as a draft in DomesticInvoice, so changing the kind alone has to clear the
// flag.
TEST(PdfDocumentData, ProformaIsNeverADraft) {
    auto details = pdf_test::sample_invoice();
    details.invoice.document_kind = DocumentKind::Proforma;
    const auto data = build(details, pdf_test::sample_company());
    EXPECT_EQ(data["is_draft"], false);
    EXPECT_EQ(data["is_proforma"], true);
}

TEST(PdfDocumentData, AmountDue) {
    // amount_due is optional because nothing stated and 0 print differently. The type comes last
    // with a default, so only the rows that depend on it name it.
    struct Case {
        std::optional<double> amount_due;
        double gross;
        bool paid;
        const char* text;
        InvoiceType type = InvoiceType::Vat;
    };
    // Negative amounts print without their sign, and the label carries the meaning: -50 is an
    // overpayment of 50,00, or 50,00 paid once the invoice is marked as paid. With no amount due
    // the gross total is used, so a correction of -20 gives a refund of 20,00. An unpaid 0 stays
    // 0,00, while a paid 0 falls back to the gross 100,00.
    for (const Case& c :
         {Case{-50, 100, false, "Do rozliczenia (nadpłata): 50,00 PLN"}, Case{-50, 100, true, "Zapłacono: 50,00 PLN"},
          // A correction that lowers the total is refunded, not paid.
          Case{std::nullopt, -20, false, "Do zwrotu: 20,00 PLN", InvoiceType::VatCorrecting},
          Case{0, 100, false, "Do zapłaty: 0,00 PLN"},
          // Nothing left to settle on a paid invoice: what was paid.
          Case{0, 100, true, "Zapłacono: 100,00 PLN"},
          // An advance invoice documents a payment received.
          Case{0, 100, false, "Otrzymana zaliczka: 100,00 PLN", InvoiceType::Advance}}) {
        auto details = pdf_test::sample_invoice();
        details.invoice.amount_due = c.amount_due;
        details.invoice.gross_total = c.gross;
        details.invoice.is_paid = c.paid;
        details.invoice.invoice_type = c.type;
        EXPECT_EQ(build(details, pdf_test::sample_company())["amount_due_text"], c.text);
    }
}

// A synchronised invoice whose FA(3) document holds `fa` in its Fa section
// (P_15 100 PLN).
models::InvoiceWithDetails synced(const std::string& fa) {
    // `fa` is placed after P_15, as the last content of the Fa section, so it has to be a run of
    // complete elements. The other fields of the sample stay in place; its total is 1 230,00, so a
    // text with 100,00 shows that the amount came from the document. The net 81.30 and the VAT
    // 18.70 add up to that 100.
    auto details = pdf_test::sample_invoice();
    details.invoice.ksef_status = KsefStatus::Synced;
    details.invoice.direction = app_lib::db::Direction::Received;
    details.xml_content = "<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>"
                          "</Naglowek><Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Sprzedawca</Nazwa>"
                          "</DaneIdentyfikacyjne></Podmiot1><Fa><KodWaluty>PLN</KodWaluty><P_1>2026-01-10</P_1>"
                          "<P_2>FV/1</P_2><P_13_1>81.30</P_13_1><P_14_1>18.70</P_14_1><P_15>100</P_15>" +
                          fa + "</Fa></Faktura>";
    return details;
}

// The box says what the document states: never 0 for nothing left to settle
// as an overpayment, and never a remainder a document paid in part does not state.
TEST(PdfDocumentData, AmountDueOfADocument) {
    // A charge of 10 and a deduction of 4 turn the total of 100 into 100 + 10 - 4 = 106.
    const std::string items = "<Obciazenia><Kwota>10</Kwota><Powod>kaucja</Powod></Obciazenia>"
                              "<Odliczenia><Kwota>4</Kwota><Powod>rabat</Powod></Odliczenia>";
    // A part payment of 60, which would leave 40 of the 100. The cases below use that 40 to tell a
    // stated remainder from a computed one.
    const std::string parts = "<ZaplataCzesciowa><KwotaZaplatyCzesciowej>60</KwotaZaplatyCzesciowej>"
                              "<DataZaplatyCzesciowej>2026-01-05</DataZaplatyCzesciowej></ZaplataCzesciowa>";
    struct Case {
        std::string fa;
        const char* text;
    };
    for (const Case& c : {
             // A stated amount wins over the sum: 105,50 is printed although the items give 106.
             // With DoRozliczenia at 0 the sum is printed, 106,00 with the items and 100,00
             // without them, and only a value above 0, such as 30, reads as an overpayment. After
             // a part payment marked 1 the total of 100,00 is shown under a label of its own,
             // unless the document itself states the remaining 40. Marker 2 means paid in full, so
             // the text gives 100,00 and not the part of 60.
             Case{"<Rozliczenie>" + items + "<DoZaplaty>105.50</DoZaplaty></Rozliczenie>", "Do zapłaty: 105,50 PLN"},
             Case{"<Rozliczenie>" + items + "<DoRozliczenia>0</DoRozliczenia></Rozliczenie>", "Do zapłaty: 106,00 PLN"},
             Case{"<Rozliczenie><DoRozliczenia>0</DoRozliczenia></Rozliczenie>", "Do zapłaty: 100,00 PLN"},
             Case{"<Rozliczenie><DoRozliczenia>30</DoRozliczenia></Rozliczenie>",
                  "Do rozliczenia (nadpłata): 30,00 PLN"},
             Case{"<Platnosc><ZnacznikZaplatyCzesciowej>1</ZnacznikZaplatyCzesciowej>" + parts + "</Platnosc>",
                  "Kwota należności ogółem: 100,00 PLN"},
             Case{"<Rozliczenie><DoZaplaty>40</DoZaplaty></Rozliczenie><Platnosc><ZnacznikZaplatyCzesciowej>1"
                  "</ZnacznikZaplatyCzesciowej>" +
                      parts + "</Platnosc>",
                  "Do zapłaty: 40,00 PLN"},
             Case{"<Platnosc><ZnacznikZaplatyCzesciowej>2</ZnacznikZaplatyCzesciowej>" + parts + "</Platnosc>",
                  "Zapłacono: 100,00 PLN"},
             Case{"<Platnosc><Zaplacono>1</Zaplacono><DataZaplaty>2026-01-09</DataZaplaty></Platnosc>",
                  "Zapłacono: 100,00 PLN"},
         }) {
        const auto data = build(synced(c.fa), pdf_test::sample_company());
        EXPECT_EQ(data["amount_due_text"], c.text) << c.fa;
    }
    const auto english =
        build(synced("<Platnosc><ZnacznikZaplatyCzesciowej>1</ZnacznikZaplatyCzesciowej>" + parts + "</Platnosc>"),
              pdf_test::sample_company(), options(PdfLanguage::En));
    EXPECT_EQ(english["amount_due_text"], "Total amount due: 100.00 PLN");
}

// Two rates are at work. The invoice rate converts the amount due: 1230 * 4.2937 = 5281.251,
// printed as 5,281.25. The VAT rate of 0.5 converts only the VAT column and is chosen so that a
// single row lands exactly on half a grosz.
TEST(PdfDocumentData, ForeignCurrency) {
    auto details = pdf_test::sample_invoice();
    auto& invoice = details.invoice;
    invoice.currency_code = "EUR";
    invoice.exchange_rate_info = models::ExchangeRateInfo{4.2937, "2026-12-14", "241/A/NBP/2026"};
    invoice.vat_exchange_rate = 0.5;
    // Two rows of one FA(3) field: the second takes the rounding difference.
    details.vat_summary.clear();
    // The last amount is written 0.0 because all pairs in the braces need the same type; a plain 0
    // would make a pair with an int and the list would not compile.
    for (auto [rate, vat] : {std::pair{"23", 0.01}, std::pair{"22", 0.01}, std::pair{"zw", 0.0}}) {
        models::InvoiceVatSummary row;
        row.vat_rate = rate;
        row.vat_amount = vat;
        details.vat_summary.push_back(row);
    }
    const auto data = build(details, pdf_test::sample_company(), options(PdfLanguage::En));
    EXPECT_EQ(data["exchange_rate_text"], "1 EUR = 4.2937 PLN");
    EXPECT_EQ(data["exchange_rate_table_no_text"], "241/A/NBP/2026");
    EXPECT_EQ(data["amount_due_pln_text"], "(5,281.25 PLN at rate 4.2937 PLN/EUR)");
    EXPECT_EQ(data["has_vat_pln"], true);
    EXPECT_EQ(data["vat_header"], (json{"VAT Rate", "Net", "VAT", "VAT in PLN", "Gross"}));
    // T = round2(0.02 * 0.5) = 0.01; the first row rounds 0.005 up, the second gets T - 0.01.
    EXPECT_EQ(data["vat_summary"][0]["vat_amount_pln"], "0.01");
    // Without this correction both rows would round up to 0.01 and add up to 0.02, against a total
    // of 0.01. The exempt row shows a dash instead of a zero.
    EXPECT_EQ(data["vat_summary"][1]["vat_amount_pln"], "0.00");
    EXPECT_EQ(data["vat_summary"][2]["vat_amount_pln"], "\u2014");
    EXPECT_EQ(data["vat_total_pln"], "0.01");

    details.vat_summary.pop_back();
    details.vat_summary.pop_back(); // only the exempt row is left
    // The row left is the former "23" row, and only this change makes it exempt. It keeps its VAT
    // of 0.01, so the column disappears because of the rate and not because the amount is zero.
    // Without the column the header is back to four entries.
    details.vat_summary[0].vat_rate = "zw";
    const auto exempt = build(details, pdf_test::sample_company());
    EXPECT_EQ(exempt["has_vat_pln"], false);
    EXPECT_EQ(exempt["vat_header"].size(), 4u);
    EXPECT_EQ(exempt["vat_total_pln"], "");
}

// "1 PLN = 1 PLN" says nothing: a złoty invoice prints no exchange rate.
TEST(PdfDocumentData, PlnInvoiceWithARate) {
    auto details = pdf_test::sample_invoice();
    // The rate is really set, so the empty texts follow from the currency and not from missing
    // data.
    details.invoice.exchange_rate_info = models::ExchangeRateInfo{1, "2026-12-14", std::nullopt};
    const auto data = build(details, pdf_test::sample_company());
    EXPECT_EQ(data["has_exchange_rate"], false);
    EXPECT_EQ(data["exchange_rate_text"], "");
    EXPECT_EQ(data["exchange_rate_date_text"], "");
    EXPECT_EQ(data["amount_due_pln_text"], "");
}

// Inputs that must give an error instead of a page. The full texts are compared, as they name the
// invoice or the field at fault.
TEST(PdfDocumentData, Failures) {
    auto received = pdf_test::sample_invoice();
    received.invoice.direction = app_lib::db::Direction::Received;
    // On a received invoice the contractor is the seller, so a missing one is an error.
    // IssuedInvoiceWithoutBuyer shows the milder case, where the missing contractor is the buyer
    // and only a warning is logged.
    received.contractor_snapshot.reset();
    EXPECT_EQ(build_pdf_data(received, pdf_test::sample_company(), {}).error().text(),
              "Faktura otrzymana 'FV/1/12/2026' nie ma kontrahenta (sprzedawcy) \u2014 nie można wygenerować PDF");

    auto infinite = pdf_test::sample_invoice();
    infinite.invoice.currency_code = "EUR";
    // The VAT of 230 times an infinite rate isn't finite. The message gives both factors, the
    // field and the invoice id, so that the bad rate can be found.
    infinite.invoice.vat_exchange_rate = INFINITY;
    EXPECT_EQ(build_pdf_data(infinite, pdf_test::sample_company(), {}).error().text(),
              "Nieprawidłowa wartość kwoty VAT w PLN (faktura id=7, pole P_14_1W): vat_amount=230, kurs=inf \u2014 "
              "wynik nie jest liczbą skończoną");

    auto nan_total = pdf_test::sample_invoice();
    nan_total.invoice.vat_total = NAN;
    EXPECT_EQ(build_pdf_data(nan_total, pdf_test::sample_company(), {}).error().text(),
              "Nieprawidłowa wartość kwoty: NaN");
}

TEST(PdfDocumentData, IssuedInvoiceWithoutBuyer) {
    auto details = pdf_test::sample_invoice();
    details.contractor_snapshot.reset();
    test_support::LogCapture logs;
    const auto data = build(details, pdf_test::sample_company());
    // The buyer object keeps its keys: the texts are empty strings and the list is an empty array.
    for (const auto& [key, value] : data["buyer"].items()) EXPECT_TRUE(value == "" || value == json::array()) << key;
    EXPECT_TRUE(
        logs.contains(Level::Warn, generator_log_target,
                      "Issued invoice 'FV/1/12/2026' has no contractor \u2014 buyer data will be empty in PDF"));
}

TEST(PdfDocumentData, PaymentDetails) {
    auto details = pdf_test::sample_invoice();
    // With no due date there is no row for it, so the expected list starts with the account.
    details.invoice.due_date.reset();
    details.invoice.is_split_payment = true;
    details.bank_accounts.clear();
    // Four snapshots for four outcomes. The one with only an IBAN prints the IBAN as stored and
    // its SWIFT code, neither in bold. The one with neither number nor IBAN is skipped with a
    // warning. Those of kind "other" use their name as the label, with the description on the next
    // row, and the one without a name or an identifier is skipped as well.
    models::BankAccountSnapshot iban_only;
    iban_only.account_name = "EUR";
    iban_only.iban = "PL61 1090 1014 0000 0712 1981 2874";
    iban_only.swift = "WBKPPLPP";
    models::BankAccountSnapshot empty_bank;
    empty_bank.account_name = "Pusty";
    models::BankAccountSnapshot card;
    card.kind = "other";
    card.account_name = "Karta";
    card.opis_rachunku = "przy odbiorze";
    models::BankAccountSnapshot nameless;
    nameless.kind = "other";
    nameless.account_name = "";
    details.bank_accounts = {iban_only, empty_bank, card, nameless};
    test_support::LogCapture logs;
    const auto data = build(details, pdf_test::sample_company(), options(PdfLanguage::En));
    EXPECT_EQ(data["payment_details"],
              (json{{{"label", "IBAN"}, {"value", "PL61 1090 1014 0000 0712 1981 2874"}, {"bold", false}},
                    {{"label", "SWIFT/BIC"}, {"value", "WBKPPLPP"}, {"bold", false}},
                    {{"label", "Karta"}, {"value", ""}, {"bold", true}},
                    {{"label", "Description"}, {"value", "przy odbiorze"}, {"bold", false}},
                    {{"label", "Split payment"}, {"value", "Yes"}, {"bold", true}}}));
    EXPECT_TRUE(logs.contains(Level::Warn, generator_log_target,
                              "Bank account snapshot 'Pusty' has no account_number or iban; skipping snapshot "
                              "details in PDF"));
    EXPECT_TRUE(logs.contains(Level::Warn, generator_log_target,
                              "Other-payment snapshot has neither a name nor an identifier; skipping in PDF"));
    // Two letters at the start mark an IBAN: it is cut into fours from the left, the case of the
    // letters is kept, and a shorter rest stands last, as in "DE89 ... 0130 00". Spaces around the
    // text are dropped, and a text too short to group comes back whole.
    EXPECT_EQ(format_account_number("pl61109010140000071219812874"), "pl61 1090 1014 0000 0712 1981 2874");
    EXPECT_EQ(format_account_number(" 12 "), "12");
    EXPECT_EQ(format_account_number("DE89370400440532013000"), "DE89 3704 0044 0532 0130 00");
}

// An invoice paid to a factor names the factor's account as such.
TEST(PdfDocumentData, FactorAccount) {
    auto details = pdf_test::sample_invoice();
    details.bank_accounts[0].account_name = "Rachunek faktora";
    const auto data = build(details, pdf_test::sample_company(), options(PdfLanguage::En));
    // Index 1, because the due date takes row 0. The account name alone changes the label; the
    // number and the bold type stay as for an ordinary account.
    EXPECT_EQ(data["payment_details"][1],
              (json{{"label", "Factor's account"}, {"value", "61 1090 1014 0000 0712 1981 2874"}, {"bold", true}}));
}

TEST(PdfDocumentData, DiscountsCorrectionsFlagsAndExtraText) {
    auto details = pdf_test::sample_invoice();
    auto second = details.line_items[0];
    second.discount_percent = 0;
    details.line_items.push_back(second);
    auto company = pdf_test::sample_company();
    // Mixed line ends on purpose: the carriage returns go, the blank line between A and B stays as
    // an empty string, and the final newline adds no fourth line.
    company.invoice_extra_text = "A\r\n\r\nB\n";
    details.invoice.contractor_is_jst = true;
    details.invoice.contractor_is_gv = true;
    details.invoice.correction_type = "2";
    auto data = build(details, company);
    EXPECT_EQ(data["has_discount"], false); // a discount of 0 alone does not count
    EXPECT_EQ(data["invoice_extra_text_lines"], (json{"A", "", "B"}));
    EXPECT_EQ(data["buyer_flags_text"],
              "Faktura dotyczy jednostki podrzędnej JST: TAK   \u00b7   Faktura dotyczy członka grupy GV: TAK");
    EXPECT_EQ(data["correction_type_text"], "w dacie wystawienia korekty");
    // Empty because no correction links are set yet, even though a correction type is already
    // given and printed.
    EXPECT_EQ(data["correction_original_text"], "");

    // From here on the same details are changed step by step and built again, so the later
    // expectations depend on the earlier edits. One real discount of 5 brings the column in for
    // every row, which is why the second line now prints its 0%.
    details.line_items[0].discount_percent = 5;
    details.invoice.invoice_type = InvoiceType::VatCorrecting;
    details.invoice.correction_reason = "Błędna cena";
    // The first link has a KSeF number and the second has none, so the text shows both forms: the
    // KSeF part is left out where there is no number, and the links are joined with a semicolon.
    models::InvoiceCorrectionLink first;
    first.original_invoice_number = "FV/1";
    first.original_issue_date = "2026-11-02";
    first.original_ksef_number = "5260250274-20261102-0100A0B1C2D3-4F";
    models::InvoiceCorrectionLink other;
    other.original_invoice_number = "FV/2";
    other.original_issue_date = "2026-11-03";
    details.correction_links = {first, other};
    data = build(details, company);
    EXPECT_EQ(data["items_header"][5], "Rabat");
    EXPECT_EQ(data["line_items"][1]["discount"], "0%");
    EXPECT_EQ(data["correction_original_text"],
              "FV/1 (2026-11-02), KSeF: 5260250274-20261102-0100A0B1C2D3-4F; FV/2 (2026-11-03)");
    EXPECT_EQ(data["correction_reason"], "Błędna cena");

    // On a received invoice the contractor takes the seller's place. The company's own extra text
    // and logo don't belong on it, so both are left out even though the text is still set and an
    // SVG logo is asked for.
    details.invoice.direction = app_lib::db::Direction::Received;
    data = build(details, company, options(PdfLanguage::Pl, KsefQrMode::None, LogoFormat::Svg));
    EXPECT_EQ(data["invoice_extra_text_lines"], json::array());
    EXPECT_EQ(data["has_logo"], false);
    EXPECT_EQ(data["seller"]["name"], "Klient SA");
}

// A synchronised invoice prints what its document states, the rarely used
// statements included; each stands in the data as the page shows it.
TEST(PdfDocumentData, ASynchronisedDocumentsRareStatements) {
    auto details = pdf_test::sample_invoice();
    details.invoice.ksef_status = KsefStatus::Synced;
    details.invoice.direction = app_lib::db::Direction::Received;
    // One document packs in many optional elements, and the company passed to the build differs
    // from its parties. The names "Sprzedawca" and "Nabywca" below therefore show that both sides
    // are read from the xml.
    details.xml_content =
        R"x(<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>
</Naglowek><Podmiot1><NrEORI>PL123</NrEORI><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Sprzedawca</Nazwa>
</DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>ul. Prosta 1</AdresL1></Adres>
<StatusInfoPodatnika>1</StatusInfoPodatnika></Podmiot1><Podmiot2><DaneIdentyfikacyjne><NIP>7251801126</NIP>
<Nazwa>Nabywca</Nazwa></DaneIdentyfikacyjne><JST>2</JST><GV>2</GV></Podmiot2><PodmiotUpowazniony><NrEORI>PL999</NrEORI>
<DaneIdentyfikacyjne><NIP>1111111111</NIP><Nazwa>Komornik Jan</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju>
<AdresL1>ul. Sądowa 1</AdresL1></Adres><DaneKontaktowe><EmailPU>k@sad.pl</EmailPU></DaneKontaktowe><RolaPU>2</RolaPU>
</PodmiotUpowazniony><Fa><KodWaluty>PLN</KodWaluty><P_1>2026-01-10</P_1><P_2>KOR/1</P_2><OkresFa>
<P_6_Od>2026-01-01</P_6_Od><P_6_Do>2026-01-31</P_6_Do></OkresFa><P_13_7>100</P_13_7><P_15>100</P_15><Adnotacje>
<P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie><P_19>1</P_19><P_19A>art. 43 ust. 1 pkt 37</P_19A>
</Zwolnienie><NoweSrodkiTransportu><P_22>1</P_22><P_42_5>1</P_42_5><NowySrodekTransportu><P_22A>2025-12-01</P_22A>
<P_NrWierszaNST>1</P_NrWierszaNST><P_22BMK>Skoda</P_22BMK><P_22B>120</P_22B></NowySrodekTransportu>
</NoweSrodkiTransportu><P_23>1</P_23><PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje>
<RodzajFaktury>KOR</RodzajFaktury><PrzyczynaKorekty>zła nazwa</PrzyczynaKorekty><TypKorekty>1</TypKorekty>
<DaneFaKorygowanej><DataWystFaKorygowanej>2025-12-20</DataWystFaKorygowanej><NrFaKorygowanej>FV/9</NrFaKorygowanej>
<NrKSeFN>1</NrKSeFN></DaneFaKorygowanej><NrFaKorygowany>FV/9/2025</NrFaKorygowany><Podmiot1K><DaneIdentyfikacyjne>
<NIP>5260250274</NIP><Nazwa>Stara nazwa</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju>
<AdresL1>ul. Stara 2</AdresL1></Adres></Podmiot1K><P_15ZK>80</P_15ZK><ZaliczkaCzesciowa><P_6Z>2025-12-05</P_6Z>
<P_15Z>40</P_15Z></ZaliczkaCzesciowa><FP>1</FP><TP>1</TP><FakturaZaliczkowa>
<NrKSeFFaZaliczkowej>5260250274-20251205-0100A0B1C2D3-4F</NrKSeFFaZaliczkowej></FakturaZaliczkowa>
<ZwrotAkcyzy>1</ZwrotAkcyzy><FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_11>100</P_11><P_12>zw</P_12>
</FaWiersz><Platnosc><TerminPlatnosci><TerminOpis><Ilosc>14</Ilosc><Jednostka>dni</Jednostka>
<ZdarzeniePoczatkowe>od doręczenia</ZdarzeniePoczatkowe></TerminOpis></TerminPlatnosci><FormaPlatnosci>6</FormaPlatnosci>
<RachunekBankowy><NrRB>61109010140000071219812874</NrRB><RachunekWlasnyBanku>2</RachunekWlasnyBanku></RachunekBankowy>
<Skonto><WarunkiSkonta>zapłata w 7 dni</WarunkiSkonta><WysokoscSkonta>2%</WysokoscSkonta></Skonto>
<LinkDoPlatnosci>https://pay.example/1</LinkDoPlatnosci><IPKSeF>ABC123</IPKSeF></Platnosc><WarunkiTransakcji>
<NrPartiiTowaru>P-1</NrPartiiTowaru><PodmiotPosredniczacy>1</PodmiotPosredniczacy></WarunkiTransakcji></Fa></Faktura>)x";
    const auto data = build(details, pdf_test::sample_company());
    EXPECT_EQ(data["seller"]["name"], "Sprzedawca");
    EXPECT_EQ(data["buyer"]["name"], "Nabywca");
    // The dump is compact, keeps Polish letters unescaped and sorts object keys, so "label" stands
    // directly before "value" and a pair can be searched as one string. A match shows that the
    // statement is in the data, not under which key.
    const std::string text = data.dump();
    // The delimiter x is needed: the value "(14 dni, od doręczenia)" contains a bracket followed
    // by a quote, which would end a raw string without a delimiter. Bare amounts are expected
    // formatted, so 80 becomes "80,00 PLN", and the advance part gets a dash in the cell for which
    // the document has no value.
    for (const char* shown :
         {R"x("label":"Poprawny numer faktury korygowanej","value":"FV/9/2025")x",
          R"x("label":"Kwota przed korektą","value":"80,00 PLN")x",
          R"x("value":"Stara nazwa, NIP: 5260250274, ul. Stara 2")x",
          R"x("label":"Okres","value":"2026-01-01 – 2026-01-31")x",
          "EORI: PL123",
          "Status podatnika: w stanie likwidacji",
          R"x("rola_text":"Podmiot upoważniony: Komornik sądowy")x",
          "EORI: PL999",
          "k@sad.pl",
          "Zwolnienie z podatku (przepis ustawy): art. 43 ust. 1 pkt 37",
          "Wewnątrzwspólnotowa dostawa nowych środków transportu",
          "Obowiązek z art. 42 ust. 5 ustawy: Tak",
          "Data dopuszczenia do użytku: 2025-12-01, Pozycja faktury: 1, Marka: Skoda, Przebieg: 120",
          "VAT: Faktura WE uproszczona na mocy art. 135-138 ustawy o ptu",
          "Faktura, o której mowa w art. 109 ust. 3d ustawy",
          "Istniejące powiązania między nabywcą a dostawcą (TP)",
          "Informacja dla rolników o zwrocie akcyzy zawartej w cenie oleju napędowego",
          "Dostawa przez podmiot pośredniczący (art. 22 ust. 2d ustawy)",
          R"x("label":"Termin płatności","value":"(14 dni, od doręczenia)")x",
          R"x("label":"Rachunek własny banku","value":"rachunek do pobrania należności od nabywcy")x",
          R"x("label":"Skonto","value":"zapłata w 7 dni: 2%")x",
          R"x("label":"Link do płatności","value":"https://pay.example/1")x",
          R"x("label":"Identyfikator płatności KSeF","value":"ABC123")x",
          "5260250274-20251205-0100A0B1C2D3-4F",
          R"x(["2025-12-05","40,00","—"])x",
          R"x("label":"Partia towaru","value":"P-1")x"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
}

TEST(PdfDocumentData, KsefAndPaymentCodes) {
    auto details = pdf_test::sample_invoice();
    // The number is set for both builds, and the status is left as in the sample. The differences
    // below therefore come from the QR mode alone: offline hides the label and the number that the
    // accepted mode prints.
    details.invoice.ksef_number = "5260250274-20261215-0100A0B1C2D3-4F";
    auto offline = build(details, pdf_test::sample_company(), options(PdfLanguage::Pl, KsefQrMode::Offline));
    EXPECT_EQ(offline["has_qr_code"], true);
    EXPECT_EQ(offline["is_offline_qr"], true);
    EXPECT_EQ(offline["has_certificate_qr"], false);
    EXPECT_EQ(offline["ksef_label"], "");
    EXPECT_EQ(offline["ksef_number_text"], "");

    auto accepted = build(details, pdf_test::sample_company(),
                          options(PdfLanguage::Pl, KsefQrMode::Accepted, LogoFormat::Png, true));
    EXPECT_EQ(accepted["ksef_label"], "Weryfikacja KSeF");
    EXPECT_EQ(accepted["ksef_number_text"], "Numer KSeF: 5260250274-20261215-0100A0B1C2D3-4F");
    EXPECT_EQ(accepted["verification_code_text"], "");
    EXPECT_EQ(accepted["logo_filename"], "logo.png");
    EXPECT_EQ(accepted["has_payment_qr"], true);
    // With the overflow flag set to true the payment code is still printed, but the caption asks
    // the reader to type the amount at the bank. DomesticInvoice, where the flag is unset, has the
    // ordinary caption.
    EXPECT_EQ(accepted["payment_qr_caption"], "Zeskanuj i wpisz kwotę w banku");
}

} // namespace
} // namespace pdf_document_data_test
