/*
 * Rewrites the settlement rows of one invoice, stores the amount due that follows from them, and
 * reads the rows back for display or as suggestions. A save starts in store_payment_adjustments,
 * which reads the gross total and the invoice type, derives the automatic deposit item and merges
 * it with the given items. The merged list goes through update_amount_due to
 * replace_payment_adjustments, so the rows and the amount come from the same list. Errors travel
 * up as results.
 */
#include "invoices/store_adjustments.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"
#include "db/validation.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoices::store {

namespace {

constexpr std::string_view adjustments_log_target = "app_lib::payment_adjustments";

using db::PaymentAdjustmentKind;
using db::PaymentAdjustmentOrigin;

// Hands the error back after logging it, so a return statement can add context, log and fail in
// one expression.
Error logged_adjustment_error(Error error) {
    log::error(adjustments_log_target, "{}", error.text());
    return error;
}

} // namespace

// Opens no transaction of its own: the delete and the inserts form one unit only inside a
// transaction or savepoint of the caller. An empty list just clears the invoice's rows.
Result<void> replace_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                         const std::vector<PaymentAdjustment>& items) {
    if (auto deleted = connection.execute("DELETE FROM invoice_payment_adjustments WHERE invoice_id = ?", invoice_id);
        !deleted)
        return std::unexpected(logged_adjustment_error(deleted.error().context(
            fmt::format("Nie udało się {} pozycji rozliczenia faktury {}", "usunąć", invoice_id))));
    // Each kind is numbered from 0 by its own counter: charge, deduction, charge get display_order
    // 0, 0, 1. load_payment_adjustments sorts by kind first, so equal numbers of different kinds
    // don't collide.
    std::int64_t charges = 0, deductions = 0;
    for (const auto& item : items) {
        const bool charge = item.kind == PaymentAdjustmentKind::Charge;
        // The amount is rounded and the reason trimmed only on the way into the table; the
        // caller's items stay as they were. The conditional evaluates just one of the two
        // increments, so an item advances only its own kind's counter.
        auto inserted = connection.execute(
            "INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            invoice_id, db::to_text(item.kind), util::round2(item.amount), std::string(util::trim(item.reason)),
            db::to_text(item.origin), charge ? charges++ : deductions++);
        if (!inserted)
            return std::unexpected(logged_adjustment_error(inserted.error().context(
                fmt::format("Nie udało się {} pozycji rozliczenia faktury {}", "zapisać", invoice_id))));
    }
    return {};
}

Result<void> update_amount_due(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<PaymentAdjustment>& items, std::optional<double> amount_due) {
    // A failure here has already been logged with the invoice id, so it is passed on as it is, and
    // the amount is left untouched.
    TRY(replace_payment_adjustments(connection, invoice_id, items));
    if (auto updated = connection.execute("UPDATE invoices SET amount_due = ? WHERE id = ?", amount_due, invoice_id);
        !updated)
        return std::unexpected(logged_adjustment_error(
            updated.error().context(fmt::format("Nie udało się zapisać kwoty do zapłaty faktury {}", invoice_id))));
    return {};
}

Result<std::optional<double>> store_payment_adjustments(db::Connection& connection, std::int64_t invoice_id,
                                                        const std::vector<PaymentAdjustment>& items) {
    // Wraps a cause with the name of the failed step and the invoice id, then logs it. The context
    // is a phrase that completes the Polish "Nie udało się ...".
    auto step_failed = [&](std::string_view context, const Error& cause) {
        return std::unexpected(logged_adjustment_error(
            cause.context(fmt::format("Nie udało się {} (rozliczenie faktury {})", context, invoice_id))));
    };
    // A savepoint is a transaction of its own outside one and nests inside
    // the caller's write transaction, so the same code serves both.
    auto savepoint = db::Savepoint::begin(connection);
    if (!savepoint) return step_failed("rozpocząć transakcji", savepoint.error());

    auto gross = connection.query_scalar<double>("SELECT gross_total FROM invoices WHERE id = ?", invoice_id);
    if (!gross) return step_failed("odczytać kwoty brutto", gross.error());

    // The lambda is called on the spot so that TRY leaves only the lambda: a failed read and an
    // unknown type text both end up in `type`, and the one check below handles them.
    auto type = [&]() -> Result<db::InvoiceType> {
        auto text =
            TRY(connection.query_scalar<std::string>("SELECT invoice_type FROM invoices WHERE id = ?", invoice_id));
        return db::parse_invoice_type(text);
    }();
    if (!type) return step_failed("odczytać kaucji wierszy", type.error());

    // Stays empty for a correcting document, whose lines are not read for deposits at all.
    std::optional<PaymentAdjustment> automatic;
    if (!db::is_correcting(*type)) {
        // Lines without a deposit are filtered out here, which lets the mapper read
        // deposit_per_unit as a plain double. Lines showing the state before a correction are left
        // out too.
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

    const auto final_items = payment_adjustments::items_to_store(automatic, items);
    const auto amount_due = payment_adjustments::amount_due_after(*gross, final_items);
    // Uses TRY and not step_failed because update_amount_due logs its own failures; wrapping them
    // again would log them twice.
    TRY(update_amount_due(connection, invoice_id, final_items, amount_due));
    // Must follow both writes. The earlier failure returns leave the savepoint unreleased, and the
    // amount is handed out only after the release succeeded.
    if (auto released = savepoint->release(); !released) return step_failed("zatwierdzić zapisu", released.error());
    return amount_due;
}

Result<std::vector<PaymentAdjustment>> load_payment_adjustments(db::Connection& connection, std::int64_t invoice_id) {
    // A row as stored, with kind and origin still text; stored_adjustment turns them into an item
    // after the query has finished.
    struct Raw {
        std::string kind;
        double amount;
        std::string reason;
        std::string origin;
    };
    // Built once, as nothing in it depends on the call. The CASE ranks charges 0 and the rest 1,
    // so display_order decides only within a kind.
    static const std::string sql = fmt::format(
        "SELECT kind, amount, reason, origin FROM invoice_payment_adjustments WHERE invoice_id = ? ORDER BY CASE kind "
        "WHEN {} THEN 0 ELSE 1 END, display_order",
        db::sql_literal(PaymentAdjustmentKind::Charge));
    auto rows = connection.query_all(
        sql,
        [](const db::Row& row) -> Result<Raw> {
            return Raw{TRY(row.get<std::string>("kind")), TRY(row.get<double>("amount")),
                       TRY(row.get<std::string>("reason")), TRY(row.get<std::string>("origin"))};
        },
        invoice_id);
    if (!rows)
        return std::unexpected(logged_adjustment_error(
            rows.error().context(fmt::format("Nie udało się pobrać pozycji rozliczenia faktury id={}", invoice_id))));
    std::vector<PaymentAdjustment> items;
    items.reserve(rows->size());
    // One row that stored_adjustment rejects fails the whole load, so a caller never gets a
    // partial list. `raw` is not const so that its reason can be moved out.
    for (auto& raw : *rows)
        items.push_back(
            TRY(payment_adjustments::stored_adjustment(raw.kind, raw.amount, std::move(raw.reason), raw.origin)));
    return items;
}

Result<std::vector<payment_adjustments::PaymentAdjustmentSuggestion>>
list_payment_adjustment_suggestions(db::Connection& connection, std::int64_t company_id, PaymentAdjustmentKind kind,
                                    std::string_view query) {
    // Grouping merges repeats of the same reason and amount, while one reason with amounts 10 and
    // 12 gives two rows. The latest invoice using a pair ranks it: a pair used in January and
    // March comes before one used in February. Equal dates fall back to the highest row id.
    static const std::string sql = fmt::format(
        "SELECT a.reason, a.amount FROM invoice_payment_adjustments a JOIN invoices i ON i.id = a.invoice_id WHERE "
        "i.company_id = ? AND a.kind = ? AND a.origin = {} GROUP BY a.reason, a.amount ORDER BY MAX(i.issue_date) "
        "DESC, MAX(a.id) DESC",
        db::sql_literal(PaymentAdjustmentOrigin::Manual));
    auto rows = connection.query_all(
        sql,
        [](const db::Row& row) -> Result<payment_adjustments::StoredSuggestion> {
            return payment_adjustments::StoredSuggestion{TRY(row.get<std::string>("reason")),
                                                         TRY(row.get<double>("amount"))};
        },
        company_id, db::to_text(kind));
    if (!rows)
        return std::unexpected(
            logged_adjustment_error(rows.error().context("Nie udało się pobrać podpowiedzi pozycji rozliczenia")));
    // The SQL does not look at `query`; the rows of the company and kind are read in ranked order
    // and the typed text is applied here.
    return payment_adjustments::pick_suggestions(*rows, query);
}

} // namespace app_lib::invoices::store
