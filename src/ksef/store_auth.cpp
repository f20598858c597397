/*
 * Answers an authentication's questions about certificates from 'active' rows alone; a 'ready'
 * one, which select_current_certificate accepts, doesn't count here. Neither query looks at the
 * validity dates.
 */
#include "ksef/store_auth.hpp"

namespace app_lib::ksef {

Result<bool> has_active_certificate(db::Connection& connection, std::int64_t company_id, std::string_view type) {
    // EXISTS yields one row, 0 or 1, even for a company without certificates.
    return connection.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM ksef_certificates WHERE company_id = ? AND "
                                         "enrollment_status = 'active' AND certificate_type = ?)",
                                         company_id, type);
}

Result<std::optional<ProtectedCertificate>> select_active_authentication_certificate(db::Connection& connection,
                                                                                     std::int64_t company_id) {
    return connection.query_optional(
        "SELECT certificate_der_encrypted, private_key_encrypted FROM ksef_certificates WHERE company_id = ? AND "
        "enrollment_status = 'active' AND certificate_type = 'authentication' ORDER BY created_at DESC LIMIT 1",
        [](const db::Row& row) -> Result<ProtectedCertificate> {
            // Read by position: 0 is the certificate, 1 the key, so the SELECT order must stay.
            // NULL columns become empty optionals.
            return ProtectedCertificate{row.opt_text(0), row.opt_text(1)};
        },
        company_id);
}

} // namespace app_lib::ksef
