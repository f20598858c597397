// The stored enumerations and the small invoice parts, read and written
// through the record engine.
#include <gtest/gtest.h>

#include "db/enums.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"

namespace {

using namespace app_lib::db;
using namespace app_lib::db::models;
using app_lib::records::from_content;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::parse_content;
using app_lib::records::to_compact;
using nlohmann::json;

// ---------------------------------------------------------------- enumerations

template <class E> void expect_every_text_round_trips() {
    // The null pointer only carries the type E, so the argument picks the description for that
    // enum without needing a value of it.
    const auto& desc = describe_enum(static_cast<const E*>(nullptr));
    // An empty table would let the loop below run zero times and pass. ASSERT returns from this
    // helper only, so the calling test still goes on to its next enum.
    ASSERT_FALSE(desc.texts.empty());
    for (std::size_t i = 0; i < desc.texts.size(); ++i) {
        // The index is cast straight to the enum, so the enumerators must be numbered from 0
        // without gaps, in the same order as the texts. An enumerator given its own number, or a
        // text inserted out of place, breaks this pairing.
        const E value = static_cast<E>(i);
        const std::string text(desc.texts[i]);
        EXPECT_EQ(to_text(value), text);
        EXPECT_EQ(enum_from_text<E>(text), value) << text;
        EXPECT_EQ(from_value<E>(json(text)).value(), value) << text;
        // to_compact yields the text with its JSON quotes, which from_text needs because it parses
        // JSON. decode_column_text below takes the bare text instead.
        EXPECT_EQ(from_text<E>(app_lib::records::to_compact(value)).value(), value) << text;
        EXPECT_EQ(decode_column_text<E>(text).value(), value) << text;
    }
}

// The list is kept by hand, so a new stored enum is covered only once it gets a line here.
TEST(StoredEnums, EveryTextRoundTrips) {
    expect_every_text_round_trips<InvoiceType>();
    expect_every_text_round_trips<Direction>();
    expect_every_text_round_trips<KsefStatus>();
    expect_every_text_round_trips<DocumentKind>();
    expect_every_text_round_trips<ProformaStatus>();
    expect_every_text_round_trips<RecurringStatus>();
    expect_every_text_round_trips<RecurringMode>();
    expect_every_text_round_trips<RecurrenceIntervalType>();
    expect_every_text_round_trips<AccentColor>();
    expect_every_text_round_trips<KsefEnvironment>();
    expect_every_text_round_trips<EmailLanguage>();
    expect_every_text_round_trips<SmtpEncryption>();
    expect_every_text_round_trips<PaymentAdjustmentKind>();
    expect_every_text_round_trips<PaymentAdjustmentOrigin>();
    expect_every_text_round_trips<ProformaConvertTarget>();
    expect_every_text_round_trips<InvoiceMonthDateMode>();
}

// The round trip above compares the table with itself, so two swapped texts would still pass
// there. These literals tie chosen enumerators to their stored spelling, and late entries such as
// SettlementCorrecting also shift if an earlier text is added or dropped.
TEST(StoredEnums, TextsInDeclarationOrder) {
    EXPECT_EQ(to_text(InvoiceType::SettlementCorrecting), "SETTLEMENT_CORRECTING");
    EXPECT_EQ(to_text(InvoiceType::Simplified), "SIMPLIFIED");
    EXPECT_EQ(to_text(KsefStatus::ReadyToSend), "ready_to_send");
    EXPECT_EQ(to_text(AccentColor::Cyan), "cyan");
    EXPECT_EQ(to_text(RecurrenceIntervalType::Custom), "custom");
    EXPECT_EQ(to_text(PaymentAdjustmentOrigin::LineDeposits), "line_deposits");
    EXPECT_EQ(describe_enum(static_cast<const AccentColor*>(nullptr)).texts.size(), 10U);
}

// Matching respects case and does not trim. The same word can be valid for one enum and not for
// another: "vat" is a ProformaConvertTarget, while InvoiceType spells its text in upper case.
TEST(StoredEnums, ComparisonIsExact) {
    EXPECT_FALSE(enum_from_text<InvoiceType>("vat"));
    EXPECT_EQ(enum_from_text<ProformaConvertTarget>("vat"), ProformaConvertTarget::Vat);
    EXPECT_FALSE(enum_from_text<ProformaConvertTarget>("VAT"));
    for (const char* text : {" issued", "Issued", "issued ", ""}) EXPECT_FALSE(enum_from_text<Direction>(text)) << text;
    EXPECT_EQ(from_value<ProformaConvertTarget>(json("VAT")).error().text(),
              "unknown variant `VAT`, expected `vat` or `advance`");
    // Numbers are not taken as ordinals: 0 is refused even though an enumerator has that value.
    EXPECT_EQ(from_value<InvoiceType>(json(0)).error().text(), "invalid type: integer `0`, expected string or map");
}

TEST(StoredEnums, OneMemberObjectForm) {
    // Besides a plain string, an enum may be read from an object whose single key is the text and
    // whose value is null. Another value under the key, or a second key, is an error.
    EXPECT_EQ(from_value<SmtpEncryption>(json::parse(R"({"tls":null})")).value(), SmtpEncryption::Tls);
    EXPECT_EQ(from_value<SmtpEncryption>(json::parse(R"({"tls":true})")).error().text(),
              "invalid type: boolean `true`, expected unit");
    EXPECT_EQ(from_value<SmtpEncryption>(json::parse(R"({"tls":null,"none":null})")).error().text(),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(from_text<SmtpEncryption>(R"({"tls":null})").value(), SmtpEncryption::Tls);
    // A parsed value can count its members, but the text reader stops as soon as something other
    // than the closing brace follows the first null. The column is the number of characters
    // consumed: the leading space counts, the first null ends at 12, and the unexpected comma
    // would be the 13th.
    EXPECT_EQ(from_text<SmtpEncryption>(R"( {"tls":null,"none":null})").error().text(),
              "expected value at line 1 column 12");
}

// The parse functions take bare text, not JSON, and answer with a Polish message that quotes the
// input and lists the allowed texts in table order. Changing an enum's texts therefore changes
// these strings too.
TEST(StoredEnums, PlainTextParseFailures) {
    EXPECT_EQ(parse_invoice_type("vat").error().text(),
              "Nieznany typ faktury: 'vat'. Dozwolone: VAT, VAT_CORRECTING, ADVANCE, ADVANCE_CORRECTING, SETTLEMENT, "
              "SETTLEMENT_CORRECTING, MARGIN, RR, SIMPLIFIED");
    EXPECT_EQ(parse_direction("Issued").error().text(), "Nieznany kierunek: 'Issued'. Dozwolone: issued, received");
    // A long text is quoted by its first 80 characters.
    EXPECT_EQ(parse_direction(std::string(10'000, 'A')).error().text(),
              "Nieznany kierunek: '" + std::string(80, 'A') + "…'. Dozwolone: issued, received");
    EXPECT_EQ(parse_ksef_environment("prod").error().text(),
              "Nieprawidłowe środowisko KSeF: 'prod'. Dozwolone: test, demo, production");
    EXPECT_EQ(parse_email_language("fr").error().text(), "Nieznany język emaila: 'fr'. Dozwolone: pl, en, de");
    EXPECT_EQ(parse_smtp_encryption("ssl").error().text(),
              "Nieznane szyfrowanie SMTP: 'ssl'. Dozwolone: tls, starttls, none");
    EXPECT_EQ(parse_payment_adjustment_kind("").error().text(),
              "Nieznany rodzaj pozycji rozliczenia: ''. Dozwolone: charge, deduction");
    EXPECT_EQ(parse_payment_adjustment_origin("auto").error().text(),
              "Nieznane pochodzenie pozycji rozliczenia: 'auto'. Dozwolone: manual, line_deposits");
    // Braces in the input must come through unchanged, so the input may never be treated as a
    // format string.
    EXPECT_EQ(parse_invoice_month_date_mode("x{}").error().text(),
              "Nieprawidłowa wartość trybu daty: 'x{}'. Dozwolone: issue, sale");
    EXPECT_EQ(parse_ksef_environment("demo").value(), KsefEnvironment::Demo);
}

TEST(StoredEnums, ColumnDecodeFailure) {
    // A column failure names the enum type instead of listing the allowed texts, and quotes the
    // input with escaping, so x"y appears as "x\"y".
    EXPECT_EQ(decode_column_text<Direction>("").error().text(), R"(invalid value "" for enum Direction)");
    EXPECT_EQ(decode_column_text<KsefStatus>("x\"y").error().text(), R"(invalid value "x\"y" for enum KsefStatus)");
}

TEST(StoredEnums, EnvironmentAsJson) {
    EXPECT_EQ(ksef_environment_json(KsefEnvironment::Demo), "\"demo\"");
    // ordered_json keeps insertion order, so the dump shows the new field placed after the
    // existing one.
    auto payload = nlohmann::ordered_json::parse(R"({"company_id":1})");
    insert_ksef_environment_field(payload, "environment", KsefEnvironment::Production);
    EXPECT_EQ(payload.dump(), R"({"company_id":1,"environment":"production"})");
}

// ---------------------------------------------------------------- invoice parts

// Each failure reads the same from a parsed value and from buffered content.
template <class T> std::string both_settings(std::string_view text) {
    // The text must be well-formed JSON, since parse_content's result is dereferenced unchecked. A
    // success gives just "ok", so the values read are compared in the tests themselves. If the two
    // readers disagree, both outcomes are joined into one string, which matches no expected entry
    // and shows both in the failure.
    auto value = from_value<T>(json::parse(text));
    auto content = from_content<T>(*parse_content(text));
    std::string a = value ? "ok" : value.error().text();
    std::string b = content ? "ok" : content.error().text();
    if (a != b) return "value: " + a + " / content: " + b;
    return a;
}

TEST(InvoiceParts, PaymentAdjustmentReading) {
    // With origin left out, the adjustment counts as Manual.
    auto pa = from_value<PaymentAdjustment>(json::parse(R"({"kind":"charge","amount":12.5,"reason":"kaucja"})"));
    ASSERT_TRUE(pa);
    EXPECT_EQ(*pa, (PaymentAdjustment{PaymentAdjustmentKind::Charge, 12.5, "kaucja", PaymentAdjustmentOrigin::Manual}));

    // The array form matches fields by position. The fourth element, origin, may be left out, and
    // the integer -3 is read as a double with its sign kept.
    auto from_array = from_content<PaymentAdjustment>(*parse_content(R"(["deduction",-3,"r"])"));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array,
              (PaymentAdjustment{PaymentAdjustmentKind::Deduction, -3.0, "r", PaymentAdjustmentOrigin::Manual}));

    // The default for origin covers only an absent field; an explicit null is an error. When
    // several fields are missing, the first in field order is named: {"kind":"charge"} lacks both
    // amount and reason and reports amount. The length message says 4 elements although 3 are
    // enough.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"charge","amount":0,"reason":"r","origin":"line_deposits"})", "ok"},
        {R"({"kind":"charge","amount":1,"reason":"r","origin":null})", "invalid type: null, expected string or map"},
        {R"({"kind":"Charge","amount":1,"reason":"r"})", "unknown variant `Charge`, expected `charge` or `deduction`"},
        {R"({"kind":"charge","amount":1,"reason":"r","origin":"auto"})",
         "unknown variant `auto`, expected `manual` or `line_deposits`"},
        {R"({"kind":null,"amount":1,"reason":"r"})", "invalid type: null, expected string or map"},
        {R"({"amount":1})", "missing field `kind`"},
        {R"({"kind":"charge"})", "missing field `amount`"},
        {R"({"kind":"charge","amount":"1","reason":"r"})", "invalid type: string \"1\", expected f64"},
        {R"(["charge",1])", "invalid length 2, expected struct PaymentAdjustment with 4 elements"},
        {R"(5)", "invalid type: integer `5`, expected struct PaymentAdjustment"},
    };
    for (auto [input, error] : cases) EXPECT_EQ(both_settings<PaymentAdjustment>(input), error) << input;

    // Repeated keys can't go through both_settings, because json::parse merges them before
    // from_value sees the object. The amount is missing here as well, but the duplicate is
    // reported first.
    EXPECT_EQ(from_content<PaymentAdjustment>(*parse_content(R"({"kind":"charge","reason":"a","reason":"b"})"))
                  .error()
                  .text(),
              "duplicate field `reason`");
    // Column 49 is the closing quote of the second "reason" key, so the reader fails before
    // looking at its value.
    EXPECT_EQ(from_text<PaymentAdjustment>(R"({"kind":"charge","amount":1,"reason":"a","reason":"b"})").error().text(),
              "duplicate field `reason` at line 1 column 49");
    // Column 51 is the first letter of null. Read from text, the message differs from the "invalid
    // type: null" that the same mistake gives in the table above.
    EXPECT_EQ(from_text<PaymentAdjustment>(R"({"kind":"charge","amount":1,"reason":"a","origin":null})").error().text(),
              "expected value at line 1 column 51");
}

TEST(InvoiceParts, ExchangeRateInfoReading) {
    // The date is kept as plain text and not checked as a calendar date.
    auto no_table = from_value<ExchangeRateInfo>(json::parse(R"({"rate":4.3,"date":"not a date"})"));
    ASSERT_TRUE(no_table);
    EXPECT_EQ(*no_table, (ExchangeRateInfo{4.3, "not a date", std::nullopt}));
    auto array = from_value<ExchangeRateInfo>(json::parse(R"([4,"2026-02-11",null])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (ExchangeRateInfo{4.0, "2026-02-11", std::nullopt}));

    // In object form table_no may be absent, but the array form needs its third element, if only
    // as null: two elements are refused.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `rate`"},
        {R"({"table_no":"029/A/NBP/2026"})", "missing field `rate`"},
        {R"({"rate":1})", "missing field `date`"},
        {R"({"rate":1,"date":"d","table_no":7})", "invalid type: integer `7`, expected a string"},
        {R"([4.1,"2026-02-11"])", "invalid length 2, expected struct ExchangeRateInfo with 3 elements"},
    };
    for (auto [input, error] : cases) EXPECT_EQ(both_settings<ExchangeRateInfo>(input), error) << input;
}

TEST(InvoiceParts, CorrectedInvoiceRefReading) {
    // Unlike ExchangeRateInfo, this type accepts an array without its optional last element. The
    // impossible month and day are kept as given.
    auto two = from_value<CorrectedInvoiceRefPayload>(json::parse(R"(["FV/1/2026","2026-13-45"])"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (CorrectedInvoiceRefPayload{"FV/1/2026", "2026-13-45", std::nullopt}));

    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `invoice_number`"},
        {R"({"invoice_number":"a"})", "missing field `issue_date`"},
        {R"(["a"])", "invalid length 1, expected struct CorrectedInvoiceRefPayload with 3 elements"},
        {R"({"invoice_number":"a","issue_date":"d","ksef_number":null})", "ok"},
    };
    for (auto [input, error] : cases) EXPECT_EQ(both_settings<CorrectedInvoiceRefPayload>(input), error) << input;

    // The two readers word an overlong array differently, so each is checked on its own instead of
    // through both_settings.
    EXPECT_EQ(from_value<CorrectedInvoiceRefPayload>(json::parse(R"(["a","b","c","d"])")).error().text(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(from_content<CorrectedInvoiceRefPayload>(*parse_content(R"(["a","b","c","d"])")).error().text(),
              "invalid length 4, expected 3 elements in sequence");
}

TEST(InvoiceParts, ListsFailOnTheFirstBadEntry) {
    using Refs = std::vector<CorrectedInvoiceRefPayload>;
    // The first entry is valid in array form, yet the second one's error becomes the result for
    // the whole list, with no index in the message.
    EXPECT_EQ(from_value<Refs>(json::parse(R"([["a","b"],{"invoice_number":"c"}])")).error().text(),
              "missing field `issue_date`");
    EXPECT_EQ(from_value<Refs>(json::parse(R"({})")).error().text(), "invalid type: map, expected a sequence");
    EXPECT_TRUE(from_value<Refs>(json::parse(R"([])")).value().empty());
}

TEST(InvoiceParts, Writing) {
    // An empty optional is written as null and not left out, and a whole number keeps its ".0", so
    // 4.0 stays a floating-point number in the output.
    EXPECT_EQ(to_compact(ExchangeRateInfo{4.0, "2026-02-11", std::nullopt}),
              R"({"rate":4.0,"date":"2026-02-11","table_no":null})");
    EXPECT_EQ(to_compact(
                  PaymentAdjustment{PaymentAdjustmentKind::Deduction, 0.1, "x", PaymentAdjustmentOrigin::LineDeposits}),
              R"({"kind":"deduction","amount":0.1,"reason":"x","origin":"line_deposits"})");
    EXPECT_EQ(to_compact(CorrectedInvoiceRefPayload{"FV/1", "2026-01-01", "KSEF-1"}),
              R"({"invoice_number":"FV/1","issue_date":"2026-01-01","ksef_number":"KSEF-1"})");
    EXPECT_EQ(app_lib::records::to_pretty(ExchangeRateInfo{4.25, "d", "029/A/NBP/2026"}),
              "{\n  \"rate\": 4.25,\n  \"date\": \"d\",\n  \"table_no\": \"029/A/NBP/2026\"\n}");
    // The value form keeps the field order too: rate comes before date, where sorted keys would
    // put date first.
    EXPECT_EQ(app_lib::records::to_value(ExchangeRateInfo{4.0, "d", std::nullopt}).dump(),
              R"({"rate":4.0,"date":"d","table_no":null})");
}

} // namespace
