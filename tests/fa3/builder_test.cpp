// The FA(3) writer: every kind of invoice it writes passes the official
// schema, reads back through the FA(3) reader, and keeps its exact layout;
// the refusals come in the writer's order with their exact texts.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/models/party_address.hpp"
#include "fa3/builder.hpp"
#include "fa3/fa_invoice.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "version.hpp"
#include "xml/address_lines.hpp"

namespace {

using namespace app_lib::db::models;
using namespace app_lib::invoice_xml;
using namespace app_lib::xml;
using app_lib::Result;
using app_lib::db::InvoiceType;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::log::Level;
using test_support::LogCapture;

// Log target that the warning checks pass to LogCapture together with the exact text; a warning
// logged under another target would not satisfy them.
constexpr std::string_view builder_target = "app_lib::invoice_xml::builder";
// Shared KSeF number for links to already sent invoices. It is a string_view, so the places that
// fill a link's field build a std::string from it explicitly.
constexpr std::string_view ksef_number = "5265877635-20250626-010080DD2B5E-26";

// Builds a net-priced line; tests that need another shape overwrite fields afterwards. The unit is
// preset to "szt.", so a test about a missing unit has to reset it.
InvoiceLineItem line(std::int64_t number, std::string name, double quantity, double price, std::string rate) {
    InvoiceLineItem l;
    l.line_number = number;
    l.name = std::move(name);
    l.quantity = quantity;
    l.unit_net_price = price;
    // Net is quantity times price rounded to two decimals: 1.5 × 100 gives 15000 hundredths, hence
    // 150.00. Nothing recomputes it later, so a test that edits quantity or price must also set
    // net_amount if the two are meant to agree.
    l.net_amount = std::round(quantity * price * 100) / 100;
    l.vat_rate = std::move(rate);
    l.unit = "szt.";
    return l;
}

// Builds one row of the VAT summary from amounts the caller has already worked out; the VAT is not
// derived from the rate. It does not touch invoice.gross_total, so a case that replaces the
// summary sets the invoice total itself.
InvoiceVatSummary summary(std::string rate, double net, double vat) {
    InvoiceVatSummary s;
    s.vat_rate = std::move(rate);
    s.net_amount = net;
    s.vat_amount = vat;
    s.gross_amount = net + vat;
    return s;
}

// One invoice with every input of the writer.
struct Doc {
    Invoice invoice;
    std::vector<InvoiceLineItem> lines;
    std::vector<InvoiceVatSummary> vat_summary;
    CompanyConfig company;
    // Optional because an invoice without a buyer is also written: after a reset, Podmiot3 follows
    // Podmiot1 directly.
    std::optional<ContractorSnapshot> buyer;
    std::vector<BankAccountSnapshot> accounts;
    std::vector<InvoiceAdvanceLink> advances;
    std::vector<InvoiceCorrectionLink> corrections;
    std::vector<AdditionalSubject> parties;
    std::vector<PaymentAdjustment> settlement;

    // Starts from a domestic VAT invoice the writer accepts, so a test changes just what it is
    // about. The amounts agree: one line of 1.5 × 100 = 150 net, 34.5 VAT at 23%, 184.5 gross.
    // Changing a default here shifts the exact texts expected in many tests below.
    Doc() {
        // This id is quoted in one refusal text ("faktura id=7"), so it cannot change alone.
        invoice.id = 7;
        invoice.invoice_number = "FV/2026/12/001";
        invoice.issue_date = "2026-12-17";
        invoice.sale_date = "2026-12-16";
        invoice.currency_code = "PLN";
        invoice.gross_total = 184.5;
        // Quotes and an ampersand in the name make the exact-layout test cover escaping in line
        // text; the company name below does the same for angle brackets.
        lines.push_back(line(1, "Usługa \"premium\" & wsparcie", 1.5, 100, "23"));
        vat_summary.push_back(summary("23", 150, 34.5));
        company.company_name = "Firma & Syn <Sp. z o.o.>";
        company.nip = "5260250274";
        company.street = "Długa";
        company.building_number = "5";
        company.apartment_number = "12";
        company.postal_code = "00-001";
        company.city = "Warszawa";
        company.country_code = "PL";
        ContractorSnapshot b;
        b.name = "Odbiorca S.A.";
        b.tax_id_type = "NIP";
        b.nip = "1234563218";
        b.street = "Krótka";
        b.building_number = "7";
        b.postal_code = "30-001";
        b.city = "Kraków";
        b.country_code = "PL";
        buyer = b;
    }

    // Hands the fields to the writer unchanged and in its argument order. Being const, it can be
    // called again after each edit of the same Doc, which many tests do.
    Result<std::string> build() const {
        return build_invoice_xml(invoice, lines, vat_summary, company, buyer, accounts, advances, corrections, parties,
                                 settlement);
    }
    // For documents that must be accepted. A refusal fails the test with the writer's text and
    // yields an empty string, so the error state is never dereferenced and the test can run on to
    // its other checks.
    std::string text() const {
        auto built = build();
        EXPECT_TRUE(built) << (built ? "" : built.error().text());
        return built ? *built : std::string();
    }
    // Counterpart of text() for documents that must be refused: an unexpected success fails the
    // test and yields an empty string instead of reading an error that is not there.
    std::string error() const {
        auto built = build();
        EXPECT_FALSE(built);
        return built ? std::string() : built.error().text();
    }
};

// Carries both forms of the number, the IBAN being the plain number with "PL" in front. That
// difference lets a test see which of the two was written, depending on use_iban.
BankAccountSnapshot bank_account() {
    BankAccountSnapshot a;
    a.account_name = "Konto główne";
    a.account_number = "61109010140000071219812874";
    a.iban = "PL61109010140000071219812874";
    a.swift = "WBKPPLPP";
    a.bank_name = "Santander";
    return a;
}

// Leaves the identifier itself empty: the caller fills nip for type "NIP" or tax_id_value for
// "IDWEW" and "VAT_EU". Several refusal cases use the party just as it comes from here, because
// the missing identifier is the fault they need.
AdditionalSubject party(std::string name, std::string type, std::int64_t rola, std::int64_t sort_order) {
    AdditionalSubject p;
    p.name = std::move(name);
    p.tax_id_type = std::move(type);
    p.country_code = "PL";
    p.rola = rola;
    p.sort_order = sort_order;
    return p;
}

// The element's text as written, from its start tag to its end tag, with the
// indentation of its start line taken off every line.
std::string element(const std::string& doc, std::string_view name) {
    // Looks for the bare tag, so an element written with attributes, such as KodFormularza, is not
    // found. With several elements of the same name the first one is taken.
    auto start = doc.find(fmt::format("<{}>", name));
    // A readable marker instead of an empty string, so a failed comparison shows which element was
    // absent.
    if (start == std::string::npos) return "(no " + std::string(name) + ")";
    auto end = doc.find(fmt::format("</{}>", name), start);
    // When the tag is on the first line, rfind returns npos and adding 1 wraps to 0, which is the
    // correct line start.
    std::size_t line_start = doc.rfind('\n', start) + 1;
    std::size_t indent = start - line_start;
    std::string out;
    // The 3 covers "</" and ">" around the name: for "GTU" the end tag is 3 + 3 = 6 characters.
    // The view points into doc; the text is copied piece by piece into out.
    std::string_view body(doc.data() + start, end + name.size() + 3 - start);
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        auto piece = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // The first piece begins at the tag itself and has no indentation to lose. For the others,
        // min limits the cut to the spaces that are really there, so text on a line indented less
        // than the start tag is not eaten.
        if (pos > 0) piece.remove_prefix(std::min(indent, piece.find_first_not_of(' ')));
        out.append(piece);
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        pos = nl + 1;
    }
    return out;
}

// Matches the raw text including line breaks and indentation. A search such as "</Podmiot1>\n
// <Podmiot3>" therefore also proves that the two elements are neighbours and at which depth they
// stand.
bool has(const std::string& doc, std::string_view text) { return doc.find(text) != std::string::npos; }

// The offline schema check of the document: empty when it validates.
std::string schema_errors(const std::string& doc) { return test_support::xsd_errors_of("fa3", doc); }

// Fixture that freezes the time for tests that build a document, because the header carries the
// creation time and the expected texts are compared exactly.
class Writer : public ::testing::Test {
  protected:
    // 2026-12-17 08:05:04.700 UTC. The 700 ms are there on purpose of the format: the header is
    // expected as 08:05:04Z, with the fraction cut rather than rounded up to 05.
    app_lib::util::FixedClock clock{app_lib::util::SysTime{
        std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 17} + std::chrono::hours{8} +
        std::chrono::minutes{5} + std::chrono::seconds{4} + std::chrono::milliseconds{700}}};
    // Has to stay below clock: members are initialised in declaration order and destroyed in
    // reverse, so the clock exists before it is installed and outlives the scope.
    app_lib::util::ScopedClock pinned{clock};
};

// ---- the whole document

TEST_F(Writer, WritesTheExactFrame) {
    Doc d;
    // The raw string needs the delimiter x because the text contains )" in kodSystemowy="FA (3)",
    // which would end a plain R"( literal. The text is also a fmt pattern: its single {} takes the
    // program version, and a literal brace added here would have to be doubled. No newline follows
    // the closing tag.
    const std::string expected = fmt::format(R"x(<?xml version="1.0" encoding="UTF-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
  <Naglowek>
    <KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza>
    <WariantFormularza>3</WariantFormularza>
    <DataWytworzeniaFa>2026-12-17T08:05:04Z</DataWytworzeniaFa>
    <SystemInfo>Tolvka/{}</SystemInfo>
  </Naglowek>
  <Podmiot1>
    <DaneIdentyfikacyjne>
      <NIP>5260250274</NIP>
      <Nazwa>Firma &amp; Syn &lt;Sp. z o.o.&gt;</Nazwa>
    </DaneIdentyfikacyjne>
    <Adres>
      <KodKraju>PL</KodKraju>
      <AdresL1>Długa 5/12</AdresL1>
      <AdresL2>00-001 Warszawa</AdresL2>
    </Adres>
  </Podmiot1>
  <Podmiot2>
    <DaneIdentyfikacyjne>
      <NIP>1234563218</NIP>
      <Nazwa>Odbiorca S.A.</Nazwa>
    </DaneIdentyfikacyjne>
    <Adres>
      <KodKraju>PL</KodKraju>
      <AdresL1>Krótka 7</AdresL1>
      <AdresL2>30-001 Kraków</AdresL2>
    </Adres>
    <JST>2</JST>
    <GV>2</GV>
  </Podmiot2>
  <Fa>
    <KodWaluty>PLN</KodWaluty>
    <P_1>2026-12-17</P_1>
    <P_2>FV/2026/12/001</P_2>
    <P_6>2026-12-16</P_6>
    <P_13_1>150.00</P_13_1>
    <P_14_1>34.50</P_14_1>
    <P_15>184.50</P_15>
    <Adnotacje>
      <P_16>2</P_16>
      <P_17>2</P_17>
      <P_18>2</P_18>
      <P_18A>2</P_18A>
      <Zwolnienie>
        <P_19N>1</P_19N>
      </Zwolnienie>
      <NoweSrodkiTransportu>
        <P_22N>1</P_22N>
      </NoweSrodkiTransportu>
      <P_23>2</P_23>
      <PMarzy>
        <P_PMarzyN>1</P_PMarzyN>
      </PMarzy>
    </Adnotacje>
    <RodzajFaktury>VAT</RodzajFaktury>
    <FaWiersz>
      <NrWierszaFa>1</NrWierszaFa>
      <P_7>Usługa &quot;premium&quot; &amp; wsparcie</P_7>
      <P_8A>szt.</P_8A>
      <P_8B>1.50</P_8B>
      <P_9A>100.00</P_9A>
      <P_11>150.00</P_11>
      <P_12>23</P_12>
    </FaWiersz>
  </Fa>
</Faktura>)x",
                                             app_lib::version);
    auto doc = d.text();
    // Compares the whole text, so a change in element order, indentation, number format or
    // escaping shows up here even when the schema would still accept the document.
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(schema_errors(doc), "");
}

// Each case changes the basic invoice into one kind the writer must get past
// the official schema.
struct SchemaCase {
    // Becomes part of the GoogleTest name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // Receives a freshly built Doc, so cases do not influence one another and may run in any
    // order.
    std::function<void(Doc&)> change;
};

// Cases for SchemaValid, each starting from the default invoice. The correction case is also
// picked out by its name in ReadsBackThroughTheReader, so renaming it means changing both places.
const SchemaCase schema_cases[] = {
    {"vat_paid_with_bank_accounts",
     [](Doc& d) {
         d.invoice.is_paid = true;
         d.invoice.payment_method = "transfer";
         d.invoice.due_date = "2026-12-31";
         d.invoice.issue_place = "Warszawa";
         // The "<" in the notes would break the XML if it were written unescaped.
         d.invoice.notes = "Dziękujemy <3";
         d.accounts = {bank_account()};
         d.lines[0].pkwiu = "62.01.11.0";
         d.lines[0].cn_code = "8471";
         d.lines[0].discount_percent = 15;
     }},
    {"correction_with_lines_before_and_after",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::VatCorrecting;
         d.invoice.correction_reason = "Błędna cena";
         d.invoice.correction_type = "2";
         d.invoice.correction_period = "grudzień 2026";
         // Two states of the same item: the first line, flagged below as the state before the
         // correction, at 100, and the second at 80.
         d.lines = {line(1, "Usługa", 1, 100, "23"), line(2, "Usługa", 1, 80, "23")};
         d.lines[0].is_before_correction = true;
         // The summary of a correction holds the difference, not the new value: 80 − 100 = −20
         // net, 23% of that is −4.6, and the total is −24.6.
         d.vat_summary = {summary("23", -20, -4.6)};
         d.invoice.gross_total = -24.6;
         // One corrected invoice has a KSeF number and the other has none, so both ways of
         // referring to an original go through the schema.
         InvoiceCorrectionLink known, unknown;
         known.original_invoice_number = "FV/2026/11/001";
         known.original_issue_date = "2026-11-30";
         known.original_ksef_number = std::string(ksef_number);
         unknown.original_invoice_number = "FV/2026/10/004";
         unknown.original_issue_date = "2026-10-31";
         d.corrections = {known, unknown};
     }},
    {"advance", [](Doc& d) { d.invoice.invoice_type = InvoiceType::Advance; }},
    {"settlement_with_advances",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::Settlement;
         // As with corrections, one advance is known by its KSeF number and the other just by its
         // own invoice number.
         InvoiceAdvanceLink sent, local;
         sent.advance_ksef_number = std::string(ksef_number);
         local.advance_invoice_number = "FZ/2026/11/003";
         d.advances = {sent, local};
     }},
    {"margin",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::Margin;
         d.invoice.margin_procedure_type = "ART";
     }},
    {"reverse_charge",
     [](Doc& d) {
         d.invoice.is_reverse_charge = true;
         // Reverse-charge rate "oo": the line is worth 2 × 50 = 100, the summary has no VAT, and
         // so gross equals net.
         d.lines = {line(1, "Złom stalowy", 2, 50, "oo")};
         d.vat_summary = {summary("oo", 100, 0)};
         d.invoice.gross_total = 100;
     }},
    {"split_payment",
     [](Doc& d) {
         d.invoice.is_split_payment = true;
         d.invoice.payment_method = "transfer";
         d.accounts = {bank_account()};
         d.lines[0].gtu_code = "GTU_12";
     }},
    {"foreign_currency_and_foreign_buyer",
     [](Doc& d) {
         d.invoice.currency_code = "EUR";
         // The rate for VAT in złoty (4.2512) and the agreed rate in exchange_rate_info (4.25) are
         // separate inputs that land in different elements, so they are given different values.
         d.invoice.vat_exchange_rate = 4.2512;
         d.invoice.exchange_rate_info = ExchangeRateInfo{4.25, "2026-12-15", "241/A/NBP/2026"};
         d.lines[0].gtu_code = "GTU_12";
         d.buyer->tax_id_type = "VAT_EU";
         d.buyer->nip.reset();
         // The EU number carries its country in the first two characters; the writer splits it
         // into KodUE and NrVatUE.
         d.buyer->tax_id_value = "DE123456789";
         d.buyer->country_code = "DE";
         d.buyer->address_line1 = "Hauptstraße 1";
         d.buyer->address_line2 = "10115 Berlin";
         d.invoice.use_iban = true;
         d.invoice.payment_method = "transfer";
         d.accounts = {bank_account()};
     }},
    {"further_parties",
     [](Doc& d) {
         // Four parties, each with a different kind of identifier: NIP, internal number, EU VAT
         // number and none at all.
         auto factor = party("Faktor S.A.", "NIP", 1, 1);
         factor.nip = "5260250274";
         factor.street = "Prosta";
         factor.building_number = "1";
         factor.postal_code = "00-850";
         factor.city = "Warszawa";
         auto unit = party("Oddział Kraków", "IDWEW", 2, 2);
         unit.tax_id_value = "1234567890-00001";
         unit.udzial = "50";
         auto recipient = party("Empfänger GmbH", "VAT_EU", 3, 3);
         recipient.tax_id_value = "DE811907980";
         recipient.country_code = "DE";
         recipient.address_line1 = "Marktplatz 3";
         auto payer = party("Jan Kowalski", "NONE", 4, 4);
         payer.nr_klienta = "K-17";
         // The marker has to accompany the role description; with a blank marker the writer drops
         // the description and logs a warning.
         payer.rola_inna = "1";
         payer.opis_roli = "Płatnik zastępczy";
         d.parties = {factor, unit, recipient, payer};
     }},
    {"settlement_items",
     [](Doc& d) {
         // 184.5 + 50 − 1200 = −965.5: the deductions exceed what is owed, so this case covers the
         // DoRozliczenia ending rather than DoZaplaty.
         d.settlement = {{PaymentAdjustmentKind::Charge, 50, "Kaucja za palety"},
                         {PaymentAdjustmentKind::Deduction, 1200, "Nadpłata z faktury FV/1"}};
     }},
    {"exempt_lines_and_zero_rates",
     [](Doc& d) {
         // Exempt, export, intra-EU and outside-country rates together. No row carries VAT, so the
         // total is the plain sum of nets: 150 + 10 + 10 + 10 = 180.
         d.lines = {line(1, "Szkolenie", 1, 100, "zw"), line(2, "Kurs", 1, 50, "zw"), line(3, "Eksport", 1, 10, "0 EX"),
                    line(4, "WDT", 1, 10, "0 WDT"), line(5, "Usługa poza kraj", 1, 10, "np II")};
         // Two lines with different kinds of exemption basis, although the document takes one;
         // ExemptionBases checks which of them is kept.
         d.lines[0].vat_exemption_reason_type = "directive";
         d.lines[0].vat_exemption_reason = "art. 132 ust. 1 lit. i dyrektywy 2006/112/WE";
         d.lines[1].vat_exemption_reason_type = "statute";
         d.lines[1].vat_exemption_reason = "art. 43 ust. 1 pkt 29 ustawy o VAT";
         d.vat_summary = {summary("zw", 150, 0), summary("0 EX", 10, 0), summary("0 WDT", 10, 0),
                          summary("np II", 10, 0)};
         d.invoice.gross_total = 180;
     }},
    {"other_payment",
     [](Doc& d) {
         // No payment_description is set; the account of kind "other" supplies the text, which
         // PaymentSection shows as "Karta: 1234".
         d.invoice.payment_method = "other";
         BankAccountSnapshot card;
         card.kind = "other";
         card.account_name = "Karta";
         card.identifier = "1234";
         d.accounts = {card};
     }},
    {"foreign_seller",
     [](Doc& d) {
         d.company.country_code = "DE";
         // With a country other than Poland and a first address line, the structured parts are not
         // required, so building number and city can be emptied. Without this line the same seller
         // would be refused for an incomplete address.
         d.company.address_line1 = "Unter den Linden 5";
         d.company.building_number.clear();
         d.company.city.clear();
     }},
};

// Joins the pinned clock of Writer with the table's parameter, so each case gets a fixture of its
// own.
class SchemaValid : public Writer, public ::testing::WithParamInterface<SchemaCase> {};

TEST_P(SchemaValid, PassesTheOfficialSchema) {
    Doc d;
    GetParam().change(d);
    auto doc = d.text();
    // Prints the whole document on failure, because a schema message alone seldom shows what was
    // written around the bad element.
    EXPECT_EQ(schema_errors(doc), "") << doc;
}

// Names each test after its table row instead of a running number, so a single case can be
// selected with a filter.
INSTANTIATE_TEST_SUITE_P(Kinds, SchemaValid, ::testing::ValuesIn(schema_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills one correction with as many fields as fit together, writes it, parses it with the FA(3)
// reader and compares field by field with the input. It catches values that satisfy the schema but
// end up in the wrong element or lose precision.
TEST_F(Writer, ReadsBackThroughTheReader) {
    using namespace app_lib::ksef::xml_parser;
    Doc d;
    // Reuses the correction from the schema table, found by name. The match is required: the code
    // below edits lines[1], which exists only because that case replaces the single default line
    // with two.
    for (const auto& c : schema_cases)
        if (std::string_view(c.name) == "correction_with_lines_before_and_after") c.change(d);
    d.invoice.currency_code = "EUR";
    d.invoice.vat_exchange_rate = 4.2512;
    d.invoice.exchange_rate_info = ExchangeRateInfo{4.25, "2026-12-15", std::nullopt};
    d.invoice.is_paid = true;
    // Given explicitly and different from the issue date, because a paid invoice without a payment
    // date is written with its issue date and the mix-up would go unnoticed.
    d.invoice.payment_date = "2026-12-18";
    d.invoice.due_date = "2026-12-31";
    d.invoice.payment_method = "card";
    d.invoice.issue_place = "Gdańsk";
    d.invoice.is_split_payment = true;
    d.invoice.is_cash_accounting = true;
    d.lines[1].gtu_code = "GTU_12";
    d.lines[1].pkwiu = "62.01";
    d.accounts = {bank_account()};
    d.settlement = {{PaymentAdjustmentKind::Charge, 10, "Transport"}};
    // The party has a NIP, which the writer takes from nip, while the reader returns it in the
    // general tax_id_value field.
    auto subject = party("Płatnik Sp. z o.o.", "NIP", 3, 0);
    subject.nip = "5260250274";
    d.parties = {subject};

    auto parsed = parse_fa_xml(d.text());
    // ASSERT rather than EXPECT, because everything after it dereferences the parsed result.
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto& p = *parsed;
    EXPECT_EQ(p.invoice_number, d.invoice.invoice_number);
    EXPECT_EQ(p.issue_date, d.invoice.issue_date);
    EXPECT_EQ(p.sale_date, d.invoice.sale_date);
    EXPECT_EQ(p.issue_place, d.invoice.issue_place);
    EXPECT_EQ(p.currency_code, "EUR");
    EXPECT_EQ(p.invoice_type, InvoiceType::VatCorrecting);
    EXPECT_EQ(p.correction_reason, d.invoice.correction_reason);
    EXPECT_EQ(p.correction_type, d.invoice.correction_type);
    EXPECT_EQ(p.correction_period, d.invoice.correction_period);
    EXPECT_DOUBLE_EQ(p.gross_total, d.invoice.gross_total);
    // Compared exactly, not approximately: a rate with four decimals is written in full and so
    // parses back to the same double.
    EXPECT_EQ(p.vat_exchange_rate, 4.2512);
    EXPECT_EQ(p.exchange_rate, 4.25);
    EXPECT_TRUE(p.is_split_payment);
    EXPECT_TRUE(p.is_cash_accounting);
    // Flags that were left unset must come back false; the document states them with an explicit
    // 2, which must not be read as set.
    EXPECT_FALSE(p.is_reverse_charge);
    EXPECT_FALSE(p.is_self_billing);
    EXPECT_TRUE(p.is_paid);
    EXPECT_EQ(p.payment_date, "2026-12-18");
    EXPECT_EQ(p.due_date, "2026-12-31");
    EXPECT_EQ(p.payment_method, "card");
    EXPECT_EQ(p.generated_at, "2026-12-17T08:05:04Z");
    EXPECT_EQ(p.system_info, fmt::format("Tolvka/{}", app_lib::version));

    EXPECT_EQ(p.seller.name, d.company.company_name);
    EXPECT_EQ(p.seller.tax_id_value, d.company.nip);
    EXPECT_EQ(p.seller.country_code, "PL");
    ASSERT_TRUE(p.buyer);
    EXPECT_EQ(p.buyer->name, d.buyer->name);
    EXPECT_EQ(p.buyer->tax_id_value, d.buyer->nip);
    // City and postal code travel joined in one element ("30-001 Kraków"), so these two checks
    // prove that the reader splits the line back correctly.
    EXPECT_EQ(p.buyer->city, d.buyer->city);
    EXPECT_EQ(p.buyer->postal_code, d.buyer->postal_code);

    // The count is asserted before indexing, here and for the lists below, so a short list stops
    // the test instead of being read out of range.
    ASSERT_EQ(p.line_items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& got = p.line_items[i];
        const auto& sent = d.lines[i];
        // The reader's number is compared as unsigned 32-bit, so the model's signed 64-bit value
        // is cast to keep the comparison between like types.
        EXPECT_EQ(got.line_number, static_cast<std::uint32_t>(sent.line_number));
        EXPECT_EQ(got.name, sent.name);
        EXPECT_EQ(got.unit, sent.unit);
        EXPECT_EQ(got.pkwiu, sent.pkwiu);
        EXPECT_EQ(got.gtu_code, sent.gtu_code);
        EXPECT_DOUBLE_EQ(got.quantity, sent.quantity);
        EXPECT_DOUBLE_EQ(got.unit_net_price, sent.unit_net_price);
        EXPECT_DOUBLE_EQ(got.net_amount, sent.net_amount);
        EXPECT_EQ(got.vat_rate, sent.vat_rate);
        // Separates the two lines of the correction: the first must still be marked as the state
        // before, the second must not.
        EXPECT_EQ(got.is_before_correction, sent.is_before_correction);
    }
    ASSERT_EQ(p.vat_summary.size(), 1u);
    EXPECT_EQ(p.vat_summary[0].vat_rate, "23");
    // The minus sign of a correction's difference has to survive both directions.
    EXPECT_DOUBLE_EQ(p.vat_summary[0].net_amount, -20);
    EXPECT_DOUBLE_EQ(p.vat_summary[0].vat_amount, -4.6);

    ASSERT_EQ(p.corrected_invoice_refs.size(), 2u);
    EXPECT_EQ(p.corrected_invoice_refs[0].invoice_number, "FV/2026/11/001");
    EXPECT_EQ(p.corrected_invoice_refs[0].issue_date, "2026-11-30");
    EXPECT_EQ(p.corrected_invoice_refs[0].ksef_number, std::string(ksef_number));
    // An original without a KSeF number is written as a marker element (NrKSeFN); the reader must
    // give back no number, not the marker's "1".
    EXPECT_EQ(p.corrected_invoice_refs[1].ksef_number, std::nullopt);

    ASSERT_EQ(p.bank_accounts.size(), 1u);
    // The plain number, not the IBAN, since use_iban was not set for this document.
    EXPECT_EQ(p.bank_accounts[0].account_number, "61109010140000071219812874");
    EXPECT_EQ(p.bank_accounts[0].swift, "WBKPPLPP");
    EXPECT_EQ(p.bank_accounts[0].bank_name, "Santander");
    ASSERT_EQ(p.payment_adjustments.size(), 1u);
    // Compares the whole item, so direction, amount and reason have to survive together.
    EXPECT_EQ(p.payment_adjustments[0], d.settlement[0]);
    ASSERT_EQ(p.additional_subjects.size(), 1u);
    EXPECT_EQ(p.additional_subjects[0].name, subject.name);
    EXPECT_EQ(p.additional_subjects[0].rola, 3);
    EXPECT_EQ(p.additional_subjects[0].tax_id_value, subject.nip);
}

// ---- refusals, in the writer's order

struct RefusalCase {
    const char* name;
    std::function<void(Doc&)> change;
    // The complete message, compared for equality. These are texts shown to the user in Polish, so
    // a changed wording must be changed here too.
    const char* expected;
};

// The rows follow the order in which the writer makes its checks. Most of them carry a single
// fault; where a row has more, the expected text tells which check comes first.
const RefusalCase refusal_cases[] = {
    {"no_lines_before_anything_else",
     [](Doc& d) {
         // Several faults at once: no lines, no totals and no seller country. The message about
         // lines must win, which fixes that check ahead of the seller's.
         d.lines.clear();
         // Clearing the lines alone would not be refused, because a document of totals without
         // lines is still written; the summary has to go as well.
         d.vat_summary.clear();
         d.company.country_code.clear();
     },
     "Faktura musi mieć co najmniej jedną pozycję, aby wygenerować XML"},
    {"seller_without_country", [](Doc& d) { d.company.country_code = "  "; },
     "Brak kodu kraju sprzedawcy. Uzupełnij kraj w Ustawieniach, w danych firmy."},
    {"polish_seller_without_postal_code", [](Doc& d) { d.company.postal_code = " "; },
     "Dane firmy mają niekompletny adres. Brakuje: kod pocztowy. Uzupełnij adres w Ustawieniach, w danych firmy."},
    {"seller_without_building_and_city",
     [](Doc& d) {
         // Missing parts are gathered into one message in a fixed order, building number before
         // city, instead of stopping at the first.
         d.company.building_number.clear();
         d.company.city.clear();
     },
     "Dane firmy mają niekompletny adres. Brakuje: numer budynku, miasto. Uzupełnij adres w Ustawieniach, w danych "
     "firmy."},
    {"foreign_seller_without_lines_needs_the_structured_address",
     [](Doc& d) {
         // address_line1 is unset, so a foreign seller falls back to the structured address. The
         // postal code is missing too, but it is required just for Poland, so the message names
         // the city alone.
         d.company.country_code = "DE";
         d.company.postal_code.clear();
         d.company.city.clear();
     },
     "Dane firmy mają niekompletny adres. Brakuje: miasto. Uzupełnij adres w Ustawieniach, w danych firmy."},
    {"buyer_without_country_and_building",
     [](Doc& d) {
         // With the country blank the buyer does not count as Polish, so the missing postal code
         // is not reported; country and building number are. A value of spaces counts as missing.
         d.buyer->country_code = "";
         d.buyer->building_number = " ";
         d.buyer->postal_code.reset();
     },
     "Kontrahent \"Odbiorca S.A.\" ma niekompletne dane adresowe. Brakuje: kod kraju, numer budynku"},
    {"polish_buyer_without_postal_code_and_city",
     [](Doc& d) {
         d.buyer->postal_code.reset();
         d.buyer->city = "";
     },
     "Kontrahent \"Odbiorca S.A.\" ma niekompletne dane adresowe. Brakuje: kod pocztowy, miasto"},
    {"eu_buyer_without_number",
     [](Doc& d) {
         d.buyer->tax_id_type = "VAT_EU";
         d.buyer->tax_id_value.reset();
     },
     "Kontrahent UE musi mieć wypełniony numer VAT"},
    {"eu_buyer_with_country_only",
     [](Doc& d) {
         // Two characters are just the country; splitting them would leave the number part empty.
         d.buyer->tax_id_type = "VAT_EU";
         d.buyer->tax_id_value = "DE";
     },
     "Numer VAT UE musi zawierać kod kraju (2 znaki) i numer"},
    {"nip_buyer_without_nip", [](Doc& d) { d.buyer->nip.reset(); },
     "Kontrahent z typem NIP musi mieć wypełniony numer NIP"},
    {"party_nip_without_nip", [](Doc& d) { d.parties = {party("P", "NIP", 1, 0)}; },
     "Podmiot3 z typem NIP musi mieć wypełniony numer NIP"},
    {"party_idwew_without_value", [](Doc& d) { d.parties = {party("P", "IDWEW", 1, 0)}; },
     "Podmiot3 z typem IDWEW musi mieć wypełniony identyfikator wewnętrzny"},
    {"party_idwew_malformed",
     [](Doc& d) {
         d.parties = {party("P", "IDWEW", 1, 0)};
         // Has the right length and shape, but its NIP part starts with 0, so the refusal comes
         // from the digits rather than the layout.
         d.parties[0].tax_id_value = "0234567890-00001";
     },
     "IDWew '0234567890-00001' nie pasuje do formatu NIP-XXXXX (np. 1234567890-00001)"},
    {"party_eu_without_number", [](Doc& d) { d.parties = {party("P", "VAT_EU", 1, 0)}; },
     "Podmiot3 UE musi mieć wypełniony numer VAT"},
    {"party_eu_too_short",
     [](Doc& d) {
         d.parties = {party("P", "VAT_EU", 1, 0)};
         d.parties[0].tax_id_value = "DE";
     },
     "Numer VAT UE Podmiot3 musi zawierać kod kraju (2 znaki) i numer"},
    {"party_pesel", [](Doc& d) { d.parties = {party("P", "PESEL", 1, 0)}; },
     "Nieobsługiwany typ identyfikatora podatkowego dla Podmiot3: 'PESEL'"},
    {"summary_rate_with_percent", [](Doc& d) { d.vat_summary[0].vat_rate = "23%"; },
     "Nierozpoznana stawka VAT: '23%'. Nie można wygenerować XML."},
    {"summary_rate_with_leading_blank", [](Doc& d) { d.vat_summary[0].vat_rate = " 23"; },
     "Nierozpoznana stawka VAT: ' 23'. Nie można wygenerować XML."},
    {"vat_in_pln_not_finite",
     [](Doc& d) {
         d.invoice.currency_code = "EUR";
         // 34.5 × infinity is not a finite number and could not be written as an amount. The
         // message quotes both factors and the invoice id so the source can be found.
         d.invoice.vat_exchange_rate = std::numeric_limits<double>::infinity();
     },
     "Nieprawidłowa wartość P_14_1W (faktura id=7, pole P_13_1): vat_amount=34.5, kurs=inf — wynik nie jest liczbą "
     "skończoną"},
    {"exemption_type_capitalised",
     [](Doc& d) {
         d.lines[0].vat_rate = "zw";
         // Differs from an allowed value in its capital letter alone, which shows that the type is
         // matched case-sensitively.
         d.lines[0].vat_exemption_reason_type = "Statute";
         d.lines[0].vat_exemption_reason = "art. 43";
         // The summary is made exempt along with the line, because without an exempt summary row
         // the writer states no exemption at all.
         d.vat_summary[0].vat_rate = "zw";
     },
     "Nieznany typ podstawy zwolnienia z VAT: 'Statute'. Dozwolone wartości: statute, directive, other."},
    {"margin_type_unknown", [](Doc& d) { d.invoice.margin_procedure_type = "OTHER"; },
     "Nieznany typ procedury marży: 'OTHER'"},
    {"correction_without_reason",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::AdvanceCorrecting;
         // The reason is left unset, while the next case sets it to an empty string. An unset
         // reason is refused; an empty one passes this check, so the message there is about the
         // type instead.
         d.invoice.correction_type = "1";
     },
     "Faktura korygująca wymaga PrzyczynaKorekty do wygenerowania XML"},
    {"correction_without_type",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::VatCorrecting;
         d.invoice.correction_reason = "";
     },
     "Faktura korygująca wymaga TypKorekty do wygenerowania XML"},
    {"correction_without_links",
     [](Doc& d) {
         d.invoice.invoice_type = InvoiceType::SettlementCorrecting;
         d.invoice.correction_reason = "Rabat";
         // Reason and type are both present here, so the check for links to corrected invoices is
         // the one reached.
         d.invoice.correction_type = "1";
     },
     "Faktura korygująca wymaga przynajmniej jednej referencji do faktury korygowanej (DaneFaKorygowanej)"},
    {"line_name_over_512_characters", [](Doc& d) { d.lines[0].name = std::string(600, 'x'); },
     "Nazwa pozycji 1 przekracza 512 znaków (600)"},
    {"line_rate_with_percent", [](Doc& d) { d.lines[0].vat_rate = "23%"; }, "Nierozpoznana stawka VAT dla P_12: '23%'"},
    {"payment_method_capitalised", [](Doc& d) { d.invoice.payment_method = "Transfer"; },
     "Nieznana forma płatności 'Transfer'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
     "compensation, other"},
    {"other_payment_without_description",
     [](Doc& d) {
         d.invoice.payment_method = "other";
         // Blanks count as no description, and there is no account from which one could be taken.
         d.invoice.payment_description = "  ";
     },
     "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))"},
};

// Own fixture type, separate from SchemaValid, because a GoogleTest suite has one parameter type
// and this one runs over RefusalCase.
class Refusal : public Writer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, NamesTheFirstFault) {
    Doc d;
    GetParam().change(d);
    // Equality with the full text also proves that one fault is reported and that later faults in
    // the same document add nothing to it.
    EXPECT_EQ(d.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Writer, RefusesTextThatIsNotUtf8) {
    Doc d;
    // The byte 0xFF cannot occur anywhere in UTF-8, so the name is invalid whatever surrounds it.
    d.lines[0].name = "Usługa \xff";
    auto refused = d.error();
    // rfind with position 0 tests for a prefix. The index that follows is left open, since it
    // depends on where the bad byte stands in the checked text.
    EXPECT_EQ(refused.rfind("invalid utf-8 sequence from index ", 0), 0u) << refused;
}

// ---- parties and addresses

TEST_F(Writer, ForeignPartiesUseTheirOwnLines) {
    Doc d;
    // The country is trimmed but keeps its case in the output ("de"), while the decision that the
    // party is foreign works despite the blanks.
    d.company.country_code = " de ";
    d.company.address_line1 = "  Unter den Linden 5 ";
    // A second line made of blanks is treated as absent, so no empty AdresL2 is written.
    d.company.address_line2 = "  ";
    // The seller's street and city are still filled in; the party's own lines take precedence and
    // the structured parts are neither required nor mixed in.
    d.company.building_number.clear();
    d.buyer->country_code = "CZ";
    d.buyer->address_line1 = "Václavské náměstí 1";
    d.buyer->address_line2 = "110 00 Praha";
    d.buyer->building_number.reset();
    // No tax_id_value goes with this type, so BrakID is written. The default nip is still set on
    // the buyer and must not slip into the output under another type.
    d.buyer->tax_id_type = "OTHER";
    auto doc = d.text();
    EXPECT_EQ(element(doc, "Podmiot1"), R"(<Podmiot1>
  <DaneIdentyfikacyjne>
    <NIP>5260250274</NIP>
    <Nazwa>Firma &amp; Syn &lt;Sp. z o.o.&gt;</Nazwa>
  </DaneIdentyfikacyjne>
  <Adres>
    <KodKraju>de</KodKraju>
    <AdresL1>Unter den Linden 5</AdresL1>
  </Adres>
</Podmiot1>)");
    EXPECT_EQ(element(doc, "Podmiot2"), R"(<Podmiot2>
  <DaneIdentyfikacyjne>
    <BrakID>1</BrakID>
    <Nazwa>Odbiorca S.A.</Nazwa>
  </DaneIdentyfikacyjne>
  <Adres>
    <KodKraju>CZ</KodKraju>
    <AdresL1>Václavské náměstí 1</AdresL1>
    <AdresL2>110 00 Praha</AdresL2>
  </Adres>
  <JST>2</JST>
  <GV>2</GV>
</Podmiot2>)");
}

TEST_F(Writer, BuyerWithoutStreetAndEuNumber) {
    Doc d;
    // Without a street the city takes its place in the first line, giving "Kraków 7/3"; the blanks
    // around the apartment number are trimmed.
    d.buyer->street.reset();
    d.buyer->apartment_number = " 3 ";
    d.buyer->tax_id_type = "VAT_EU";
    d.buyer->tax_id_value = "DE123456789";
    // Yes is written as 1; the default buyer of the exact-layout test shows the other value, 2.
    d.buyer->is_jst = true;
    auto doc = d.text();
    EXPECT_TRUE(has(doc, "<KodUE>DE</KodUE>\n      <NrVatUE>123456789</NrVatUE>"));
    EXPECT_TRUE(has(doc, "<AdresL1>Kraków 7/3</AdresL1>"));
    EXPECT_TRUE(has(doc, "<JST>1</JST>"));
}

TEST_F(Writer, FurtherPartiesInSortOrderWithoutBuyer) {
    Doc d;
    d.buyer.reset();
    // A comes first in the list but has sort order 2, while B and C share order 1. The expected
    // sequence B, C, A shows that sorting moves A back and that equal orders keep their place in
    // the list.
    auto a = party("A", "NONE", 1, 2);
    auto b = party("B", "NONE", 2, 1);
    b.building_number = "4";
    b.city = " Łódź ";
    b.street = "";
    // With the marker set, RolaInna and the description are written in place of the numeric Rola
    // 2, and both are trimmed.
    b.rola_inna = " 1 ";
    b.opis_roli = " Odbiorca towaru ";
    auto c = party("C", "NONE", 3, 1);
    c.building_number = "4"; // neither street nor city: no address
    // A blank marker counts as none: the description is dropped, Rola 3 is written, and a warning
    // names the party.
    c.rola_inna = " ";
    c.opis_roli = "Bez znacznika";
    d.parties = {a, b, c};
    // Has to exist before the document is built, otherwise the warning would be logged before
    // anything records it.
    LogCapture log;
    auto doc = d.text();
    EXPECT_TRUE(log.contains(Level::Warn, builder_target,
                             "Podmiot3 'C' has a role description but no RolaInna; writing Rola 3 only"));
    EXPECT_TRUE(has(doc, "</Podmiot1>\n  <Podmiot3>"));
    EXPECT_LT(doc.find("<Nazwa>B</Nazwa>"), doc.find("<Nazwa>C</Nazwa>"));
    EXPECT_LT(doc.find("<Nazwa>C</Nazwa>"), doc.find("<Nazwa>A</Nazwa>"));
    // element() takes the first Podmiot3, which after sorting is B and not the first party in the
    // list.
    EXPECT_EQ(element(doc, "Podmiot3"), R"(<Podmiot3>
  <DaneIdentyfikacyjne>
    <BrakID>1</BrakID>
    <Nazwa>B</Nazwa>
  </DaneIdentyfikacyjne>
  <Adres>
    <KodKraju>PL</KodKraju>
    <AdresL1>Łódź 4</AdresL1>
    <AdresL2>Łódź</AdresL2>
  </Adres>
  <RolaInna>1</RolaInna>
  <OpisRoli>Odbiorca towaru</OpisRoli>
</Podmiot3>)");
    auto c_start = doc.find("<Nazwa>C</Nazwa>");
    // Searches from C to the end of the document, so it covers A as well, which has no address
    // either.
    EXPECT_EQ(doc.find("<Adres>", c_start), std::string::npos);
}

// Calls the address helpers directly, without a document, to fix how blanks and missing parts are
// handled.
TEST(AddressLines, FormatsAndNormalises) {
    EXPECT_EQ(format_street_line(" Długa ", "5", std::string("12"), "Warszawa"), "Długa 5/12");
    // An empty street is replaced by the city, and a blank apartment number leaves no trailing
    // slash.
    EXPECT_EQ(format_street_line("", "5", std::string(" "), " Warszawa "), "Warszawa 5");
    EXPECT_EQ(format_postal_line(" 00-001 ", " Warszawa"), "00-001 Warszawa");
    EXPECT_EQ(format_postal_line("", "Warszawa"), "Warszawa");
    // U+00A0, the no-break space, counts as blank, so the city disappears and no separator is left
    // behind the postal code.
    EXPECT_EQ(format_postal_line("00-001", "\u00a0"), "00-001");
    EXPECT_EQ(format_postal_line("", ""), "");
    EXPECT_EQ(normalize_address_line(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_address_line(std::string(" \u00a0\t ")), std::nullopt);
    EXPECT_EQ(normalize_address_line(std::string("  Rue\u2003de  la\tPaix  1 ")), "Rue de la Paix 1");
}

TEST(AddressLines, ForeignLinesOfEachParty) {
    CompanyConfig company;
    company.country_code = " DE ";
    company.address_line1 = "  Hauptstraße 1 ";
    EXPECT_EQ(foreign_address_lines(company), (ForeignAddressLines{"Hauptstraße 1", std::nullopt}));
    // Poland is recognised in lower case too, so the first line, although filled in, is not used
    // as a foreign address.
    company.country_code = "pl";
    EXPECT_EQ(foreign_address_lines(company), std::nullopt);

    ContractorSnapshot buyer;
    buyer.country_code = "FR";
    buyer.address_line1 = "   ";
    buyer.address_line2 = "75001 Paris";
    // A second line without a first does not make a foreign address, even though the country
    // qualifies.
    EXPECT_EQ(foreign_address_lines(buyer), std::nullopt);
    buyer.address_line1 = "1 Rue de Rivoli";
    EXPECT_EQ(foreign_address_lines(buyer), (ForeignAddressLines{"1 Rue de Rivoli", "75001 Paris"}));
    EXPECT_TRUE(normalize_snapshot_address_lines(buyer));

    AdditionalSubject subject;
    subject.address_line1 = "Line";
    subject.address_line2 = "Line 2";
    EXPECT_EQ(foreign_address_lines(subject), std::nullopt); // no country at all

    ContractorSnapshot lone_second;
    lone_second.country_code = "FR";
    lone_second.address_line1 = "  ";
    lone_second.address_line2 = "75001  Paris";
    // Here normalising refuses, whereas foreign_address_lines merely returned nothing for the same
    // combination: one reports bad input, the other chooses what to write.
    auto refused = normalize_snapshot_address_lines(lone_second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.");
    EXPECT_EQ(lone_second.address_line2, "75001  Paris"); // unchanged on refusal
    ContractorSnapshot spaced;
    spaced.country_code = "FR";
    spaced.address_line1 = " 1  Rue de Rivoli ";
    spaced.address_line2 = " ";
    ASSERT_TRUE(normalize_snapshot_address_lines(spaced));
    // On success the snapshot is changed in place: inner blanks are collapsed and a blank second
    // line becomes unset.
    EXPECT_EQ(spaced.address_line1, "1 Rue de Rivoli");
    EXPECT_EQ(spaced.address_line2, std::nullopt);
}

// ---- small checks

TEST(Checks, IdWew) {
    EXPECT_TRUE(is_valid_idwew("1234567890-00001"));
    // Accepted with 101 at the start, while the list below has the same kind of value with 100
    // refused, so a zero in second place is fine as long as another does not follow it.
    EXPECT_TRUE(is_valid_idwew("1014567890-99999"));
    // Each entry breaks one thing: leading zero, two zeros after the first digit, wrong separator,
    // one digit too many, one too few, a letter, and nothing at all.
    for (const char* bad : {"0234567890-00001", "1004567890-00001", "1234567890_00001", "1234567890-000012",
                            "1234567890-0001", "123456789a-00001", ""})
        EXPECT_FALSE(is_valid_idwew(bad)) << bad;
}

TEST(Checks, CountryDictionary) {
    EXPECT_TRUE(is_fa3_country_code("PL"));
    EXPECT_TRUE(is_fa3_country_code("XI"));
    // The lookup is exact: lower case and trailing blanks are not accepted. Input from a user
    // should go through validate_country_code, which trims and capitalises first.
    EXPECT_FALSE(is_fa3_country_code("pl"));
    EXPECT_FALSE(is_fa3_country_code("PL "));
    EXPECT_EQ(*validate_country_code(" de "), "DE");
    EXPECT_EQ(validate_country_code(" \t").error().text(), "Kod kraju jest wymagany.");
    EXPECT_EQ(validate_country_code(" xx").error().text(),
              "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
    // Unchanged input is returned as it stands, even though "xx" is not in the dictionary.
    EXPECT_EQ(*validate_country_code_if_changed("xx", "xx"), "xx"); // a legacy value survives an unrelated edit
    // Differs from the stored value in blanks and case alone; the result is the normalised code,
    // not either spelling.
    EXPECT_EQ(*validate_country_code_if_changed(" de", "De"), "DE");
    EXPECT_EQ(*validate_country_code_if_changed("fr", "xx"), "FR");
    // Replacing an unknown stored value by another unknown one is refused; the exception covers
    // keeping the old value, not choosing a new one.
    EXPECT_EQ(validate_country_code_if_changed("QQ", "xx").error().text(),
              "Kod kraju \"QQ\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
}

TEST(Checks, Escaping) {
    // All five special characters of XML in one string. Each is replaced once: the ampersands
    // introduced by the escapes are not escaped again.
    EXPECT_EQ(xml_escape("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
    EXPECT_EQ(xml_escape("Zażółć gęślą jaźń"), "Zażółć gęślą jaźń");
    EXPECT_EQ(xml_escape(""), "");
}

TEST(Checks, NumberFormats) {
    EXPECT_EQ(format_amount(2), "2.00");
    EXPECT_EQ(format_amount(1.5), "1.50");
    EXPECT_EQ(format_amount(1234567.891), "1234567.89");
    EXPECT_EQ(format_amount(-24.6), "-24.60");
    // Half a grosz goes up, as the amounts are computed, also below the double's half.
    EXPECT_EQ(format_amount(0.125), "0.13");
    // As a double, 1.005 lies slightly below the true value, so plain rounding of the binary
    // number would give 1.00.
    EXPECT_EQ(format_amount(1.005), "1.01");
    // Rounds to zero without keeping the sign; "-0.00" must not appear.
    EXPECT_EQ(format_amount(-0.001), "0.00");
    EXPECT_EQ(format_rate(3.95), "3.9500");
    // Rates do not follow the half-up rule of amounts, which would give 4.2513 here.
    EXPECT_EQ(format_rate(4.25125), "4.2512");
}

TEST(Checks, RateTables) {
    // Pairs of a rate as stored on a line and the code expected in P_12. Two short forms are
    // widened, "0" to "0 KR" and "np" to "np I"; the others stay as they are.
    const std::pair<const char*, const char*> p12[] = {
        {"23", "23"}, {"22", "22"},   {"8", "8"},       {"7", "7"},         {"5", "5"},       {"4", "4"},
        {"3", "3"},   {"0", "0 KR"},  {"0 KR", "0 KR"}, {"0 WDT", "0 WDT"}, {"0 EX", "0 EX"}, {"zw", "zw"},
        {"oo", "oo"}, {"np", "np I"}, {"np I", "np I"}, {"np II", "np II"}};
    for (auto [rate, code] : p12) {
        EXPECT_EQ(*p12_code(rate), code) << rate;
        // Whatever P_12 accepts must also have a summary bucket, otherwise an invoice could have a
        // valid line whose total cannot be written.
        EXPECT_TRUE(vat_rate_bucket(rate)) << rate;
    }
    // The result is a zero-based position in the writer's bucket table. 22 shares position 0 with
    // 23, so both rates add up in the same pair of fields.
    EXPECT_EQ(*vat_rate_bucket("22"), 0);
    EXPECT_EQ(*vat_rate_bucket("3"), 3);
    EXPECT_EQ(*vat_rate_bucket("OSS"), 4);
    EXPECT_EQ(*vat_rate_bucket("0"), 5);
    EXPECT_EQ(*vat_rate_bucket("oo"), 11);
    EXPECT_EQ(*vat_rate_bucket("MARZA"), 12);
    // Rates are matched case-sensitively: "np" is known, "NP" is not.
    EXPECT_EQ(vat_rate_bucket("NP").error().text(), "Nierozpoznana stawka VAT: 'NP'. Nie można wygenerować XML.");
    EXPECT_EQ(p12_code("").error().text(), "Nierozpoznana stawka VAT dla P_12: ''");
}

// ---- the Fa section

TEST_F(Writer, BucketsInTableOrderWithPlnVat) {
    Doc d;
    // Given out of order and with two rates for one bucket: 100 + 50 = 150 net and 23 + 11 = 34
    // VAT for 23 and 22 together. The output follows the table, and the exempt row writes a net
    // amount without a VAT field.
    d.vat_summary = {summary("zw", 10, 0), summary("8", 100, 8), summary("23", 100, 23), summary("22", 50, 11)};
    auto doc = d.text();
    EXPECT_TRUE(has(doc, R"(<P_6>2026-12-16</P_6>
    <P_13_1>150.00</P_13_1>
    <P_14_1>34.00</P_14_1>
    <P_13_2>100.00</P_13_2>
    <P_14_2>8.00</P_14_2>
    <P_13_7>10.00</P_13_7>
    <P_15>)"))
        << doc;

    d.invoice.currency_code = "EUR";
    d.invoice.vat_exchange_rate = 4.3;
    d.vat_summary = {summary("23", 100, 23)};
    doc = d.text();
    // For a foreign currency the VAT is repeated in złoty right after the original amount: 23 ×
    // 4.3 = 98.90.
    EXPECT_TRUE(has(doc, "<P_14_1>23.00</P_14_1>\n    <P_14_1W>98.90</P_14_1W>"));
    EXPECT_TRUE(has(doc, "<P_12>23</P_12>\n      <KursWaluty>4.3000</KursWaluty>"));
    EXPECT_FALSE(has(doc, "WarunkiTransakcji"));
    // Now just the agreed rate remains. It feeds WarunkiTransakcji and must not stand in for the
    // VAT rate, so the złoty VAT and the line's KursWaluty disappear.
    d.invoice.vat_exchange_rate.reset();
    d.invoice.exchange_rate_info = ExchangeRateInfo{3.95, "2026-12-15", std::nullopt};
    d.invoice.currency_code = "USD";
    doc = d.text();
    EXPECT_FALSE(has(doc, "P_14_1W"));
    EXPECT_FALSE(has(doc, "KursWaluty"));
    EXPECT_EQ(element(doc, "WarunkiTransakcji"), R"(<WarunkiTransakcji>
  <KursUmowny>3.9500</KursUmowny>
  <WalutaUmowna>USD</WalutaUmowna>
</WarunkiTransakcji>)");
    // The agreed rate is still set, but for an invoice in złoty no exchange terms are written.
    d.invoice.currency_code = "PLN";
    EXPECT_FALSE(has(d.text(), "WarunkiTransakcji"));
}

// The VAT in złoty of each rate is the sum's VAT times the rate, rounded to
// the grosz half away from zero as written in decimal, never cut.
TEST_F(Writer, PlnVatIsRoundedToTheGroszNotCut) {
    struct Case {
        double vat;
        double rate;
        std::string_view pln;
    };
    const Case cases[] = {
        {23, 4.3217, "99.40"},   // 99.3991: cut, 99.39
        {10, 4.2999, "43.00"},   // 42.999
        {0.5, 4.01, "2.01"},     // 2.005: the half grosz goes up
        {-23, 4.3217, "-99.40"}, // a correction's VAT, away from zero
        {23, 4.3, "98.90"},
    };
    for (const auto& c : cases) {
        // A fresh document for each pair, so no rate or summary carries over from the previous
        // one.
        Doc d;
        d.invoice.currency_code = "EUR";
        d.invoice.vat_exchange_rate = c.rate;
        // The net of 100 is a filler that need not match the VAT, since the złoty amount is
        // computed from the VAT figure.
        d.vat_summary = {summary("23", 100, c.vat)};
        EXPECT_TRUE(has(d.text(), fmt::format("<P_14_1W>{}</P_14_1W>", c.pln))) << c.vat << " × " << c.rate;
    }
}

TEST_F(Writer, CorrectionAndAdvanceReferences) {
    Doc d;
    d.invoice.invoice_type = InvoiceType::VatCorrecting;
    // Present but empty, which is accepted and written as an empty element; an unset reason would
    // be refused.
    d.invoice.correction_reason = "";
    d.invoice.correction_type = "1";
    d.invoice.correction_period = " 12/2026 ";
    d.invoice.notes = "  Płatne przelewem  ";
    InvoiceCorrectionLink link;
    link.original_invoice_number = "FV/1";
    // No KSeF number is given, so the reference is expected to end in NrKSeFN with 1.
    link.original_issue_date = "2026-11-02";
    d.corrections = {link};
    d.lines[0].is_before_correction = true;
    d.advances.resize(1); // ignored outside a settlement
    auto doc = d.text();
    EXPECT_TRUE(has(doc, R"(<RodzajFaktury>KOR</RodzajFaktury>
    <PrzyczynaKorekty></PrzyczynaKorekty>
    <TypKorekty>1</TypKorekty>
    <DaneFaKorygowanej>
      <DataWystFaKorygowanej>2026-11-02</DataWystFaKorygowanej>
      <NrFaKorygowanej>FV/1</NrFaKorygowanej>
      <NrKSeFN>1</NrKSeFN>
    </DaneFaKorygowanej>
    <OkresFaKorygowanej>12/2026</OkresFaKorygowanej>
    <DodatkowyOpis>
      <Klucz>Uwagi</Klucz>
      <Wartosc>Płatne przelewem</Wartosc>
    </DodatkowyOpis>
    <FaWiersz>)"))
        << doc;
    EXPECT_TRUE(has(doc, "<P_12>23</P_12>\n      <StanPrzed>1</StanPrzed>"));
    EXPECT_FALSE(has(doc, "FakturaZaliczkowa"));

    Doc s;
    s.invoice.invoice_type = InvoiceType::Settlement;
    // The correction fields and the link below are set on a settlement to show that they are left
    // out for a type that is not a correction.
    s.invoice.correction_reason = "ignored";
    s.corrections = {link};
    InvoiceAdvanceLink sent;
    sent.advance_ksef_number = std::string(ksef_number);
    InvoiceAdvanceLink local;
    local.advance_invoice_number = "FZ/1";
    s.advances = {sent, local};
    doc = s.text();
    EXPECT_TRUE(has(doc, fmt::format(R"(<RodzajFaktury>ROZ</RodzajFaktury>
    <FakturaZaliczkowa>
      <NrKSeFFaZaliczkowej>{}</NrKSeFFaZaliczkowej>
    </FakturaZaliczkowa>
    <FakturaZaliczkowa>
      <NrKSeFZN>1</NrKSeFZN>
      <NrFaZaliczkowej>FZ/1</NrFaZaliczkowej>
    </FakturaZaliczkowa>
    <FaWiersz>)",
                                     ksef_number)))
        << doc;
    EXPECT_FALSE(has(doc, "PrzyczynaKorekty"));
}

TEST_F(Writer, LineElements) {
    Doc d;
    d.lines[0].discount_percent = 15;
    d.lines[0].gtu_code = "GTU_06";
    // An empty code counts as absent: in the expected text CN follows P_7 directly.
    d.lines[0].pkwiu = "";
    d.lines[0].cn_code = "8471";
    d.lines[0].unit.reset();
    // 400 one-byte letters plus 112 two-byte ones make 512 characters but 624 bytes. The name is
    // accepted, so the limit counts characters, not bytes.
    d.lines[0].name = std::string(400, 'x');
    for (int i = 0; i < 112; ++i) d.lines[0].name += "ż"; // 512 characters, more than 512 bytes
    auto doc = d.text();
    EXPECT_EQ(element(doc, "FaWiersz"), fmt::format(R"(<FaWiersz>
  <NrWierszaFa>1</NrWierszaFa>
  <P_7>{}</P_7>
  <CN>8471</CN>
  <P_8B>1.50</P_8B>
  <P_9A>100.00</P_9A>
  <P_10>15.00</P_10>
  <P_11>150.00</P_11>
  <P_12>23</P_12>
  <GTU>GTU_06</GTU>
</FaWiersz>)",
                                                    d.lines[0].name));
    // Neither 0% nor 100% is written as a discount, whereas the 15 above appears as 15.00.
    for (double edge : {0.0, 100.0}) {
        d.lines[0].discount_percent = edge;
        EXPECT_FALSE(has(d.text(), "P_10")) << edge;
    }
}

// A line is written with what it states: quantities and unit prices at the
// schema's precision, a gross-priced line as gross, a line that states only
// its value without an invented quantity or price; a document of totals
// without lines is still a document.
TEST_F(Writer, LinesKeepWhatTheyState) {
    Doc d;
    // Needs three decimals and must not be cut to the two that 1.5 gets as "1.50"; the price below
    // needs five.
    d.lines[0].quantity = 10.125;
    d.lines[0].unit_net_price = 0.04415;
    d.lines[0].net_amount = 0.45;
    auto gross = line(2, "Brutto", 2, 0, "23");
    // This mode marks the line as priced gross. The writer then gives the unit gross price, 246 /
    // 2 = 123.00, and the gross value in P_9B and P_11A; the net amount of 200 does not appear on
    // the line.
    gross.calc_mode = "w_stu";
    gross.gross_amount = 246;
    gross.net_amount = 200;
    // Zero quantity and zero price mean that neither was stated, so P_8B and P_9A are left out and
    // the value of 100 stands alone.
    auto value_only = line(3, "Wartość", 0, 0, "23");
    value_only.unit.reset();
    value_only.net_amount = 100;
    // A correction's line takes a quantity back: it keeps it, with its sign.
    auto returned = line(4, "Zwrot", -2, 50, "23");
    d.lines.push_back(gross);
    d.lines.push_back(value_only);
    d.lines.push_back(returned);
    auto doc = d.text();
    EXPECT_NE(doc.find(R"(<P_7>Zwrot</P_7>
      <P_8A>szt.</P_8A>
      <P_8B>-2.00</P_8B>
      <P_9A>50.00</P_9A>
      <P_11>-100.00</P_11>)"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<P_8B>10.125</P_8B>\n      <P_9A>0.04415</P_9A>"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"(<P_7>Brutto</P_7>
      <P_8A>szt.</P_8A>
      <P_8B>2.00</P_8B>
      <P_9B>123.00</P_9B>
      <P_11A>246.00</P_11A>)"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"(<P_7>Wartość</P_7>
      <P_11>100.00</P_11>)"),
              std::string::npos)
        << doc;
    EXPECT_EQ(schema_errors(doc), "");

    // The VAT summary is kept, which is what makes this acceptable; with both lists empty the
    // document is refused.
    d.lines.clear();
    EXPECT_EQ(schema_errors(d.text()), "");
}

// A buyer outside the EU is named by its own identifier; a party without a
// name is written without one (the schema takes no empty name).
TEST_F(Writer, ForeignIdentifierAndNamelessParties) {
    Doc d;
    d.buyer->tax_id_type = "OTHER";
    // With a value present, type "OTHER" is written as country and number; without one the same
    // type gives BrakID.
    d.buyer->tax_id_value = "999999999";
    d.buyer->country_code = "US";
    d.buyer->address_line1 = "Flower (St) 1";
    d.buyer->name.clear();
    auto p3 = party("", "NIP", 2, 1);
    // The party has no name, so its identification consists of the NIP alone; the buyer above,
    // whose name was cleared, is checked for the same effect.
    p3.nip = "1111111111";
    d.parties.push_back(p3);
    auto doc = d.text();
    EXPECT_NE(doc.find(R"(<DaneIdentyfikacyjne>
      <KodKraju>US</KodKraju>
      <NrID>999999999</NrID>
    </DaneIdentyfikacyjne>)"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"(<DaneIdentyfikacyjne>
      <NIP>1111111111</NIP>
    </DaneIdentyfikacyjne>)"),
              std::string::npos)
        << doc;
    EXPECT_EQ(schema_errors(doc), "");
}

TEST_F(Writer, ExemptionBases) {
    Doc d;
    d.vat_summary = {summary("zw", 150, 0)};
    d.lines = {line(1, "A", 1, 100, "zw"), line(2, "B", 1, 50, "zw"), line(3, "C", 1, 1, "zw")};
    {
        // Lives in its own block so that it ends before the second capture starts, and each set of
        // warnings is checked against its own document.
        LogCapture log;
        auto doc = d.text();
        EXPECT_EQ(element(doc, "Zwolnienie"), R"(<Zwolnienie>
  <P_19>1</P_19>
  <P_19A>art. 43 ust. 1 ustawy o VAT</P_19A>
</Zwolnienie>)");
        EXPECT_TRUE(log.contains(Level::Warn, builder_target,
                                 "Invoice has exempt (zw) line items but none have an exemption reason. Falling back "
                                 "to default P_19A = 'art. 43 ust. 1 ustawy o VAT'."));
    }
    d.lines[0].vat_exemption_reason_type = "directive";
    d.lines[0].vat_exemption_reason = "art. 132 dyrektywy";
    d.lines[1].vat_exemption_reason_type = "statute";
    d.lines[1].vat_exemption_reason = "art. 43 ust. 1 pkt 29";
    d.lines[2].vat_exemption_reason_type = "statute";
    d.lines[2].vat_exemption_reason = "art. 43 ust. 1 pkt 10";
    LogCapture log;
    EXPECT_EQ(element(d.text(), "Zwolnienie"), R"(<Zwolnienie>
  <P_19>1</P_19>
  <P_19A>art. 43 ust. 1 pkt 29</P_19A>
</Zwolnienie>)");
    EXPECT_TRUE(log.contains(Level::Warn, builder_target,
                             "Multiple distinct exemption reasons for type 'statute': keeping 'art. 43 ust. 1 pkt 29', "
                             "skipping 'art. 43 ust. 1 pkt 10'"));
    EXPECT_TRUE(log.contains(Level::Warn, builder_target,
                             "FA(3) takes one exemption basis: writing P_19A 'art. 43 ust. 1 pkt 29', skipping P_19B "
                             "'art. 132 dyrektywy'"));
    // Leaves the directive line alone, so its basis is no longer displaced and appears as P_19B.
    d.lines.resize(1);
    EXPECT_TRUE(has(d.text(), "<P_19B>art. 132 dyrektywy</P_19B>"));

    // Exempt lines without an exempt summary row write no exemption.
    d.vat_summary = {summary("23", 150, 34.5)};
    EXPECT_TRUE(has(d.text(), "<Zwolnienie>\n        <P_19N>1</P_19N>\n      </Zwolnienie>"));
}

TEST_F(Writer, MarginProcedure) {
    Doc d;
    // The invoice type stays ordinary VAT: the margin section depends on this field, not on
    // InvoiceType::Margin.
    d.invoice.margin_procedure_type = "ART";
    EXPECT_EQ(element(d.text(), "PMarzy"), R"(<PMarzy>
  <P_PMarzy>1</P_PMarzy>
  <P_PMarzy_3_2>1</P_PMarzy_3_2>
</PMarzy>)");
}

TEST_F(Writer, SettlementBalance) {
    Doc d;
    d.invoice.gross_total = 1000;
    // The deduction is listed first, but charges are written before deductions. 1000 + 50 − 1200 =
    // −150, so the balance is written without its sign as DoRozliczenia 150.00.
    d.settlement = {{PaymentAdjustmentKind::Deduction, 1200, " Nadpłata "},
                    {PaymentAdjustmentKind::Charge, 50, "Kaucja"}};
    EXPECT_EQ(element(d.text(), "Rozliczenie"), R"(<Rozliczenie>
  <Obciazenia>
    <Kwota>50.00</Kwota>
    <Powod>Kaucja</Powod>
  </Obciazenia>
  <SumaObciazen>50.00</SumaObciazen>
  <Odliczenia>
    <Kwota>1200.00</Kwota>
    <Powod>Nadpłata</Powod>
  </Odliczenia>
  <SumaOdliczen>1200.00</SumaOdliczen>
  <DoRozliczenia>150.00</DoRozliczenia>
</Rozliczenie>)");
    // These amounts have no exact binary form, so their sum could miss 1000 by a tiny amount. The
    // balance must still come out as 0.00, and a zero balance goes under DoZaplaty. With no
    // charges, their part is left out entirely.
    d.settlement = {{PaymentAdjustmentKind::Deduction, 0.1, "a"},
                    {PaymentAdjustmentKind::Deduction, 0.2, "b"},
                    {PaymentAdjustmentKind::Deduction, 999.7, "c"}};
    auto doc = d.text();
    EXPECT_FALSE(has(doc, "Obciazen"));
    EXPECT_TRUE(has(doc, "<SumaOdliczen>1000.00</SumaOdliczen>\n      <DoZaplaty>0.00</DoZaplaty>"));
    d.settlement.clear();
    EXPECT_FALSE(has(d.text(), "Rozliczenie"));
}

TEST_F(Writer, PaymentSection) {
    Doc d;
    d.invoice.is_paid = true;
    EXPECT_FALSE(has(d.text(), "Platnosc")); // paid, but nothing else to say

    d.invoice.payment_method = "other";
    // Four accounts for four outcomes: a blank "other" one that is passed over, a card that
    // supplies the payment description, one without a number that is skipped with a warning, and
    // an ordinary bank account that is written.
    BankAccountSnapshot blank_other, card, bank = bank_account(), no_number;
    blank_other.kind = card.kind = "other";
    card.account_name = "Karta";
    card.identifier = "1234";
    no_number.account_name = "Pusty";
    no_number.account_number = "";
    d.accounts = {blank_other, card, no_number, bank};
    LogCapture log;
    // No payment date was set, so DataZaplaty shows the issue date. The plain account number is
    // used because use_iban is still off.
    EXPECT_EQ(element(d.text(), "Platnosc"), R"(<Platnosc>
  <Zaplacono>1</Zaplacono>
  <DataZaplaty>2026-12-17</DataZaplaty>
  <PlatnoscInna>1</PlatnoscInna>
  <OpisPlatnosci>Karta: 1234</OpisPlatnosci>
  <RachunekBankowy>
    <NrRB>61109010140000071219812874</NrRB>
    <SWIFT>WBKPPLPP</SWIFT>
    <NazwaBanku>Santander</NazwaBanku>
  </RachunekBankowy>
</Platnosc>)");
    EXPECT_TRUE(log.contains(Level::Warn, builder_target,
                             "Bank account snapshot 'Pusty' has no account_number or iban; skipping RachunekBankowy "
                             "in XML"));

    d.invoice.is_paid = false;
    // The same account is now written with its IBAN, so the PL prefix is the visible difference.
    d.invoice.use_iban = true;
    // Has no code of its own and is written as an "other" payment with the fixed text
    // "Kompensata", so unlike "other" it needs no description from the user.
    d.invoice.payment_method = "compensation";
    d.invoice.due_date = "2027-01-15";
    d.accounts = {bank};
    EXPECT_EQ(element(d.text(), "Platnosc"), R"(<Platnosc>
  <TerminPlatnosci>
    <Termin>2027-01-15</Termin>
  </TerminPlatnosci>
  <PlatnoscInna>1</PlatnoscInna>
  <OpisPlatnosci>Kompensata</OpisPlatnosci>
  <RachunekBankowy>
    <NrRB>PL61109010140000071219812874</NrRB>
    <SWIFT>WBKPPLPP</SWIFT>
    <NazwaBanku>Santander</NazwaBanku>
  </RachunekBankowy>
</Platnosc>)");
    // A method with a numeric code: it is written as FormaPlatnosci 7, in the place where the
    // "other" pair stood.
    d.invoice.payment_method = "mobile";
    EXPECT_TRUE(has(d.text(), "</TerminPlatnosci>\n      <FormaPlatnosci>7</FormaPlatnosci>"));
}

} // namespace
