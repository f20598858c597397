/*
 * Keeps one credential error per company in a SQLite table and reads it back either whole, by
 * company, or as just the kind for one company and fingerprint. A write puts the new error and its
 * fingerprint in place of the old pair in one statement. Each function runs a single statement on
 * the caller's connection and begins no transaction itself.
 */
#include "coordination/store_credential_errors.hpp"

namespace app_lib::coordination {

Result<std::optional<StoredCredentialError>> select_credential_error(db::Connection& connection,
                                                                     std::int64_t company_id) {
    return connection.query_optional(
        "SELECT kind, message, occurred_at, credential_fingerprint FROM ksef_credential_errors WHERE company_id = ?",
        [](const db::Row& r) -> Result<StoredCredentialError> {
            // The indexes follow the SELECT list, and the values fill the struct by member order,
            // so index 3 is the fingerprint.
            return StoredCredentialError{r.text(0), r.text(1), r.text(2), r.text(3)};
        },
        company_id);
}

Result<std::optional<std::string>> select_credential_error_kind(db::Connection& connection, std::int64_t company_id,
                                                                std::string_view fingerprint) {
    // A row recorded for other credentials fails the fingerprint test and reads as none.
    return connection.query_optional(
        "SELECT kind FROM ksef_credential_errors WHERE company_id = ? AND credential_fingerprint = ?",
        [](const db::Row& row) -> Result<std::string> { return row.text(0); }, company_id, fingerprint);
}

Result<void> replace_credential_error(db::Connection& connection, std::int64_t company_id,
                                      const StoredCredentialError& row) {
    // ON CONFLICT needs a unique constraint on company_id; SQLite rejects the statement without
    // one.
    TRY(connection.execute(
        "INSERT INTO ksef_credential_errors (company_id, kind, message, occurred_at, credential_fingerprint) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(company_id) DO UPDATE SET kind = excluded.kind, message = "
        "excluded.message, occurred_at = excluded.occurred_at, credential_fingerprint = "
        "excluded.credential_fingerprint",
        company_id, row.kind, row.message, row.occurred_at, row.fingerprint));
    return {};
}

Result<std::int64_t> delete_credential_error(db::Connection& connection, std::int64_t company_id) {
    return connection.execute("DELETE FROM ksef_credential_errors WHERE company_id = ?", company_id);
}

} // namespace app_lib::coordination
