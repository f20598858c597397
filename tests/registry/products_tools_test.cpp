// The product tools: what they add to the product register (the exemption
// pair, the merge of an update and its one transaction, the two JSON forms)
// and their replies.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/registry/products.hpp"
#include "db/sqlite.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::products;
using nlohmann::json;

namespace {

using tools_test::with;

// Tests plant rows with raw SQL through this fixture, past the checks of the tools, then call a
// tool with a context bound to one company and read the JSON reply or the refusal text. MUST takes
// the value out of a result; refusal takes the text of its error. Rows planted for company 2, or a
// context made for it, show where one company's data ends.
class ProductTools : public tools_test::ToolDb {
  protected:
    // The text goes into the statement as it stands, so a caller writes its own quotes and NULLs
    // and gives twelve values in the order of the column list.
    std::int64_t stored(std::string_view values) {
        sql(fmt::format("INSERT INTO products (company_id, name, unit_net_price, vat_rate, currency_code, unit, pkwiu, "
                        "notes, deposit_per_unit, vat_exemption_reason_type, vat_exemption_reason, is_active) VALUES "
                        "({})",
                        values));
        // The highest id is the row just inserted, as ids grow and no test here removes a product.
        // Asking this way does not depend on which connection ran the insert, as last_insert_rowid
        // would.
        return scalar<std::int64_t>("SELECT MAX(id) FROM products");
    }
    // Every optional column is filled, and with values a default would not give: EUR where an
    // omitted currency becomes PLN, 'directive' where an omitted type becomes 'statute'. A field
    // lost or reset by an update therefore shows.
    std::int64_t exempt_product() {
        return stored("1, 'Szkolenie', 100, 'zw', 'EUR', 'godz.', '85.59', 'n', 0.5, 'directive', 'art. 43', 1");
    }
};

TEST_F(ProductTools, ListsActiveProductsOfTheCompanyByName) {
    // Inserted first but expected last. Names compare by bytes, where lower-case 'a' comes after
    // upper-case 'Z', so neither insertion order nor a case-blind sort gives the expected list.
    stored("1, 'alfa', 1, '23', 'PLN', NULL, NULL, NULL, NULL, NULL, NULL, 1");
    stored("1, 'Zeta 23', 1, '23', 'PLN', NULL, NULL, NULL, NULL, NULL, NULL, 1");
    // The name holds no "23", so the search can find this row only through its pkwiu '23.1'. The
    // rate is '23' on all five rows, and 'alfa' staying out of the result shows that the rate is
    // not searched.
    stored("1, 'Beta', 1, '23', 'PLN', NULL, '23.1', NULL, NULL, NULL, NULL, 1");
    // This row and the next match "23" by name and must still stay out: one is inactive, the other
    // belongs to company 2.
    stored("1, 'Gamma 23', 1, '23', 'PLN', NULL, NULL, NULL, NULL, NULL, NULL, 0");
    stored("2, 'Obca 23', 1, '23', 'PLN', NULL, NULL, NULL, NULL, NULL, NULL, 1");
    auto c = context();
    auto names = [&](std::optional<std::string> search) {
        std::vector<std::string> out;
        for (const auto& p : MUST(list_products(c, {search}))) out.push_back(p["name"]);
        return out;
    };
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Beta", "Zeta 23", "alfa"}));
    // An empty search text counts as no search and gives the full list.
    EXPECT_EQ(names(""), (std::vector<std::string>{"Beta", "Zeta 23", "alfa"}));
    EXPECT_EQ(names("23"), (std::vector<std::string>{"Beta", "Zeta 23"}));
    auto c2 = context(2);
    EXPECT_EQ(MUST(list_products(c2, {})).size(), 1u);
}

TEST_F(ProductTools, CreateKeepsAnExemptionOnlyForRateZw) {
    auto c = context();
    CreateProductParams p{};
    p.name = "Kurs";
    p.vat_rate = "23";
    p.unit_net_price = 10;
    // An exemption reason with a taxed rate is no error: the product is created and the reason
    // dropped from it.
    p.vat_exemption_reason = "art. 43";
    const auto taxed = MUST(create_product(c, p));
    EXPECT_TRUE(taxed["vat_exemption_reason"].is_null());
    EXPECT_TRUE(taxed["vat_exemption_reason_type"].is_null());

    p.vat_rate = "zw";
    // The blanks around the reason are trimmed before it is stored. With the type left out, a
    // reason under "zw" gets 'statute', and the omitted currency becomes PLN.
    p.vat_exemption_reason = "  art. 43 ust. 1  ";
    const auto exempt = MUST(create_product(c, p));
    EXPECT_EQ(exempt["vat_exemption_reason"], "art. 43 ust. 1");
    EXPECT_EQ(exempt["vat_exemption_reason_type"], "statute");
    EXPECT_EQ(exempt["currency_code"], "PLN");

    // An unknown type is refused whatever the rate.
    p.vat_rate = "23";
    // At rate 23 the type would be dropped anyway, so a refusal here proves that the type is
    // checked before the pair is cleared.
    p.vat_exemption_reason_type = "ustawa";
    EXPECT_EQ(refusal(create_product(c, p)),
              "Nieznany typ podstawy zwolnienia z VAT: 'ustawa'. Dozwolone wartości: statute, directive, other.");
    // The taxed and the exempt product make two; the refused call added no row. Both carry the
    // name "Kurs", so a repeated name is accepted.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM products"), 2);
}

// The steps share one row, and each update starts from what the one before left: renamed, then
// without a deposit, then taxed. Moving a step changes what the later ones find.
TEST_F(ProductTools, UpdateMergesTheGivenFieldsIntoTheStoredProduct) {
    const auto id = exempt_product();
    auto c = context();

    // An id with no field to change is refused, not answered with the unchanged product.
    EXPECT_EQ(refusal(update_product(c, with<UpdateProductParams>([&](auto& p) { p.id = id; }))),
              "Podaj --from-json lub przynajmniej jedna flage do aktualizacji (np. --name, --unit-net-price).");

    const auto renamed = MUST(update_product(c, with<UpdateProductParams>([&](auto& p) {
                                                 p.id = id;
                                                 p.name = "Warsztat";
                                             })));
    EXPECT_EQ(renamed["name"], "Warsztat");
    // The fields the request left out come back with their stored values, not with the defaults of
    // a new product.
    EXPECT_EQ(renamed["unit_net_price"], 100.0);
    EXPECT_EQ(renamed["currency_code"], "EUR");
    EXPECT_EQ(renamed["pkwiu"], "85.59");
    EXPECT_EQ(renamed["deposit_per_unit"], 0.5);
    EXPECT_EQ(renamed["vat_exemption_reason_type"], "directive");

    const auto cleared = MUST(update_product(c, with<UpdateProductParams>([&](auto& p) {
                                                 p.id = id;
                                                 // A field left out means "keep", so emptying the
                                                 // deposit needs a flag of its own.
                                                 p.clear_deposit = true;
                                             })));
    EXPECT_TRUE(cleared["deposit_per_unit"].is_null());
    EXPECT_EQ(cleared["unit"], "godz.");

    // Leaving "zw" drops the stored exemption.
    const auto taxed = MUST(update_product(c, with<UpdateProductParams>([&](auto& p) {
                                               p.id = id;
                                               p.vat_rate = "23";
                                           })));
    // The request named the rate alone. The exemption stored earlier must go with it, since the
    // pair is kept only beside "zw".
    EXPECT_TRUE(taxed["vat_exemption_reason"].is_null());
    EXPECT_TRUE(taxed["vat_exemption_reason_type"].is_null());

    EXPECT_EQ(refusal(update_product(c, with<UpdateProductParams>([&](auto& p) {
                                         p.id = id;
                                         p.vat_exemption_reason_type = "ustawa";
                                     }))),
              "Nieznany typ podstawy zwolnienia z VAT: 'ustawa'. Dozwolone wartości: statute, directive, other.");
    EXPECT_EQ(refusal(update_product(c, with<UpdateProductParams>([&](auto& p) {
                                         p.id = id;
                                         // A name that is given but empty is refused, unlike a
                                         // name left out, which keeps the stored one.
                                         p.name = "";
                                     }))),
              "Nazwa produktu nie może być pusta");
    // The product exists, but under company 1. The refusal has the same words as for an id that
    // does not exist.
    auto other = context(2);
    EXPECT_EQ(refusal(update_product(other, with<UpdateProductParams>([&](auto& p) {
                                         p.id = id;
                                         p.name = "X";
                                     }))),
              "Produkt nie istnieje lub nie należy do aktywnej firmy");
}

// A change committed by another writer while the update waits for the write
// lock is merged, not overwritten with the values read before it.
TEST_F(ProductTools, UpdateDoesNotLoseAChangeMadeWhileItWaits) {
    const auto id = exempt_product();
    // A second connection of the same pool plays the other writer.
    auto writer = MUST(pool->acquire());
    // An immediate transaction takes SQLite's write lock at its start, so the lock is held before
    // the update's thread exists.
    auto held = MUST(app_lib::db::Transaction::begin(*writer, app_lib::db::Begin::Immediate));
    MUST(writer->execute("UPDATE products SET notes = 'z drugiego okna' WHERE id = ?", id));

    auto c = context();
    // The thread fills this and the test reads it after join, so the two never touch it at the
    // same time.
    std::optional<ToolResult> result;
    std::thread update([&] {
        result = update_product(c, with<UpdateProductParams>([&](auto& p) {
                                    p.id = id;
                                    p.name = "Warsztat";
                                }));
    });
    // The pause lets the thread reach the lock while the change is still uncommitted. The update
    // has to be willing to wait longer than this, or it would be refused instead of merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MUST(held.commit());
    update.join();

    ASSERT_TRUE(*result) << result->error().text();
    EXPECT_EQ((**result)["name"], "Warsztat");
    // Had the update read the row before it got the lock, it would have written the old notes 'n'
    // back over this text.
    EXPECT_EQ((**result)["notes"], "z drugiego okna");
}

TEST_F(ProductTools, JsonFormsReplaceTheWholeProduct) {
    const auto id = exempt_product();
    auto c = context();
    const auto replaced =
        MUST(update_product_from_json(c, json{{"id", id}, {"name", "Nowy"}, {"vat_rate", "8"}, {"unit_net_price", 5}}));
    EXPECT_EQ(replaced["name"], "Nowy");
    // The stored currency was EUR. A key missing from the JSON takes the default of a new product,
    // not the stored value.
    EXPECT_EQ(replaced["currency_code"], "PLN");
    // The planted product had a value in all of these, so null means that the replacement erased
    // them.
    for (const char* key : {"unit", "pkwiu", "notes", "deposit_per_unit", "vat_exemption_reason"})
        EXPECT_TRUE(replaced[key].is_null()) << key;

    // An id must be a JSON integer that fits 64 signed bits: a string, 7.0 and
    // 9223372036854775808, one above the largest, count as no id at all, as do a missing key and
    // an array.
    for (const char* bad : {R"({"id": "7", "name": "A", "vat_rate": "8", "unit_net_price": 1})",
                            R"({"id": 7.0, "name": "A", "vat_rate": "8", "unit_net_price": 1})",
                            R"({"id": 9223372036854775808, "name": "A", "vat_rate": "8", "unit_net_price": 1})",
                            R"({"name": "A"})", R"([7])"})
        EXPECT_EQ(refusal(update_product_from_json(c, json::parse(bad))), "Brak ID produktu") << bad;

    // A number written as a string is not converted, even when it reads as one; the refusal names
    // the field and quotes the value.
    const auto refused =
        refusal(create_product_from_json(c, json{{"name", "A"}, {"vat_rate", "8"}, {"unit_net_price", "12.50"}}));
    EXPECT_EQ(refused, "Pole unit_net_price: wartość musi być liczbą (jest \"12.50\").");
    // The JSON form stores the exemption as given, without the tool's pairing.
    const auto as_given = MUST(create_product_from_json(
        c, json{{"name", "A"}, {"vat_rate", "23"}, {"unit_net_price", 1}, {"vat_exemption_reason", "x"}}));
    EXPECT_EQ(as_given["vat_exemption_reason"], "x");
}

TEST_F(ProductTools, DeleteDeactivatesAndAnswersTheId) {
    const auto id = exempt_product();
    auto c = context();
    const nlohmann::ordered_json expected = {{"deleted", true}, {"id", id}};
    EXPECT_EQ(MUST(delete_product(c, {id})), expected);
    // Deleting again gives the same answer, so a repeated call does no harm.
    EXPECT_EQ(MUST(delete_product(c, {id})), expected);
    // The row is still there and can be read by its id, now inactive.
    EXPECT_EQ(MUST(get_product(c, {id}))["is_active"], false);
    // One product was planted, so the next id belongs to nobody.
    EXPECT_EQ(refusal(delete_product(c, {id + 1})), "Produkt nie istnieje lub nie należy do aktywnej firmy");
}

} // namespace
