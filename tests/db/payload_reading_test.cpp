// The typed invoice line of the console tools, and the settlement and rate
// records that an invoice payload nests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/models/invoice_parts.hpp"
#include "db/models/line_item_input.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::records::from_value;
using nlohmann::json;

// Reduces a conversion to one string, "ok" for a success and the error text for a failure, so both
// fit in one table. The converted value is dropped, which is why field values need checks of their
// own. The text must be well-formed JSON: json::parse throws before from_value can report
// anything.
template <class T> std::string payload_outcome(std::string_view text) {
    auto r = from_value<T>(json::parse(text));
    return r ? "ok" : r.error().text();
}

// Fifteen elements: product 7, quantity 1.0, the rest null.
std::string fifteen_elements(std::size_t n) {
    // The result has n elements, not always fifteen: n = 16 gives 7, 1.0 and fourteen nulls. An n
    // below 2 would still give the two leading values.
    json a = json::array({7, 1.0});
    while (a.size() < n) a.push_back(nullptr);
    return a.dump();
}

// Lengths 14 to 17 pin both edges of the positional form. Fifteen and sixteen elements convert, so
// just the last may be left out. Fourteen fails with a message that names the full 16, and
// seventeen fails with a different text for the surplus.
TEST(LineItemInput, ReadsTheKeyedAndPositionalForms) {
    const std::pair<std::string, const char*> cases[] = {
        {payload_outcome<CliLineItemInput>(R"({"quantity":2})"), "ok"},
        {payload_outcome<CliLineItemInput>(R"({})"), "missing field `quantity`"},
        {payload_outcome<CliLineItemInput>(R"({"quantity":"2"})"), R"(invalid type: string "2", expected f64)"},
        {payload_outcome<CliLineItemInput>(R"({"product_id":1.5,"quantity":1})"),
         "invalid type: floating point `1.5`, expected i64"},
        {payload_outcome<CliLineItemInput>(R"({"deposit_per_unit":"0.5","quantity":1})"),
         R"(invalid type: string "0.5", expected f64)"},
        {payload_outcome<CliLineItemInput>(fifteen_elements(15)), "ok"},
        {payload_outcome<CliLineItemInput>(fifteen_elements(16)), "ok"},
        {payload_outcome<CliLineItemInput>(fifteen_elements(14)),
         "invalid length 14, expected struct CliLineItemInput with 16 elements"},
        {payload_outcome<CliLineItemInput>(fifteen_elements(17)),
         "invalid length 17, expected fewer elements in array"},
        {payload_outcome<CliLineItemInput>(R"("x")"), R"(invalid type: string "x", expected struct CliLineItemInput)"},
        {payload_outcome<std::vector<CliLineItemInput>>(R"([{"quantity":1},{"name":"x"},{"quantity":2}])"),
         "missing field `quantity`"},
        {payload_outcome<std::vector<CliLineItemInput>>("null"), "invalid type: null, expected a sequence"},
    };
    for (const auto& [result, expected] : cases) EXPECT_EQ(result, expected);
}

TEST(LineItemInput, KeepsTheThreeStatesOfTheDeposit) {
    // For input that converts only, since the result is dereferenced without a check. The deposit
    // is returned by value and so outlives the temporary.
    auto deposit = [](std::string_view text) {
        return from_value<CliLineItemInput>(json::parse(text))->deposit_per_unit;
    };
    EXPECT_TRUE(deposit(R"({"quantity":1})").is_absent());
    EXPECT_TRUE(deposit(R"({"quantity":1,"deposit_per_unit":null})").is_null());
    EXPECT_EQ(deposit(R"({"quantity":1,"deposit_per_unit":0.5})"), app_lib::records::ThreeState<double>(0.5));
    // The deposit is the sixteenth element. Leaving it off gives absent, like a missing key, while
    // a null there stays null; padding short arrays with nulls would lose that difference.
    EXPECT_TRUE(deposit(fifteen_elements(15)).is_absent());
    EXPECT_TRUE(deposit(fifteen_elements(16)).is_null());

    auto both =
        from_value<CliLineItemInput>(json::parse(R"({"quantity":1,"unit_net_price":100,"unit_gross_price":123})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->unit_net_price, 100.0);
    EXPECT_EQ(both->unit_gross_price, 123.0);
}

// What may be left out differs by record. A settlement item converts without an origin, but an
// explicit null origin is an error; a rate takes null as its third element, yet not an array of
// two. One bad item fails the whole list.
TEST(InvoicePayloadParts, SettlementItemsAndRates) {
    const std::pair<std::string, const char*> cases[] = {
        {payload_outcome<PaymentAdjustment>(R"({"kind":"charge","amount":10,"reason":"Transport","origin":null})"),
         "invalid type: null, expected string or map"},
        {payload_outcome<PaymentAdjustment>(R"({"kind":"bonus","amount":10,"reason":"x"})"),
         "unknown variant `bonus`, expected `charge` or `deduction`"},
        {payload_outcome<PaymentAdjustment>(R"({"amount":1})"), "missing field `kind`"},
        {payload_outcome<PaymentAdjustment>(R"(["deduction",5.5,"Rabat"])"), "ok"},
        {payload_outcome<std::vector<PaymentAdjustment>>(R"([{"kind":"charge","amount":1,"reason":"x"},null])"),
         "invalid type: null, expected struct PaymentAdjustment"},
        {payload_outcome<ExchangeRateInfo>(R"([4.2875,"2025-01-02"])"),
         "invalid length 2, expected struct ExchangeRateInfo with 3 elements"},
        {payload_outcome<ExchangeRateInfo>(R"([4.2875,"2025-01-02",null])"), "ok"},
        {payload_outcome<ExchangeRateInfo>(R"({"rate":"4.28","date":"d"})"),
         R"(invalid type: string "4.28", expected f64)"},
        {payload_outcome<CorrectedInvoiceRefPayload>(R"(["FV/1","2025-01-31"])"), "ok"},
        {payload_outcome<CorrectedInvoiceRefPayload>(R"({"invoice_number":"FV/1"})"), "missing field `issue_date`"},
    };
    for (const auto& [result, expected] : cases) EXPECT_EQ(result, expected);
}

} // namespace
