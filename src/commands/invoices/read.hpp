// Opening one invoice and the user's own per-invoice flags: read (`is_read`)
// and paid (`internal_is_paid`, apart from the document's `is_paid`).
//
// Every change is one statement, limited to the active company. The
// conditions on the current value (`is_read = 0`, `!= ?`) make the
// changed-row count exact under races, so only the call that really changed
// a row announces it. The user's mark never makes unpaid an invoice whose own
// document says it was paid: such a call is refused whole, naming it, and
// the mark and its check run in one transaction. A failed event is logged
// and never fails a command.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "util/result.hpp"

namespace app_lib::startup {
class FrontendEmitter;
}

namespace app_lib::commands::invoice_commands {

inline constexpr std::string_view flags_log_target = "app_lib::commands::invoices::flags";

// Delivers a direct front-end event; no window means nothing to deliver.
Result<void> emit_to_front_end(startup::FrontendEmitter* frontend, std::string_view event,
                               const nlohmann::json& payload);

// Loads the invoice and marks it read; the reply says read only when it is stored so.
Result<db::models::InvoiceWithDetails> open_invoice(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                                    startup::FrontendEmitter* frontend);

Result<void> set_invoice_paid(const db::Pool& pool, std::int64_t company_id, std::int64_t id, bool is_paid);

enum class BulkFlag { Paid, Read };
// One statement for all ids; the number of rows that changed.
Result<std::uint64_t> mark_invoices(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& ids,
                                    BulkFlag flag, bool value, startup::FrontendEmitter* frontend);

Result<void> mark_invoice_read(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                               startup::FrontendEmitter* frontend);

Result<std::uint32_t> get_unread_count(const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::commands::invoice_commands
