// Copying an invoice: a new payload rebuilt from a stored invoice (buyer,
// lines, currency, payment terms, annotations; new dates, a new number)
// and run through the create core, so the copy is checked, numbered and
// stored exactly like a new invoice. The source is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "invoices/create.hpp"

namespace app_lib::invoices {

enum class ProformaSource { Refused, Allowed };

// Checks the form only; the text is passed on unchanged.
Result<void> parse_date_argument(const std::string& text, std::string_view field);

// The payload of a copy and the buyer country its source stored.
struct CopyPayload {
    db::models::CreateInvoicePayload payload;
    BareCountryCode country;
};
// Loads and checks the source and builds the payload; writes nothing.
Result<CopyPayload> copy_payload(std::int64_t source_id, const std::optional<std::string>& issue_date,
                                 const std::optional<std::string>& sale_date,
                                 const std::optional<std::string>& due_date,
                                 std::optional<db::models::ExchangeRateInfo> rate, ProformaSource proformas,
                                 const db::Pool& pool, std::int64_t company_id);

Result<CreatedInvoice> copy_invoice_core(std::int64_t source_id, const std::optional<std::string>& issue_date,
                                         const std::optional<std::string>& sale_date,
                                         const std::optional<std::string>& due_date,
                                         std::optional<db::models::ExchangeRateInfo> rate, ProformaSource proformas,
                                         const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id);

} // namespace app_lib::invoices
