// The writes of an edited invoice and the few reads around them: the edited
// row itself, bound through the invoice row's column table (the one a new
// document is written with, the buyer's columns included), the NBP rate
// columns, and the checks that numbering and finalising read. Everything
// runs on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/columns.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- the invoice row's columns

// Every column a new document is written with, in the table's order: its
// own columns, the buyer's fifteen (NULL without a buyer, the two flags 0),
// the kind and the pro-forma status.
std::span<const db::Column<NewInvoiceRow>> new_invoice_columns();

// ---- an edited invoice

// An edit writes the columns of a new row but the service period, the
// company, the status, the kind and the pro-forma status; the stored XML is
// dropped with it.
using InvoiceEdit = NewInvoiceRow;
std::span<const db::Column<InvoiceEdit>> invoice_edit_columns();

// What an edit does to the KSeF columns beside the row's own.
enum class EditedStatus {
    Kept,
    // A draft's last send error goes.
    SendErrorCleared,
    // A rejected document starts again as a draft (issued) or an outside one
    // (received), without its send error and reference number.
    ResetToDraft,
    ResetToLocal,
};
// Writes the edit while the document still has the status it was read in
// (compare-and-set against a finalise or a send in between); stamps
// `updated_at`. Answers the rows changed.
Result<std::int64_t> update_edited_invoice(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                           db::KsefStatus read_status, const InvoiceEdit& edit, EditedStatus status);
// Drops the document's NBP rate, its date and table.
Result<std::int64_t> clear_nbp_rate(db::Connection& connection, std::int64_t id, std::int64_t company_id);

// ---- the NBP rate of a document, written where the caller found it

// The document of that id, whichever company's; answers the rows changed.
Result<std::int64_t> set_nbp_rate_by_id(db::Connection& connection, std::int64_t id,
                                        const db::models::ExchangeRateInfo& rate);
// The company's document of that KSeF number.
Result<std::int64_t> set_nbp_rate_by_ksef_number(db::Connection& connection, std::string_view ksef_number,
                                                 std::int64_t company_id, const db::models::ExchangeRateInfo& rate);

// ---- the rate a document states, fetched after it was saved without one

// A draft or a received document entered by hand, in a foreign currency,
// that states no rate: what its rate is asked for by.
struct RatelessDocument {
    std::string currency_code;
    std::optional<std::string> sale_date;
    std::string issue_date;
};
// The document of that id, whichever company's; none when it states a rate,
// is in PLN or is no longer a draft.
Result<std::optional<RatelessDocument>> select_rateless_document(db::Connection& connection, std::int64_t id);
// The rate as the one the document states, only while it still states none
// and is a draft; an issued one that states no VAT rate takes it as that
// too. Its stored XML is dropped (it is built again with the rate).
// Answers the rows changed.
Result<std::int64_t> set_stated_rate_while_missing(db::Connection& connection, std::int64_t id,
                                                   const db::models::ExchangeRateInfo& rate);

// ---- checks on a stored document

// The stored type text of the document (any company); none without it.
Result<std::optional<std::string>> invoice_type_text(db::Connection& connection, std::int64_t id);
Result<std::int64_t> count_line_items(db::Connection& connection, std::int64_t invoice_id);

} // namespace app_lib::invoices::store
