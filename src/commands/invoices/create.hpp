// Creating an invoice: the one pass from a `CreateInvoicePayload` to a stored
// document, and the entry that checks the document it was derived from.
//
// The pass validates everything before it writes, proposes a number without
// claiming it (finalising claims), and writes the row with all its child rows
// in one BEGIN IMMEDIATE transaction that also reads the document back; a
// failure leaves nothing behind. For a foreign currency the NBP rate of the
// issue date is stored after the commit, best effort: its failure is reported
// as `nbp_error` and never undoes the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/invoices/exchange_rate_check.hpp"
#include "commands/invoices/save_support.hpp"
#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "commands/additional_subjects.hpp"
#include "util/result.hpp"

namespace app_lib::commands {
struct CommandContext;
}

namespace app_lib::commands::invoices {

// What creation learns of the invoice or template a document was derived from.
struct SourceDocumentInfo {
    std::optional<std::string> contractor_country_code;
    additional_subjects::Podmiot3CountryMap podmiot3_countries;
};
// The copy path's source: the contractor country code of the copied invoice.
struct BareCountryCode {
    std::optional<std::string> code;
};
using CreateSource = std::variant<std::monostate, BareCountryCode, const SourceDocumentInfo*>;

struct CreatedInvoice {
    db::models::InvoiceWithDetails invoice;
    std::optional<std::string> nbp_error;
};

// The status a new issued document leaves the create transaction in. Ready to
// send also claims its number in that transaction (source label "recurring").
enum class InitialStatus { Draft, ReadyToSend };

Result<CreatedInvoice> create_invoice_core(db::models::CreateInvoicePayload payload, const CreateSource& source,
                                           const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id,
                                           InitialStatus status = InitialStatus::Draft);

Result<SourceDocumentInfo> check_source_document(const db::Pool& pool, std::int64_t company_id,
                                                 std::int64_t source_invoice_id);

Result<CreatedInvoice> create_invoice_entry(db::models::CreateInvoicePayload payload, const db::Pool& pool,
                                            ExchangeRateSource& rates, std::int64_t company_id,
                                            InitialStatus status = InitialStatus::Draft);

} // namespace app_lib::commands::invoices
