// The parties of an invoice as its stored FA(3) document states them. The
// company may have been renamed or moved since, and a received document may
// name the buyer otherwise than the company's data: the invoice's page shows
// what the document says. The received buyer's name is the one kept from the
// document when it was synchronised, where there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/connection_pool.hpp"
#include "db/models/invoice.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

struct DocumentParties {
    std::optional<db::models::ContractorSnapshot> seller;
    std::optional<db::models::ContractorSnapshot> buyer;
    friend bool operator==(const DocumentParties&, const DocumentParties&) = default;
};
const records::RecordDesc& describe(const DocumentParties*);

// The parties of the stored document, read as they stand in it.
Result<DocumentParties> parties_of_document(std::string_view xml);

// The parties of the company's invoice; none when it has no stored document
// or the document does not read (logged).
Result<std::optional<DocumentParties>> document_parties(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id);

} // namespace app_lib::invoices
