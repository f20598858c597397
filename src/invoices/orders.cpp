/*
 * Turns an invoice's order into compact JSON text on the way in and parses that text on the way
 * out, leaving the row itself to the store functions.
 */
#include "invoices/orders.hpp"

#include <fmt/format.h>

#include "invoices/store.hpp"
#include "records/record.hpp"

namespace app_lib::invoices {

Result<void> save_invoice_order(db::Connection& connection, std::int64_t invoice_id,
                                const std::optional<db::models::InvoiceOrder>& order) {
    if (!order) return {};
    return store::write_order_data(connection, invoice_id, records::to_compact(*order));
}

Result<std::optional<db::models::InvoiceOrder>> select_invoice_order(db::Connection& connection,
                                                                     std::int64_t invoice_id) {
    auto text = TRY(store::read_order_data(connection, invoice_id));
    // No stored text is a normal answer, an empty optional, whereas text that does not parse is an
    // error carrying the invoice id.
    if (!text) return std::optional<db::models::InvoiceOrder>{};
    auto order = records::from_text<db::models::InvoiceOrder>(*text);
    if (!order) return fail(order.error().context(fmt::format("Nieprawidłowe zamówienie faktury id={}", invoice_id)));
    return std::optional(std::move(*order));
}

} // namespace app_lib::invoices
