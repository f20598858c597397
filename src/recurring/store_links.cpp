/*
 * Moves schedules from one invoice to another in a single update, across companies, since no
 * company is bound.
 */
#include "recurring/store_links.hpp"

namespace app_lib::recurring {

Result<std::int64_t> repoint_last_generated_invoice(db::Connection& connection, std::int64_t kept,
                                                    std::int64_t removed) {
    // `kept` is bound first because SET precedes WHERE; swapped arguments would re-point the
    // schedules backwards.
    return connection.execute(
        "UPDATE recurring_invoices SET last_generated_invoice_id = ? WHERE last_generated_invoice_id = ?", kept,
        removed);
}

} // namespace app_lib::recurring
