// The payment-method and VAT-rate checks.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "invoice_rules/payment_checks.hpp"

namespace {

using namespace app_lib::ksef::xml_parser;

TEST(PaymentChecks, NormalisersFillTheOtherDescription) {
    using app_lib::db::models::BankAccountSnapshot;
    // Builds an account of the kind whose name and identifier may stand in for a missing
    // description.
    auto other = [](std::string name, std::optional<std::string> id) {
        BankAccountSnapshot s;
        s.kind = "other";
        s.account_name = std::move(name);
        s.identifier = std::move(id);
        return s;
    };
    // A complete account that is not marked "other". It stands first in the first case, and the
    // expected "Portfel: ID-77" proves that it is passed over.
    BankAccountSnapshot bank;
    bank.account_name = "Bank";
    bank.identifier = "X";
    struct Case {
        std::string method;
        std::optional<std::string> description;
        std::vector<BankAccountSnapshot> accounts;
        // Empty also on success, when a method such as transfer came without a description.
        std::optional<std::string> stored; // when it succeeds
        std::string error;                 // when it fails
    };
    const std::string need_description = "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))";
    // A description of three blanks counts as missing for "other", while "transfer" keeps its two
    // blanks untouched. A written description wins over the accounts, and an account with no name
    // or identifier gives way to the next. Method names are case-sensitive, so "Other" is unknown.
    const Case cases[] = {
        {"other", std::nullopt, {bank, other("Portfel", "ID-77")}, "Portfel: ID-77", ""},
        {"other", "   ", {other("", std::nullopt), other(" ", " ")}, std::nullopt, need_description},
        {"other", "Barter", {other("Portfel", "ID-77")}, "Barter", ""},
        {"transfer", "  ", {}, "  ", ""},
        {"transfer", std::nullopt, {}, std::nullopt, ""},
        {"other", std::nullopt, {other("", std::nullopt), other("Drugi", std::nullopt)}, "Drugi", ""},
        {"other", std::nullopt, {other(" Konto ", " 12 ")}, "Konto: 12", ""},
        {"other", std::nullopt, {other("", "77")}, "77", ""},
        {"Other",
         std::nullopt,
         {},
         std::nullopt,
         "Nieznana forma płatności 'Other'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
         "compensation, other"},
    };
    for (const auto& c : cases) {
        auto result = normalize_invoice_payment_method(c.method, c.description, c.accounts);
        // An empty error text marks a case that must succeed.
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.method << ": " << result.error().text();
            EXPECT_EQ(*result, c.stored) << c.method;
        } else {
            ASSERT_FALSE(result.has_value()) << c.method;
            EXPECT_EQ(result.error().text(), c.error);
        }
    }
    // The recurring and template variants read their own account entries.
    EXPECT_EQ(*normalize_recurring_payment_method("other", std::nullopt, PaymentAccountEntry{"other", "Kasa", "7"}),
              "Kasa: 7");
    // An empty description counts as missing too, and without an account nothing can replace it.
    EXPECT_EQ(normalize_recurring_payment_method("other", "", std::nullopt).error().text(), need_description);
    EXPECT_EQ(
        *normalize_template_payment_method(
            "other", std::nullopt, {{"bank", "B", "1"}, {"other", "", std::nullopt}, {"other", "T", std::nullopt}}),
        "T");
}

TEST(PaymentChecks, PaymentFormsAndVatCodes) {
    EXPECT_EQ(*validate_payment_method("compensation", std::nullopt), "Kompensata");
    // The description itself is returned, trimmed; for "cash" below, the given "x" is ignored.
    EXPECT_EQ(*validate_payment_method("other", " Barter "), "Barter");
    EXPECT_EQ(*validate_payment_method("cash", "x"), std::nullopt);
    const std::string allowed = "Dozwolone: 23, 22, 8, 7, 5, 4, 3, 0, 0 KR, 0 WDT, 0 EX, zw, np, np I, np II, oo";
    // Codes must match exactly: lower case, a leading blank, a percent sign and an empty code are
    // all refused, and the message quotes the input unchanged.
    for (std::string code : {"0 wdt", " 23", "23%", ""})
        EXPECT_EQ(validate_vat_rate_code(code).error().text(), "Nieprawidłowa stawka VAT: '" + code + "'. " + allowed);
    for (std::string code : {"np II", "oo", "0 KR", "23"}) EXPECT_TRUE(validate_vat_rate_code(code)) << code;
    // A blank name without an identifier gives no label at all, not an empty one.
    EXPECT_EQ(join_account_label("  ", std::nullopt), std::nullopt);
}

} // namespace
