// The KSeF verification code of an invoice PDF: the stored link of an
// invoice KSeF accepted, or, for an invoice waiting to be sent, the OFFLINE
// link (KOD I) and, with the company's offline certificate, the CERTYFIKAT
// link (KOD II) signed with its key.
//
// The OFFLINE link hashes the stored FA(3) document, the very bytes that
// the sending sends, so the printed code verifies once KSeF has the invoice;
// both links name the seller NIP that document states, not the company's
// NIP of today, which may have changed since the invoice was finalised.
// Both links name the host of the environment the invoice is kept in (the
// environment of its database), never the company's column, which a
// company created before it was kept right may state wrongly.
//
// Only an accepted invoice's image is essential; every other failure is
// logged and leaves the document without that code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/document_data.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

// Lives for one rendering; never stored, returned or logged.
struct OfflineCertificate {
    std::string serial_number;
    std::string private_key_der;
};

struct KsefQrCodes {
    KsefQrMode mode = KsefQrMode::None;
    std::string png;             // "qr.png", or "qr_offline.png" with a certificate code
    std::string certificate_png; // "qr_certificate.png"
};

Result<KsefQrCodes> make_ksef_qr(const db::models::InvoiceWithDetails& details,
                                 const db::models::CompanyConfig& company, db::KsefEnvironment environment,
                                 const std::optional<OfflineCertificate>& certificate);

// "https://" + host + "/certificate/" + context type + "/" + context value +
// "/" + seller NIP + "/" + serial + "/" + hash, then "/" and the URL-safe
// signature of everything after "https://".
Result<std::string> build_certificate_qr_url(db::KsefEnvironment environment, std::string_view context_type,
                                             std::string_view context_value, std::string_view seller_nip,
                                             std::string_view serial_number, std::string_view hash_base64url,
                                             std::string_view private_key_der);

} // namespace app_lib::invoice_pdf
