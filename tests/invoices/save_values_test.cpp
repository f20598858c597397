// Values no document can carry, refused by every save with a text that names
// the field, and nothing written.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/copy.hpp"
#include "invoices/create.hpp"
#include "invoices/update.hpp"
#include "recurring/source_templates.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using app_lib::db::models::CreateInvoiceLinePayload;
using app_lib::db::models::CreateInvoicePayload;
using app_lib::db::models::ExchangeRateInfo;

namespace {

// Fetch fails whatever it is asked, so no case can depend on a rate from outside. The one case
// that sets EUR therefore carries its rate in exchange_rate_info.
class NoRates final : public ExchangeRateSource {
  public:
    Result<ExchangeRateInfo> fetch(std::string_view, std::string_view) override { return fail("brak kursu"); }
};

// The baseline the tests start from: one line of 2 x 10 at 23 %, a typed buyer name, no NIP and no
// invoice number. It is built anew on each call, so what one case changes never reaches the next.
// The cases rely on line_items holding exactly one line, because they write to line_items[0]
// without looking.
CreateInvoicePayload valid_payload() {
    CreateInvoicePayload p;
    p.issue_date = "2024-03-15";
    p.contractor_name = "Kupiec";
    CreateInvoiceLinePayload line;
    line.name = "Usługa";
    line.quantity = 2;
    line.unit_net_price = 10;
    line.vat_rate = "23";
    p.line_items = {line};
    return p;
}

// Counts copies of the text, not bytes. "ż" takes two bytes in UTF-8, so repeated("ż", 512) is
// 1024 bytes long but 512 characters, and it is accepted. The 513-copy case is refused with "ma
// 513", which shows that the length limit is measured in characters. std::string(n, c) could not
// build this, as it repeats a single byte.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One change to the valid payload and the answer it must get. The create and update tests share
// the table, so a change may rely only on what valid_payload() sets.
struct Case {
    const char* what;
    std::function<void(CreateInvoicePayload&)> change;
    const char* refusal; // nullptr: the payload is accepted
};

// Lookup from the table finds this constant first, ahead of the library function nan that <cmath>
// may place in the global namespace. At namespace scope it and inf can also be used by the lambdas
// without a capture.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Built on the first call and shared by reference afterwards. Where a rule has a limit, the table
// tends to hold the last accepted value beside the first refused one: 2050-01-01 and 2050-01-02,
// 512 and 513 characters, 10,000 and 10,001 lines. A change of limit therefore has to move both
// rows of the pair.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"30 February", [](auto& p) { p.issue_date = "2025-02-30"; },
         "Data wystawienia: \"2025-02-30\" nie jest datą w formacie RRRR-MM-DD."},
        {"29 February of a common year", [](auto& p) { p.sale_date = "2025-02-29"; },
         "Data sprzedaży: \"2025-02-29\" nie jest datą w formacie RRRR-MM-DD."},
        {"29 February of a leap year", [](auto& p) { p.sale_date = "2024-02-29"; }, nullptr},
        {"month 13", [](auto& p) { p.payment_date = "2025-13-01"; },
         "Data zapłaty: \"2025-13-01\" nie jest datą w formacie RRRR-MM-DD."},
        {"empty date", [](auto& p) { p.due_date = ""; }, "Termin płatności: \"\" nie jest datą w formacie RRRR-MM-DD."},
        {"date with a time", [](auto& p) { p.issue_date = "2025-06-10T12:00:00"; },
         "Data wystawienia: \"2025-06-10T12:00:00\" nie jest datą w formacie RRRR-MM-DD."},
        {"year 0", [](auto& p) { p.issue_date = "0000-01-01"; },
         "Data wystawienia: data 0000-01-01 jest poza zakresem FA(3) (od 2006-01-01 do 2050-01-01)."},
        {"first document date", [](auto& p) { p.issue_date = "2006-01-01"; }, nullptr},
        {"last document date", [](auto& p) { p.sale_date = "2050-01-01"; }, nullptr},
        {"after the last date", [](auto& p) { p.period_end = "2050-01-02"; },
         "Koniec okresu: data 2050-01-02 jest poza zakresem FA(3) (od 2006-01-01 do 2050-01-01)."},
        {"payment term before its range", [](auto& p) { p.due_date = "2016-06-30"; },
         "Termin płatności: data 2016-06-30 jest poza zakresem FA(3) (od 2016-07-01 do 2050-01-01)."},
        {"first payment term", [](auto& p) { p.due_date = "2016-07-01"; }, nullptr},
        {"NaN quantity", [](auto& p) { p.line_items[0].quantity = nan; },
         "Pozycja 1, ilość: wartość musi być liczbą skończoną (jest NaN)."},
        {"infinite price", [](auto& p) { p.line_items[0].unit_net_price = -inf; },
         "Pozycja 1, cena jednostkowa netto: wartość musi być liczbą skończoną (jest -inf)."},
        {"quantity of 1e308", [](auto& p) { p.line_items[0].quantity = 1e308; },
         "Pozycja 1, ilość: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
        {"largest quantity",
         [](auto& p) {
             // The upper end itself, nine digits before the decimal point and six after it, is
             // still accepted.
             p.line_items[0].quantity = 999999999.999999;
             // A price of 0 makes the line's value 0, so the limits on amounts play no part and
             // the quantity alone is judged.
             p.line_items[0].unit_net_price = 0;
         },
         nullptr},
        {"quantity of 1e9",
         [](auto& p) {
             // One millionth past the largest quantity, and negative, so the case also shows that
             // the limit applies to the magnitude and not just to the upper side.
             p.line_items[0].quantity = -1e9;
             p.line_items[0].unit_net_price = 0;
         },
         "Pozycja 1, ilość: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
        {"smallest quantity FA(3) keeps", [](auto& p) { p.line_items[0].quantity = 0.000001; }, nullptr},
        {"quantity below FA(3)'s precision", [](auto& p) { p.line_items[0].quantity = 0.0000009; },
         "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.0000009)."},
        {"quantity of 1e-9", [](auto& p) { p.line_items[0].quantity = 1e-9; },
         "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.000000001)."},
        {"quantity with a seventh decimal", [](auto& p) { p.line_items[0].quantity = 2.0000001; },
         "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 2.0000001)."},
        {"price of 1e12", [](auto& p) { p.line_items[0].unit_net_price = 1e12; },
         "Pozycja 1, cena jednostkowa netto: kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"gross price of -1e308", [](auto& p) { p.line_items[0].unit_gross_price = -1e308; },
         "Pozycja 1, cena jednostkowa brutto: kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"largest price",
         [](auto& p) {
             // Half a unit keeps the line in range: 0.5 x 999 999 999 999.99 is about 500 000 000
             // 000 net and 615 000 000 000 with 23 % VAT. With the baseline quantity of 2 the net
             // value would be nearly 2 000 000 000 000, and the line would be refused for its
             // value although the price itself is allowed.
             p.line_items[0].quantity = 0.5;
             p.line_items[0].unit_net_price = 999999999999.99;
         },
         nullptr},
        {"product past the amount range",
         [](auto& p) {
             // Both factors are within their own limits, but 1 000 x 1 000 000 000 is 1 000 000
             // 000 000, one grosz past the largest amount. The refusal therefore has to name the
             // computed net value and neither of the two inputs.
             p.line_items[0].quantity = 1e3;
             p.line_items[0].unit_net_price = 1e9;
         },
         "Pozycja 1, wartość netto: wyliczona kwota przekracza zakres, który program liczy dokładnie do grosza "
         "(najwyżej 999 999 999 999,99)."},
        {"total past the amount range",
         [](auto& p) {
             // Each line comes to 1 000 x 600 000 000 = 600 000 000 000 net, or 738 000 000 000
             // with 23 % VAT, which is in range. Only the two together, 1 200 000 000 000, pass
             // the limit, so the refusal names the invoice and not a line.
             p.line_items[0].quantity = 1e3;
             p.line_items[0].unit_net_price = 6e8;
             // The copy is taken after the quantity and price are set, so the second line has them
             // too. push_back accepts an element of the same vector even when it has to
             // reallocate.
             p.line_items.push_back(p.line_items[0]);
             // A different rate keeps the two lines in separate VAT groups of 600 000 000 000
             // each. With one shared rate the group's own sum would pass the limit as well, and
             // the case would no longer single out the invoice total.
             p.line_items[1].vat_rate = "8";
         },
         "Faktura, wartość netto: wyliczona kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej "
         "999 999 999 999,99)."},
        {"discount over 100 %", [](auto& p) { p.line_items[0].discount_percent = 150; },
         "Pozycja 1, rabat (%): wartość musi mieścić się w zakresie od 0 do 100."},
        {"NaN discount", [](auto& p) { p.line_items[0].discount_percent = nan; },
         "Pozycja 1, rabat (%): wartość musi być liczbą skończoną (jest NaN)."},
        {"exchange rate of 1e308",
         [](auto& p) {
             p.currency_code = "EUR";
             // The rate has to come with the payload, since NoRates supplies none. 1e308 has 309
             // digits before the decimal point where 16 are allowed.
             p.exchange_rate_info = ExchangeRateInfo{1e308, "2024-03-14", std::nullopt};
         },
         "Kurs wymiany: wartość przekracza zakres FA(3) (najwyżej 16 cyfr przed przecinkiem)."},
        {"NUL in a name", [](auto& p) { p.contractor_name = std::string("Kup\0iec", 7); },
         "Nazwa kontrahenta: tekst zawiera niedozwolony znak sterujący (U+0000)."},
        {"NUL in a number", [](auto& p) { p.invoice_number = std::string("FV/1\0", 5); },
         "Numer faktury: tekst zawiera niedozwolony znak sterujący (U+0000)."},
        {"NUL in a date", [](auto& p) { p.issue_date = std::string("2024-03-1\0", 10); },
         "Data wystawienia: tekst zawiera niedozwolony znak sterujący (U+0000)."},
        {"line feed in a line name", [](auto& p) { p.line_items[0].name = "Usługa\ndruga"; },
         "Pozycja 1, nazwa: tekst zawiera niedozwolony znak sterujący (U+000A)."},
        {"C1 control in a city", [](auto& p) { p.contractor_city = "Kra\xc2\x85ow"; },
         "Miejscowość kontrahenta: tekst zawiera niedozwolony znak sterujący (U+0085)."},
        {"line breaks and a tab in the notes", [](auto& p) { p.notes = "Linia 1\r\nLinia 2\tkoniec"; }, nullptr},
        {"a byte-order mark in a name", [](auto& p) { p.contractor_name = "\ufeffKupiec"; },
         "Nazwa kontrahenta: tekst zawiera niedozwolony znak (U+FEFF)."},
        {"a line separator in a line name", [](auto& p) { p.line_items[0].name = "Usługa\u2028druga"; },
         "Pozycja 1, nazwa: tekst zawiera niedozwolony znak (U+2028)."},
        {"a paragraph separator in the notes", [](auto& p) { p.notes = "Uwaga\u2029"; },
         "Uwagi: tekst zawiera niedozwolony znak (U+2029)."},
        // A number or a code holds no bidirectional formatting at all; a name holds it only closed, in order.
        {"a right-to-left override in a number", [](auto& p) { p.invoice_number = "FV/\u202e1/2026"; },
         "Numer faktury: tekst zawiera niedozwolony znak (U+202E)."},
        {"an isolate in a currency code", [](auto& p) { p.currency_code = "PL\u2066N"; },
         "Kod waluty: tekst zawiera niedozwolony znak (U+2066)."},
        {"an embedding in a foreign tax id",
         [](auto& p) {
             // The identifier is not a NIP, so the rules for NIP digits stay out of the way. The
             // last case of the table saves the same three fields without U+202A and is accepted,
             // which leaves that character as the only cause of the refusal.
             p.contractor_tax_id_type = "OTHER";
             p.contractor_tax_id_value = "\u202a123-45";
             p.contractor_country_code = "US";
         },
         "Identyfikator podatkowy kontrahenta: tekst zawiera niedozwolony znak (U+202A)."},
        {"a closed override in a name", [](auto& p) { p.contractor_name = "Firma \u202eabc\u202c"; }, nullptr},
        {"nested and closed in the notes", [](auto& p) { p.notes = "\u202b\u2067a\u2069 b\u202c"; }, nullptr},
        {"an override left open in a name", [](auto& p) { p.contractor_name = "Firma \u202eabc"; },
         "Nazwa kontrahenta: tekst zawiera znak kierunku pisma bez pary (U+202E)."},
        {"a closer without its opener in a line name", [](auto& p) { p.line_items[0].name = "Usługa\u2069"; },
         "Pozycja 1, nazwa: tekst zawiera znak kierunku pisma bez pary (U+2069)."},
        {"an isolate closed as an embedding", [](auto& p) { p.contractor_city = "\u2067Kraków\u202c"; },
         "Miejscowość kontrahenta: tekst zawiera znak kierunku pisma bez pary (U+202C)."},
        {"closed out of order", [](auto& p) { p.notes = "\u202ba\u2067b\u202c\u2069"; },
         "Uwagi: tekst zawiera znak kierunku pisma bez pary (U+202C)."},
        {"a name blank to the eye", [](auto& p) { p.contractor_name = "\u200b\u200b"; },
         "Nazwa kontrahenta: tekst składa się wyłącznie z niewidocznych znaków."},
        {"a tab in a party's city",
         [](auto& p) {
             // Index 0 here is "Podmiot trzeci 1" in the refusal: the texts count from one, as
             // they do for invoice lines. A tab is accepted in the notes but not in a city.
             p.additional_subjects.push_back({});
             p.additional_subjects[0].name = "Trzeci";
             p.additional_subjects[0].city = "A\tB";
         },
         "Podmiot trzeci 1, miejscowość: tekst zawiera niedozwolony znak sterujący (U+0009)."},
        {"a stray byte in a number", [](auto& p) { p.invoice_number = "FV/\xff/1"; },
         "Numer faktury: tekst nie jest poprawnie zapisany w UTF-8."},
        {"a cut character in the notes", [](auto& p) { p.notes = "Uwaga \xc3"; },
         "Uwagi: tekst nie jest poprawnie zapisany w UTF-8."},
        {"an overlong slash in a name", [](auto& p) { p.line_items[0].name = "A\xc0\xaf"; },
         "Pozycja 1, nazwa: tekst nie jest poprawnie zapisany w UTF-8."},
        {"a surrogate in a city", [](auto& p) { p.contractor_city = "\xed\xa0\x80"; },
         "Miejscowość kontrahenta: tekst nie jest poprawnie zapisany w UTF-8."},
        {"a 10 MB line name", [](auto& p) { p.line_items[0].name = std::string(10u << 20, 'x'); },
         "Pozycja 1, nazwa: tekst może mieć najwyżej 512 znaków (ma 10485760)."},
        {"a name of 512 characters", [](auto& p) { p.contractor_name = repeated("ż", 512); }, nullptr},
        {"a name of 513 characters", [](auto& p) { p.contractor_name = repeated("ż", 513); },
         "Nazwa kontrahenta: tekst może mieć najwyżej 512 znaków (ma 513)."},
        {"notes past one FA(3) text", [](auto& p) { p.notes = std::string(257, 'u'); },
         "Uwagi: tekst może mieć najwyżej 256 znaków (ma 257)."},
        {"a NIP with hyphens", [](auto& p) { p.contractor_nip = "526-025-02-74"; }, nullptr},
        {"a NIP with a wrong check digit", [](auto& p) { p.contractor_nip = "1234567890"; },
         "NIP kontrahenta: NIP 1234567890 ma błędną cyfrę kontrolną."},
        {"a NIP of nine digits", [](auto& p) { p.contractor_nip = "526025027"; },
         "NIP kontrahenta: NIP musi składać się z 10 cyfr."},
        // FA(3) carries at most 10,000 lines (FaWiersz).
        {"10,000 lines", [](auto& p) { p.line_items.resize(10'000, p.line_items[0]); }, nullptr},
        {"10,001 lines", [](auto& p) { p.line_items.resize(10'001, p.line_items[0]); },
         "Faktura może mieć najwyżej 10000 pozycji (ma 10001)."},
        {"a foreign buyer's number is no NIP",
         [](auto& p) {
             p.contractor_tax_id_type = "OTHER";
             // Five digits would be refused as a contractor_nip, which needs ten. Under the type
             // OTHER the same text is accepted, so the NIP rules must not be applied to every tax
             // identifier.
             p.contractor_tax_id_value = "123-45";
             p.contractor_country_code = "US";
         },
         nullptr},
    };
    return table;
}

// Compares the whole text, so a case also fails when some other check refuses the payload first.
// It returns void because the ASSERT inside it needs that. A failed ASSERT leaves only this
// helper, and the caller's loop goes on to its own checks and the next case.
void expect_refusal(const Case& c, const Result<void>& outcome) {
    if (!c.refusal) {
        // The streamed part is evaluated only when the expectation fails, so error() is not asked
        // of a successful outcome.
        EXPECT_TRUE(outcome) << c.what << ": " << outcome.error().text();
        return;
    }
    // Has to stop here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text(), c.refusal) << c.what;
}

class SaveValues : public invoices_test::InvoiceDb {
  protected:
    // The table name is formatted into the statement, since SQL cannot bind a table name as a
    // parameter. The callers pass literals.
    std::int64_t count(const char* table) {
        return scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
    }
    NoRates rates;
};

TEST_F(SaveValues, CreateRefusesImpossibleValuesAndWritesNothing) {
    for (const auto& c : cases()) {
        auto payload = valid_payload();
        // Asks for the buyer to be stored in the register as well. A refusal must then hold back
        // two writes, and the contractor count below has something to catch.
        payload.save_contractor = true;
        c.change(payload);
        // Read again for each case: the cases run in one database, and the accepted ones leave
        // their rows behind.
        const auto invoices = count("invoices"), contractors = count("contractors");
        auto created = create_invoice_entry(payload, pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
        // Reduces the outcome to success or error, so that this test and the update test can share
        // expect_refusal although their saves return different things.
        expect_refusal(c, created ? Result<void>{} : fail(created.error()));
        if (c.refusal) {
            EXPECT_EQ(count("invoices"), invoices) << c.what;
            EXPECT_EQ(count("contractors"), contractors) << c.what;
        }
    }
}

// A Polish NIP is stored in its ten-digit form, so the document and its QR code can carry it.
TEST_F(SaveValues, ANipIsStoredAsItsDigits) {
    auto payload = valid_payload();
    // Surrounding blanks, the country prefix and hyphens all at once. The digits left are
    // 5260250274, whose check digit holds: the weights 6, 5, 7, 2, 3, 4, 5, 6, 7 give 169, and 169
    // mod 11 is 4, the last digit.
    payload.contractor_nip = " PL 526-025-02-74 ";
    payload.contractor_street = "Prosta";
    payload.contractor_building_number = "1";
    payload.contractor_postal_code = "00-001";
    payload.contractor_city = "Warszawa";
    auto created = create_invoice_entry(payload, pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(scalar<std::string>("SELECT contractor_nip FROM invoices"), "5260250274");
    // The payload left the number out when the invoice was created, so the edit takes over the one
    // that was assigned.
    payload.invoice_number = created->invoice.invoice.invoice_number;
    // Hyphens in unusual places still leave the same ten digits. If the edit stored the text as
    // given, the hyphens would show up in the query below.
    payload.contractor_nip = "5260-250-274";
    auto updated = update_invoice_core(pool, 1, created->invoice.invoice.id, payload);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(scalar<std::string>("SELECT contractor_nip FROM invoices"), "5260250274");
}

// An edit writes each of the buyer's fifteen columns from the contractor it
// names, and clears them (the two flags to 0) when it names no buyer.
TEST_F(SaveValues, AnEditRewritesEveryBuyerColumn) {
    auto created = create_invoice_entry(valid_payload(), pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
    ASSERT_TRUE(created) << created.error().text();
    const auto id = created->invoice.invoice.id;
    // Every column is filled and both flags are 1, so nothing in this row looks like the cleared
    // state. A column the edit forgets would keep a visible leftover in one of the two
    // comparisons.
    sql("INSERT INTO contractors (id, company_id, name, short_name, nip, tax_id_type, tax_id_value, street, "
        "building_number, apartment_number, postal_code, city, country_code, is_jst, is_gv, address_line1, "
        "address_line2) VALUES (7, 1, 'Gmina Dolna', 'GD', '5260250274', 'NIP', '5260250274', 'Prosta', '1', '2', "
        "'00-001', 'Warszawa', 'PL', 1, 1, 'Prosta 1/2', '00-001 Warszawa')");
    // quote() turns NULL into the word NULL and puts text in quotes. Without it a single NULL
    // would make the whole concatenation NULL, and an empty string could not be told from a
    // missing value. There is no WHERE because the test keeps one invoice.
    auto buyer_columns = [&] {
        return scalar<std::string>(
            "SELECT quote(contractor_name) || '|' || quote(contractor_short_name) || '|' || quote(contractor_nip) || "
            "'|' || quote(contractor_tax_id_type) || '|' || quote(contractor_tax_id_value) || '|' || "
            "quote(contractor_street) || '|' || quote(contractor_building_number) || '|' || "
            "quote(contractor_apartment_number) || '|' || quote(contractor_postal_code) || '|' || "
            "quote(contractor_city) || '|' || quote(contractor_country_code) || '|' || contractor_is_jst || '|' || "
            "contractor_is_gv || '|' || quote(contractor_address_line1) || '|' || quote(contractor_address_line2) FROM "
            "invoices");
    };
    // The order matters: the first edit fills the columns, and the second has to clear what the
    // first one wrote to the same invoice.
    const struct {
        std::optional<std::int64_t> contractor_id;
        const char* columns;
    } edits[] = {
        {7, "'Gmina Dolna'|'GD'|'5260250274'|'NIP'|'5260250274'|'Prosta'|'1'|'2'|'00-001'|'Warszawa'|'PL'|1|1|"
            "'Prosta 1/2'|'00-001 Warszawa'"},
        {std::nullopt, "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0|0|NULL|NULL"},
    };
    for (const auto& edit : edits) {
        auto payload = valid_payload();
        payload.invoice_number = created->invoice.invoice.invoice_number;
        // Drops the typed name, so the buyer can come only from contractor_id. In the second edit,
        // where that is null too, the invoice names no buyer at all.
        payload.contractor_name.reset();
        payload.contractor_id = edit.contractor_id;
        auto updated = update_invoice_core(pool, 1, id, payload);
        ASSERT_TRUE(updated) << updated.error().text();
        EXPECT_EQ(buyer_columns(), edit.columns);
    }
}

TEST_F(SaveValues, UpdateRefusesImpossibleValuesAndKeepsTheStoredInvoice) {
    auto created = create_invoice_entry(valid_payload(), pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
    ASSERT_TRUE(created) << created.error().text();
    const auto id = created->invoice.invoice.id;
    // Covers the date, the total, the buyer and each line's name and quantity, so a partly applied
    // edit shows as well. Both tables hold a single invoice's rows, hence no WHERE.
    auto stored = [&] {
        return scalar<std::string>("SELECT issue_date || '|' || net_total || '|' || contractor_name || '|' || "
                                   "(SELECT group_concat(name || quantity) FROM invoice_line_items) FROM invoices");
    };
    // One snapshot serves the whole loop, because no refused edit may change the invoice. A case
    // that did would fail its own comparison and the later ones.
    const auto before = stored();
    for (const auto& c : cases()) {
        // An accepted edit would rewrite the invoice and spoil the snapshot.
        if (!c.refusal) continue;
        auto payload = valid_payload();
        // Has to come before the change. Some cases put a bad value in invoice_number, and setting
        // it afterwards would overwrite that value with a valid one.
        payload.invoice_number = created->invoice.invoice.invoice_number;
        c.change(payload);
        auto updated = update_invoice_core(pool, 1, id, payload);
        expect_refusal(c, updated ? Result<void>{} : fail(updated.error()));
        EXPECT_EQ(stored(), before) << c.what;
    }
}

TEST_F(SaveValues, CopyRefusesWhatAnOlderRowHolds) {
    auto created = create_invoice_entry(valid_payload(), pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
    ASSERT_TRUE(created) << created.error().text();
    const auto id = created->invoice.invoice.id;
    // Written straight to the table, since a save refuses such values. Both statements act on the
    // same line, so the second also restores the name; otherwise the NUL would still be refused
    // before the quantity was reached.
    const struct {
        const char* change;
        const char* refusal;
    } rows[] = {
        {"UPDATE invoice_line_items SET name = 'Usł' || char(0) || 'uga'",
         "Pozycja 1, nazwa: tekst zawiera niedozwolony znak sterujący (U+0000)."},
        {"UPDATE invoice_line_items SET name = 'Usługa', quantity = 1e300",
         "Pozycja 1, ilość: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
    };
    for (const auto& row : rows) {
        sql(row.change);
        auto copied = copy_invoice_core(id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        ProformaSource::Refused, pool, rates, 1);
        ASSERT_FALSE(copied) << row.change;
        EXPECT_EQ(copied.error().text(), row.refusal);
        // Still the one source invoice: the refused copy has left no row.
        EXPECT_EQ(count("invoices"), 1);
    }
}

TEST_F(SaveValues, EmptyOptionalCodesAreNoCodes) {
    auto payload = valid_payload();
    payload.line_items[0].pkwiu = "";
    payload.line_items[0].cn_code = "";
    auto created = create_invoice_entry(payload, pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
    ASSERT_TRUE(created) << created.error().text();
    // The table holds one line, so a count of 1 means that both empty codes were stored as NULL.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_line_items WHERE pkwiu IS NULL AND cn_code IS NULL"),
              1);
    // An older row's empty GTU code does not stop a copy.
    sql("UPDATE invoice_line_items SET gtu_code = '', pkwiu = ''");
    // The UPDATE has put empty strings back where a save writes NULL. The copy has to read them as
    // absent codes rather than refuse them as invalid ones.
    auto copied = copy_invoice_core(created->invoice.invoice.id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    ProformaSource::Refused, pool, rates, 1);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(copied->invoice.line_items.at(0).gtu_code, std::nullopt);
    EXPECT_EQ(copied->invoice.line_items.at(0).pkwiu, std::nullopt);
}

} // namespace
