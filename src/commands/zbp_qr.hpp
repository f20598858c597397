// The front-end's payment QR code of a received invoice (`get_payment_qr`):
// the invoice's payee account, amount and title in the Polish banks' (ZBP)
// layout, as the payload text and a PNG.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/result_records.hpp"
#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::commands::zbp_qr {

// The reply of get_payment_qr for an invoice of the company. Refusals carry
// the codes "NOT_ELIGIBLE" and "NO_BANK_ACCOUNT"; other failures have none.
Result<PaymentQrReply> payment_qr_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);

// get_payment_qr
std::vector<CommandRow> zbp_qr_command_rows();

} // namespace app_lib::commands::zbp_qr
