/*
 * Validates the charges and deductions settled with an invoice, picks the ones to store and works
 * out the amount due. Manual items from a payload are filtered and validated first; the list to
 * store then puts the automatic item ahead of them, and the amount due and its range check work on
 * such a list. Other functions rebuild an adjustment from stored texts, read the amount to pay
 * from a row and offer earlier reasons as suggestions. Sums are made in whole grosze, and no
 * mutable state is shared between calls.
 */
#include "invoice_rules/payment_adjustments.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "db/enums.hpp"
#include "db/validation.hpp"
#include "db/value_checks.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::payment_adjustments {

namespace {

constexpr std::string_view payment_adjustments_target = "app_lib::payment_adjustments";

using db::PaymentAdjustmentKind;
using db::PaymentAdjustmentOrigin;
using util::has_two_decimals;

} // namespace

// Items are checked in order and the first problem is returned, with positions counted from 1. The
// limits per kind come after the loop, so a fault in a single item is reported before an excess of
// items.
Result<void> validate_adjustment_items(const std::vector<PaymentAdjustment>& items) {
    std::size_t charges = 0, deductions = 0;
    std::size_t position = 0;
    for (const auto& item : items) {
        ++position;
        const auto at = [&](std::string_view key) { return fmt::format("payment_adjustments.{}.{}", position, key); };
        // NaN is not <= 0, so it needs the finite test to be refused.
        if (!std::isfinite(item.amount) || item.amount <= 0)
            return fail_field(at("amount"),
                              fmt::format("Pozycja rozliczenia {}: kwota musi być większa od zera (jest {}).", position,
                                          db::plain_decimal(item.amount)));
        // amount_due_after counts in whole grosze, so a finer amount such as 1.005 could not be
        // carried through exactly.
        if (!has_two_decimals(item.amount))
            return fail_field(
                at("amount"),
                fmt::format("Pozycja rozliczenia {}: kwota może mieć najwyżej dwa miejsca po przecinku (jest {}).",
                            position, db::plain_decimal(item.amount)));
        // The limits apply to the trimmed text, so blanks around a reason do not count towards its
        // length. The item itself is not changed.
        const auto reason = util::trim(item.reason);
        if (reason.empty())
            return fail_field(at("reason"), fmt::format("Pozycja rozliczenia {}: podaj powód.", position));
        // Length is counted in characters, not bytes; a Polish letter such as "ż" takes two bytes
        // in UTF-8.
        if (util::utf8_length(reason) > max_reason_length)
            return fail_field(at("reason"), fmt::format("Pozycja rozliczenia {}: powód może mieć najwyżej {} znaków.",
                                                        position, max_reason_length));
        if (reason.find_first_of("\n\r") != std::string_view::npos)
            return fail_field(at("reason"),
                              fmt::format("Pozycja rozliczenia {}: powód musi mieścić się w jednej linii.", position));
        ++(item.kind == PaymentAdjustmentKind::Charge ? charges : deductions);
    }
    // Exactly max_items_per_kind items of one kind are still accepted.
    if (charges > max_items_per_kind)
        return fail(fmt::format("Faktura może mieć najwyżej {} {} (limit FA(3)).", max_items_per_kind, "obciążeń"));
    if (deductions > max_items_per_kind)
        return fail(fmt::format("Faktura może mieć najwyżej {} {} (limit FA(3)).", max_items_per_kind, "odliczeń"));
    return {};
}

// Items of other origins are dropped with a warning, not refused. Validation runs on what is left,
// so positions in its messages count the kept items.
Result<std::vector<PaymentAdjustment>> keep_manual_adjustments(const std::vector<PaymentAdjustment>& items,
                                                               const std::optional<PaymentAdjustment>& automatic) {
    std::vector<PaymentAdjustment> kept;
    for (const auto& item : items)
        if (item.origin == PaymentAdjustmentOrigin::Manual) kept.push_back(item);
    if (kept.size() != items.size())
        log::warn(payment_adjustments_target, "Pominięto {} pozycji rozliczenia spoza `manual` z payloadu",
                  items.size() - kept.size());
    TRY(validate_adjustment_items(kept));
    if (automatic && !kept.empty()) {
        const auto charges = static_cast<std::size_t>(std::count_if(
            kept.begin(), kept.end(), [](const auto& item) { return item.kind == PaymentAdjustmentKind::Charge; }));
        // The automatic item takes one charge slot, so the manual charges must leave room for it:
        // a full set passes without it and is refused with it. Manual deductions do not count
        // here.
        if (charges >= max_items_per_kind)
            return fail(fmt::format(
                "Faktura może mieć najwyżej {} obciążeń (limit FA(3)), łącznie z automatyczną pozycją \"{}\".",
                max_items_per_kind, automatic->reason));
    }
    return kept;
}

Result<void> validate_line_deposits(const std::vector<db::models::TemplateLineItem>& lines) {
    std::size_t position = 0;
    for (const auto& line : lines) {
        // Lines without a deposit are counted too, so the position in a refusal is the line's
        // place in the whole list.
        ++position;
        if (!line.deposit_per_unit) continue;
        TRY(db::check_deposit(position, *line.deposit_per_unit));
    }
    return {};
}

// The automatic item comes first. Non-manual entries in `items` are skipped, so an automatic item
// already in the list is not stored twice beside the fresh one.
std::vector<PaymentAdjustment> items_to_store(const std::optional<PaymentAdjustment>& automatic,
                                              const std::vector<PaymentAdjustment>& items) {
    std::vector<PaymentAdjustment> stored;
    if (automatic) stored.push_back(*automatic);
    for (const auto& item : items)
        if (item.origin == PaymentAdjustmentOrigin::Manual) stored.push_back(item);
    return stored;
}

// Returns none for an empty list, which differs from a due amount that happens to equal the gross.
// Adding integers avoids binary drift: 123.00 with a charge of 10.50 and a deduction of 3.20 gives
// 12300 + 1050 - 320 = 13030, or 130.30. Deductions above the gross make the result negative.
std::optional<double> amount_due_after(double gross_total, const std::vector<PaymentAdjustment>& items) {
    if (items.empty()) return std::nullopt;
    std::int64_t grosze = to_grosze(gross_total);
    for (const auto& item : items)
        grosze += item.kind == PaymentAdjustmentKind::Charge ? to_grosze(item.amount) : -to_grosze(item.amount);
    return static_cast<double>(grosze) / 100.0;
}

Result<void> settlement_out_of_range(double gross_total, const std::vector<PaymentAdjustment>& items,
                                     std::initializer_list<std::optional<double>> rates) {
    // Every refusal here points at the whole list, not at one item; the text carries the item
    // number.
    const auto placed = [](Result<void> checked) -> Result<void> {
        if (!checked) checked.error().field = "payment_adjustments";
        return checked;
    };
    for (std::size_t i = 0; i < items.size(); ++i)
        TRY(placed(db::check_computed_amount(fmt::format("Rozliczenie {}, kwota", i + 1), items[i].amount)));
    const auto due = amount_due_after(gross_total, items);
    // Without items there is no separate amount due, so the conversions are skipped as well.
    if (!due) return {};
    TRY(placed(db::check_computed_amount("Kwota do zapłaty", *due)));
    for (const auto& rate : rates)
        if (rate && std::isfinite(*rate) && *rate > 0)
            TRY(placed(db::check_computed_amount("Kwota do zapłaty w złotych", *due * *rate)));
    return {};
}

// Accepts just the texts known to the two enums, testing the kind before the origin. The amount
// and reason are taken as they are, without the checks of validate_adjustment_items.
Result<PaymentAdjustment> stored_adjustment(std::string_view kind_text, double amount, std::string reason,
                                            std::string_view origin_text) {
    auto kind = db::enum_from_text<PaymentAdjustmentKind>(kind_text);
    if (!kind)
        return fail(fmt::format("Nieznany rodzaj pozycji rozliczenia: '{}'. Dozwolone: charge, deduction", kind_text));
    auto origin = db::enum_from_text<PaymentAdjustmentOrigin>(origin_text);
    if (!origin)
        return fail(fmt::format("Nieznane pochodzenie pozycji rozliczenia: '{}'. Dozwolone: manual, line_deposits",
                                origin_text));
    return PaymentAdjustment{*kind, amount, std::move(reason), *origin};
}

Result<AmountToPay> amount_to_pay(const db::Row& row) {
    auto due = TRY(row.get<std::optional<double>>("amount_due"));
    // A stored amount of 0 is still a value and is used; the gross total stands in only when
    // amount_due is absent. The flag tells the caller which column the amount came from.
    if (due) return AmountToPay{*due, true};
    return AmountToPay{TRY(row.get<double>("gross_total")), false};
}

// The unnamed pointer only selects the overload and is never read. The descriptor is built on the
// first call and the same object is returned afterwards.
const records::RecordDesc& describe(const PaymentAdjustmentSuggestion*) {
    using R = PaymentAdjustmentSuggestion;
    static const records::RecordDesc desc("PaymentAdjustmentSuggestion", {
                                                                             records::field<&R::reason>("reason"),
                                                                             records::field<&R::amount>("amount"),
                                                                         });
    return desc;
}

// Keeps the order of `stored`, so entries at the front win when the limit is reached. An empty or
// blank query matches every reason.
std::vector<PaymentAdjustmentSuggestion> pick_suggestions(const std::vector<StoredSuggestion>& stored,
                                                          std::string_view query) {
    const std::string needle = util::to_lower(util::trim(query));
    std::vector<PaymentAdjustmentSuggestion> suggestions;
    std::vector<std::pair<std::string, std::int64_t>> seen;
    for (const auto& raw : stored) {
        if (suggestions.size() >= max_suggestions) break;
        // Blanks are collapsed before the search and the duplicate test, so reasons that differ
        // only in spacing count as one.
        std::string reason = util::collapse_whitespace(raw.reason);
        if (!needle.empty() && util::to_lower(reason).find(needle) == std::string::npos) continue;
        // The key copies the reason, which is still needed below. Letter case counts here although
        // the search ignores it, and the same reason with another amount stays a separate
        // suggestion.
        std::pair<std::string, std::int64_t> key{reason, to_grosze(raw.amount)};
        // A linear search is enough, since `seen` grows together with `suggestions` and so stays
        // within max_suggestions.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        suggestions.push_back({std::move(reason), raw.amount});
    }
    return suggestions;
}

} // namespace app_lib::payment_adjustments
