// The offline certificate that signs the OFFLINE code on the PDF of an
// invoice waiting to be sent: the stored one in force, its private key
// decrypted.
#pragma once

#include <cstdint>
#include <optional>

#include "db/connection_pool.hpp"
#include "invoice_pdf/ksef_qr.hpp"
#include "invoices/documents.hpp"

namespace app_lib::ksef {

// The company's offline certificate in force; none (logged) when it has none,
// or the stored one cannot sign (no serial number or key, a key that does not
// decrypt or is not Base64). Never fails.
std::optional<invoice_pdf::OfflineCertificate> load_offline_certificate(const db::Pool& pool, std::int64_t company_id);

// `load_offline_certificate` over the pool, as the PDF rendering asks for it.
invoices::OfflineCertificateLookup offline_certificates(db::Pool pool);

} // namespace app_lib::ksef
