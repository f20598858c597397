// One stored invoice or pro-forma into the bytes of its PDF document: the
// QR codes are made, the document data is built and the invoice template
// lays it out, with the images offered to it by name and the two embedded
// fonts. Nothing is read from disk or network and nothing is written but
// log lines; several renderings may run on different threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/document_data.hpp"
#include "invoice_pdf/ksef_qr.hpp"
#include "invoice_pdf/layout.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "util/result.hpp"

namespace app_lib::invoice_pdf {

struct PdfLogo {
    std::string bytes;
    LogoFormat format = LogoFormat::Png;
};

// What one rendering needs besides the stored invoice. The invoice's own
// bank-account snapshots are the payment entries printed, and its stored
// `xml_content` is the document the OFFLINE code hashes.
struct PdfRequest {
    PdfLanguage language = PdfLanguage::Pl;
    // The environment of the database the invoice is kept in: the host of
    // its KSeF codes.
    db::KsefEnvironment environment = db::KsefEnvironment::Test;
    std::optional<OfflineCertificate> certificate;
    std::optional<PdfLogo> logo;
    PaymentQrSwitch payment_qr = PaymentQrSwitch::Off;
};

// The document data and the named images handed to the template, in the
// order "data.json", the KSeF images, "qr_payment.png", the logo.
struct PdfSources {
    nlohmann::json data;
    std::vector<VirtualFile> files;
};

Result<PdfSources> prepare_pdf_sources(const db::models::InvoiceWithDetails& details,
                                       const db::models::CompanyConfig& company, const PdfRequest& request);

Result<std::string> compile_pdf_template(const db::models::InvoiceWithDetails& details,
                                         const db::models::CompanyConfig& company, const PdfRequest& request);

} // namespace app_lib::invoice_pdf
