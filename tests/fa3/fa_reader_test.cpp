// The FA(3) reader over the official sample documents, and its rules on
// small documents: refusals, untrusted input, parties and addresses, header
// and annotations, lines and the VAT summary, settlement and payment, and
// the helpers' own edge cases. Warnings are asserted by their exact text.
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fa3/fa_helpers.hpp"
#include "fa3/fa_invoice.hpp"
#include "fa3/small_document.hpp"
#include "fa3/untrusted_xml.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::ksef::xml_parser;
using app_lib::db::InvoiceType;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::log::Level;
using fa3_test::document;
using test_support::LogCapture;

constexpr std::string_view fa_reader_target = "app_lib::ksef::xml_parser";

std::string fa_document(std::string_view fa_body, std::string_view parties = "") {
    return fmt::format("<tns:Faktura xmlns:tns='u'><tns:Naglowek><tns:KodFormularza>FA</tns:KodFormularza>"
                       "<tns:WariantFormularza>3</tns:WariantFormularza></tns:Naglowek>"
                       "<Podmiot1><DaneIdentyfikacyjne><Nazwa>A &amp; B</Nazwa></DaneIdentyfikacyjne></Podmiot1>{}"
                       "<Fa><P_1>2025-01-02</P_1><tns:P_2>FV/1</tns:P_2>{}</Fa></tns:Faktura>",
                       parties, fa_body);
}

ParsedFaInvoice read(const std::string& xml) {
    auto parsed = parse_fa_xml(xml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
    return parsed ? *parsed : ParsedFaInvoice{};
}

ParsedFaInvoice read_sample(const std::string& name) {
    auto xml = test_support::read_file(test_support::fa3_samples_dir() / name);
    auto parsed = parse_fa_xml(xml);
    EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error().text());
    return parsed ? *parsed : ParsedFaInvoice{};
}

std::string refusal(const std::string& xml) {
    auto parsed = parse_fa_xml(xml);
    EXPECT_FALSE(parsed.has_value());
    return parsed ? std::string() : parsed.error().text();
}

bool warned(const LogCapture& log, std::string_view text) { return log.contains(Level::Warn, fa_reader_target, text); }

TEST(FaSamples, EverySampleIsRead) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::fa3_samples_dir())) {
        if (entry.path().extension() != ".xml") continue;
        ++count;
        auto parsed = read_sample(entry.path().filename().string());
        EXPECT_FALSE(parsed.invoice_number.empty()) << entry.path();
        EXPECT_FALSE(parsed.issue_date.empty()) << entry.path();
        EXPECT_FALSE(parsed.seller.name.empty()) << entry.path();
        EXPECT_EQ(parsed.xml_content, test_support::read_file(entry.path()));
    }
    EXPECT_GT(count, 0u);
}

TEST(FaSamples, BasicInvoiceFields) {
    auto inv = read_sample("podstawowa_FA_3_Przyklad_1.xml");
    EXPECT_EQ(inv.invoice_number, "llcdpk88gk-2025-06-24");
    EXPECT_EQ(inv.issue_date, "2025-11-13");
    EXPECT_EQ(inv.generated_at, "2025-11-13T00:00:00Z");
    EXPECT_EQ(inv.system_info, "Samplofaktur");
    EXPECT_EQ(inv.invoice_type, InvoiceType::Vat);
    EXPECT_EQ(inv.seller.name, "ABC AGD sp. z o. o.");
    EXPECT_EQ(inv.seller.tax_id_value, "6891152920");
    EXPECT_EQ(inv.seller.street, "ul. Kwiatowa");
    EXPECT_EQ(inv.seller.building_number, "1");
    ASSERT_TRUE(inv.buyer);
    EXPECT_EQ(inv.buyer->name, "CeDeE s.c.");
    EXPECT_EQ(inv.buyer->tax_id_type, TaxIdType::Nip);
    EXPECT_FALSE(inv.buyer->is_jst);
    EXPECT_EQ(inv.client_number, "12345");
    ASSERT_EQ(inv.additional_subjects.size(), 13u);
    EXPECT_EQ(inv.additional_subjects[0].name, "F.H.U. Grażyna Kowalska");
    EXPECT_EQ(inv.additional_subjects[0].rola, 4);
    EXPECT_EQ(inv.additional_subjects[0].udzial, "50");
    EXPECT_EQ(inv.additional_subjects[0].postal_code, "00-001");
    EXPECT_EQ(inv.additional_subjects[0].city, "Warszawa");
    EXPECT_EQ(inv.additional_subjects[12].rola, std::nullopt);
    EXPECT_EQ(inv.additional_subjects[12].opis_roli, "Obserwator");
    ASSERT_EQ(inv.line_items.size(), 2u);
    EXPECT_EQ(inv.line_items[0].line_number, 1u);
    EXPECT_EQ(inv.line_items[0].vat_rate, "23");
    EXPECT_DOUBLE_EQ(inv.line_items[0].net_amount, 100.45);
    EXPECT_DOUBLE_EQ(inv.line_items[0].vat_amount, 23.10);
    EXPECT_EQ(inv.line_items[1].vat_rate, "zw");
    EXPECT_EQ(inv.vat_exchange_rate, 4.2142);
    ASSERT_EQ(inv.vat_summary.size(), 1u);
    EXPECT_EQ(inv.vat_summary[0].vat_rate, "zw");
    EXPECT_DOUBLE_EQ(inv.vat_summary[0].net_amount, 4001.49);
    EXPECT_DOUBLE_EQ(inv.gross_total, 4001.49);
    EXPECT_DOUBLE_EQ(inv.net_total, 4001.49);
    EXPECT_EQ(inv.payment_method, "cash");
    EXPECT_EQ(inv.amount_due, std::nullopt);
}

TEST(FaSamples, CorrectionSettlementCurrencyAndAdvance) {
    auto kor = read_sample("korygujaca_FA_3_Przyklad_4.xml");
    EXPECT_EQ(kor.invoice_type, InvoiceType::VatCorrecting);
    EXPECT_EQ(kor.currency_code, "EUR");
    EXPECT_EQ(kor.correction_reason, "Test");
    EXPECT_EQ(kor.correction_type, "2");
    EXPECT_EQ(kor.correction_period, "Dotyczy faktur w okresie od 2025.01 do 2025.05");
    ASSERT_EQ(kor.corrected_invoice_refs.size(), 6u);
    EXPECT_EQ(kor.corrected_invoice_refs[5], (ParsedFaCorrectedRef{"2025-05-16", "6", std::nullopt}));
    EXPECT_TRUE(kor.is_reverse_charge);
    ASSERT_TRUE(kor.buyer);
    EXPECT_EQ(kor.buyer->tax_id_type, TaxIdType::VatEu);
    EXPECT_EQ(kor.buyer->tax_id_value, "PL1234560670"); // KodUE, then NrVatUE
    EXPECT_EQ(kor.buyer->address_line1, "TEST 167");
    EXPECT_EQ(kor.seller.postal_code, "07-410");
    EXPECT_EQ(kor.seller.city, "Test");
    EXPECT_DOUBLE_EQ(kor.gross_total, -2415.89);
    EXPECT_DOUBLE_EQ(kor.net_total, -2415.89);
    EXPECT_EQ(kor.payment_method, "transfer");
    ASSERT_EQ(kor.bank_accounts.size(), 1u);
    EXPECT_EQ(kor.bank_accounts[0],
              (ParsedFaBankAccount{"AT193100000154171012", "RZBAATWW", "Raiffeisen Bank International AG", std::nullopt,
                                   std::nullopt}));

    LogCapture log;
    auto charged = read_sample("obciazeniowa_FA_3_obciazeniowa_rozliczona.xml");
    ASSERT_EQ(charged.payment_adjustments.size(), 4u);
    EXPECT_EQ(charged.payment_adjustments[0].reason, "Rata ubezpieczenia - GAP");
    EXPECT_EQ(charged.payment_adjustments[3].kind, PaymentAdjustmentKind::Deduction);
    EXPECT_DOUBLE_EQ(charged.payment_adjustments[3].amount, 50);
    // DoRozliczenia 0 leaves no overpayment to settle and states no amount
    // to pay: the amount due is P_15 with the charges and deductions.
    EXPECT_DOUBLE_EQ(*charged.amount_due, 15006.05);
    EXPECT_FALSE(log.any_message_contains("używam kwoty z dokumentu"));
    EXPECT_EQ(charged.due_date, "2026-02-15");

    auto eur = read_sample("podstawowa_FA_3_Przyklad_4_EUR.xml");
    EXPECT_EQ(eur.currency_code, "EUR");
    EXPECT_EQ(eur.vat_exchange_rate, 4.32);
    ASSERT_EQ(eur.vat_summary.size(), 1u);
    EXPECT_DOUBLE_EQ(eur.vat_summary[0].gross_amount, 123);

    auto advance = read_sample("zaliczkowa_FA_3_Przyklad_1.xml");
    EXPECT_EQ(advance.invoice_type, InvoiceType::Advance);
    EXPECT_EQ(advance.exchange_rate, 1.23456);
    EXPECT_DOUBLE_EQ(advance.vat_total, 18.7);
}

// What the document states beyond the fields the invoice model maps: kept
// as written, so that the PDF and the import can show all of it.
TEST(FaSamples, TheRestOfTheDocumentIsKept) {
    auto complex = read_sample("podstawowa_FA_3_complex.xml");
    const auto& seller = complex.seller.details;
    EXPECT_EQ(seller.prefix, "PL");
    EXPECT_EQ(seller.emails, std::vector<std::string>{"kontakt@abc.pl"});
    EXPECT_EQ(seller.phones, std::vector<std::string>{"+48123456789"});
    ASSERT_TRUE(seller.address);
    EXPECT_EQ(seller.address->line1, "ul. Przykładowa 123");
    const auto& buyer = complex.buyer->details;
    EXPECT_EQ(buyer.buyer_key, "ID-12345");
    ASSERT_TRUE(buyer.correspondence_address);
    EXPECT_EQ(buyer.correspondence_address->line1, "ul. Korespondencyjna 789");
    EXPECT_EQ(complex.buyer->street, "ul. Testowa"); // the correspondence address stays apart
    EXPECT_EQ(complex.additional_subjects[0].details.emails, std::vector<std::string>{"jan.kowalski@example.pl"});
    const auto& line = complex.line_items[1];
    EXPECT_TRUE(line.has_unit_gross_price);
    EXPECT_DOUBLE_EQ(line.unit_gross_price, 123.45678901);
    EXPECT_EQ(line.discount, 2.5);
    EXPECT_EQ(line.stated_vat_amount, 240);
    EXPECT_EQ(line.supply_date, "2025-12-14");
    EXPECT_EQ(line.index, "PROD-002");
    EXPECT_EQ(complex.additional_descriptions[2], (ParsedFaDescription{"Numer seryjny", "SN-12345-67890", 1u}));
    std::vector<std::string> rates;
    for (const auto& row : complex.vat_summary) rates.push_back(row.vat_rate);
    EXPECT_EQ(rates, (std::vector<std::string>{"23", "8", "5", "4", "OSS", "0 KR", "0 WDT", "0 EX", "zw", "np I",
                                               "np II", "oo", "MARZA"}));
    EXPECT_DOUBLE_EQ(complex.net_total, 5950);
    EXPECT_EQ(complex.payment.terms,
              (std::vector<ParsedFaPaymentTerm>{{"2025-12-30", "15", "days", "Data wystawienia faktury"}}));
    ASSERT_TRUE(complex.transaction_terms);
    const auto& terms = *complex.transaction_terms;
    EXPECT_EQ(terms.contracts, (std::vector<ParsedFaDocumentRef>{{"2025-12-01", "UM/2025/001"}}));
    EXPECT_EQ(terms.delivery_terms, "DDP - Delivered Duty Paid");
    EXPECT_EQ(terms.contract_rate, 4.56789);
    EXPECT_EQ(terms.contract_currency, "EUR");
    ASSERT_EQ(terms.transports.size(), 2u);
    EXPECT_EQ(terms.transports[0].fields[0], (ParsedFaField{"RodzajTransportu", "3"}));
    ASSERT_TRUE(terms.transports[0].carrier);
    EXPECT_EQ(terms.transports[0].carrier->name, "Firma Transportowa Sp. z o.o.");
    EXPECT_EQ(terms.transports[0].places.size(), 3u);
    EXPECT_EQ(terms.transports[1].fields[1], (ParsedFaField{"OpisInnegoTransportu", "Transport kombajnem"}));
    EXPECT_EQ(complex.registries, (std::vector<ParsedFaRegistry>{{"ABC Spółka z ograniczoną odpowiedzialnością",
                                                                  "0000123456", "123456789", "000012345"}}));
    ASSERT_EQ(complex.footer_texts.size(), 1u);
    EXPECT_TRUE(complex.footer_texts[0].starts_with("Faktura VAT zgodna z wymogami"));

    auto advance = read_sample("zaliczkowa_FA_3_Przyklad_1.xml");
    EXPECT_EQ(advance.wz_numbers, (std::vector<std::string>{"NR1", "Numer2"}));
    ASSERT_TRUE(advance.order);
    EXPECT_DOUBLE_EQ(advance.order->value, 123);
    ASSERT_EQ(advance.order->lines.size(), 1u);
    EXPECT_EQ(advance.order->lines[0].name, "Test");
    EXPECT_EQ(advance.order->lines[0].vat_amount, 23);
    EXPECT_EQ(advance.advance_invoices, (std::vector<ParsedFaAdvanceInvoice>{{"FA/2019/TEST", std::nullopt}}));
    EXPECT_EQ(advance.stated_to_settle, 0);
    EXPECT_EQ(advance.amount_due, std::nullopt); // nothing to settle states no amount due

    auto factor = read_sample("podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml");
    EXPECT_TRUE(factor.bank_accounts.empty());
    ASSERT_EQ(factor.payment.factor_accounts.size(), 2u);
    EXPECT_EQ(factor.payment.factor_accounts[1], (ParsedFaBankAccount{"27102010260000098765432101", "AGRIPLPR",
                                                                      "TEST Bank Polska S.A.", "PLN", std::nullopt}));

    auto euro = read_sample("podstawowa_FA_3_Przyklad_4_EUR.xml");
    EXPECT_EQ(euro.payment.partial_payment_mark, "1");
    ASSERT_EQ(euro.payment.partial_payments.size(), 3u);
    EXPECT_EQ(euro.payment.partial_payments[2],
              (ParsedFaPartialPayment{300, "2025-03-01", std::nullopt, std::nullopt}));
    EXPECT_EQ(euro.totals.at("P_14_1W"), 99.36);

    auto correction = read_sample("korygujaca_FA_3_Przyklad_4.xml");
    EXPECT_EQ(correction.advance_vat_exchange_rate, 4.21);
    EXPECT_EQ(correction.correction_period, "Dotyczy faktur w okresie od 2025.01 do 2025.05");

    auto attached = read_sample("zalacznik_FA_3_Zalacznik_Przyklad_1.xml");
    ASSERT_EQ(attached.attachment.size(), 1u);
    const auto& block = attached.attachment[0];
    EXPECT_EQ(block.heading, "1. Rozliczenie punktu poboru");
    EXPECT_EQ(block.meta[1], (ParsedFaDescription{"Nr punktu poboru", "1234567890123456789012", std::nullopt}));
    ASSERT_EQ(block.tables.size(), 1u);
    const auto& table = block.tables[0];
    EXPECT_EQ(table.meta.size(), 4u);
    EXPECT_EQ(table.header.size(), 8u);
    EXPECT_EQ(table.column_types[2], "date");
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[1][1], "BW-4");
    EXPECT_TRUE(table.sum.empty());
    EXPECT_DOUBLE_EQ(attached.line_items[0].unit_net_price, 0.04415);
    EXPECT_EQ(read_sample("zalacznik_FA_3_Zalacznik_Przyklad_2.xml").attachment.size(), 13u);
}

TEST(FaRefusals, EachReasonHasItsText) {
    struct Case {
        std::string xml;
        std::string text;
    };
    const std::string header_ok = "<KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>";
    auto with_header = [](std::string header) {
        return "<Faktura><Naglowek>" + header +
               "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_1>2025-01-01</P_1><P_2>A</P_2></Fa></Faktura>";
    };
    const Case cases[] = {
        {with_header("<WariantFormularza>3</WariantFormularza>"),
         "Brak elementu KodFormularza w nagłówku XML — nie można potwierdzić typu dokumentu."},
        {with_header("<KodFormularza> FA</KodFormularza><WariantFormularza>3</WariantFormularza>"),
         "Nieobsługiwany KodFormularza: ' FA' (obsługiwany: 'FA'). Dokument nie jest fakturą FA(3)."},
        {with_header("<KodFormularza>FA</KodFormularza>"),
         "Brak elementu WariantFormularza w nagłówku XML — nie można potwierdzić wersji schematu."},
        {with_header("<KodFormularza>FA</KodFormularza><WariantFormularza>2</WariantFormularza>"),
         "Nieobsługiwana wersja schematu FA: WariantFormularza='2' (obsługiwana: '3'). Faktura wymaga aktualizacji "
         "parsera."},
        {"<Faktura><Naglowek>" + header_ok +
             "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_1>2025-01-01</P_1><P_2/></Fa></Faktura>",
         "XML nie zawiera numeru faktury (P_2)"},
        {"<Faktura><Naglowek>" + header_ok +
             "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_2>A</P_2></Fa></Faktura>",
         "XML nie zawiera daty wystawienia (P_1)"},
        {"<Faktura><Naglowek>" + header_ok +
             "</Naglowek><Podmiot1><AdresKoresp><Nazwa>S</Nazwa></AdresKoresp></Podmiot1><Fa><P_1>2025-01-01</"
             "P_1><P_2>A</P_2></Fa></Faktura>",
         "XML nie zawiera nazwy sprzedawcy (Podmiot1/Nazwa)"},
        // A field error anywhere wins over a missing header element.
        {"<Faktura><Fa><P_15>1 000,00</P_15></Fa></Faktura>",
         "Nie udało się sparsować P_15 (brutto) '1 000,00': to nie jest liczba"},
        {fa_document("<RodzajFaktury>kor</RodzajFaktury>"), "Nieznany RodzajFaktury 'kor'"},
        {fa_document("<RodzajFaktury> KOR</RodzajFaktury>"), "Nieznany RodzajFaktury ' KOR'"},
        {fa_document("<FaWiersz><P_12>23%</P_12></FaWiersz>"), "Nieznana stawka VAT P_12 '23%'"},
        {fa_document("<FaWiersz><P_11>12,50</P_11></FaWiersz>"),
         "Nie udało się sparsować P_11 (netto) '12,50': to nie jest liczba"},
        {fa_document("<FaWiersz><NrWierszaFa>-1</NrWierszaFa></FaWiersz>"),
         "Nie udało się sparsować NrWierszaFa '-1': invalid digit found in string"},
        {fa_document("<FaWiersz><NrWierszaFa>4294967296</NrWierszaFa></FaWiersz>"),
         "Nie udało się sparsować NrWierszaFa '4294967296': number too large to fit in target type"},
        {fa_document("<WarunkiTransakcji><KursUmowny>4,3210</KursUmowny></WarunkiTransakcji>"),
         "Faktura FV/1: nieprawidłowa wartość KursUmowny '4,3210': to nie jest liczba"},
        {fa_document("<WarunkiTransakcji><Waluta><KursWaluty>-1.5</KursWaluty></Waluta></WarunkiTransakcji>"),
         "Faktura FV/1: KursWaluty ma wartość ujemną (-1.5), co jest nieprawidłowe"},
        {fa_document("<FaWiersz><KursWaluty>x</KursWaluty></FaWiersz>"),
         "Faktura FV/1: nieprawidłowa wartość FaWiersz/KursWaluty 'x': to nie jest liczba"},
        {fa_document("<Rozliczenie><DoZaplaty>1 000,00</DoZaplaty></Rozliczenie>"),
         "Nie udało się sparsować Rozliczenie/DoZaplaty '1 000,00': to nie jest liczba"},
        {fa_document("<P_13_1>abc</P_13_1>"), "Nie udało się sparsować P_13_1 'abc': to nie jest liczba"},
        {fa_document("<P_15>inf</P_15>"), "Nie udało się sparsować P_15 (brutto) 'inf': to nie jest liczba"},
        {fa_document("<P_7>a &foo; b</P_7>"), "Niepoprawny tekst w dokumencie XML: nieznane odwołanie '&foo;'"},
        {"<Faktura><Fa></Faktura>", "Dokument nie jest poprawnym XML (błąd w bajcie 15)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.xml), c.text) << c.xml;
}

TEST(FaUntrusted, DoctypeAndEntitiesAreRefused) {
    auto xml = "<?xml version=\"1.0\"?><!DOCTYPE Faktura [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
               fa_document("").substr(fa_document("").find("<tns:Faktura"));
    EXPECT_EQ(refusal(xml), "Dokument XML zawiera deklarację DOCTYPE — DTD i encje nie są obsługiwane");
    EXPECT_EQ(refusal(fa_document("<P_7>&x;</P_7>")), "Niepoprawny tekst w dokumencie XML: nieznane odwołanie '&x;'");
}

TEST(FaUntrusted, OversizeDocumentIsRefusedBeforeParsing) {
    std::string xml = fa_document("");
    xml.insert(xml.find("<Fa>"), std::string(max_document_bytes, ' '));
    EXPECT_EQ(refusal(xml), fmt::format("Dokument XML jest za duży ({} bajtów, limit 10485760 bajtów)", xml.size()));
    // Just inside the limit the same padding is read.
    std::string fits = fa_document("");
    fits.insert(fits.find("<Fa>"), std::string(max_document_bytes - fits.size(), ' '));
    EXPECT_EQ(read(fits).invoice_number, "FV/1");
}

TEST(FaUntrusted, DeepNestingIsWalkedWithoutRecursion) {
    // A million open elements inside the size limit: the walk must not use
    // the call stack per level.
    std::string xml = fa_document("");
    const std::size_t depth = 1'000'000;
    std::string open, close;
    open.reserve(depth * 3);
    close.reserve(depth * 4);
    for (std::size_t i = 0; i < depth; ++i) open += "<a>";
    for (std::size_t i = 0; i < depth; ++i) close += "</a>";
    xml.insert(xml.find("<Fa>"), open + close);
    EXPECT_EQ(read(xml).invoice_number, "FV/1");
}

TEST(FaParties, AddressSplitTable) {
    struct Case {
        std::string country, line1, line2;
        std::optional<std::string> street, building, apartment, postal, city, address1, address2;
    };
    const Case cases[] = {
        {"PL", "ul. Długa 12/4", "00-950 Warszawa", "ul. Długa", "12", "4", "00-950", "Warszawa", {}, {}},
        {"PL", "ul. Długa 12/3/4", "", "ul. Długa", "12", "3/4", {}, "", {}, {}},
        {"PL", "Rynek Główny", "Warszawa", "Rynek Główny", {}, {}, {}, "Warszawa", {}, {}},
        {"PL", "Kolejowa", "Warszawa", "Kolejowa", {}, {}, {}, "Warszawa", {}, {}},
        {"PL", "Aleje Jerozolimskie 100 lok. 5", "", "Aleje Jerozolimskie 100 lok.", "5", {}, {}, "", {}, {}},
        {"DE",
         "Hauptstraße 5",
         "10115 Berlin",
         "Hauptstraße",
         "5",
         {},
         "10115",
         "Berlin",
         "Hauptstraße 5",
         "10115 Berlin"},
        {" pl ", "Polna 1", "", "Polna", "1", {}, {}, "", {}, {}},
    };
    for (const auto& c : cases) {
        std::string line2 = c.line2.empty() ? "" : "<AdresL2>" + c.line2 + "</AdresL2>";
        auto party = "<Podmiot2><Nazwa>N</Nazwa><Adres><KodKraju>" + c.country + "</KodKraju><AdresL1>" + c.line1 +
                     "</AdresL1>" + line2 + "</Adres></Podmiot2>";
        auto buyer = *read(fa_document("", party)).buyer;
        EXPECT_EQ(buyer.street, c.street) << c.line1;
        EXPECT_EQ(buyer.building_number, c.building) << c.line1;
        EXPECT_EQ(buyer.apartment_number, c.apartment) << c.line1;
        EXPECT_EQ(buyer.postal_code, c.postal) << c.line1;
        EXPECT_EQ(buyer.city, c.line2.empty() ? std::nullopt : c.city) << c.line1;
        EXPECT_EQ(buyer.address_line1, c.address1) << c.line1;
        EXPECT_EQ(buyer.address_line2, c.address2) << c.line1;
    }
}

TEST(FaParties, IdentifiersAndSubjects) {
    LogCapture log;
    auto inv = read(fa_document(
        "", "<Podmiot2><DaneIdentyfikacyjne><KodUE>DE</KodUE><NrVatUE>12345678</NrVatUE><Nazwa>X</Nazwa>"
            "</DaneIdentyfikacyjne><AdresKoresp><AdresL1>Nie tu 1</AdresL1></AdresKoresp><JST> 1 </JST><GV>true</GV>"
            "<NrKlienta>K1</NrKlienta></Podmiot2>"
            "<Podmiot2><DaneIdentyfikacyjne><BrakID>1</BrakID><Nazwa>Drugi</Nazwa></DaneIdentyfikacyjne></Podmiot2>"
            "<Podmiot3><DaneIdentyfikacyjne><IDWew>1111111111-12345</IDWew><Nazwa>P3</Nazwa></DaneIdentyfikacyjne>"
            "<Rola> 2</Rola></Podmiot3>"
            "<Podmiot3><Rola>2</Rola><Udzial>50</Udzial></Podmiot3>"));
    EXPECT_EQ(inv.seller.name, "A & B");
    ASSERT_TRUE(inv.buyer);
    EXPECT_EQ(inv.buyer->name, "Drugi"); // the later Podmiot2 wins
    EXPECT_EQ(inv.buyer->tax_id_type, TaxIdType::None);
    EXPECT_EQ(inv.buyer->tax_id_value, std::nullopt);
    EXPECT_EQ(inv.client_number, "K1");
    ASSERT_EQ(inv.additional_subjects.size(), 2u);
    EXPECT_EQ(inv.additional_subjects[0].tax_id_type, TaxIdType::Idwew);
    EXPECT_EQ(inv.additional_subjects[0].rola, std::nullopt);
    EXPECT_TRUE(warned(log, "Podmiot3: nie udało się sparsować Rola ' 2': invalid digit found in string"));
    EXPECT_EQ(inv.additional_subjects[1].rola, 2);
    EXPECT_EQ(inv.additional_subjects[1].name, "");
    EXPECT_EQ(inv.additional_subjects[1].tax_id_type, TaxIdType::Nip);

    auto first =
        read(fa_document("", "<Podmiot2><KodUE>DE</KodUE><NrVatUE>12345678</NrVatUE><JST> 1 </JST>"
                             "<GV>true</GV><AdresKoresp><AdresL1>Nie tu 1</AdresL1></AdresKoresp></Podmiot2>"));
    EXPECT_EQ(first.buyer->tax_id_value, "DE12345678");
    EXPECT_EQ(first.buyer->tax_id_type, TaxIdType::VatEu);
    EXPECT_TRUE(first.buyer->is_jst);
    EXPECT_FALSE(first.buyer->is_gv);
    EXPECT_EQ(first.buyer->street, std::nullopt);
    EXPECT_FALSE(read(fa_document("")).buyer);
}

// A buyer outside the EU keeps its own identifier; names and units are
// xsd:token values, read with their white space collapsed.
TEST(FaParties, ForeignIdentifierAndTokenValues) {
    auto inv = read(document("<FaWiersz><P_7>  Usługa\n\t  serwisowa </P_7><P_8A> szt </P_8A></FaWiersz>",
                             "<Podmiot2><DaneIdentyfikacyjne><KodKraju>US</KodKraju><NrID>999999999</NrID>"
                             "<Nazwa>EFG\r\n  Ltd.</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>CA</KodKraju>"
                             "<AdresL1>1 Main</AdresL1></Adres></Podmiot2>"
                             "<Podmiot3><DaneIdentyfikacyjne><NrID>X-1</NrID></DaneIdentyfikacyjne></Podmiot3>"));
    ASSERT_TRUE(inv.buyer);
    EXPECT_EQ(inv.buyer->tax_id_type, TaxIdType::Other);
    EXPECT_EQ(inv.buyer->tax_id_value, "999999999");
    // The identifier's country, apart from the address's.
    EXPECT_EQ(inv.buyer->details.id_country, "US");
    EXPECT_EQ(inv.buyer->country_code, "CA");
    EXPECT_EQ(inv.additional_subjects[0].details.id_country, std::nullopt);
    EXPECT_EQ(inv.buyer->name, "EFG Ltd.");
    ASSERT_EQ(inv.additional_subjects.size(), 1u);
    EXPECT_EQ(inv.additional_subjects[0].tax_id_type, TaxIdType::Other);
    EXPECT_EQ(inv.additional_subjects[0].name, "");
    ASSERT_EQ(inv.line_items.size(), 1u);
    EXPECT_EQ(inv.line_items[0].name, "Usługa serwisowa");
    EXPECT_EQ(inv.line_items[0].unit, "szt");
}

TEST(FaHeader, AnnotationsCorrectionsAndRates) {
    LogCapture log;
    auto inv = read(fa_document(
        "<KodWaluty>EUR</KodWaluty><P_1M>Kraków</P_1M><P_6_Od>2025-01-01</P_6_Od><RodzajFaktury>KOR</RodzajFaktury>"
        "<TypKorekty>1</TypKorekty><DaneFaKorygowanej><NrKSeFFaKorygowanej>KSEF-1</NrKSeFFaKorygowanej>"
        "</DaneFaKorygowanej><Adnotacje><P_16>1</P_16><P_17>2</P_17><PMarzy><P_PMarzy_3_2>1</P_PMarzy_3_2>"
        "<P_PMarzy_2>2</P_PMarzy_2></PMarzy></Adnotacje>"
        "<DodatkowyOpis><Klucz>a</Klucz><Wartosc>1</Wartosc><Wartosc>2</Wartosc></DodatkowyOpis>"
        "<WarunkiTransakcji><Zamowienia><NrZamowienia>Z/1</NrZamowienia></Zamowienia><KursUmowny>4.30</KursUmowny>"
        "<Waluta><KursWaluty>4.25</KursWaluty></Waluta><Waluta><KursWaluty>0</KursWaluty></Waluta>"
        "</WarunkiTransakcji>"));
    EXPECT_EQ(inv.invoice_type, InvoiceType::VatCorrecting);
    EXPECT_EQ(inv.currency_code, "EUR");
    EXPECT_EQ(inv.issue_place, "Kraków");
    EXPECT_EQ(inv.period_start, "2025-01-01");
    EXPECT_EQ(inv.correction_type, "1");
    ASSERT_EQ(inv.corrected_invoice_refs.size(), 1u);
    EXPECT_EQ(inv.corrected_invoice_refs[0], (ParsedFaCorrectedRef{std::nullopt, std::nullopt, "KSEF-1"}));
    EXPECT_TRUE(inv.is_cash_accounting);
    EXPECT_FALSE(inv.is_self_billing);
    EXPECT_FALSE(inv.is_reverse_charge);
    EXPECT_EQ(inv.margin_procedure_type, "ART");
    EXPECT_TRUE(warned(log, "Unexpected value for P_PMarzy_2: '2' (expected '1')"));
    ASSERT_EQ(inv.additional_descriptions.size(), 1u);
    EXPECT_EQ(inv.additional_descriptions[0], (ParsedFaDescription{"a", "1", std::nullopt}));
    EXPECT_EQ(inv.order_number, "Z/1");
    EXPECT_EQ(inv.exchange_rate, 4.25);
    EXPECT_TRUE(warned(log, "Faktura FV/1: KursWaluty = 0 dla faktury w walucie EUR — kurs pominięty, kwoty PLN mogą "
                            "wymagać kursu NBP"));

    LogCapture pln_log;
    auto pln = read(fa_document("<WarunkiTransakcji><Waluta><KursWaluty>0</KursWaluty></Waluta></WarunkiTransakcji>"));
    EXPECT_EQ(pln.exchange_rate, std::nullopt);
    EXPECT_TRUE(warned(pln_log, "Faktura FV/1: KursWaluty = 0 — pomijam jako brak kursu (placeholder dla PLN)"));
}

TEST(FaLines, AmountsAreCompleted) {
    struct Case {
        std::string line;
        double unit_net, net, vat, gross;
        std::string rate;
    };
    const Case cases[] = {
        {"<P_12>23</P_12><P_8B>2</P_8B><P_9A>10.00</P_9A><P_11>20.00</P_11>", 10, 20, 4.6, 24.6, "23"},
        {"<P_12>23</P_12><P_9B>12.30</P_9B><P_8B>3</P_8B>", 10, 30, 6.9, 36.9, "23"},
        {"<P_12>zw</P_12><P_11A>100</P_11A>", 0, 100, 0, 100, "zw"},
        {"<P_11>50</P_11>", 0, 50, 0, 50, "0"},
        {"<P_12> 8 </P_12><P_8B>1</P_8B>", 0, 0, 0, 0, "8"},
    };
    for (const auto& c : cases) {
        auto inv = read(fa_document("<FaWiersz><NrWierszaFa>+7</NrWierszaFa>" + c.line + "</FaWiersz>"));
        ASSERT_EQ(inv.line_items.size(), 1u) << c.line;
        const auto& l = inv.line_items[0];
        EXPECT_EQ(l.line_number, 7u);
        EXPECT_EQ(l.vat_rate, c.rate) << c.line;
        EXPECT_DOUBLE_EQ(l.unit_net_price, c.unit_net) << c.line;
        EXPECT_DOUBLE_EQ(l.net_amount, c.net) << c.line;
        EXPECT_DOUBLE_EQ(l.vat_amount, c.vat) << c.line;
        EXPECT_DOUBLE_EQ(l.gross_amount, c.gross) << c.line;
    }
    // What a line states is told apart from what was filled in for it.
    auto stated = read(document("<FaWiersz><P_8B>20</P_8B><P_9A>1000</P_9A><P_10>100</P_10><P_11>18000</P_11>"
                                "</FaWiersz><FaWiersz><P_9B>0.04415</P_9B><P_11A>500</P_11A></FaWiersz>"));
    ASSERT_EQ(stated.line_items.size(), 2u);
    const auto& net = stated.line_items[0];
    EXPECT_TRUE(net.has_quantity && net.has_unit_net_price && net.has_net_amount && !net.has_gross_amount);
    EXPECT_EQ(net.discount, 100.0);
    EXPECT_DOUBLE_EQ(net.net_amount, 18000);
    const auto& gross = stated.line_items[1];
    EXPECT_FALSE(gross.has_quantity || gross.has_unit_net_price || gross.has_net_amount);
    EXPECT_TRUE(gross.has_gross_amount);
    EXPECT_DOUBLE_EQ(gross.unit_gross_price, 0.04415);

    LogCapture log;
    auto inv =
        read(fa_document("<FaWiersz><NrWierszaFa>3</NrWierszaFa><StanPrzed>2</StanPrzed>"
                         "<KursWaluty>4.1</KursWaluty></FaWiersz><FaWiersz><KursWaluty>x</KursWaluty></FaWiersz>"));
    EXPECT_EQ(inv.vat_exchange_rate, 4.1); // the malformed later rate is not read
    EXPECT_FALSE(inv.line_items[0].is_before_correction);
    EXPECT_TRUE(warned(log, "Unexpected StanPrzed value '2' in line 3 — treating as not-before-correction"));
}

TEST(FaVatSummary, BuiltFromTotalsOrLines) {
    LogCapture log;
    auto from_lines = read(fa_document("<P_15>123.00</P_15><FaWiersz><P_12>23</P_12><P_11>50</P_11></FaWiersz>"
                                       "<FaWiersz><P_12>23</P_12><P_11>50</P_11></FaWiersz>"));
    ASSERT_EQ(from_lines.vat_summary.size(), 1u);
    EXPECT_DOUBLE_EQ(from_lines.vat_summary[0].gross_amount, 123);
    EXPECT_DOUBLE_EQ(from_lines.net_total, 100);
    EXPECT_DOUBLE_EQ(from_lines.vat_total, 23);
    EXPECT_TRUE(warned(log, "Faktura FV/1: brak podsumowania VAT (P_13_X) — zrekonstruowano podsumowanie z pozycji "
                            "FaWiersz (1 stawka)"));

    log.clear();
    auto none = read(fa_document("<P_15>0</P_15><FaWiersz><P_12>23</P_12><P_11>50</P_11></FaWiersz>"));
    EXPECT_TRUE(none.vat_summary.empty());
    EXPECT_TRUE(log.records().empty());

    auto within = read(fa_document("<P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123.02</P_15>"));
    EXPECT_TRUE(log.records().empty());
    EXPECT_DOUBLE_EQ(within.vat_total, 23);
    read(fa_document("<P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123.03</P_15>"));
    EXPECT_TRUE(warned(log, "P_15 gross_total (123.03) differs from computed net+vat (123) by 0.03"));

    log.clear();
    // The OSS and margin totals are rows of their own; OSS may state no VAT.
    auto rows = vat_summary_from_fa_totals({{"P_13_1", 1000}, {"P_13_7", 500}, {"P_13_11", 800}, {"P_13_5", 150}});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].vat_rate, "23");
    EXPECT_DOUBLE_EQ(rows[0].vat_amount, 0);
    EXPECT_EQ(rows[1].vat_rate, "OSS");
    EXPECT_DOUBLE_EQ(rows[1].net_amount, 150);
    EXPECT_EQ(rows[2].vat_rate, "zw");
    EXPECT_DOUBLE_EQ(rows[2].gross_amount, 500);
    EXPECT_EQ(rows[3].vat_rate, "MARZA");
    EXPECT_DOUBLE_EQ(rows[3].gross_amount, 800);
    EXPECT_TRUE(warned(log, "Brak pola P_14_1 dla stawki 23 (P_13_1 = 1000) — przyjęto VAT = 0.0"));
    EXPECT_EQ(log.records().size(), 1u);

    ParsedFaLine before, after;
    before.vat_rate = after.vat_rate = "23";
    before.is_before_correction = true;
    before.net_amount = 100, before.vat_amount = 23;
    after.net_amount = 120, after.vat_amount = 27.6;
    auto delta = build_vat_summary_from_line_items({before, after});
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_DOUBLE_EQ(delta[0].net_amount, 20);
    EXPECT_DOUBLE_EQ(delta[0].gross_amount, 24.6);
    ParsedFaLine small;
    small.vat_rate = "zw";
    small.net_amount = 0.125;
    EXPECT_DOUBLE_EQ(build_vat_summary_from_line_items({small})[0].net_amount, 0.13);
}

TEST(FaSettlement, ItemsAndAmountDue) {
    LogCapture log;
    auto inv = read(fa_document("<P_15>100</P_15><Rozliczenie><Obciazenia><Kwota>10</Kwota><Powod>kaucja</Powod>"
                                "</Obciazenia><Odliczenia><Kwota>4</Kwota></Odliczenia><Obciazenia><Powod>x</Powod>"
                                "</Obciazenia><Odliczenia><Kwota>-5</Kwota><Powod> zwrot </Powod></Odliczenia>"
                                "<Obciazenia><Kwota>0.00</Kwota><Powod>Odsetki</Powod></Obciazenia></Rozliczenie>"));
    ASSERT_EQ(inv.payment_adjustments.size(), 3u);
    EXPECT_EQ(inv.payment_adjustments[0].reason, "kaucja");
    EXPECT_EQ(inv.payment_adjustments[1].reason, "(brak powodu)");
    EXPECT_EQ(inv.payment_adjustments[1].kind, PaymentAdjustmentKind::Deduction);
    EXPECT_EQ(inv.payment_adjustments[2].kind, PaymentAdjustmentKind::Charge);
    EXPECT_DOUBLE_EQ(inv.payment_adjustments[2].amount, 5);
    EXPECT_EQ(inv.payment_adjustments[2].reason, "zwrot");
    EXPECT_EQ(inv.amount_due, 111);
    EXPECT_TRUE(warned(log, "Faktura FV/1: pominięto pozycję Rozliczenia bez kwoty lub z kwotą 0 (powód: \"x\")"));
    // The document's items as it states them, that of 0 too, for the PDF.
    ASSERT_EQ(inv.stated_adjustments.size(), 4u);
    EXPECT_EQ(inv.stated_adjustments[2], inv.payment_adjustments[2]);
    EXPECT_EQ(inv.stated_adjustments[3].reason, "Odsetki");
    EXPECT_EQ(inv.stated_adjustments[3].kind, PaymentAdjustmentKind::Charge);
    EXPECT_EQ(inv.stated_adjustments[3].amount, 0);

    std::vector<ParsedFaAdjustment> items;
    push_settlement_item(items, PaymentAdjustmentKind::Charge, true, 20, "", "A");
    push_settlement_item(items, PaymentAdjustmentKind::Deduction, true, 120, "", "A");
    EXPECT_EQ(resolve_amount_due(1000, items, std::nullopt, std::nullopt, "A"), 900);
    EXPECT_EQ(resolve_amount_due(1000, items, 950, std::nullopt, "A"), 950);
    EXPECT_TRUE(warned(log, "Faktura A: kwota do zapłaty z Rozliczenia (950.00) różni się od P_15 + obciążenia − "
                            "odliczenia (900.00); używam kwoty z dokumentu"));
    log.clear();
    EXPECT_EQ(resolve_amount_due(1000.004, items, 900, std::nullopt, "A"), 900);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(resolve_amount_due(1000, {}, std::nullopt, 30, "A"), -30);
    EXPECT_EQ(resolve_amount_due(1000, {}, std::nullopt, std::nullopt, "A"), std::nullopt);
    // No overpayment left to settle is no amount due of 0.
    EXPECT_EQ(resolve_amount_due(1000, {}, std::nullopt, 0, "A"), std::nullopt);
    EXPECT_EQ(resolve_amount_due(1000, items, std::nullopt, 0, "A"), 900);
}

TEST(FaPayment, FormsPaidFlagAndAccounts) {
    struct Case {
        std::string platnosc;
        std::optional<std::string> method;
    };
    const Case cases[] = {
        {"<FormaPlatnosci> 6 </FormaPlatnosci>", "transfer"},
        {"<FormaPlatnosci>06</FormaPlatnosci>", "other"},
        {"<PlatnoscInna>1</PlatnoscInna><OpisPlatnosci>Kompensata </OpisPlatnosci>", "compensation"},
        {"<PlatnoscInna>1</PlatnoscInna><OpisPlatnosci>barter</OpisPlatnosci>", "other"},
        {"<FormaPlatnosci>1</FormaPlatnosci><PlatnoscInna>1</PlatnoscInna><OpisPlatnosci>Kompensata</OpisPlatnosci>",
         "cash"},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(fa_document("<Platnosc>" + c.platnosc + "</Platnosc>")).payment_method, c.method) << c.platnosc;

    LogCapture log;
    const std::string long_number(35, '1');
    auto inv = read(
        fa_document("<Platnosc><Zaplacono>tak</Zaplacono><TerminPlatnosci><Termin>2025-02-01</Termin></TerminPlatnosci>"
                    "<TerminPlatnosci><Termin>2025-03-01</Termin></TerminPlatnosci><FormaPlatnosci>8</FormaPlatnosci>"
                    "<RachunekBankowy><NrRB> 11 </NrRB><SWIFT> </SWIFT></RachunekBankowy>"
                    "<RachunekBankowy><NrRB>" +
                    long_number +
                    "</NrRB><SWIFT>BIC</SWIFT></RachunekBankowy>"
                    "<RachunekBankowy><NrRB>22</NrRB><NazwaBanku>Bank</NazwaBanku></RachunekBankowy><RachunekBankowy/>"
                    "<RachunekBankowyFaktora><NrRB>33</NrRB></RachunekBankowyFaktora></Platnosc>"));
    EXPECT_FALSE(inv.is_paid);
    EXPECT_EQ(inv.due_date, "2025-03-01");
    EXPECT_EQ(inv.payment_method, "other");
    EXPECT_TRUE(warned(log, "Nieznany kod FormaPlatnosci '8', mapowanie na 'other'"));
    EXPECT_TRUE(warned(log, "Faktura FV/1: unexpected value for Zaplacono: 'tak' (expected '1' or '2')"));
    ASSERT_EQ(inv.bank_accounts.size(), 2u);
    EXPECT_EQ(inv.bank_accounts[0],
              (ParsedFaBankAccount{"11", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(inv.bank_accounts[1], (ParsedFaBankAccount{"22", std::nullopt, "Bank", std::nullopt, std::nullopt}));
    EXPECT_TRUE(warned(log, "Faktura FV/1: NrRB przekracza maksymalną długość IBAN (35 znaków), pomijam"));
    EXPECT_TRUE(warned(log, "Faktura FV/1: pominięto blok RachunekBankowy bez NrRB (SWIFT=Some(\"BIC\"), "
                            "NazwaBanku=None, OpisRachunku=None)"));
    EXPECT_TRUE(read(fa_document("<Platnosc><Zaplacono>1</Zaplacono></Platnosc>")).is_paid);
}

TEST(FaNumbers, ConversionCauses) {
    EXPECT_EQ(parse_i64_text("").error().text(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_i64_text("-9223372036854775809").error().text(), "number too small to fit in target type");
    EXPECT_EQ(*parse_i64_text("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_u32_text("+").error().text(), "invalid digit found in string");
    EXPECT_EQ(*parse_decimal_text(" 1e2\n"), 100);
    EXPECT_EQ(parse_decimal_text("1e").error().text(), "to nie jest liczba");
    EXPECT_EQ(parse_decimal_text("nan").error().text(), "to nie jest liczba");
    EXPECT_EQ(to_grosze(1e300), INT64_MAX);
    EXPECT_EQ(to_grosze(0.005), 1);
}

} // namespace
