#include "invoice_rules/payment_adjustments.hpp"

#include <cmath>
#include <limits>

#include "db/enums.hpp"
#include "db/validation.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::payment_adjustments {

namespace {

constexpr std::string_view payment_adjustments_target = "app_lib::payment_adjustments";

using db::PaymentAdjustmentKind;
using db::PaymentAdjustmentOrigin;
using util::has_two_decimals;

Error logged(Error error) {
    log::error(payment_adjustments_target, "{}", error.message);
    return error;
}

} // namespace

Result<void> validate_adjustment_items(const std::vector<PaymentAdjustment>& items) {
    std::size_t charges = 0, deductions = 0;
    std::size_t position = 0;
    for (const auto& item : items) {
        ++position;
        if (!std::isfinite(item.amount) || item.amount <= 0)
            return fail(fmt::format("Pozycja rozliczenia {}: kwota musi być większa od zera (jest {}).", position,
                                    db::plain_decimal(item.amount)));
        if (!has_two_decimals(item.amount))
            return fail(
                fmt::format("Pozycja rozliczenia {}: kwota może mieć najwyżej dwa miejsca po przecinku (jest {}).",
                            position, db::plain_decimal(item.amount)));
        const auto reason = util::trim(item.reason);
        if (reason.empty()) return fail(fmt::format("Pozycja rozliczenia {}: podaj powód.", position));
        if (util::utf8_length(reason) > max_reason_length)
            return fail(fmt::format("Pozycja rozliczenia {}: powód może mieć najwyżej {} znaków.", position,
                                    max_reason_length));
        if (reason.find_first_of("\n\r") != std::string_view::npos)
            return fail(fmt::format("Pozycja rozliczenia {}: powód musi mieścić się w jednej linii.", position));
        ++(item.kind == PaymentAdjustmentKind::Charge ? charges : deductions);
    }
    if (charges > max_items_per_kind)
        return fail(fmt::format("Faktura może mieć najwyżej {} {} (limit FA(3)).", max_items_per_kind, "obciążeń"));
    if (deductions > max_items_per_kind)
        return fail(fmt::format("Faktura może mieć najwyżej {} {} (limit FA(3)).", max_items_per_kind, "odliczeń"));
    return {};
}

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
        ++position;
        if (!line.deposit_per_unit) continue;
        TRY(db::check_deposit(position, *line.deposit_per_unit));
    }
    return {};
}

Result<void> replace_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                         const std::vector<PaymentAdjustment>& items) {
    if (auto deleted = connection.execute("DELETE FROM invoice_payment_adjustments WHERE invoice_id = ?", invoice_id);
        !deleted)
        return std::unexpected(logged(deleted.error().context(
            fmt::format("Nie udało się {} pozycji rozliczenia faktury {}", "usunąć", invoice_id))));
    std::int64_t charges = 0, deductions = 0;
    for (const auto& item : items) {
        const bool charge = item.kind == PaymentAdjustmentKind::Charge;
        auto inserted = connection.execute(
            "INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            invoice_id, db::to_text(item.kind), util::round2(item.amount), std::string(util::trim(item.reason)),
            db::to_text(item.origin), charge ? charges++ : deductions++);
        if (!inserted)
            return std::unexpected(logged(inserted.error().context(
                fmt::format("Nie udało się {} pozycji rozliczenia faktury {}", "zapisać", invoice_id))));
    }
    return {};
}

Result<void> update_amount_due(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<PaymentAdjustment>& items, std::optional<double> amount_due) {
    TRY(replace_payment_adjustments(connection, invoice_id, items));
    if (auto updated = connection.execute("UPDATE invoices SET amount_due = ? WHERE id = ?", amount_due, invoice_id);
        !updated)
        return std::unexpected(logged(
            updated.error().context(fmt::format("Nie udało się zapisać kwoty do zapłaty faktury {}", invoice_id))));
    return {};
}

Result<std::optional<double>> store_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                                        const std::vector<PaymentAdjustment>& items) {
    auto step_failed = [&](std::string_view context, const Error& cause) {
        return std::unexpected(
            logged(cause.context(fmt::format("Nie udało się {} (rozliczenie faktury {})", context, invoice_id))));
    };
    // A savepoint is a transaction of its own outside one and nests inside
    // the caller's write transaction, so the same code serves both.
    auto savepoint = db::Savepoint::begin(connection);
    if (!savepoint) return step_failed("rozpocząć transakcji", savepoint.error());

    auto gross = connection.query_scalar<double>("SELECT gross_total FROM invoices WHERE id = ?", invoice_id);
    if (!gross) return step_failed("odczytać kwoty brutto", gross.error());

    auto type = [&]() -> Result<db::InvoiceType> {
        auto text =
            TRY(connection.query_scalar<std::string>("SELECT invoice_type FROM invoices WHERE id = ?", invoice_id));
        return db::parse_invoice_type(text);
    }();
    if (!type) return step_failed("odczytać kaucji wierszy", type.error());

    std::optional<PaymentAdjustment> automatic;
    if (!db::is_correcting(*type)) {
        auto rows = connection.query_all(
            "SELECT deposit_per_unit, quantity FROM invoice_line_items WHERE invoice_id = ? AND "
            "is_before_correction = 0 AND deposit_per_unit IS NOT NULL",
            [](const db::Row& row) -> Result<db::DepositRow> {
                return db::DepositRow{TRY(row.get<double>("deposit_per_unit")), TRY(row.get<double>("quantity"))};
            },
            invoice_id);
        if (!rows) return step_failed("odczytać kaucji wierszy", rows.error());
        automatic = db::line_deposit_charge(*rows);
    }

    std::vector<PaymentAdjustment> final_items;
    if (automatic) final_items.push_back(*automatic);
    for (const auto& item : items)
        if (item.origin == PaymentAdjustmentOrigin::Manual) final_items.push_back(item);

    std::optional<double> amount_due;
    if (!final_items.empty()) {
        std::int64_t grosze = to_grosze(*gross);
        for (const auto& item : final_items)
            grosze += item.kind == PaymentAdjustmentKind::Charge ? to_grosze(item.amount) : -to_grosze(item.amount);
        amount_due = static_cast<double>(grosze) / 100.0;
    }
    TRY(update_amount_due(connection, invoice_id, final_items, amount_due));
    if (auto released = savepoint->release(); !released) return step_failed("zatwierdzić zapisu", released.error());
    return amount_due;
}

Result<std::vector<PaymentAdjustment>> load_payment_adjustments(db::Connection& connection, std::int64_t invoice_id) {
    struct Raw {
        std::string kind;
        double amount;
        std::string reason;
        std::string origin;
    };
    auto rows = connection.query_all(
        "SELECT kind, amount, reason, origin FROM invoice_payment_adjustments WHERE invoice_id = ? ORDER BY CASE kind "
        "WHEN 'charge' THEN 0 ELSE 1 END, display_order",
        [](const db::Row& row) -> Result<Raw> {
            return Raw{TRY(row.get<std::string>("kind")), TRY(row.get<double>("amount")),
                       TRY(row.get<std::string>("reason")), TRY(row.get<std::string>("origin"))};
        },
        invoice_id);
    if (!rows)
        return std::unexpected(logged(
            rows.error().context(fmt::format("Nie udało się pobrać pozycji rozliczenia faktury id={}", invoice_id))));
    std::vector<PaymentAdjustment> items;
    items.reserve(rows->size());
    for (auto& raw : *rows) {
        auto kind = db::enum_from_text<PaymentAdjustmentKind>(raw.kind);
        if (!kind)
            return fail(
                fmt::format("Nieznany rodzaj pozycji rozliczenia: '{}'. Dozwolone: charge, deduction", raw.kind));
        auto origin = db::enum_from_text<PaymentAdjustmentOrigin>(raw.origin);
        if (!origin)
            return fail(fmt::format("Nieznane pochodzenie pozycji rozliczenia: '{}'. Dozwolone: manual, line_deposits",
                                    raw.origin));
        items.push_back({*kind, raw.amount, std::move(raw.reason), *origin});
    }
    return items;
}

Result<AmountToPay> amount_to_pay(const db::Row& row) {
    auto due = TRY(row.get<std::optional<double>>("amount_due"));
    if (due) return AmountToPay{*due, true};
    return AmountToPay{TRY(row.get<double>("gross_total")), false};
}

const records::RecordDesc& describe(const PaymentAdjustmentSuggestion*) {
    using R = PaymentAdjustmentSuggestion;
    static const records::RecordDesc desc("PaymentAdjustmentSuggestion", {
                                                                             records::field<&R::reason>("reason"),
                                                                             records::field<&R::amount>("amount"),
                                                                         });
    return desc;
}

Result<std::vector<PaymentAdjustmentSuggestion>> list_payment_adjustment_suggestions(db::Connection& connection,
                                                                                     std::int64_t company_id,
                                                                                     PaymentAdjustmentKind kind,
                                                                                     std::string_view query) {
    struct Raw {
        std::string reason;
        double amount;
    };
    auto rows = connection.query_all(
        "SELECT a.reason, a.amount FROM invoice_payment_adjustments a JOIN invoices i ON i.id = a.invoice_id WHERE "
        "i.company_id = ? AND a.kind = ? AND a.origin = 'manual' GROUP BY a.reason, a.amount ORDER BY "
        "MAX(i.issue_date) DESC, MAX(a.id) DESC",
        [](const db::Row& row) -> Result<Raw> {
            return Raw{TRY(row.get<std::string>("reason")), TRY(row.get<double>("amount"))};
        },
        company_id, db::to_text(kind));
    if (!rows)
        return std::unexpected(logged(rows.error().context("Nie udało się pobrać podpowiedzi pozycji rozliczenia")));
    const std::string needle = util::to_lower(util::trim(query));
    std::vector<PaymentAdjustmentSuggestion> suggestions;
    std::vector<std::pair<std::string, std::int64_t>> seen;
    for (auto& raw : *rows) {
        if (suggestions.size() >= max_suggestions) break;
        std::string reason = util::collapse_whitespace(raw.reason);
        if (!needle.empty() && util::to_lower(reason).find(needle) == std::string::npos) continue;
        std::pair<std::string, std::int64_t> key{reason, to_grosze(raw.amount)};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        suggestions.push_back({std::move(reason), raw.amount});
    }
    return suggestions;
}

} // namespace app_lib::payment_adjustments
