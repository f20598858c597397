// The offline certificate that signs the OFFLINE code on the PDF of an
// invoice waiting to be sent: the stored one in force, its private key
// decrypted.
#pragma once

#include "db/connection_pool.hpp"
#include "invoices/documents.hpp"

namespace app_lib::ksef {

// The look-up over the pool: the company's offline certificate in force; none
// (logged) when it has none, or the stored one cannot sign (no serial number
// or key, a key that does not decrypt or is not Base64). Never fails.
invoices::OfflineCertificateLookup offline_certificates(db::Pool pool);

} // namespace app_lib::ksef
