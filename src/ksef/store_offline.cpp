/*
 * Finds offline certificates in force, using the same conditions in both queries, so a count above
 * zero means the read finds one too, unless time or the table moves on between them.
 */
#include "ksef/store_offline.hpp"

namespace app_lib::ksef {

Result<std::int64_t> count_active_offline_certificates(db::Connection& connection, std::int64_t company_id) {
    // `datetime('now')` is in UTC. A row with a NULL `valid_to` fails the comparison and isn't
    // counted.
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) as cnt FROM ksef_certificates WHERE company_id = ? AND certificate_type = 'offline' AND "
        "enrollment_status = 'active' AND valid_to > datetime('now')",
        company_id);
}

Result<std::optional<StoredOfflineCertificate>> read_active_offline_certificate(db::Connection& connection,
                                                                                std::int64_t company_id) {
    return connection.query_optional(
        "SELECT serial_number, private_key_encrypted FROM ksef_certificates WHERE company_id = ? AND "
        "certificate_type = 'offline' AND enrollment_status = 'active' AND valid_to > datetime('now') LIMIT 1",
        [](const db::Row& row) -> Result<StoredOfflineCertificate> {
            // Columns are read by name, so their order in the SELECT is free.
            return StoredOfflineCertificate{TRY(row.get<std::optional<std::string>>("serial_number")),
                                            TRY(row.get<std::optional<std::string>>("private_key_encrypted"))};
        },
        company_id);
}

} // namespace app_lib::ksef
