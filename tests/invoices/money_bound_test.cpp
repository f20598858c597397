// The bound on money: every figure an accepted invoice derives (its lines,
// the sums per rate, the totals, the amount to pay, the amounts in złoty) is
// exact to the grosz and goes into its FA(3) document as computed; past the
// bound a save is refused by the field at fault and nothing is stored.
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core_fixture.hpp"
#include "support/data_paths.hpp"

namespace invoices_test {
namespace {

using nlohmann::json;

// Follows the field's label when a typed price is too large. The text after it is for a figure
// worked out from typed ones, such as a line's gross value, where each typed number may itself be
// within the limit.
const std::string past_typed =
    ": kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 999 999 999,99).";
const std::string past_computed =
    ": wyliczona kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 999 999 999,99).";

class MoneyBound : public InvoiceDb {
  protected:
    MoneyBound() {
        today_is(2026, 12, 24);
        sql("UPDATE company_config SET nip = '5260250274', street = 'Prosta', building_number = '1', postal_code = "
            "'00-001', city = 'Warszawa' WHERE id = 1");
    }

    // Near 10^12 neighbouring doubles lie about 0.0001 apart, so a price such as 999999999999.99
    // is held to within a hundredth of a grosz and still rounds to the right one.
    static json line(double quantity, double price, const char* rate = "23") {
        return {{"name", "Usługa"}, {"quantity", quantity}, {"unit_net_price", price}, {"vat_rate", rate}};
    }

    static json payload(json lines) {
        json p = json::parse(R"({"issue_date": "2026-12-24", "payment_method": "cash",
            "contractor_name": "Kupiec sp. z o.o.", "contractor_nip": "1234563218", "contractor_street": "Kupiecka",
            "contractor_building_number": "5", "contractor_postal_code": "30-001", "contractor_city": "Kraków"})");
        p["line_items"] = std::move(lines);
        return p;
    }

    // A command's answer as its handler gives it: the reply, or the error with its kind and field.
    app_lib::commands::CommandAnswer answer(std::string_view name, const json& args) {
        // The handler is called directly because call() gives plain JSON, while the refusal checks
        // also need the error's kind and field.
        const auto* row = app_lib::commands::command_table().find(name);
        if (row == nullptr) throw std::runtime_error("no command " + std::string(name));
        return row->handler(context(), args);
    }

    void expect_refused(const app_lib::commands::CommandAnswer& got, const std::string& field,
                        const std::string& text) {
        // A failed ASSERT leaves this helper alone, not the test that called it, so the caller's
        // next checks still run after an unexpected acceptance.
        ASSERT_FALSE(got) << got->dump();
        EXPECT_EQ(got.error().kind, app_lib::ErrorKind::Invalid);
        EXPECT_EQ(got.error().field, field);
        // A command answers by its form: the text alone, or the text with its code.
        const auto& value = got.error().value;
        EXPECT_EQ(value.is_object() ? value.at("message") : value, text);
    }
};

TEST_F(MoneyBound, FiguresAtTheBoundAreStoredAndWrittenExactly) {
    struct Case {
        const char* what;
        json lines;
        std::vector<std::string> xml;
    };
    // In the second case 3 × 271 002 710 027.09 is 813 008 130 081.27 net; 23% of it rounds to 186
    // 991 869 918.69, which makes 999 999 999 999.96 gross. The 0.03 line, whose 8% VAT rounds to
    // 0.00, brings the total to 999 999 999 999.99. In the third, 738 000 000 000.00 gross at 23%
    // and 261 999 999 999.99 at 8% reach the same total.
    const Case cases[] = {
        // 0.5 × 999 999 999 999,99 is 499 999 999 999,995: half a grosz, rounded away from zero.
        {"half a grosz at the largest price",
         {line(0.5, 999999999999.99)},
         {"<P_13_1>500000000000.00</P_13_1>", "<P_14_1>115000000000.00</P_14_1>", "<P_15>615000000000.00</P_15>"}},
        {"the largest total",
         {line(3, 271002710027.09), line(1, 0.03, "8")},
         {"<P_13_1>813008130081.27</P_13_1>", "<P_14_1>186991869918.69</P_14_1>", "<P_13_2>0.03</P_13_2>",
          "<P_15>999999999999.99</P_15>"}},
        {"the largest total summed over many lines",
         {line(1, 100000000000), line(1, 100000000000), line(1, 100000000000), line(1, 100000000000),
          line(1, 100000000000), line(1, 100000000000), line(1, 100000000000, "8"), line(1, 100000000000, "8"),
          line(1, 42592592592.58, "8")},
         {"<P_13_1>600000000000.00</P_13_1>", "<P_13_2>242592592592.58</P_13_2>", "<P_14_2>19407407407.41</P_14_2>",
          "<P_15>999999999999.99</P_15>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto created = call("create_invoice", {{"payload", payload(c.lines)}});
        ASSERT_TRUE(created.contains("invoice")) << created.dump();
        const auto id = created["invoice"]["id"].get<std::int64_t>();
        auto xml = call("generate_invoice_xml", {{"id", id}});
        ASSERT_TRUE(xml.is_string()) << xml.dump();
        const auto document = xml.get<std::string>();
        EXPECT_EQ(test_support::xsd_errors_of("fa3", document), "");
        // The figures are searched as text with their tags, so a difference of one grosz or
        // another number format fails.
        for (const auto& part : c.xml) EXPECT_NE(document.find(part), std::string::npos) << part;
    }
}

TEST_F(MoneyBound, FiguresPastTheBoundAreRefusedByTheirField) {
    struct Case {
        const char* what;
        json payload;
        const char* field;
        std::string text;
    };
    // Ten lines of 10^11 add up to a net of 10^12, one grosz past the bound. No line's gross
    // exceeds 123 000 000 000, and the gross sums per rate, 615 000 000 000 and 540 000 000 000,
    // are inside too, so the refusal names the whole list instead of one line.
    json ten = json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(line(1, 100000000000, i < 5 ? "23" : "8"));
    // 300 000 000 000 EUR is inside the bound, but at 4.5 it is 1 350 000 000 000 zł.
    json foreign = payload({line(1, 300000000000)});
    foreign["currency_code"] = "EUR";
    foreign["exchange_rate_info"] = {{"rate", 4.5}, {"date", "2026-12-23"}};
    foreign["vat_exchange_rate"] = 4.5;
    json foreign_inside = foreign;
    // At 4.5 this is 810 000 000 000 zł net and 996 300 000 000 zł with VAT, still inside.
    foreign_inside["line_items"] = {line(1, 180000000000)};
    // The line comes to 12.30 gross. A charge of 999 999 999 987.70 makes exactly 10^12, one grosz
    // past; the .69 of the case inside makes 999 999 999 999.99.
    json charged = payload({line(1, 10)});
    charged["payment_adjustments"] = {
        {{"kind", "charge"}, {"amount", 999999999987.70}, {"reason", "Transport"}, {"origin", "manual"}}};
    json charged_inside = charged;
    charged_inside["payment_adjustments"][0]["amount"] = 999999999987.69;
    // The amount to pay in złoty at the exchange rate: (10 × 1.23 + 222 222 222 209,93) EUR × 4.5 is past 10^12.
    json charged_foreign = foreign;
    charged_foreign["line_items"] = {line(1, 10)};
    charged_foreign["payment_adjustments"] = charged["payment_adjustments"];
    charged_foreign["payment_adjustments"][0]["amount"] = 222222222209.93;
    json charged_foreign_inside = charged_foreign;
    // 12.30 + 222 222 222 209.92 is 222 222 222 222.22 EUR, and at 4.5 exactly 999 999 999 999.99
    // zł. One cent more gives 1 000 000 000 000.035 zł.
    charged_foreign_inside["payment_adjustments"][0]["amount"] = 222222222209.92;
    // An empty field marks a case that must be accepted, and line numbers in the field paths count
    // from 1. In "a line's gross past" the net, 3 × 333 333 333 333.33 = 999 999 999 999.99, is
    // just inside and VAT carries the gross over, so the line is named and not its price.
    const Case cases[] = {
        {"the price found refused", payload({line(3, 33333333333333.33)}), "line_items.1.unit_net_price",
         "Pozycja 1, cena jednostkowa netto" + past_typed},
        {"a price just past", payload({line(1, 1e12)}), "line_items.1.unit_net_price",
         "Pozycja 1, cena jednostkowa netto" + past_typed},
        {"a gross price just past",
         payload(
             {{{"name", "A"}, {"quantity", 1}, {"unit_net_price", 0}, {"unit_gross_price", 1e12}, {"vat_rate", "23"}}}),
         "line_items.1.unit_gross_price", "Pozycja 1, cena jednostkowa brutto" + past_typed},
        {"a line's gross past", payload({line(3, 333333333333.33)}), "line_items.1",
         "Pozycja 1, wartość brutto" + past_computed},
        {"a total over many lines past", payload(ten), "line_items", "Faktura, wartość netto" + past_computed},
        {"a total in złoty past", foreign, "line_items", "Stawka 23, wartość netto w złotych" + past_computed},
        {"a total in złoty inside", foreign_inside, "", ""},
        {"the amount to pay past", charged, "payment_adjustments", "Kwota do zapłaty" + past_computed},
        {"the amount to pay inside", charged_inside, "", ""},
        {"the amount to pay in złoty past", charged_foreign, "payment_adjustments",
         "Kwota do zapłaty w złotych" + past_computed},
        {"the amount to pay in złoty inside", charged_foreign_inside, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, since the accepted cases add rows of their own.
        const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
        auto got = answer("create_invoice", {{"payload", c.payload}});
        if (!*c.field) {
            EXPECT_TRUE(got) << got.error().value;
            continue;
        }
        expect_refused(got, c.field, c.text);
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), before);
    }
}

// A quantity is kept as FA(3) writes it, with six decimals, below 10^9:
// the smallest and the largest are stored and written as given, one past
// either side is refused by its field.
TEST_F(MoneyBound, QuantitiesAtTheirBounds) {
    struct Case {
        const char* what;
        double quantity;
        std::string kept; // the FA(3) element, or the refusal when `refused`
        bool refused;
    };
    // Doubles near 10^9 lie about 0.0000001 apart, so the six decimals of 999999999.999999
    // survive, while 0.0000009 needs a seventh decimal.
    const Case cases[] = {
        {"the smallest FA(3) keeps", 0.000001, "<P_8B>0.000001</P_8B>", false},
        {"below FA(3)'s precision", 0.0000009,
         "Pozycja 1, ilość: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.0000009).",
         true},
        {"the largest", 999999999.999999, "<P_8B>999999999.999999</P_8B>", false},
        {"past the bound", 1e9,
         "Pozycja 1, ilość: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999).",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
        // The price of 0.01 keeps the money far from its own bound: the largest quantity comes to
        // 10 000 000.00 net, so a refusal here concerns the quantity.
        auto got = answer("create_invoice", {{"payload", payload({line(c.quantity, 0.01)})}});
        if (c.refused) {
            expect_refused(got, "line_items.1.quantity", c.kept);
            EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), before);
            continue;
        }
        ASSERT_TRUE(got) << got.error().value;
        const auto id = (*got)["invoice"]["id"].get<std::int64_t>();
        // An exact comparison on purpose: the stored quantity has to read back as the same double,
        // with no rounding on the way.
        EXPECT_EQ(scalar<double>(fmt::format("SELECT quantity FROM invoice_line_items WHERE invoice_id = {}", id)),
                  c.quantity);
        auto xml = call("generate_invoice_xml", {{"id", id}});
        ASSERT_TRUE(xml.is_string()) << xml.dump();
        EXPECT_EQ(test_support::xsd_errors_of("fa3", xml.get<std::string>()), "");
        EXPECT_NE(xml.get<std::string>().find(c.kept), std::string::npos);
    }
}

// A template and a schedule keep lines for invoices to come: a line no
// invoice could hold is refused when they are saved.
TEST_F(MoneyBound, TemplatesAndSchedulesHoldNoLinePastTheBound) {
    // The schedule below refers to contractor 5, so the row has to exist first; the template names
    // no contractor.
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', '5555555555', 1)");
    const json past = {{"name", "Usługa"}, {"quantity", 3}, {"unit_net_price", 333333333333.33}, {"vat_rate", "23"}};
    // At 23% this line is 813 008 130 081.27 net and 999 999 999 999.96 gross, inside the bound;
    // the line above reaches 999 999 999 999.99 before VAT, so its gross is past.
    const json inside = {{"name", "Usługa"}, {"quantity", 3}, {"unit_net_price", 271002710027.09}, {"vat_rate", "23"}};
    for (const json& lines : {json::array({past}), json::array({inside})}) {
        const bool refused = lines[0] == past;
        SCOPED_TRACE(refused ? "past" : "inside");
        auto made = answer("create_invoice_template",
                           {{"payload", {{"name", refused ? "Duży" : "Największy"}, {"line_items", lines}}}});
        auto scheduled = answer(
            "create_recurring_invoice",
            {{"payload", {{"name", refused ? "Duży" : "Największy"}, {"contractor_id", 5}, {"line_items", lines}}}});
        // Both answers go through the same check, so a template and a schedule must refuse with
        // the same field and text as an invoice does.
        for (const auto* got : {&made, &scheduled}) {
            if (refused)
                expect_refused(*got, "line_items.1", "Pozycja 1, wartość brutto" + past_computed);
            else
                EXPECT_TRUE(*got) << got->error().value;
        }
    }
}

} // namespace
} // namespace invoices_test
