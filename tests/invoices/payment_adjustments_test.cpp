// Settlement items: the checks of items typed by hand, the automatic deposit
// charge, the amount due stored with an invoice, and the suggestions.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "db/validation.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/store_adjustments.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace app_lib::payment_adjustments;
using app_lib::db::deposit_reason;
using app_lib::db::line_deposit_charge;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::db::PaymentAdjustmentOrigin;
using app_lib::invoices::store::load_payment_adjustments;
using app_lib::invoices::store::replace_payment_adjustments;
using app_lib::invoices::store::store_payment_adjustments;

// Builds an item with Manual origin, the kind a user types. The tests compare whole items with ==,
// so the origin counts as well as the amount and the reason.
PaymentAdjustment charge(double amount, std::string reason = "Transport") {
    return {PaymentAdjustmentKind::Charge, amount, std::move(reason), PaymentAdjustmentOrigin::Manual};
}
PaymentAdjustment deduction(double amount, std::string reason = "Rabat") {
    return {PaymentAdjustmentKind::Deduction, amount, std::move(reason), PaymentAdjustmentOrigin::Manual};
}

// Repeats a piece that may be several bytes long. In UTF-8 "ż" takes two bytes, so 256 of them
// fill 512 bytes and still have to pass a limit counted in characters.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Gives the error text, or an empty string when the items are accepted, so accepted and refused
// cases fit in one table.
std::string refusal(const std::vector<PaymentAdjustment>& items) {
    auto checked = validate_adjustment_items(items);
    return checked ? "" : checked.error().text();
}

TEST(PaymentAdjustmentRules, ItemsTypedByHand) {
    struct Case {
        std::vector<PaymentAdjustment> items;
        std::string expected;
    };
    // Limits come in pairs, with the last accepted value beside the first refused one: 256 and 257
    // characters, 100 and 101 items. The sum 0.1 + 0.2 is slightly more than 0.3 in binary, so the
    // two-decimal check must tolerate such noise yet refuse 0.001. Positions in the messages count
    // from 1.
    const Case cases[] = {
        {{charge(0.1 + 0.2)}, ""},
        {{charge(0.001)}, "Pozycja rozliczenia 1: kwota może mieć najwyżej dwa miejsca po przecinku (jest 0.001)."},
        {{charge(10), charge(0)}, "Pozycja rozliczenia 2: kwota musi być większa od zera (jest 0)."},
        {{deduction(-5)}, "Pozycja rozliczenia 1: kwota musi być większa od zera (jest -5)."},
        {{charge(1, repeat("ż", 256))}, ""},
        {{charge(1, repeat("ż", 257))}, "Pozycja rozliczenia 1: powód może mieć najwyżej 256 znaków."},
        {{charge(1, "  Kaucja \n")}, ""},
        {{charge(1, "Dwa\nwiersze")}, "Pozycja rozliczenia 1: powód musi mieścić się w jednej linii."},
        {{charge(1, " \t ")}, "Pozycja rozliczenia 1: podaj powód."},
        {std::vector<PaymentAdjustment>(100, charge(1)), ""},
        {std::vector<PaymentAdjustment>(101, deduction(1)), "Faktura może mieć najwyżej 100 odliczeń (limit FA(3))."},
        {std::vector<PaymentAdjustment>(101, charge(1)), "Faktura może mieć najwyżej 100 obciążeń (limit FA(3))."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.items), c.expected) << c.items.size();
}

TEST(PaymentAdjustmentRules, PayloadKeepsOnlyManualItemsAndCountsTheAutomaticCharge) {
    // One piece at a deposit of 0.50, enough to produce the automatic charge used in both halves
    // of the test.
    const auto automatic = line_deposit_charge({{0.5, 1}});
    ASSERT_TRUE(automatic);

    // The automatic charge takes one of the 100 places: 100 manual charges plus it make 101 and
    // are refused, while 99 plus it just fit.
    auto hundred = keep_manual_adjustments(std::vector<PaymentAdjustment>(100, charge(1)), automatic);
    ASSERT_FALSE(hundred);
    EXPECT_EQ(hundred.error().text(), "Faktura może mieć najwyżej 100 obciążeń (limit FA(3)), łącznie z automatyczną "
                                      "pozycją \"Kaucja za opakowania objęte systemem kaucyjnym\".");
    EXPECT_TRUE(keep_manual_adjustments(std::vector<PaymentAdjustment>(99, charge(1)), automatic));

    // Created before the call below, so that the warning about the dropped item is captured.
    test_support::LogCapture logs;
    // The same automatic item, now arriving among the payload's own items. Its origin is not
    // Manual, so it is dropped with a warning and does not cause a refusal; only the deduction
    // remains.
    auto sneaked = *automatic;
    auto kept = keep_manual_adjustments({sneaked, deduction(2)}, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector{deduction(2)});
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, "app_lib::payment_adjustments",
                              "Pominięto 1 pozycji rozliczenia spoza `manual` z payloadu"));
}

// Exact arithmetic gives 0.33 × 2.5 = 0.825, which has to become 0.83; rounding half to even would
// give 0.82.
TEST(PaymentAdjustmentRules, DepositChargeRoundsEachLineHalfAwayFromZero) {
    auto item = line_deposit_charge({{0.33, 2.5}});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->amount, 0.83);
    EXPECT_EQ(item->origin, PaymentAdjustmentOrigin::LineDeposits);
    // Deposits of -0.50 and 0.50 cancel out, and a total of zero yields no item. The infinite
    // deposit on the next line yields none either.
    EXPECT_FALSE(line_deposit_charge({{0.5, -1}, {0.5, 1}}));
    EXPECT_FALSE(line_deposit_charge({{std::numeric_limits<double>::infinity(), 1}}));

    // Typed deposits with a third decimal are refused, not rounded. The first line carries no
    // deposit and passes, but still counts in the numbering, so the message names position 2.
    app_lib::db::models::TemplateLineItem line;
    line.deposit_per_unit = 0.125;
    auto checked = validate_line_deposits({app_lib::db::models::TemplateLineItem{}, line});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(),
              "Pozycja 2: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.125).");
}

// Fixture for items kept in the database: it makes draft invoices and lines with a deposit, and
// reads back the amount due and the stored items.
class StoredAdjustments : public invoices_test::InvoiceDb {
  protected:
    std::int64_t invoice(std::string type, double gross) {
        invoices_test::Row row;
        row.number = "FV/" + std::to_string(++count_);
        row.type = std::move(type);
        row.gross_total = gross;
        row.status = "draft";
        return insert(row);
    }
    // Writes the line directly by SQL, so the deposit charge has to be worked out from stored
    // lines and not from a payload. The line number is fixed at 1, which suits one line per
    // invoice.
    void line_with_deposit(std::int64_t id, double quantity, double deposit, int before = 0) {
        sql(fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, "
                        "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, deposit_per_unit) "
                        "VALUES ({}, 1, {}, 'Butelka', {}, 1, 1, '23', 0.23, 1.23, {})",
                        id, before, quantity, deposit));
    }
    // The optional keeps NULL, meaning no amount due is stored, apart from an amount of zero.
    std::optional<double> stored_due(std::int64_t id) {
        return scalar<std::optional<double>>(fmt::format("SELECT amount_due FROM invoices WHERE id = {}", id));
    }
    std::vector<PaymentAdjustment> load(std::int64_t id) {
        auto connection = MUST(pool->acquire());
        return MUST(load_payment_adjustments(*connection, id));
    }
    // Shared by invoice() and the store lambda of the suggestions test, so that numbers do not
    // repeat within a test.
    int count_ = 0;
};

// The gross of 100 plus the 0.50 deposit plus the 1.50 charge less the 20 deduction gives 82.
TEST_F(StoredAdjustments, AmountDueFollowsTheLinesAndTheManualItems) {
    const auto id = invoice("VAT", 100);
    line_with_deposit(id, 1, 0.5);
    auto connection = MUST(pool->acquire());
    // Claims the origin reserved for the automatic charge. If it were kept, the amount due would
    // be 91 and not 82.
    PaymentAdjustment sneaked{PaymentAdjustmentKind::Charge, 9, "z payloadu", PaymentAdjustmentOrigin::LineDeposits};
    auto due = store_payment_adjustments(*connection, id, {deduction(20, " Rabat "), sneaked, charge(1.5)});
    ASSERT_TRUE(due) << due.error().text();
    EXPECT_EQ(*due, 82.0);
    EXPECT_EQ(stored_due(id), 82.0);
    const auto items = load(id);
    // Fatal, because the items are indexed right after it.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].reason, deposit_reason); // the automatic charge comes first
    EXPECT_EQ(items[1], charge(1.5));
    EXPECT_EQ(items[2], deduction(20)); // stored trimmed, after every charge
    // Order is counted separately for each kind: the deduction comes third in the loaded list but
    // holds position 0 among deductions.
    EXPECT_EQ(
        scalar<std::int64_t>(fmt::format(
            "SELECT display_order FROM invoice_payment_adjustments WHERE invoice_id = {} AND kind = 'deduction'", id)),
        0);

    // Without items the amount due goes back to NULL.
    const auto plain = invoice("VAT", 50);
    // A leftover amount is planted first; otherwise the NULL expected below could simply be the
    // column's initial state.
    sql(fmt::format("UPDATE invoices SET amount_due = 7 WHERE id = {}", plain));
    ASSERT_TRUE(store_payment_adjustments(*connection, plain, {}));
    EXPECT_EQ(stored_due(plain), std::nullopt);
    EXPECT_TRUE(load(plain).empty());
}

// The line's deposit would come to 4 × 0.50 = 2. Were it charged, it would cancel the deduction
// and leave 10; the expected 8 shows that only the manual item counts.
TEST_F(StoredAdjustments, CorrectionGetsNoAutomaticItem) {
    const auto id = invoice("VAT_CORRECTING", 10);
    line_with_deposit(id, 4, 0.5);
    auto connection = MUST(pool->acquire());
    auto due = store_payment_adjustments(*connection, id, {deduction(2, "Zwrot opakowań")});
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, 8.0);
    EXPECT_EQ(load(id), std::vector{deduction(2, "Zwrot opakowań")});
}

TEST_F(StoredAdjustments, FailedSaveKeepsTheEarlierItemsInsideTheCallersTransaction) {
    const auto id = invoice("VAT", 100);
    auto connection = MUST(pool->acquire());
    // Saved before the trigger exists, so this succeeds and stores an amount due of 105, the state
    // that must survive the failure below.
    ASSERT_TRUE(store_payment_adjustments(*connection, id, {charge(5)}));
    // A trigger makes the insert fail half-way; the savepoint undoes the delete.
    sql("CREATE TRIGGER refuse_second AFTER INSERT ON invoice_payment_adjustments WHEN NEW.kind = 'deduction' "
        "BEGIN SELECT RAISE(ABORT, 'nie teraz'); END;");
    // The caller's own transaction is opened first, so the failing save runs nested in it and may
    // undo only its own work.
    auto tx = MUST(app_lib::db::Transaction::begin(*connection));
    test_support::LogCapture logs;
    // Charges are written before deductions, so the charge of 1 goes in and the deduction then
    // sets off the trigger. The failure thus comes after the old items were deleted and a new one
    // was inserted.
    auto failed = store_payment_adjustments(*connection, id, {charge(1), deduction(1)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              fmt::format("Nie udało się zapisać pozycji rozliczenia faktury {}: baza danych odrzuciła zapis, bo jest "
                          "sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                          id));
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, "app_lib::payment_adjustments", failed.error().text()));
    // The outer transaction must still be usable after the failed save. Reading after the commit
    // shows what was really kept: the charge of 5 and 105, with no trace of the charge of 1.
    MUST(tx.commit());
    EXPECT_EQ(load(id), std::vector{charge(5)});
    EXPECT_EQ(stored_due(id), 105.0);
}

TEST_F(StoredAdjustments, SuggestionsAreRecentDistinctAndFiltered) {
    add_company(2);
    // Stores items on a new invoice of the given date and company. Both matter, since suggestions
    // are ordered by recency and limited to one company.
    auto store = [&](std::string date, std::int64_t company, std::vector<PaymentAdjustment> items) {
        invoices_test::Row row;
        row.number = "S/" + std::to_string(++count_);
        row.issue_date = std::move(date);
        row.company_id = company;
        const auto id = insert(row);
        auto connection = MUST(pool->acquire());
        MUST(replace_payment_adjustments(*connection, id, items));
    };
    // The double space is deliberate: this reason and the single-spaced one of February, both at
    // 10, must come back as one suggestion. The same reason at 12.50 stays separate, because the
    // amount is part of what makes a suggestion distinct.
    store("2024-01-05", 1, {charge(10, "Opłata  transportowa"), deduction(3, "Rabat")});
    store("2024-02-05", 1, {charge(10, "Opłata transportowa"), charge(12.5, "Opłata transportowa")});
    // This reason matches the query used below, so only its belonging to company 2 keeps it out of
    // the answer.
    store("2024-03-05", 2, {charge(1, "Opłata obca")});
    store("2024-03-06", 1,
          {{PaymentAdjustmentKind::Charge, 0.5, std::string(deposit_reason), PaymentAdjustmentOrigin::LineDeposits}});

    // The query has spaces around it and capitals, including the non-ASCII Ł, and must still match
    // "Opłata".
    auto reply = call("list_payment_adjustment_suggestions", {{"kind", "charge"}, {"query", "  OPŁ "}});
    EXPECT_EQ(reply.dump(), R"([{"reason":"Opłata transportowa","amount":12.5},)"
                            R"({"reason":"Opłata transportowa","amount":10.0}])");
    EXPECT_EQ(call("list_payment_adjustment_suggestions", {{"kind", "deduction"}, {"query", "x"}}).dump(), "[]");
    // An empty query filters nothing by reason, so the deduction that "x" did not match is listed.
    EXPECT_EQ(call("list_payment_adjustment_suggestions", {{"kind", "deduction"}, {"query", ""}}).dump(),
              R"([{"reason":"Rabat","amount":3.0}])");

    // Twelve newer invoices against a limit of ten. The latest is number 11, so the list runs from
    // 11 down to 2, leaving out 1, 0 and everything from 2024.
    for (int i = 0; i < 12; ++i)
        store(fmt::format("2025-01-{:02}", i + 1), 1, {charge(1, fmt::format("Opłata {}", i))});
    auto ten = call("list_payment_adjustment_suggestions", {{"kind", "charge"}, {"query", ""}});
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten[0]["reason"], "Opłata 11");
    EXPECT_EQ(ten[9]["reason"], "Opłata 2");
}

} // namespace
