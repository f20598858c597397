// The pure rules of saving an invoice: line price modes, line amounts and
// totals, the save-time payload checks, the NBP request check and the
// contractor and SMTP settings rules.
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/smtp.hpp"
#include "db/validation.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/payload_rules.hpp"
#include "invoices/save_support.hpp"
#include "support/log_capture.hpp"
#include "support/refusal.hpp"

namespace {

using namespace app_lib::invoices;
using namespace app_lib::db::models;
using app_lib::db::Direction;
using app_lib::db::InvoiceType;
using app_lib::log::Level;
using app_lib::records::ThreeState;
using test_support::refusal;

// Fills in a net-priced line and leaves calc_mode, the gross price, the deposit, the GTU code and
// the before-correction mark as the payload type sets them. Tests copy the result and change one
// field at a time, so a failure points at that field.
CreateInvoiceLinePayload line(double quantity, double net, std::string rate, std::optional<double> discount = {}) {
    CreateInvoiceLinePayload l;
    l.name = "Usługa";
    l.quantity = quantity;
    l.unit_net_price = net;
    l.vat_rate = std::move(rate);
    l.discount_percent = discount;
    return l;
}

// Builds on line() with a net price of 0, which the price rules read as "not given". A non-zero
// net next to the gross price would be refused as two prices for one line.
CreateInvoiceLinePayload gross_line(double quantity, double gross, std::string rate,
                                    std::optional<double> discount = {}) {
    auto l = line(quantity, 0, std::move(rate), discount);
    l.unit_gross_price = gross;
    return l;
}

// ---- line price modes

TEST(LinePriceModes, DerivesNetFromGross) {
    // net is the unit price expected back. reproduced is filled only when no net price in whole
    // grosze gives the requested gross again. For 3 × 1.00 at 23%, net 0.81 gives 2.43 + 0.56 =
    // 2.99 and 0.82 gives 2.46 + 0.57 = 3.03, so the nearer 2.99 is reported. For 3 × 10, net 8.13
    // gives 24.39 + 5.61 = 30.00 and the field stays empty.
    struct Case {
        double gross, quantity;
        const char* rate;
        std::optional<double> discount;
        double net;
        std::optional<double> reproduced;
    };
    const Case cases[] = {
        {123, 1, "23", {}, 100, {}},
        {1, 3, "23", {}, 0.81, 2.99}, // floor and round give 2.99, ceil 3.03
        {10, 3, "23", {}, 8.13, {}},
        {12.34, 2, "zw", {}, 12.34, {}},
        {0, 3, "23", {}, 0, {}},
        // The gross asked for rounds its half grosz up: 1.005 is 1.01, 7 × 0.145 is 1.02.
        {1.005, 1, "zw", {}, 1.01, {}},
        {0.145, 7, "zw", {}, 0.15, 1.05},
    };
    for (const auto& c : cases) {
        // The rate comes before the quantity here, unlike in Case. Quantity and discount are
        // needed because the gross is matched on the whole line and not on one unit.
        auto got = derive_net_from_gross(c.gross, c.rate, c.quantity, c.discount);
        EXPECT_DOUBLE_EQ(got.unit_net_price, c.net) << c.gross << " x " << c.quantity;
        // Compares optionals, so an unexpected value fails as well as a missing or wrong one.
        EXPECT_EQ(got.reproduced_gross, c.reproduced) << c.gross << " x " << c.quantity;
    }
}

// The gross price decides the mode, not the text in calc_mode. A "w_stu" line without a gross
// price keeps its typed net of 7, while an "od_stu" line with gross 123 at 23% becomes "w_stu"
// with net 123 / 1.23 = 100.
TEST(LinePriceModes, NormalisesEachLineInOrder) {
    auto od = line(1, 5, "23");
    auto w_without_gross = line(1, 7, "8");
    w_without_gross.calc_mode = "w_stu";
    auto od_with_gross = gross_line(1, 123, "23");
    od_with_gross.calc_mode = "od_stu";
    auto got = normalize_line_price_mode({od, w_without_gross, od_with_gross});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<NormalizedLinePrice>{{"od_stu", 5, {}}, {"w_stu", 7, {}}, {"w_stu", 100, {}}}));
}

// Positions in the texts count from 1, so a bad second line is "pozycja 2". Modes are matched with
// their case, which is why "W_STU" is refused.
TEST(LinePriceModes, RefusesTheFirstBadLine) {
    auto bad_mode = line(1, 1, "23");
    bad_mode.calc_mode = "W_STU";
    auto both_prices = gross_line(1, 10, "23");
    // One grosz is enough to count as a second price, whereas the 0 left by gross_line() is not.
    both_prices.unit_net_price = 0.01;
    struct Case {
        std::vector<CreateInvoiceLinePayload> lines;
        std::string text;
    };
    // Working back from gross to net divides by the quantity and by what the discount leaves, so a
    // quantity of 0 or below and a discount of 100% are refused. The texts print price and
    // quantity without a trailing ".0" but the discount with it: quantity=1, Some(100.0).
    const Case cases[] = {
        {{line(1, 1, "23"), bad_mode}, "pozycja 2: Niepoprawny calc_mode 'W_STU' — dozwolone: 'od_stu', 'w_stu'"},
        {{line(1, 1, "6")},
         "pozycja 1: Nieprawidłowa stawka VAT: '6'. Dozwolone: 23, 22, 8, 7, 5, 4, 3, 0, 0 KR, 0 WDT, 0 EX, zw, np, "
         "np I, np II, oo"},
        {{both_prices}, "pozycja 1: podaj unit_net_price LUB unit_gross_price, nie oba"},
        {{gross_line(1, 10, "23", 100)},
         "pozycja 1: nieprawidłowe dane dla trybu 'w stu' (unit_gross_price=10, quantity=1, discount=Some(100.0))"},
        {{gross_line(0, 10.5, "23")},
         "pozycja 1: nieprawidłowe dane dla trybu 'w stu' (unit_gross_price=10.5, quantity=0, discount=None)"},
        {{gross_line(-2, 10, "23", 12.5)},
         "pozycja 1: nieprawidłowe dane dla trybu 'w stu' (unit_gross_price=10, quantity=-2, discount=Some(12.5))"},
    };
    for (const auto& c : cases) {
        // The assertion ends the test on an unexpected success, because error() has a meaning only
        // for a refusal.
        auto got = normalize_line_price_mode(c.lines);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text(), c.text);
    }
}

// ---- amounts

InvoiceAmounts amounts_of(const std::vector<CreateInvoiceLinePayload>& lines) {
    // The ASSERT macros can be used only in functions returning void, so this helper reports a
    // refusal by throwing, and gtest records the exception as a failure of the running test.
    auto prices = normalize_line_price_mode(lines);
    // A refused price mode stops the test: there are no prices to compute with.
    if (!prices) throw std::runtime_error("normalize_line_price_mode: " + prices.error().text());
    // Lines and prices are matched by position, so both must come from the same list in the same
    // order.
    return compute_invoice_amounts(lines, *prices);
}

// The expected values are net, VAT and gross. Net is quantity × price less the discount, rounded
// once; VAT is rounded from that net, and gross is the sum of the two. With 3 × 33.33 less 10%,
// 89.991 becomes 89.99, VAT 20.6977 becomes 20.70 and gross is 110.69. Rounding the discounted
// unit price first would give 30.00 × 3 = 90.00 instead.
TEST(LineAmounts, RoundsPerLineHalfAwayFromZero) {
    struct Case {
        CreateInvoiceLinePayload line;
        LineAmounts expected;
    };
    const Case cases[] = {
        {line(3, 10, "23", 10), {27.00, 6.21, 33.21}},
        {line(3, 33.33, "23"), {99.99, 23.00, 122.99}},
        {line(3, 33.33, "23", 10), {89.99, 20.70, 110.69}},
        {line(1, 0.125, "23"), {0.13, 0.03, 0.16}},
        {line(1, 100, "zw"), {100, 0, 100}},
        {line(1, -800, "23"), {-800, -184, -984}},
        {line(1, 0.50, "23"), {0.5, 0.12, 0.62}},
        {line(3, 10, "23", 12.5), {26.25, 6.04, 32.29}},
        {line(3, 19.99, "23"), {59.97, 13.79, 73.76}},
        // Half a grosz goes up on the value as written, though the double lies below it.
        {line(1, 1.005, "zw"), {1.01, 0, 1.01}},
        {line(7, 0.145, "zw"), {1.02, 0, 1.02}},
        {line(1, 0.285, "23"), {0.29, 0.07, 0.36}},
        {line(1, 0.70, "5"), {0.70, 0.04, 0.74}},
        {line(1, 2.90, "5"), {2.90, 0.15, 3.05}},
    };
    for (const auto& c : cases) {
        auto got = amounts_of({c.line});
        ASSERT_EQ(got.lines.size(), 1u);
        EXPECT_EQ(got.lines[0], c.expected) << c.line.unit_net_price;
    }
}

// A line showing the state before a correction keeps positive amounts of its own and is subtracted
// only in the summary and the totals: net 150 - 100 = 50, VAT 34.50 - 23 = 11.50, gross 184.50 -
// 123 = 61.50. Changing the sign on the line as well would break the first expectation.
TEST(LineAmounts, TotalsAndSummaryCountBeforeCorrectionLinesNegatively) {
    auto before = line(1, 100, "23");
    before.is_before_correction = true;
    auto got = amounts_of({before, line(1, 150, "23")});
    EXPECT_EQ(got.lines[0], (LineAmounts{100, 23, 123}));
    EXPECT_EQ(got.lines[1], (LineAmounts{150, 34.5, 184.5}));
    EXPECT_EQ(got.vat_summary.at("23"), (LineAmounts{50, 11.5, 61.5}));
    EXPECT_DOUBLE_EQ(got.net_total, 50);
    EXPECT_DOUBLE_EQ(got.vat_total, 11.5);
    EXPECT_DOUBLE_EQ(got.gross_total, 61.5);
}

// VAT is summed from rounded lines: each 0.50 at 23% gives 0.115, rounded to 0.12, so two lines
// make 0.24, where 23% of the joint 1.00 would be 0.23. Rates are grouped by their text, so "zw"
// and "0" stay separate although neither adds VAT.
TEST(LineAmounts, SummaryKeepsRateTextsApartAndSumsRoundedLines) {
    auto got = amounts_of({line(1, 0.5, "23"), line(1, 0.5, "23"), line(1, 100, "zw"), line(2, 10, "0")});
    EXPECT_EQ(got.vat_summary.size(), 3u);
    EXPECT_EQ(got.vat_summary.at("23"), (LineAmounts{1.0, 0.24, 1.24}));
    EXPECT_EQ(got.vat_summary.at("zw"), (LineAmounts{100, 0, 100}));
    EXPECT_DOUBLE_EQ(got.vat_total, 0.24);
    EXPECT_DOUBLE_EQ(got.gross_total, 121.24);
}

// ---- save-time validations

CreateInvoicePayload payload_with(auto set) {
    // The defaults stand for a plain invoice in PLN that is neither a margin invoice nor a
    // correction. set runs last, so a test can override anything, the issue date included.
    CreateInvoicePayload p;
    p.issue_date = "2026-12-01";
    set(p);
    return p;
}

TEST(SaveValidations, FlagsRuleTextsInOrder) {
    using app_lib::invoices::validate_invoice_flags;
    // An empty text means the payload must pass. Otherwise the whole refusal text must match.
    struct Case {
        CreateInvoicePayload payload;
        std::optional<std::string> text;
    };
    // A correction with reason and type, naming outside invoices only.
    auto correction = [](Direction direction, std::vector<CorrectedInvoiceRefPayload> refs) {
        // Capturing by reference is fine because payload_with() calls the lambda before it
        // returns. An empty list leaves corrected_invoice_refs unset. References are compared
        // after trimming, so " FV/1 " with " 2026-01-05 " repeats FV/1, and a date must exist in
        // the calendar: 2025-02-30 is refused although its shape is right.
        return payload_with([&](auto& p) {
            p.invoice_type = InvoiceType::VatCorrecting;
            p.direction = direction;
            p.correction_reason = "Błąd";
            p.correction_type = "2";
            if (!refs.empty()) p.corrected_invoice_refs = std::move(refs);
        });
    };
    // Presence and content count differently by field. On an invoice that is no correction, a
    // correction reason set to an empty string is already refused, while an empty list of original
    // ids passes as if none were given.
    std::vector<Case> cases = {
        {payload_with([](auto& p) {
             p.is_self_billing = p.is_reverse_charge = true;
             p.invoice_type = InvoiceType::Margin; // also wrong: the first rule wins
         }),
         "Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie"},
        {payload_with([](auto& p) { p.margin_procedure_type = "ART"; }),
         "Procedura marży może być ustawiona tylko dla faktur marżowych"},
        {payload_with([](auto& p) { p.invoice_type = InvoiceType::Margin; }),
         "Faktura marżowa wymaga wskazania procedury marży"},
        {payload_with([](auto& p) {
             p.invoice_type = InvoiceType::Margin;
             p.margin_procedure_type = "art";
         }),
         "Nieprawidłowy typ procedury marży: art"},
        {payload_with([](auto& p) { p.correction_reason = ""; }),
         "Pola korekty mogą być ustawione tylko dla faktur korygujących"},
        {payload_with([](auto& p) { p.original_invoice_ids = std::vector<std::int64_t>{}; }), std::nullopt},
        {payload_with([](auto& p) {
             p.line_items = {line(1, 1, "23")};
             p.line_items[0].is_before_correction = true;
         }),
         "Pozycje „przed korektą\" (StanPrzed) są dozwolone tylko na fakturach korygujących"},
        {payload_with([](auto& p) {
             // The reason is blank and the type "4" is unknown. The text about the reason shows
             // that it is checked before the type.
             p.invoice_type = InvoiceType::VatCorrecting;
             p.correction_reason = "  ";
             p.correction_type = "4";
         }),
         "Faktura korygująca wymaga podania przyczyny korekty"},
        {payload_with([](auto& p) {
             // The type is compared as a whole, so "12" fails although both of its digits are
             // valid types.
             p.invoice_type = InvoiceType::VatCorrecting;
             p.correction_reason = "Błąd";
             p.correction_type = "12";
         }),
         "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)"},
        {correction(Direction::Issued, {}),
         "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej"},
        {[&] {
             // correction() sets no ids, so this case adds one by hand. Naming an invoice from the
             // list does not excuse the typed reference: an issued correction may not carry one at
             // all, while a received one may.
             auto p = correction(Direction::Issued, {{"FV/1", "2026-01-01", {}}});
             p.original_invoice_ids = std::vector<std::int64_t>{4};
             return p;
         }(),
         "Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji"},
        {correction(Direction::Received, {{"FV/1", "2026-01-05", {}}, {" FV/1 ", " 2026-01-05 ", {}}}),
         "Faktura korygowana FV/1 z 2026-01-05 jest wpisana dwa razy"},
        {correction(Direction::Received, {{"FV/2", "2025-02-30", {}}}),
         "Faktura korygowana spoza aplikacji FV/2 wymaga daty wystawienia w formacie RRRR-MM-DD"},
        {correction(Direction::Received, {{"  ", "2025-02-03", {}}}),
         "Faktura korygowana spoza aplikacji (wpis 1) wymaga numeru"},
        {correction(Direction::Received, {{"FV/3", "2025-02-03", {}}}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(validate_invoice_flags(c.payload)), c.text) << c.text.value_or("passes");
}

TEST(SaveValidations, LineRuleChecksDepositsThenGtuCodes) {
    using app_lib::invoices::validate_gtu_codes;
    // Every payload has a single line that is valid before set changes it, so the position in each
    // text is 1 and only the changed field can cause the refusal.
    auto with_line = [](auto set) {
        return payload_with([&](auto& p) {
            p.line_items = {line(1, 1, "23")};
            set(p.line_items[0]);
        });
    };
    struct Case {
        CreateInvoicePayload payload;
        std::optional<std::string> text;
    };
    // A deposit that is set must be above zero; 0 does not stand for "no deposit". Decimal places
    // are judged on the value as written, so 0.1 passes although a double cannot hold it exactly,
    // and 0.125 fails. GTU codes must match exactly, which rules out lower case, and a code set to
    // empty text is refused too.
    const Case cases[] = {
        {with_line([](auto& l) { l.deposit_per_unit = 0.125; }),
         "Pozycja 1: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.125)."},
        {with_line([](auto& l) { l.deposit_per_unit = 0; }),
         "Pozycja 1: kaucja za sztukę musi być większa od zera (jest 0)."},
        {with_line([](auto& l) { l.deposit_per_unit = -1; }),
         "Pozycja 1: kaucja za sztukę musi być większa od zera (jest -1)."},
        {with_line([](auto& l) { l.deposit_per_unit = 0.1; }), std::nullopt},
        {with_line([](auto& l) { l.gtu_code = "GTU_14"; }), "Nieprawidłowy kod GTU w pozycji 1: GTU_14"},
        {with_line([](auto& l) { l.gtu_code = "gtu_01"; }), "Nieprawidłowy kod GTU w pozycji 1: gtu_01"},
        {with_line([](auto& l) { l.gtu_code = ""; }), "Nieprawidłowy kod GTU w pozycji 1: "},
        {with_line([](auto& l) { l.gtu_code = "GTU_13"; }), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(validate_gtu_codes(c.payload)), c.text) << c.text.value_or("passes");
}

// The charge is 3 × 0.50 + 2 × 0.25 = 2.00. The before-correction line is left out, or its 10 ×
// 1.00 would raise the charge to 12.00.
TEST(SaveValidations, DepositItemSumsLinesAndCorrectionsDropDeposits) {
    using app_lib::invoices::build_deposit_lines;
    auto a = line(3, 1, "23");
    a.deposit_per_unit = 0.5;
    auto b = line(2, 1, "23");
    b.deposit_per_unit = 0.25;
    auto before = line(10, 1, "23");
    before.deposit_per_unit = 1;
    before.is_before_correction = true;
    std::vector lines{a, b, before};
    // This call must come before the one for a correction, which clears the deposits in the same
    // vector. It leaves them in place itself, as the count of 3 lines in the later log text shows.
    auto item = build_deposit_lines(InvoiceType::Vat, lines);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (PaymentAdjustment{app_lib::db::PaymentAdjustmentKind::Charge, 2.0,
                                        "Kaucja za opakowania objęte systemem kaucyjnym",
                                        app_lib::db::PaymentAdjustmentOrigin::LineDeposits}));

    // The capture has to exist before the call whose message it should hold.
    test_support::LogCapture logs;
    // A correction gets no deposit charge, and the function removes the deposit from each line it
    // was given, before-correction lines included, so the vector passed in is changed for the
    // caller.
    EXPECT_FALSE(build_deposit_lines(InvoiceType::VatCorrecting, lines));
    for (const auto& l : lines) EXPECT_FALSE(l.deposit_per_unit);
    EXPECT_TRUE(logs.contains(Level::Info, "app_lib::db::models",
                              "Korekta: pominięto kaucję za sztukę w 3 pozycjach (design D9, zwrot opakowań to ręczne "
                              "odliczenie)"));
}

TEST(SaveValidations, ContractorRuleAndSnapshot) {
    using app_lib::invoices::contractor_snapshot_from_payload;
    using app_lib::invoices::validate_contractor_fields;
    // The payload has no name either, so this text also shows that the clash with a contractor
    // picked from the list is reported before the missing name.
    EXPECT_EQ(refusal(validate_contractor_fields(payload_with([](auto& p) {
                  p.save_contractor = true;
                  p.contractor_id = 3;
              }))),
              "Nie można zapisać kontrahenta gdy jest wybrany z listy");
    EXPECT_EQ(refusal(validate_contractor_fields(payload_with([](auto& p) { p.save_contractor = true; }))),
              "Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)");
    EXPECT_EQ(refusal(validate_contractor_fields(payload_with([](auto& p) { p.contractor_city = "Kraków"; }))),
              "Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta.");
    // A country code alone does not count as contractor data, unlike the city above, so no name is
    // asked for.
    EXPECT_EQ(refusal(validate_contractor_fields(payload_with([](auto& p) { p.contractor_country_code = "DE"; }))),
              std::nullopt);

    // The name is trimmed and a blank city becomes an empty optional. With no type or country
    // given, the snapshot has "NIP" and "PL", and the NIP is carried over into tax_id_value.
    auto snapshot = contractor_snapshot_from_payload(payload_with([](auto& p) {
        p.contractor_name = "  ACME sp. z o.o. ";
        p.contractor_nip = "5260250274";
        p.contractor_city = " ";
    }));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "ACME sp. z o.o.");
    EXPECT_EQ(snapshot->tax_id_type, "NIP");
    EXPECT_EQ(snapshot->country_code, "PL");
    EXPECT_EQ(snapshot->tax_id_value, "5260250274");
    EXPECT_FALSE(snapshot->city);

    // With an identifier type other than "NIP" the nip field stays empty even though the payload
    // carries a number for it.
    auto foreign = contractor_snapshot_from_payload(payload_with([](auto& p) {
        p.contractor_name = "GmbH";
        p.contractor_nip = "5260250274";
        p.contractor_tax_id_type = "VAT_EU";
    }));
    EXPECT_FALSE(foreign->nip);
}

// nip and tax_id_value hold the same number twice for a contractor of type "NIP". When they
// disagree, tax_id_value overwrites nip, and the warning gives both values so that the replaced
// one can still be found in the log.
TEST(SaveValidations, NipCanonicalisationPrefersTaxIdValue) {
    test_support::LogCapture logs;
    ContractorSnapshot s;
    s.name = "X";
    s.tax_id_type = "NIP";
    s.nip = "111";
    s.tax_id_value = "222";
    app_lib::db::normalize_nip_from_tax_id(s);
    EXPECT_EQ(s.nip, "222");
    EXPECT_TRUE(
        logs.contains(Level::Warn, "app_lib::db::models",
                      "ContractorSnapshot 'X': nip='111' differs from tax_id_value='222'; using tax_id_value as "
                      "canonical"));
}

TEST(SaveValidations, ExchangeRateRule) {
    using app_lib::invoices::validate_exchange_rate;
    struct Case {
        CreateInvoicePayload payload;
        std::optional<std::string> text;
    };
    // The currency is compared exactly, so "pln" counts as foreign and needs a rate. The value of
    // a VAT rate is checked before the currency: a negative one on a PLN invoice gets the text
    // about its value, and the valid 4.2 gets the text about PLN. Tiny values are printed in plain
    // decimals, not as an exponent.
    const Case cases[] = {
        {payload_with([](auto& p) { p.currency_code = "EUR"; }),
         "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
        {payload_with([](auto& p) {
             p.exchange_rate_info = ExchangeRateInfo{4.3, "2026-11-30", {}};
         }),
         "Faktura w PLN nie powinna zawierać kursu wymiany"},
        {payload_with([](auto& p) { p.currency_code = "pln"; }),
         "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
        {payload_with([](auto& p) {
             p.currency_code = "EUR";
             p.exchange_rate_info = ExchangeRateInfo{0, "2026-11-30", {}};
         }),
         "Nieprawidłowa wartość kursu wymiany: 0"},
        {payload_with([](auto& p) {
             p.currency_code = "EUR";
             p.exchange_rate_info = ExchangeRateInfo{4.3, "", {}};
         }),
         "Data kursu wymiany jest wymagana"},
        {payload_with([](auto& p) { p.vat_exchange_rate = -0.0000001; }),
         "Nieprawidłowa wartość kursu VAT: -0.0000001"},
        {payload_with([](auto& p) { p.vat_exchange_rate = 4.2; }), "Faktura w PLN nie powinna zawierać kursu VAT"},
        {payload_with([](auto& p) {
             // The VAT rate may differ from the invoice rate, here 4.25 against 4.3. No rule
             // compares the two.
             p.currency_code = "EUR";
             p.exchange_rate_info = ExchangeRateInfo{4.3, "2026-11-30", {}};
             p.vat_exchange_rate = 4.25;
         }),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(validate_exchange_rate(c.payload)), c.text) << c.text.value_or("passes");
}

TEST(SettingsRules, ForeignCountryAndSmtp) {
    using app_lib::commands::smtp::validate_smtp_config;
    using app_lib::db::is_foreign_country_code;
    // The code is trimmed and its case ignored before it is compared with "PL", and a blank code
    // means no foreign country. There is no dictionary check, so "POL" counts as foreign.
    EXPECT_FALSE(is_foreign_country_code(" pl "));
    EXPECT_FALSE(is_foreign_country_code("  "));
    EXPECT_TRUE(is_foreign_country_code("DE"));
    EXPECT_TRUE(is_foreign_country_code("POL"));

    // The values are port, enabled, host and sender. The port range holds even while sending is
    // off. The port field is wider than 16 bits, so 70000 reaches the check instead of wrapping
    // round to 4464.
    EXPECT_EQ(refusal(validate_smtp_config({0, false, "", ""})), "Port SMTP musi być w zakresie 1-65535, podano: 0");
    EXPECT_EQ(refusal(validate_smtp_config({70000, false, "", ""})),
              "Port SMTP musi być w zakresie 1-65535, podano: 70000");
    EXPECT_EQ(refusal(validate_smtp_config({25, false, "", ""})), std::nullopt);
    // The sender "a@b" would be refused as well, having no dot in its domain, so this text shows
    // that the host is checked first.
    EXPECT_EQ(refusal(validate_smtp_config({25, true, "  ", "a@b"})),
              "Host SMTP nie może być pusty gdy SMTP jest włączone");
    // A sender without "@" has a text of its own, apart from the one for a malformed address. Port
    // 65535 is the highest allowed, and it passes in the next case.
    EXPECT_EQ(refusal(validate_smtp_config({65535, true, "smtp", "ab"})), "Adres email nadawcy musi zawierać '@'");
    EXPECT_EQ(refusal(validate_smtp_config({65535, true, "smtp", "a@b.pl"})), std::nullopt);
    // An address with an "@" is no mailbox's yet; while sending is off only an empty one passes unchecked.
    for (const char* sender : {"faktury@", "faktury@alfa", "@alfa.pl", "fak tury@alfa.pl", "a@b@alfa.pl"})
        EXPECT_EQ(refusal(validate_smtp_config({587, true, "smtp", sender})),
                  "Adres e-mail nadawcy: adres e-mail ma nieprawidłową postać.")
            << sender;
    EXPECT_EQ(refusal(validate_smtp_config({587, true, "smtp", " faktury@alfa.pl "})), std::nullopt);
    EXPECT_EQ(refusal(validate_smtp_config({587, false, "smtp", "faktury@"})),
              "Adres e-mail nadawcy: adres e-mail ma nieprawidłową postać.");
    EXPECT_EQ(refusal(validate_smtp_config({587, false, "smtp", " "})), std::nullopt);
    // The refusal also names the field it belongs to, so a caller can attach the message to that
    // input.
    auto placed = validate_smtp_config({587, true, "smtp", "faktury@"});
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().field, "sender_email");
    EXPECT_EQ(app_lib::db::default_bank_account_kind(), "bank");
}

// ---- NBP request check and the missing-rate notice

TEST(NbpRateRequest, MissingRateNoticeOnlyWithAnError) {
    app_lib::core_events::RecordingSink sink;
    Invoice invoice;
    invoice.id = 7;
    invoice.invoice_number = "FV/1";
    invoice.currency_code = "EUR";
    invoice.issue_date = "2026-12-01";
    // Without an error there is nothing to report, so no event is sent. The sink keeps what it
    // receives, which is why exactly one payload is expected after the second call.
    emit_nbp_rate_missing(sink, invoice, std::nullopt);
    EXPECT_TRUE(sink.events().empty());
    // The failure's kind goes with its text: the window words the reason by it.
    emit_nbp_rate_missing(sink, invoice,
                          app_lib::Error(app_lib::ErrorKind::Network, "Błąd połączenia z API NBP: Connection refused"));
    auto payloads = sink.payloads_of(app_lib::core_events::CoreEvent::InvoiceNbpRateMissing);
    ASSERT_EQ(payloads.size(), 1u);
    // Parsed JSON is compared, so the order of keys and the spacing do not matter, but an extra or
    // missing key fails. ErrorKind::Network appears as the text "NETWORK".
    EXPECT_EQ(payloads[0], nlohmann::json::parse(R"({"invoice_id":7,"invoice_number":"FV/1","currency_code":"EUR",
        "issue_date":"2026-12-01","error":"Błąd połączenia z API NBP: Connection refused","kind":"NETWORK"})"));
}

TEST(FieldChecks, CountryCodes) {
    EXPECT_EQ(*validate_country_code("de"), "DE");
    EXPECT_EQ(validate_country_code("").error().text(), "Kod kraju jest wymagany.");
    EXPECT_EQ(validate_country_code("XX").error().text(),
              "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
    // The two codes are compared without regard to case. "yu" and "YU" are the same, so the
    // dictionary is not consulted and the code comes back in capitals. "QQ" and "YU" differ, so
    // the dictionary check applies and refuses.
    EXPECT_EQ(*validate_country_code_if_changed("yu", "YU"), "YU"); // kept although outside the dictionary
    EXPECT_FALSE(validate_country_code_if_changed("QQ", "YU"));
}

// ---- free address lines

TEST(AddressLines, NormalisesAndRefuses) {
    // Each "ż" takes two bytes in UTF-8, so 513 of them fill 1026 bytes. That tells a limit
    // counted in characters from one counted in bytes.
    std::string long_line;
    for (int i = 0; i < 513; ++i) long_line += "ż";
    // Cutting two bytes removes exactly one whole "ż" and leaves 512 characters, the longest line
    // allowed.
    const std::string just_fits = long_line.substr(2);
    struct Case {
        const char* country;
        std::optional<std::string> line1, line2;
        std::string expected; // "ok:line1|line2" or the text
    };
    // Blank lines count as missing, so " \t " and "\n" pass even for Poland, where any real text
    // is refused. Runs of spaces and tabs shrink to one space and the ends are trimmed.
    const std::vector<Case> cases = {
        {"pl",
         "Hauptstraße 1",
         {},
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
        {"DE", {}, "10115 Berlin", "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1."},
        {"DE", long_line, {}, "Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        {"DE", "x", long_line, "Linia adresu 2 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        {"DE", just_fits, {}, "ok:" + just_fits + "|"},
        {"PL", " \t ", "\n", "ok:|"},
        {"DE", "  Haupt   straße\t 1 ", " 10115  Berlin", "ok:Haupt straße 1|10115 Berlin"},
    };
    for (const auto& c : cases) {
        auto got = validate_address_lines(c.country, c.line1, c.line2);
        // Success and refusal are folded into one string so that a single comparison covers both.
        // A missing line and an empty one look the same in it.
        std::string text = got ? "ok:" + got->line1.value_or("") + "|" + got->line2.value_or("") : got.error().text();
        EXPECT_EQ(text, c.expected) << c.country;
    }
}

TEST(AddressLines, ImportedContractorsStopAtTheFirstRefusal) {
    std::vector<ImportedContractorAddress> contractors = {
        {"GmbH", "DE", "Haupt   str. 1", {}},
        {"Polska sp.", "PL", "ul. Długa 1", {}},
        {"Trzeci", "DE", {}, "only line 2"},
    };
    auto got = validate_imported_contractor_addresses(contractors);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Kontrahent \"Polska sp.\": Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w "
              "Polsce wypełnij ulicę, numer budynku, kod pocztowy i miasto.");
    // Keeps the valid first contractor and adds a Polish one whose address lines are blank, which
    // must not be refused.
    contractors.resize(1);
    contractors.push_back({"Pusty", "PL", "  ", " "});
    auto ok = validate_imported_contractor_addresses(contractors);
    ASSERT_TRUE(ok);
    // The result has one entry per contractor in the same order. A contractor without lines keeps
    // its place as an empty entry, so results can be matched to contractors by position.
    EXPECT_EQ(*ok, (std::vector<AddressLines>{{"Haupt str. 1", {}}, {}}));
    EXPECT_EQ(*validate_imported_contractor_addresses({}), std::vector<AddressLines>{});
}

} // namespace
