/*
 * Decides which KSeF codes a PDF carries and draws them. A stored link takes precedence and gives
 * the accepted code; without one, only an invoice that is ready to send gets offline codes, and
 * others get none. The offline path computes one hash and one seller NIP and uses both in the
 * plain link and in the certificate link. Its failures are logged and reduce the number of codes,
 * while a failure to draw the accepted code is passed to the caller.
 */
#include "invoice_pdf/ksef_qr.hpp"

#include <fmt/format.h>

#include "crypto/primitives.hpp"
#include "crypto/xades.hpp"
#include "fa3/verification_link.hpp"
#include "invoice_pdf/pdf_document.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

// The verification host of the environment: its base address without the
// scheme and without the OFFLINE path.
std::string verification_host(db::KsefEnvironment environment) {
    std::string host = settings::ksef_verification_base_url(environment);
    constexpr std::string_view scheme = "https://";
    constexpr std::string_view invoice_path = "/invoice";
    // Each end is removed only if it is there, so a base address without the scheme or the path
    // passes through unchanged.
    if (host.starts_with(scheme)) host.erase(0, scheme.size());
    if (host.ends_with(invoice_path)) host.resize(host.size() - invoice_path.size());
    return host;
}

// Returns nothing after logging the reason, because this code is an addition: the caller goes on
// with the offline code alone.
std::optional<std::string> certificate_link(const db::models::Invoice& invoice,
                                            const db::models::CompanyConfig& company, db::KsefEnvironment environment,
                                            std::string_view seller_nip, const OfflineCertificate& certificate,
                                            const std::string& hash_base64) {
    // The hash arrives as standard Base64, whose "/" would split the link's path and whose padding
    // is not wanted there. It is decoded to raw bytes and encoded again in the URL alphabet, so
    // the 44 characters of a SHA-256 hash become 43.
    auto digest = crypto::base64_decode(hash_base64);
    if (!digest) {
        log::error(generator_log_target, "Invoice {}: failed to decode SHA-256 hash from Base64 for CERTYFIKAT QR: {}",
                   invoice.id, digest.error().text());
        return std::nullopt;
    }
    // The certificate acts in the company's context as it is today; the
    // seller is the one the hashed document names.
    auto link = build_certificate_qr_url(environment, "Nip", company.nip, seller_nip, certificate.serial_number,
                                         crypto::base64url_encode_unpadded(*digest), certificate.private_key_der);
    if (!link) {
        log::error(generator_log_target,
                   "Invoice {}: failed to build CERTYFIKAT QR URL: {}; PDF will have only OFFLINE QR", invoice.id,
                   link.error().text());
        return std::nullopt;
    }
    return std::move(*link);
}

// Each step that fails before the offline image exists returns an empty result, so the document
// has no code at all. Failures that concern only the certificate leave the offline code in place.
KsefQrCodes offline_codes(const db::models::InvoiceWithDetails& details, const db::models::CompanyConfig& company,
                          db::KsefEnvironment environment, const std::optional<OfflineCertificate>& certificate) {
    const auto& invoice = details.invoice;
    if (!details.xml_content || details.xml_content->empty()) {
        log::error(generator_log_target, "Invoice {}: failed to generate XML for OFFLINE QR: {}; PDF will have no QR",
                   invoice.id, "the invoice has no stored FA(3) document");
        return {};
    }
    // The hash covers the stored document byte for byte; even a change of white space in it would
    // give another hash and another link.
    const std::string hash = crypto::sha256_base64(*details.xml_content);
    const std::string seller_nip = seller_nip_as_stated(details, company);
    auto offline = ksef::ksef_verification_link(environment, seller_nip, invoice.issue_date, hash);
    if (!offline) {
        log::error(generator_log_target, "Invoice {}: failed to build OFFLINE QR URL: {}; PDF will have no QR",
                   invoice.id, offline.error().text());
        return {};
    }
    // Stays empty both when no certificate was given and when its link could not be built; the two
    // cases are treated alike below.
    std::optional<std::string> with_certificate;
    if (certificate) with_certificate = certificate_link(invoice, company, environment, seller_nip, *certificate, hash);

    auto offline_png = qr_png(*offline, QrErrorLevel::M);
    if (!offline_png) {
        log::error(generator_log_target, "Invoice {}: failed to generate OFFLINE QR PNG: {}; PDF will have no QR",
                   invoice.id, offline_png.error().text());
        return {};
    }
    // The mode starts as Offline and is raised only once the second image exists, so
    // OfflineWithCertificate is not returned with an empty certificate image. The generator relies
    // on the mode alone when it names the files.
    KsefQrCodes codes{KsefQrMode::Offline, std::move(*offline_png), {}};
    if (!with_certificate) return codes;
    auto certificate_png = qr_png(*with_certificate, QrErrorLevel::M);
    if (!certificate_png) {
        log::error(generator_log_target,
                   "Invoice {}: failed to generate CERTYFIKAT QR PNG: {}; PDF will have only OFFLINE QR", invoice.id,
                   certificate_png.error().text());
        return codes;
    }
    codes.mode = KsefQrMode::OfflineWithCertificate;
    codes.certificate_png = std::move(*certificate_png);
    return codes;
}

} // namespace

Result<std::string> build_certificate_qr_url(db::KsefEnvironment environment, std::string_view context_type,
                                             std::string_view context_value, std::string_view seller_nip,
                                             std::string_view serial_number, std::string_view hash_base64url,
                                             std::string_view private_key_der) {
    const std::string text = fmt::format("{}/certificate/{}/{}/{}/{}/{}", verification_host(environment), context_type,
                                         context_value, seller_nip, serial_number, hash_base64url);
    const auto signature = TRY(crypto::sign_with_private_key(private_key_der, text));
    return fmt::format("https://{}/{}", text, crypto::base64url_encode_unpadded(signature));
}

Result<KsefQrCodes> make_ksef_qr(const db::models::InvoiceWithDetails& details,
                                 const db::models::CompanyConfig& company, db::KsefEnvironment environment,
                                 const std::optional<OfflineCertificate>& certificate) {
    const auto& invoice = details.invoice;
    // A link of nothing but blanks counts as absent, and the invoice then falls through to the
    // status check.
    if (invoice.qr_code_url && !util::is_blank(*invoice.qr_code_url)) {
        KsefQrCodes codes{KsefQrMode::Accepted, TRY(qr_png(*invoice.qr_code_url, QrErrorLevel::M)), {}};
        // Missing fields are only logged and the code is still returned. With both absent the log
        // names "ksef_number, verification_code"; the comma is added only when the first name is
        // already there.
        std::string missing;
        if (!invoice.ksef_number) missing = "ksef_number";
        if (!invoice.verification_code) missing += missing.empty() ? "verification_code" : ", verification_code";
        if (!missing.empty())
            log::error(generator_log_target, "Invoice {} has qr_code_url but missing {}; QR section will be incomplete",
                       invoice.id, missing);
        return codes;
    }
    // The status is looked at only when there is no link, so an invoice with a stored link shows
    // the accepted code whatever its status. Other statuses end with the default, empty codes.
    if (invoice.ksef_status == db::KsefStatus::ReadyToSend)
        return offline_codes(details, company, environment, certificate);
    return KsefQrCodes{};
}

} // namespace app_lib::invoice_pdf
