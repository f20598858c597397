// What an invoice save reads and writes around the invoice row itself: the
// buyer saved into the contractor register, the additional parties, the
// settlement items, the lines and VAT summary, and the free address lines of
// a foreign address. Bank accounts and the buyer's register snapshot are in
// bank_accounts.hpp, the advance and correction links in settlement_links.hpp.
//
// The writers run on a connection inside the caller's transaction and never
// commit; each reports the database text or its own Polish text. The readers
// are limited to the active company (a shared contractor has no company).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/party_address.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// ---- free address lines

using db::models::AddressLines;
using db::models::ImportedContractorAddress;
using db::models::validate_address_lines;
using db::models::validate_imported_contractor_addresses;

// ---- writers inside the save transaction

Result<void> insert_line_items(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                               const std::vector<NormalizedLinePrice>& prices, const InvoiceAmounts& amounts,
                               const StatedAmounts& stated = {});
Result<void> insert_vat_summary(db::Connection& connection, std::int64_t invoice_id, const InvoiceAmounts& amounts);
// Stores a fetched NBP rate on the company's invoice; the changed row count,
// or "Nie udało się zapisać kursu NBP: " and the database text.
Result<std::int64_t> store_nbp_rate(const db::Pool& pool, const db::models::ExchangeRateInfo& rate,
                                    std::int64_t invoice_id, std::int64_t company_id);
// The same on the caller's connection for the company's document of that id,
// the document of that id whichever company's, or the company's document of
// that KSeF number; a failure is also logged.
Result<std::int64_t> store_company_nbp_rate(db::Connection& connection, const db::models::ExchangeRateInfo& rate,
                                            std::int64_t invoice_id, std::int64_t company_id);
Result<std::int64_t> store_nbp_rate_by_id(db::Connection& connection, const db::models::ExchangeRateInfo& rate,
                                          std::int64_t invoice_id);
Result<std::int64_t> store_nbp_rate_by_ksef_number(db::Connection& connection, const db::models::ExchangeRateInfo& rate,
                                                   std::string_view ksef_number, std::int64_t company_id);

} // namespace app_lib::invoices
