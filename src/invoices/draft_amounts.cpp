/*
 * Works out the lines, totals and amount to pay of a draft from what the form holds.
 * compute_draft_amounts checks the typed lines, builds the deposit item from them and, for a
 * settlement invoice that names its advances, has derive_deduction_lines add the negative lines.
 * The joined list is then priced and summed as a whole, and the totals pass their range checks
 * before the amount to pay is taken from them. The first step that refuses ends the computation,
 * so no partial result comes back.
 */
#include "invoices/draft_amounts.hpp"

#include <fmt/format.h>

#include "db/value_checks.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/payload_rules.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"

namespace app_lib::invoices {

namespace {

using db::models::CreateInvoiceLinePayload;

// A refusal placed on one input of the request; a failure of the database keeps its kind.
Error on_field(Error error, std::string field) {
    if (error.kind == ErrorKind::Unknown) error.kind = ErrorKind::Invalid;
    // A field already set by a deeper step stays, because it may point at a more exact input than
    // the key given here.
    if (!error.field) error.field = std::move(field);
    return error;
}

} // namespace

Result<std::vector<CreateInvoiceLinePayload>>
derive_deduction_lines(const std::vector<CreateInvoiceLinePayload>& typed,
                       const std::vector<std::int64_t>& advance_invoice_ids, const std::string& currency,
                       const db::Pool& pool, std::int64_t company_id) {
    std::size_t manual = 0;
    // A single match turns derivation off for all the advances, even if the typed line covers just
    // one of them. The prefix is 20 bytes of plain ASCII, so comparing bytes is exact.
    for (const auto& line : typed)
        if (line.unit_net_price < 0 && line.name.size() >= 20 && line.name.compare(0, 20, "Rozliczenie zaliczki") == 0)
            ++manual;
    if (manual > 0) {
        log::info(settlement_links_log_target,
                  "Skipping auto-generation of deduction lines: caller provided {} manual deduction line(s)", manual);
        return std::vector<CreateInvoiceLinePayload>{};
    }
    auto connection = TRY(pool->acquire());
    std::vector<CreateInvoiceLinePayload> lines;
    for (auto advance_id : advance_invoice_ids) {
        const auto advance = TRY(read_linkable_advance(*connection, advance_id, company_id));
        if (advance.currency_code != currency)
            return fail(fmt::format("Faktura zaliczkowa nr {} (ID {}) ma walutę {}, a faktura rozliczeniowa {}. "
                                    "Rozliczenie zaliczek w różnych walutach wymaga ręcznego podania pozycji potrąceń.",
                                    advance.invoice_number, advance_id, advance.currency_code, currency));
        auto summary = TRY(store::net_by_vat_rate(*connection, advance_id));
        // Without a summary there is no rate to deduct at, and skipping the advance would silently
        // leave it unsettled.
        if (summary.empty())
            return fail(fmt::format("Faktura zaliczkowa nr {} (ID {}) nie posiada podsumowania VAT — nie można "
                                    "wygenerować pozycji potrąceń. Dodaj pozycje potrąceń ręcznie lub napraw fakturę "
                                    "zaliczkową.",
                                    advance.invoice_number, advance_id));
        // An advance with 1000.00 net at one rate and 200.00 at another gives two lines of
        // quantity 1, priced -1000.00 and -200.00. With a positive net, such a line also passes
        // the manual test above, so sending it back as a typed line does not deduct the advance
        // twice.
        for (const auto& [rate, net] : summary) {
            CreateInvoiceLinePayload line;
            line.name = fmt::format("Rozliczenie zaliczki nr {}", advance.invoice_number);
            line.unit = "szt.";
            line.quantity = 1;
            line.unit_net_price = -net;
            line.vat_rate = rate;
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

Result<DraftAmounts> compute_draft_amounts(DraftAmountsRequest request, const db::Pool& pool, std::int64_t company_id) {
    TRY(validate_line_count(request.lines.size(), "lines"));
    TRY(db::check_line_values(request.lines, "lines"));
    const auto deposit = build_deposit_lines(request.invoice_type, request.lines);
    auto kept = payment_adjustments::keep_manual_adjustments(request.payment_adjustments, deposit);
    if (!kept) return fail(on_field(std::move(kept.error()), "payment_adjustments"));

    // The typed lines are compared: the deduction lines come after them.
    const auto stated = request.source ? figures_if_unchanged(*request.source, request.lines) : std::nullopt;
    DraftAmounts out;
    // The deposit item and the stated figures are read from the request's lines above, so the move
    // has to come after both.
    out.lines = std::move(request.lines);
    if (request.invoice_type == db::InvoiceType::Settlement && !request.advance_invoice_ids.empty()) {
        auto deductions = derive_deduction_lines(out.lines, request.advance_invoice_ids,
                                                 request.currency_code.value_or("PLN"), pool, company_id);
        if (!deductions) return fail(on_field(std::move(deductions.error()), "advance_invoice_ids"));
        out.lines.insert(out.lines.end(), deductions->begin(), deductions->end());
    }
    // Normalising waits until the deductions are appended, so that the prices cover them too.
    out.prices = TRY(normalize_line_price_mode(out.lines, "lines"));
    out.amounts = compute_invoice_amounts(out.lines, out.prices, stated.value_or(StatedAmounts{}));
    if (stated) out.computed = compute_invoice_amounts(out.lines, out.prices);
    TRY(amounts_out_of_range(out.amounts, "lines"));
    const auto items = payment_adjustments::items_to_store(deposit, *kept);
    TRY(payment_adjustments::settlement_out_of_range(out.amounts.gross_total, items));
    out.amount_to_pay =
        payment_adjustments::amount_due_after(out.amounts.gross_total, items).value_or(out.amounts.gross_total);
    return out;
}

} // namespace app_lib::invoices
