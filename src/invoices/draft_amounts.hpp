// The money of a document before it is stored, as saving it makes it: the
// deduction lines a settlement invoice gets from the advances it settles,
// every line's amounts with the totals and the VAT summary, and the amount
// to pay after the settlement items.
//
// The create path and the preview of a draft (`compute_invoice_amounts`)
// share these steps, so the window shows while the user types what the save
// will store. The preview refuses what saving refuses, with the same texts
// and the input at fault: more lines than FA(3) carries (before a single
// line is read further), numbers out of range or not finite, a price that
// cannot be normalised, a computed amount out of range, an advance that
// cannot be settled and a settlement item typed wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/invoice_payload.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// The deduction lines of a settlement invoice: one per VAT rate of each
// advance invoice, in the advances' order; none when the typed lines already
// hold a manual deduction line (named "Rozliczenie zaliczki…", priced below
// zero). An advance that cannot be settled, or is in another currency, is
// refused by its text.
Result<std::vector<db::models::CreateInvoiceLinePayload>>
derive_deduction_lines(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                       const std::vector<std::int64_t>& advance_invoice_ids, const std::string& currency,
                       const db::Pool& pool, std::int64_t company_id);

// What the invoice form has chosen that changes its amounts.
struct DraftAmountsRequest {
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    std::optional<db::InvoiceType> invoice_type;   // absent: VAT
    std::optional<std::string> currency_code;      // absent: PLN
    std::vector<std::int64_t> advance_invoice_ids; // a settlement invoice's advances
    std::vector<db::models::PaymentAdjustment> payment_adjustments;
    // The document the draft was read from, whose figures stand while its lines do.
    std::optional<SourceFigures> source;
};

struct DraftAmounts {
    // The typed lines first, then the deduction lines, as the save stores them.
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    std::vector<NormalizedLinePrice> prices;
    InvoiceAmounts amounts;
    // The program's own computation of the lines, where the document's figures stand in `amounts`.
    std::optional<InvoiceAmounts> computed;
    // The gross total with the settlement items (the deposit item first), or
    // the gross total without any.
    double amount_to_pay = 0;
};

// Refusals name their input as the request's keys do: "lines",
// "lines.{n}.{field}", "advance_invoice_ids", "payment_adjustments".
Result<DraftAmounts> compute_draft_amounts(DraftAmountsRequest request, const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::invoices
