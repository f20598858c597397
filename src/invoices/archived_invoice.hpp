// An invoice that comes whole from elsewhere, with its lines, parties and
// amounts already made (a backup's record), held to what the invoice's own
// save refuses, so that such a door stores nothing the window, the console
// or MCP would not.
//
// The save's checks are called as the save calls them, on a payload made
// from the record: every text and identifier (the number, the NIPs and the
// other identifiers of the buyer and the further parties, the lines' codes),
// the dates, the typed numbers and prices, the NIPs' check digits and the
// count of lines. The amounts the record keeps (each line's, the sums per
// rate, the totals, the settlement items and the amount due, also in złoty
// at the invoice's rates) are held to the money bound the save holds its
// computed amounts to, and the data KSeF gave the invoice to the rule of
// those texts. The record is only read.
#pragma once

#include "db/models/export.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// The first refusal of the save's checks, in their order, as the save words it.
Result<void> check_archived_invoice(const db::models::InvoiceExport& record);

} // namespace app_lib::invoices
