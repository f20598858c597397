/*
 * Builds a look-up that keeps its own pool handle and, on each call, reads the company's active
 * offline certificate, decrypts its private key and decodes it. Every failure ends in nullopt, so
 * the caller gets one answer for a missing certificate and an unusable one.
 */
#include "ksef/offline_certificate.hpp"

#include <optional>
#include <utility>

#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/store_offline.hpp"
#include "util/log.hpp"

namespace app_lib::ksef {

namespace {

using invoices::documents_log_target;

std::optional<invoice_pdf::OfflineCertificate> load_offline_certificate(const db::Pool& pool, std::int64_t company_id) {
    // The lambda gives TRY a place to return to, so a failed acquire and a failed read are logged
    // together below. It also ends the connection's scope before the decryption starts.
    auto found = [&]() -> Result<std::optional<StoredOfflineCertificate>> {
        auto connection = TRY(pool->acquire());
        return read_active_offline_certificate(*connection, company_id);
    }();
    if (!found) {
        log::error(documents_log_target, "Company {}: failed to query offline certificate: {}", company_id,
                   found.error().text());
        return std::nullopt;
    }
    if (!*found) return std::nullopt;
    const StoredOfflineCertificate& row = **found;
    // Both columns allow NULL; such a row cannot sign anything.
    if (!row.serial_number || row.serial_number->empty() || !row.private_key_encrypted ||
        row.private_key_encrypted->empty()) {
        log::error(documents_log_target, "Company {}: offline certificate has no serial number or private key",
                   company_id);
        return std::nullopt;
    }
    // The key is stored as encrypted Base64 text, so it is decrypted first and decoded second.
    auto decrypted = crypto::decrypt_stored_secret(*row.private_key_encrypted);
    if (!decrypted) {
        log::error(documents_log_target, "Company {}: failed to decrypt offline certificate private key: {}",
                   company_id, decrypted.error().text());
        return std::nullopt;
    }
    auto key = crypto::base64_decode(*decrypted);
    if (!key) {
        log::error(documents_log_target, "Company {}: offline certificate private key is not valid Base64: {}",
                   company_id, key.error().text());
        return std::nullopt;
    }
    return invoice_pdf::OfflineCertificate{*row.serial_number, std::move(*key)};
}

} // namespace

invoices::OfflineCertificateLookup offline_certificates(db::Pool pool) {
    return [pool = std::move(pool)](std::int64_t company_id) { return load_offline_certificate(pool, company_id); };
}

} // namespace app_lib::ksef
