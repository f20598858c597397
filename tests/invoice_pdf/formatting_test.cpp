/*
 * Pins down the texts that go into an invoice PDF: labels, numbers, dates, addresses and the JSON
 * tables for lines, VAT, settlements and parties. The lower tests call single formatters with a
 * value and a language; the later ones build database rows, turn them into a document with
 * document_from_rows and check the table cells made from it. That way the conversion and the
 * formatting are tested as one path. Numbers that cannot be printed have to come back as errors,
 * and values the invoice does not state have to show as a dash or an empty text, not as a figure.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/document_labels.hpp"
#include "invoice_pdf/document_sections.hpp"
#include "invoice_pdf/formatting.hpp"
#include "invoice_pdf/labels.hpp"
#include "invoice_pdf/pdf_document.hpp"
#include "invoice_pdf/pdf_lists.hpp"
#include "support/log_capture.hpp"

namespace pdf_formatting_test {
namespace {

using namespace app_lib::invoice_pdf;
using app_lib::Result;
using app_lib::ksef::xml_parser::ParsedFaLine;
using app_lib::log::Level;
namespace models = app_lib::db::models;

constexpr auto pl = PdfLanguage::Pl;
constexpr auto en = PdfLanguage::En;
constexpr auto de = PdfLanguage::De;

TEST(PdfLabels, EveryLanguageHasItsOwnCompleteSet) {
    constexpr std::size_t entries = sizeof(PdfLabels) / sizeof(std::string_view);
    // Adding or removing a label changes the count and stops the build here, so the number has to
    // be updated together with the struct.
    static_assert(entries == 71);
    for (auto language : {pl, en, de}) {
        const auto* texts = reinterpret_cast<const std::string_view*>(&pdf_labels(language));
        // A text left out of a language's set would be an empty string_view. The failure message
        // names the language code followed directly by the index of the label.
        for (std::size_t i = 0; i < entries; ++i) EXPECT_FALSE(texts[i].empty()) << pdf_language_code(language) << i;
    }
    EXPECT_EQ(pdf_labels(en).title_vat, "INVOICE");
    EXPECT_EQ(pdf_labels(de).notes_label, "Anmerkungen");
    EXPECT_EQ(pdf_labels(pl).draft_banner, "Wersja robocza \u2014 faktura nie została wysłana do KSeF");
}

TEST(PdfLabels, TheDocumentsTextsAreCompleteInEveryLanguage) {
    // No fixed count is asserted for these labels, so a new one is covered without a change here.
    constexpr std::size_t entries = sizeof(PdfDocumentLabels) / sizeof(std::string_view);
    for (auto language : {pl, en, de}) {
        const auto* texts = reinterpret_cast<const std::string_view*>(&pdf_document_labels(language));
        for (std::size_t i = 0; i < entries; ++i) EXPECT_FALSE(texts[i].empty()) << pdf_language_code(language) << i;
    }
    EXPECT_EQ(pdf_document_labels(en).page_of_label, "of");
    // The function takes no language, so the Polish text is used whatever the language of the PDF.
    // A code without a text gives null rather than a default.
    EXPECT_EQ(transport_kind_text("3"), "Transport drogowy");
    EXPECT_EQ(transport_kind_text("6"), std::nullopt);
}

TEST(PdfLabels, CodesAreMatchedExactly) {
    EXPECT_EQ(payment_method_name("transfer", de), "Überweisung");
    // Matching is case-sensitive: "transfer" is a known code and "Transfer" is not.
    EXPECT_EQ(payment_method_name("Transfer", pl), std::nullopt);
    EXPECT_EQ(margin_procedure_name("ART", en), "Margin scheme \u2014 Works of art");
    EXPECT_EQ(margin_procedure_name("art", pl), std::nullopt);
    EXPECT_EQ(subject_role_text(2), "Odbiorca (jednostka wewnętrzna nabywcy)");
    // Unlike the lookups above, a role number without its own text does not give null but falls
    // back to "Inny podmiot", below the known range as well as above it.
    EXPECT_EQ(subject_role_text(0), "Inny podmiot");
    EXPECT_EQ(subject_role_text(12), "Inny podmiot");
    EXPECT_EQ(pdf_language_from_code("de"), de);
    EXPECT_EQ(pdf_language_from_code("PL"), std::nullopt);
}

TEST(PdfFormatting, Amounts) {
    struct Case {
        double value;
        PdfLanguage language;
        const char* text;
    };
    // Rounding happens before grouping, so 999.999 becomes 1,000.00. Halves are rounded as the
    // decimal number reads: 1.005 is stored slightly below that value, and rounding the stored
    // value directly would give 1,00 instead of 1,01. Negative halves go away from zero, and a
    // negative amount that rounds to zero keeps its sign, as in "-0,00".
    for (const Case& c : {Case{1234567.891, pl, "1 234 567,89"}, Case{1234567.891, en, "1,234,567.89"},
                          Case{1234567.891, de, "1.234.567,89"}, Case{0, pl, "0,00"}, Case{-1234.5, pl, "-1 234,50"},
                          Case{999.999, en, "1,000.00"}, Case{-0.001, pl, "-0,00"}, Case{123, de, "123,00"},
                          Case{100000, en, "100,000.00"}, Case{1.005, pl, "1,01"}, Case{7 * 0.145, en, "1.02"},
                          Case{-0.285, de, "-0,29"}}) {
        auto text = format_amount(c.value, c.language);
        // The text may be read only when the result holds one, so a failure has to end the test
        // before the next line.
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    // Values that are not finite are refused instead of printed, and the message is Polish even
    // when the amount was asked for in English.
    EXPECT_EQ(format_amount(std::nan(""), pl).error().text(), "Nieprawidłowa wartość kwoty: NaN");
    EXPECT_EQ(format_amount(-std::numeric_limits<double>::infinity(), en).error().text(),
              "Nieprawidłowa wartość kwoty: -inf");
    // Groups are counted from the right, so the first one may be shorter: "1" before "234" and
    // "567". Three digits get no separator.
    EXPECT_EQ(group_thousands("1234567", " "), "1 234 567");
    EXPECT_EQ(group_thousands("123", ","), "123");
}

// Quantities and unit prices keep the digits the document gives them.
TEST(PdfFormatting, QuantitiesAndUnitPrices) {
    // The same value is printed under two rules. A quantity has no minimum of decimals and is
    // rounded to six, while a price has at least two and keeps eight here: 123.45678901 gives
    // "123,456789" as a quantity and "123,45678901" as a price, and 10.5 gives "10.5" and "10.50".
    struct Case {
        double value;
        PdfLanguage language;
        const char* quantity;
        const char* price;
    };
    for (const Case& c : {Case{45181, pl, "45 181", "45 181,00"}, Case{2.323, pl, "2,323", "2,323"},
                          Case{0.04415, de, "0,04415", "0,04415"}, Case{10.5, en, "10.5", "10.50"},
                          Case{53.5993543, pl, "53,599354", "53,5993543"},
                          Case{123.45678901, pl, "123,456789", "123,45678901"}, Case{-3, pl, "-3", "-3,00"}}) {
        EXPECT_EQ(*format_quantity(c.value, c.language), c.quantity) << c.value;
        EXPECT_EQ(*format_unit_price(c.value, c.language), c.price) << c.value;
    }
    EXPECT_EQ(format_quantity(std::nan(""), pl).error().text(), "Nieprawidłowa wartość kwoty: NaN");
}

// An attachment's numbers keep the decimals the document writes.
TEST(PdfFormatting, StatedNumbers) {
    // The input is text because a double would lose the trailing zeros: 1946.8200 and 1946.82 are
    // the same number. Outer blanks and a plus sign are dropped, and only the whole part is
    // grouped. Null is returned for anything but digits with an optional sign and one point that
    // has digits on both sides, so "1,5", "1e3", ".5" and "5." are refused.
    struct Case {
        const char* text;
        PdfLanguage language;
        std::optional<std::string> shown;
    };
    for (const Case& c :
         {Case{"1946.8200", pl, "1 946,8200"}, Case{"1946.8200", en, "1,946.8200"}, Case{"1946.8200", de, "1.946,8200"},
          Case{"0.9000", pl, "0,9000"}, Case{" 11.112 ", pl, "11,112"}, Case{"4066", pl, "4 066"}, Case{"-3", pl, "-3"},
          Case{"+5", pl, "5"}, Case{"-1234.5", pl, "-1 234,5"}, Case{"-", pl, std::nullopt}, Case{"", pl, std::nullopt},
          Case{"1,5", pl, std::nullopt}, Case{"1e3", pl, std::nullopt}, Case{".5", pl, std::nullopt},
          Case{"5.", pl, std::nullopt}, Case{"12 kWh", pl, std::nullopt}}) {
        EXPECT_EQ(format_stated_number(c.text, c.language), c.shown) << c.text;
    }
}

// A moment in Polish civil time: CET, CEST from the last Sunday of March to
// the last Sunday of October, both at 01:00 UTC.
TEST(PdfFormatting, StatedMomentsInPolishTime) {
    struct Case {
        const char* text;
        std::optional<std::string> shown;
    };
    // The pairs around 01:00 UTC test the hour on both sides of the clock change: in March
    // 00:59:59Z is still one hour ahead, and 01:00Z is already two, which gives 03:00. In October
    // 00:59Z shows 02:59 and 01:00Z shows 02:00. Seconds appear only when they are not zero, and
    // fractions are cut, so 30.5 seconds print as 30. A date alone, an impossible day or hour and
    // an unknown zone letter give null.
    for (const Case& c :
         {Case{"2026-04-28T06:00:00Z", "2026-04-28 08:00"}, Case{"2026-01-15T06:00:00Z", "2026-01-15 07:00"},
          Case{"2026-03-29T00:59:59Z", "2026-03-29 01:59:59"}, Case{"2026-03-29T01:00:00Z", "2026-03-29 03:00"},
          Case{"2026-10-25T00:59:00Z", "2026-10-25 02:59"}, Case{"2026-10-25T01:00:00Z", "2026-10-25 02:00"},
          Case{"2026-12-31T23:30:00Z", "2027-01-01 00:30"}, Case{"2026-04-28T08:00:00+02:00", "2026-04-28 08:00"},
          Case{"2026-04-28T06:00:30.5Z", "2026-04-28 08:00:30"},
          // Without a zone the time is local already.
          Case{"2026-04-28T06:00:00", "2026-04-28 06:00"}, Case{"2026-04-28T06:05", "2026-04-28 06:05"},
          Case{"2026-04-28T06:00:00.250", "2026-04-28 06:00"}, Case{"2026-04-28", std::nullopt},
          Case{"2026-04-28T25:00:00Z", std::nullopt}, Case{"2026-04-28T06:00:00X", std::nullopt},
          Case{"2026-02-30T06:00:00", std::nullopt}, Case{"jutro o 8", std::nullopt}}) {
        EXPECT_EQ(format_stated_date_time(c.text), c.shown) << c.text;
    }
}

TEST(PdfFormatting, ExchangeRatesAndVatLabels) {
    // Four decimals at least, and as many as the rate has up to six.
    EXPECT_EQ(*format_exchange_rate(4.29371, en), "4.29371");
    // Zeros are added to reach four decimals.
    EXPECT_EQ(*format_exchange_rate(4.2, de), "4,2000");
    // The seventh decimal and those after it are rounded away: 4.123456789 becomes 4,123457.
    EXPECT_EQ(*format_exchange_rate(4.123456789, pl), "4,123457");
    EXPECT_EQ(format_exchange_rate(std::numeric_limits<double>::infinity(), pl).error().text(),
              "Nieprawidłowa wartość kursu wymiany: inf");
    EXPECT_EQ(vat_rate_label("0 KR", de), "0% (Inland)");
    EXPECT_EQ(vat_rate_label("np II", en), "n/a (EU)");
    // A rate without an entry is printed as it stands. Case matters here too: "ZW" is passed
    // through, while the lower-case "zw" is translated in the VAT summary test.
    EXPECT_EQ(vat_rate_label("23%", pl), "23%");
    EXPECT_EQ(vat_rate_label("ZW", pl), "ZW");
    EXPECT_TRUE(is_untaxed_rate("np I"));
    // A zero rate is still a rate, so it is kept apart from codes such as "np I", whose VAT is
    // shown as a dash.
    EXPECT_FALSE(is_untaxed_rate("0"));
}

TEST(PdfFormatting, VatSummaryRows) {
    std::vector<models::InvoiceVatSummary> rows(2);
    rows[0].vat_rate = "zw";
    rows[0].net_amount = 100;
    rows[0].vat_amount = 5; // never printed for an untaxed rate
    rows[0].gross_amount = 100;
    rows[1].vat_rate = "23";
    rows[1].net_amount = 1000;
    rows[1].vat_amount = 230;
    rows[1].gross_amount = 1230;
    auto plain = vat_summary_to_pdf_json(rows, en, false, {});
    ASSERT_TRUE(plain);
    // Comparing the whole object also proves that no PLN column is added while the flag is false.
    EXPECT_EQ(
        (*plain)[0],
        (nlohmann::json{
            {"vat_rate", "exempt"}, {"net_amount", "100.00"}, {"vat_amount", "\u2014"}, {"gross_amount", "100.00"}}));
    // The PLN amounts belong to the rows by position: the null goes with the first row and 980.5
    // with the second.
    auto with_pln = vat_summary_to_pdf_json(rows, pl, true, {std::nullopt, 980.5});
    ASSERT_TRUE(with_pln);
    EXPECT_EQ((*with_pln)[0]["vat_amount_pln"], "\u2014");
    EXPECT_EQ((*with_pln)[1]["vat_amount_pln"], "980,50");
    // One amount that cannot be printed fails the whole summary, not just its own cell.
    rows[1].gross_amount = std::nan("");
    EXPECT_EQ(vat_summary_to_pdf_json(rows, pl, false, {}).error().text(), "Nieprawidłowa wartość kwoty: NaN");
}

TEST(PdfAddress, CountryNames) {
    test_support::LogCapture logs;
    // Blanks and letter case in the code do not matter.
    EXPECT_EQ(country_name(" de ", pl), "NIEMCY");
    EXPECT_EQ(country_name("tr", en), "TÜRKIYE");
    EXPECT_EQ(country_name("", de), "");
    // This check has to stand before the next call, which is expected to log. It shows that an
    // empty code is no reason for a warning.
    EXPECT_TRUE(logs.records().empty());
    // An unknown code is printed in capitals in place of a name, so the address still shows a
    // country.
    EXPECT_EQ(country_name("xx", en), "XX");
    EXPECT_EQ(logs.count(Level::Warn, address_format_log_target,
                         "Kraj XX nie ma nazwy w tabeli PDF \u2014 pod adresem stanie sam kod ISO. Nazwę dopisuje się "
                         "wierszem w COUNTRY_NAMES (invoice_pdf/address_format)."),
              1u);
}

TEST(PdfAddress, LinesFollowTheCountrysConvention) {
    struct Case {
        const char* country;
        const char* street;
        const char* building;
        std::optional<std::string_view> apartment;
        const char* postal;
        const char* city;
        const char* line1;
        const char* line2;
    };
    // Without a street the town takes its place, as in "Wólka 12". The separator before the flat
    // is left out when nothing precedes it, so a flat alone prints as "7" and not "/7". A US flat
    // gets "Apt" when it is a number but stands bare when it is a letter, and the Chinese one has
    // no word at all. "USA" is not a two-letter code, so it falls back to the order of street,
    // building and flat.
    const Case cases[] = {
        {"PL", "", "12", std::nullopt, "05-600", "Wólka", "Wólka 12", "05-600 Wólka"},
        {"PL", "Długa", "5", "3", "00-001", "Warszawa", "Długa 5/3", "00-001 Warszawa"},
        {"", "Długa", "", "5", "", "", "Długa/5", ""},
        {"US", "Main Street", "10", "5", "10001", "New York", "10 Main Street, Apt 5", "New York 10001"},
        {"us", "Main Street", "10", "B", "10001", "New York", "10 Main Street, B", "New York 10001"},
        {"CN", "Main Street", "10", "5", "", "Beijing", "10 Main Street, 5", "Beijing"},
        {"FR", "rue de Rivoli", "10", "5", "75001", "Paris", "10 rue de Rivoli, Appt 5", "75001 Paris"},
        {"GB", " Downing Street ", "10", std::nullopt, "SW1A 2AA", "London", "Downing Street 10", "London SW1A 2AA"},
        {"USA", "Main Street", "10", "5", "10001", "New York", "Main Street 10/5", "10001 New York"},
        {"DE", "", "", "7", "", "", "7", ""},
    };
    for (const auto& c : cases) {
        auto [line1, line2] = format_foreign_address(c.country, c.street, c.building, c.apartment, c.postal, c.city);
        if (std::string_view(c.country) == "GB") {
            EXPECT_EQ(line1, "10 Downing Street");
        } else {
            EXPECT_EQ(line1, c.line1) << c.country << " " << c.street;
        }
        EXPECT_EQ(line2, c.line2) << c.country;
    }
}

TEST(PdfAddress, CodeOutsideTheDictionaryIsLogged) {
    // The capture has to exist before the call, since the returned lines are not looked at and the
    // log is all that is checked.
    test_support::LogCapture logs;
    (void)format_foreign_address("USA", "Main", "1", std::nullopt, "", "");
    EXPECT_TRUE(logs.any_message_contains("Kod kraju USA nie należy do słownika FA(3)"));
}

// The amounts fit a rate of 23: 3 × 10 = 30 net, 6.90 VAT and 36.90 gross. They stay the same for
// other rates, so a line with "zw" still holds VAT, and a dash in its cell must come from the
// rate.
models::InvoiceLineItem line(std::int64_t number, const char* rate, std::optional<double> discount = std::nullopt) {
    models::InvoiceLineItem item;
    item.line_number = number;
    item.name = "Usługa";
    item.quantity = 3;
    item.unit_net_price = 10;
    item.net_amount = 30;
    item.vat_rate = rate;
    item.vat_amount = 6.9;
    item.gross_amount = 36.9;
    item.discount_percent = discount;
    return item;
}

// Takes the same route as a stored invoice: rows become a document, and the table is made from the
// document's lines together with the rows themselves. A test of a read document passes null for
// the rows.
Result<PdfItemsTable> stored_lines(const std::vector<models::InvoiceLineItem>& lines, PdfLanguage language) {
    models::InvoiceWithDetails details;
    details.invoice.currency_code = "PLN";
    details.line_items = lines;
    const auto document = document_from_rows(details, models::CompanyConfig{});
    return line_items_to_pdf_json(document.line_items, &details.line_items, "PLN", language);
}

TEST(PdfLists, StoredLineItems) {
    auto with_deposit = line(1, "23", 12.5);
    with_deposit.deposit_per_unit = 0.5;
    with_deposit.unit = "kg";
    auto tiny_deposit = line(2, "zw", 0);
    // For three pieces the deposit is 0.003, which rounds to 0.00, so no deposit text is expected.
    // The first line's 0.5 gives 1,50.
    tiny_deposit.deposit_per_unit = 0.001;
    auto plain = line(3, "8");
    auto gross = line(4, "23");
    // This mode marks a line priced gross. Its gross unit price is not stored and follows from
    // 36.90 / 3 = 12.30.
    gross.calc_mode = "w_stu";
    auto table = stored_lines({with_deposit, tiny_deposit, plain, gross}, pl);
    ASSERT_TRUE(table);
    const auto& rows = table->rows;
    EXPECT_EQ(rows[0]["deposit_text"], "kaucja 1,50 PLN");
    EXPECT_EQ(rows[0]["unit"], "kg");
    // The percentage keeps a decimal point even in a Polish table.
    EXPECT_EQ(rows[0]["discount"], "12.5%");
    EXPECT_EQ(rows[0]["vat_amount"], "6,90");
    EXPECT_EQ(rows[0]["line_number"], 1);
    EXPECT_EQ(rows[0]["quantity"], "3");
    EXPECT_EQ(rows[1]["deposit_text"], "");
    EXPECT_EQ(rows[1]["vat_amount"], "\u2014");
    // A discount of zero is a stated value and prints as "0%"; a line without one gets a dash.
    EXPECT_EQ(rows[1]["discount"], "0%");
    EXPECT_EQ(rows[2]["discount"], "\u2014");
    EXPECT_EQ(rows[2]["unit"], "szt.");
    // A gross-priced line states its gross unit price, as the FA(3) writer writes it.
    EXPECT_EQ(rows[3]["unit_gross_price"], "12,30");
    EXPECT_EQ(rows[2]["unit_gross_price"], "\u2014");
    // The keys stand in column order. One line with a discount and one with a gross price are
    // enough to bring in both columns for the whole table.
    EXPECT_EQ(table->keys,
              (nlohmann::json{"line_number", "name", "unit", "quantity", "unit_net_price", "unit_gross_price",
                              "discount", "net_amount", "vat_rate", "vat_amount", "gross_amount"}));

    auto without = stored_lines({plain}, de);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->has_discount);
    // The nine columns are the eleven above without the discount and the gross unit price, as this
    // line has neither.
    EXPECT_EQ(without->header.size(), 9u);
    EXPECT_EQ(without->rows[0]["unit"], "Stk.");
    plain.quantity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(stored_lines({plain}, pl).error().text(), "Nieprawidłowa wartość kwoty: inf");
}

// A document's table has the columns its lines state, and cells a line does
// not state show no invented figure.
TEST(PdfLists, DocumentLineItems) {
    ParsedFaLine net;
    net.line_number = 1;
    net.name = "Paliwo gazowe";
    net.unit = "kWh";
    // Zero could be a real value, so a number is set together with a flag saying that the document
    // states it.
    net.quantity = 45181, net.has_quantity = true;
    net.unit_net_price = 0.23525, net.has_unit_net_price = true;
    net.net_amount = 10628.83, net.has_net_amount = true;
    net.vat_rate = "23";
    net.supply_date = "2026-02-11";
    net.index = "55";
    ParsedFaLine gross;
    gross.line_number = 2;
    gross.name = "test";
    gross.unit_gross_price = 500, gross.has_unit_gross_price = true;
    // Its flag stays false, and the cell is therefore expected to show a dash instead of 406,50.
    gross.unit_net_price = 406.5; // derived by the reader, never printed
    gross.declared_gross_amount = 500, gross.has_gross_amount = true;
    gross.discount = 2.5;
    gross.vat_rate = "23";
    auto table = line_items_to_pdf_json({net, gross}, nullptr, "PLN", pl);
    ASSERT_TRUE(table);
    // Ten headings, not eleven: neither line states a VAT amount, so that column is left out.
    EXPECT_EQ(table->header, (nlohmann::json{"Lp.", "Nazwa", "J.m.", "Ilość", "Cena netto", "Cena brutto", "Rabat",
                                             "Netto", "VAT", "Brutto"}));
    const auto& rows = table->rows;
    EXPECT_EQ(rows[0]["quantity"], "45 181");
    EXPECT_EQ(rows[0]["unit_net_price"], "0,23525");
    EXPECT_EQ(rows[0]["details_text"], "Indeks: 55, Data dostawy: 2026-02-11");
    EXPECT_EQ(rows[0]["unit_gross_price"], "\u2014");
    EXPECT_EQ(rows[1]["unit_net_price"], "\u2014");
    EXPECT_EQ(rows[1]["unit_gross_price"], "500,00");
    // For a document's line the discount is printed as an amount, not as a percentage as for
    // stored rows.
    EXPECT_EQ(rows[1]["discount"], "2,50");
    EXPECT_EQ(rows[1]["net_amount"], "\u2014");
    EXPECT_EQ(rows[1]["gross_amount"], "500,00");
    // Without stored rows a missing unit stays empty; it is not filled with "szt.".
    EXPECT_EQ(rows[1]["unit"], "");
}

TEST(PdfLists, SettlementItemsAndFurtherParties) {
    models::PaymentAdjustment deduction;
    deduction.kind = app_lib::db::PaymentAdjustmentKind::Deduction;
    deduction.amount = 12.3;
    deduction.reason = "Zaliczka";
    models::PaymentAdjustment charge;
    charge.amount = 5;
    charge.reason = "Transport";
    auto items = payment_adjustments_to_pdf_json({deduction, charge}, pl);
    ASSERT_TRUE(items);
    // A deduction is stored as a positive amount, and its kind gives it the sign. That sign is the
    // true minus character, not the hyphen format_amount puts before negative amounts.
    EXPECT_EQ((*items)[0]["amount"], "\u221212,30");
    EXPECT_EQ((*items)[1]["amount"], "5,00");

    models::AdditionalSubject factor;
    factor.rola = 1;
    factor.name = "Faktor SA";
    factor.tax_id_type = "NIP";
    factor.nip = "5260250274";
    factor.country_code = "PL";
    factor.street = "Długa";
    factor.building_number = "1";
    factor.postal_code = "00-001";
    factor.city = "Warszawa";
    factor.udzial = "50";
    models::AdditionalSubject foreign;
    foreign.rola = 12;
    foreign.name = "GmbH";
    foreign.tax_id_type = "VAT_EU";
    foreign.tax_id_value = "DE123";
    foreign.country_code = "DE";
    // A ready address line is printed as it is, in place of one put together from street and
    // building.
    foreign.address_line1 = "Hauptstr. 1";
    models::AdditionalSubject bare;
    bare.rola = 4;
    bare.tax_id_type = "NIP"; // no stored NIP
    // Another country's identifier with that country's code, as the FA(3) document states it.
    models::AdditionalSubject american;
    american.rola = 6;
    american.tax_id_type = "OTHER";
    american.tax_id_value = "999999999";
    // The blank in front is deliberate test input: the code has to appear trimmed, as "US
    // 999999999".
    american.country_code = " US";
    models::AdditionalSubject domestic_other = american;
    // The same identifier with the home country's code must print without it.
    domestic_other.country_code = "PL";
    models::InvoiceWithDetails details;
    details.additional_subjects = {factor, foreign, bare, american, domestic_other};
    const auto subjects = document_from_rows(details, models::CompanyConfig{}).additional_subjects;
    // The flag adds the country's name to the address. Labels such as "Share" and the country
    // follow the language, while the role and the kind of tax identifier stay Polish.
    const auto rows = additional_subjects_to_pdf_json(subjects, true, en);
    EXPECT_EQ(rows[0], (nlohmann::json{{"rola_text", "1. Faktor"},
                                       {"name", "Faktor SA"},
                                       {"tax_id", "NIP: 5260250274"},
                                       {"address", "Długa 1, 00-001 Warszawa, POLAND"},
                                       {"extra_lines", {"Share: 50%"}}}));
    EXPECT_EQ(rows[1]["rola_text"], "12. Inny podmiot");
    EXPECT_EQ(rows[1]["tax_id"], "VAT UE: DE123");
    EXPECT_EQ(rows[1]["address"], "Hauptstr. 1, GERMANY");
    // With no number to print, the label "NIP:" is dropped as well.
    EXPECT_EQ(rows[2]["tax_id"], "");
    EXPECT_EQ(rows[2]["address"], "");
    EXPECT_EQ(rows[3]["tax_id"], "Inny: US 999999999");
    EXPECT_EQ(rows[4]["tax_id"], "Inny: 999999999");
    // With the flag off the same party's address ends at the town.
    EXPECT_EQ(additional_subjects_to_pdf_json({subjects[0]}, false, en)[0]["address"], "Długa 1, 00-001 Warszawa");
}

// A settlement invoice's rows name each advance invoice it settles by its
// number, and by its KSeF number when KSeF gave one.
TEST(PdfLists, SettledAdvanceInvoicesByNumber) {
    models::InvoiceAdvanceLink accepted;
    accepted.advance_invoice_number = "FZ/2026/12/001";
    accepted.advance_ksef_number = "5260250274-20261201-0000AB-CD";
    models::InvoiceAdvanceLink outside;
    outside.advance_invoice_number = "FZ/2026/11/007";
    models::InvoiceWithDetails details;
    details.invoice.invoice_type = app_lib::db::InvoiceType::Settlement;
    details.advance_links = {accepted, outside};
    const auto document = document_from_rows(details, models::CompanyConfig{});
    // The links keep their order, and a missing KSeF number stays null in the document; only the
    // printed table turns it into a dash.
    EXPECT_EQ(document.advance_invoices,
              (std::vector<app_lib::ksef::xml_parser::ParsedFaAdvanceInvoice>{
                  {"FZ/2026/12/001", "5260250274-20261201-0000AB-CD"}, {"FZ/2026/11/007", std::nullopt}}));
    const auto sections = MUST(summary_sections(document, pl));
    EXPECT_EQ(sections[0]["items"][0]["rows"],
              nlohmann::json::parse(R"([["FZ/2026/12/001","5260250274-20261201-0000AB-CD"],["FZ/2026/11/007","—"]])"));
}

} // namespace
} // namespace pdf_formatting_test
