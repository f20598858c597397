// The product register: the payload check in its order, rounding before the
// quantity test, and the company-bound list, read, update and delete.
#include <gtest/gtest.h>

#include "commands/products.hpp"
#include "register_db.hpp"

using namespace app_lib;
using namespace app_lib::commands::products;
using nlohmann::json;

namespace {

// Checks the product commands end to end through the shared command table. Refusals and stored
// values are tables of small changes laid over one valid payload, so a case shows only what
// differs. The remaining tests create products for companies 1 and 2, delete some, and look at who
// can still list, read or change them. Deletion clears a flag here, so an inactive product leaves
// the default list but can still be read and updated by its company.
class Products : public registers_test::RegisterDb {
  protected:
    // update() replaces top-level keys of the valid base, so {{"vat_rate", "ZW"}} changes the rate
    // and keeps the name and price. It accepts objects only, which is why the default is
    // json::object() and not a null value.
    static json payload(json changes = json::object()) {
        json p = {{"name", "Usługa"}, {"unit_net_price", 100.0}, {"vat_rate", "23"}};
        p.update(changes);
        return p;
    }
    // Returns the stored product as the command replies. When creation is refused the reply is a
    // string, and the at() calls made on it by the tests then throw and fail the test.
    json create(json changes = json::object(), std::optional<std::int64_t> company = 1) {
        return call("create_product", {{"payload", payload(std::move(changes))}}, company);
    }
};

TEST_F(Products, PayloadRefusalsInOrder) {
    const std::string rates = "Dozwolone: 23, 22, 8, 7, 5, 4, 3, 0, 0 KR, 0 WDT, 0 EX, zw, np, np I, np II, oo";
    // The first case has both a blank name and a wrong rate, which fixes the order: the name is
    // judged first. Rates must match the list exactly, so "23 " and "23%" fail. A price is rounded
    // to grosze but a deposit is not: 1.005 is refused for its third decimal. The price -0.005 is
    // refused as negative, while -0.004 rounds to zero and is accepted in the next test. U+202E is
    // forbidden outright in a CN code, but in a name it is refused for lacking its pair.
    struct Case {
        json changes;
        std::string error;
    } cases[] = {
        {{{"name", "  "}, {"vat_rate", "ZW"}}, "Nazwa produktu nie może być pusta"},
        {{{"vat_rate", "ZW"}}, "Nieprawidłowa stawka VAT: 'ZW'. " + rates},
        {{{"vat_rate", "23 "}}, "Nieprawidłowa stawka VAT: '23 '. " + rates},
        {{{"vat_rate", "23%"}}, "Nieprawidłowa stawka VAT: '23%'. " + rates},
        {{{"discount_percent", 100.01}}, "Rabat musi być w zakresie 0–100%"},
        {{{"discount_percent", -0.01}}, "Rabat musi być w zakresie 0–100%"},
        {{{"vat_exemption_reason_type", ""}},
         "Nieznany typ podstawy zwolnienia z VAT: ''. Dozwolone wartości: statute, directive, other."},
        {{{"deposit_per_unit", 0}}, "Produkt: kaucja za sztukę musi być większa od zera (jest 0)."},
        {{{"deposit_per_unit", -5}}, "Produkt: kaucja za sztukę musi być większa od zera (jest -5)."},
        {{{"deposit_per_unit", 1.005}},
         "Produkt: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 1.005)."},
        {{{"quantity", 0}}, "Ilość musi być liczbą dodatnią"},
        {{{"quantity", -1}}, "Ilość musi być liczbą dodatnią"},
        // As an invoice line's quantity: six decimals, below 10^9.
        {{{"quantity", 0.0000001}},
         "Ilość produktu: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 0.0000001)."},
        {{{"quantity", 1.0000005}},
         "Ilość produktu: ilość może mieć najwyżej 6 miejsc po przecinku, tyle zapisuje FA(3) (jest 1.0000005)."},
        {{{"quantity", 12345678901234567890.0}},
         "Ilość produktu: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
        {{{"quantity", 1e9}},
         "Ilość produktu: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej 999 999 999,999999)."},
        // The lengths of the invoice line fields the texts go into.
        {{{"name", std::string(513, 'p')}}, "Nazwa produktu: tekst może mieć najwyżej 512 znaków (ma 513)."},
        {{{"pkwiu", std::string(51, '1')}}, "PKWiU produktu: tekst może mieć najwyżej 50 znaków (ma 51)."},
        // The invoice's text rules, and no price below zero.
        {{{"name", "\u200b\u2060"}}, "Nazwa produktu nie może być pusta"},
        {{{"name", "Usługa\tA"}}, "Nazwa produktu: tekst zawiera niedozwolony znak sterujący (U+0009)."},
        {{{"unit", "szt\x7f"}}, "Jednostka miary produktu: tekst zawiera niedozwolony znak sterujący (U+007F)."},
        {{{"cn_code", "\ufeff1234"}}, "Kod CN produktu: tekst zawiera niedozwolony znak (U+FEFF)."},
        {{{"cn_code", "12\u202e34"}}, "Kod CN produktu: tekst zawiera niedozwolony znak (U+202E)."},
        {{{"name", "Łopata \u202e"}}, "Nazwa produktu: tekst zawiera znak kierunku pisma bez pary (U+202E)."},
        {{{"notes", "\u200b"}}, "Notatki o produkcie: tekst składa się wyłącznie z niewidocznych znaków."},
        {{{"unit_net_price", -5}}, "Cena netto produktu nie może być ujemna"},
        {{{"unit_net_price", -0.005}}, "Cena netto produktu nie może być ujemna"},
        // No larger than an invoice line's price.
        {{{"unit_net_price", 1e20}},
         "Cena netto produktu: kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 999 999 "
         "999,99)."},
        {{{"unit_net_price", 1e308}},
         "Cena netto produktu: kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 999 999 "
         "999,99)."},
        {{{"unit_net_price", 1e12}},
         "Cena netto produktu: kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 999 999 "
         "999,99)."},
        {{{"deposit_per_unit", 1e12}},
         "Produkt: kaucja za sztukę: kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej 999 "
         "999 999 999,99)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("create_product", {{"payload", payload(c.changes)}}), c.error) << c.changes.dump();
    // Checked once after the whole table, so a single product written by a refused case would
    // show.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM products"), 0);
    // The payload has an empty name as well, so the answer shows that the active company is
    // checked before the payload.
    EXPECT_EQ(refusal("create_product", {{"payload", payload({{"name", ""}})}}, std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

TEST_F(Products, StoresRoundedValuesAndDefaults) {
    // The price 10.125 is exact in binary and is stored as 10.13, so a half rounds up. A discount
    // of 99.996 becomes 100, the top of its range. Quantities are not rounded to two places: 0.004
    // stays 0.004. Defaults fill only what is absent, so an empty currency code stays empty while
    // a missing one becomes PLN, and a name keeps its outer blanks.
    struct Case {
        json changes;
        std::string key;
        json stored;
    } cases[] = {
        {{{"unit_net_price", 10.125}}, "unit_net_price", 10.13},
        {{{"unit_net_price", -0.004}}, "unit_net_price", 0.0}, // rounds to zero
        {{{"unit_net_price", 0}}, "unit_net_price", 0.0},
        {{{"unit_net_price", 999999999999.99}}, "unit_net_price", 999999999999.99}, // the largest
        {{{"discount_percent", 99.996}}, "discount_percent", 100.0},
        {{{"discount_percent", 0}}, "discount_percent", 0.0},
        // A quantity as given: the six decimals an invoice line's quantity has.
        {{{"quantity", 0.000001}}, "quantity", 0.000001},
        {{{"quantity", 0.004}}, "quantity", 0.004},
        {{{"quantity", 1.000001}}, "quantity", 1.000001},
        {{{"quantity", 999999999.999999}}, "quantity", 999999999.999999}, // the largest
        {json::object(), "quantity", nullptr},
        {json::object(), "currency_code", "PLN"},
        {{{"currency_code", ""}}, "currency_code", ""},
        {{{"deposit_per_unit", 2.5}}, "deposit_per_unit", 2.5},
        {{{"name", " Z odstępami "}}, "name", " Z odstępami "},
        {json::object(), "unit", nullptr},
        {{{"description", "Linia 1\r\nLinia 2\tkoniec"}}, "description", "Linia 1\r\nLinia 2\tkoniec"},
    };
    // Compares the reply of the creation itself. Numbers are compared by value, so a price sent as
    // the integer 0 matches 0.0.
    for (const auto& c : cases) EXPECT_EQ(create(c.changes).at(c.key), c.stored) << c.changes.dump();
}

TEST_F(Products, ListSearchAndActiveOnly) {
    create({{"name", "ABC"}});
    create({{"name", "Łopata"}, {"pkwiu", "28.30"}});
    // The id is kept because the deletion below needs it; the row has to be created active first.
    const auto gone = create({{"name", "Stary"}}).at("id");
    create({{"name", "Obcy"}}, 2);
    call("delete_product", {{"id", gone}});
    // Returns names in the order of the reply, so the expectations cover sorting too. It lists for
    // company 1, which is why "Obcy" must not appear.
    auto names = [&](json args) {
        std::vector<std::string> out;
        for (const auto& p : call("list_products", std::move(args))) out.push_back(p.at("name"));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(json::object()), (V{"ABC", "Łopata"}));
    // Names sort by bytes: "Łopata" starts with 0xC5 and so comes after "Stary", although L
    // precedes S in the alphabet.
    EXPECT_EQ(names({{"activeOnly", false}}), (V{"ABC", "Stary", "Łopata"}));
    EXPECT_EQ(names({{"search", ""}}), (V{"ABC", "Łopata"}));
    // The percent sign is searched for as a character and no name contains it. Read as a wildcard
    // it would return both active products.
    EXPECT_EQ(names({{"search", "%"}}), V{});
    EXPECT_EQ(names({{"search", "abc"}}), (V{"ABC"}));
    EXPECT_EQ(names({{"search", "ł"}}), (V{"Łopata"}));
    EXPECT_EQ(names({{"search", "ŁOPATA"}}), (V{"Łopata"}));
    // Case is folded for Polish letters, but "l" is not taken for "ł".
    EXPECT_EQ(names({{"search", "lopata"}}), V{});
    // Part of the PKWiU code is enough: "28.3" is found inside "28.30".
    EXPECT_EQ(names({{"search", "28.3"}}), (V{"Łopata"}));
    EXPECT_EQ(call("list_products", json::object(), 2).size(), 1u);
}

TEST_F(Products, InactiveProductsStayReadableAndOtherCompaniesInvisible) {
    const auto id = create().at("id");
    EXPECT_EQ(call("delete_product", {{"id", id}}), nullptr);
    // The second deletion succeeds as well, because the product still exists and belongs to the
    // company.
    EXPECT_EQ(call("delete_product", {{"id", id}}), nullptr);
    EXPECT_EQ(call("get_product", {{"id", id}}).at("is_active"), false);
    // The update reaches a deleted product and changes its name, but leaves it inactive; it is not
    // a way to restore one.
    auto changed = call("update_product", {{"id", id}, {"payload", payload({{"name", "Nowa"}})}});
    EXPECT_EQ(changed.at("name"), "Nowa");
    EXPECT_EQ(changed.at("is_active"), false);

    // The same words for read, update and delete, so another company can't tell a product it
    // doesn't own from one that doesn't exist.
    const std::string missing = "Produkt nie istnieje lub nie należy do aktywnej firmy";
    EXPECT_EQ(refusal("get_product", {{"id", id}}, 2), missing);
    EXPECT_EQ(refusal("update_product", {{"id", id}, {"payload", payload()}}, 2), missing);
    EXPECT_EQ(refusal("delete_product", {{"id", id}}, 2), missing);
    // Read back as company 1 to show that the refused update and deletion by company 2 changed
    // nothing.
    EXPECT_EQ(call("get_product", {{"id", id}}).at("name"), "Nowa");
}

} // namespace
