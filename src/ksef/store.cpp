/*
 * Writes the routing rules and the company certificates, one SQL statement per function on the
 * caller's connection. Replacing a certificate takes two calls, delete_current_certificates and
 * then insert_active_certificate; a caller that wants both or neither has to hold a transaction
 * around them.
 */
#include "ksef/store.hpp"

#include <fmt/format.h>

namespace app_lib::ksef {

Result<void> upsert_profile_route(db::Connection& connection, std::string_view nip, std::string_view party_name,
                                  std::int64_t company_id) {
    // The conflict clause relies on a unique key over (nip, party_name). An existing rule keeps
    // its id and changes company.
    TRY(connection.execute(
        "INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, ?, ?) ON CONFLICT(nip, "
        "party_name) DO UPDATE SET company_id = excluded.company_id",
        nip, party_name, company_id));
    return {};
}

Result<void> delete_profile_route(db::Connection& connection, std::int64_t id) {
    // An unknown id deletes nothing and still succeeds; reassign_profile_route behaves alike.
    TRY(connection.execute("DELETE FROM profile_name_routes WHERE id = ?", id));
    return {};
}

Result<void> reassign_profile_route(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    TRY(connection.execute("UPDATE profile_name_routes SET company_id = ? WHERE id = ?", company_id, id));
    return {};
}

// Rows in any other enrollment status stay.
Result<std::int64_t> delete_current_certificates(db::Connection& connection, std::int64_t company_id,
                                                 std::string_view type) {
    return connection.execute("DELETE FROM ksef_certificates WHERE company_id = ? AND certificate_type = ? AND "
                              "enrollment_status IN ('active', 'ready')",
                              company_id, type);
}

Result<void> insert_active_certificate(db::Connection& connection, std::int64_t company_id, std::string_view type,
                                       const StoredCertificate& c) {
    // `type` is bound last because the status before it is a literal. `created_at` is left to the
    // table's default, and select_current_certificate sorts by it.
    TRY(connection.execute(
        "INSERT INTO ksef_certificates (company_id, certificate_der_encrypted, private_key_encrypted, "
        "serial_number, subject, issuer, valid_from, valid_to, enrollment_status, certificate_type, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, datetime('now'))",
        company_id, c.protected_certificate, c.protected_key, c.serial_number, c.subject, c.issuer, c.valid_from,
        c.valid_to, type));
    return {};
}

} // namespace app_lib::ksef
