// Save-time rules of an invoice payload: its flags and correction fields, the
// GTU codes and deposits of its lines, its buyer's fields and its exchange
// rates, and the buyer's snapshot and the deposit item the save derives.
//
// Every check is a pure function of what it is given: it passes or refuses
// (kind Invalid) with exactly one Polish text, the first broken rule in a fixed order, and
// the save writes nothing after a text. Only `build_deposit_lines` changes its
// input (a correction's lines lose their deposits) and logs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/validation.hpp"

namespace app_lib::invoices {

// "Faktura może mieć najwyżej 10000 pozycji (ma {n})." for more lines than
// FA(3) carries; every door that makes or changes a document's lines asks
// it before the lines are read any further. The refusal names the list.
Result<void> validate_line_count(std::size_t count, std::string_view list_key = "line_items");
Result<void> validate_invoice_flags(const db::models::CreateInvoicePayload& payload);
Result<void> validate_corrected_invoice_refs(const db::models::CreateInvoicePayload& payload);
// Deposits per line, then GTU codes per line.
Result<void> validate_gtu_codes(const db::models::CreateInvoicePayload& payload);
// The automatic deposit settlement item; a correction's lines lose their deposits.
std::optional<db::models::PaymentAdjustment>
build_deposit_lines(std::optional<db::InvoiceType> invoice_type,
                    std::vector<db::models::CreateInvoiceLinePayload>& lines);
Result<void> validate_contractor_fields(const db::models::CreateInvoicePayload& payload);
std::optional<db::models::ContractorSnapshot>
contractor_snapshot_from_payload(const db::models::CreateInvoicePayload& payload);
// Whether a foreign-currency document may go without its rate: only a draft
// whose NBP rate could not be fetched when it was created.
enum class MissingRate { Refused, Allowed };
Result<void> validate_exchange_rate(const db::models::CreateInvoicePayload& payload,
                                    MissingRate missing = MissingRate::Refused);

} // namespace app_lib::invoices
