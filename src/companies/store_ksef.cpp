#include "companies/store_ksef.hpp"

#include <fmt/format.h>

#include "companies/store.hpp"

namespace app_lib::companies {

Result<std::optional<StoredCredentials>> read_company_credentials(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT nip, ksef_token_encrypted, auth_context_idwew FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<StoredCredentials> {
            return StoredCredentials{row.text(0), row.opt_text(1), row.opt_text(2)};
        },
        id);
}

Result<StoredCredentialSet> read_stored_credential_set(db::Connection& connection, std::int64_t id) {
    // One row at least: the company's columns are null without its row, and
    // each active authentication certificate adds a row of its own.
    struct Line {
        std::optional<std::string> token, idwew;
        std::optional<StoredCredentialSet::Certificate> certificate;
    };
    const auto lines = TRY(connection.query_all(
        "SELECT cc.ksef_token_encrypted, cc.auth_context_idwew, kc.id, kc.serial_number, kc.valid_to FROM (SELECT ? "
        "AS id) wanted LEFT JOIN company_config cc ON cc.id = wanted.id LEFT JOIN ksef_certificates kc ON "
        "kc.company_id = wanted.id AND kc.enrollment_status = 'active' AND kc.certificate_type = 'authentication' "
        "ORDER BY kc.id",
        [](const db::Row& row) -> Result<Line> {
            Line line{row.opt_text(0), row.opt_text(1), std::nullopt};
            if (const auto certificate = row.opt_int64(2))
                line.certificate = StoredCredentialSet::Certificate{*certificate, row.opt_text(3), row.opt_text(4)};
            return line;
        },
        id));
    StoredCredentialSet set;
    if (!lines.empty()) {
        set.token = lines.front().token;
        set.idwew = lines.front().idwew;
    }
    for (const auto& line : lines)
        if (line.certificate) set.certificates.push_back(*line.certificate);
    return set;
}

Result<std::int64_t> set_protected_token(db::Connection& connection, std::int64_t id, std::string_view token) {
    return connection.execute(
        "UPDATE company_config SET ksef_token_encrypted = ?, updated_at = datetime('now') WHERE id = ?", token, id);
}

Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT auth_context_idwew FROM company_config WHERE id = ?",
        [](const db::Row& r) { return r.get_first<std::optional<std::string>>(); }, id);
}

std::string_view company_row_by_id_sql() {
    static const std::string sql = fmt::format("SELECT {} FROM company_config WHERE id = ?", company_columns);
    return sql;
}

Result<std::vector<std::int64_t>> companies_sharing_nip(db::Connection& connection, std::int64_t id) {
    return connection.query_all(
        "SELECT id FROM company_config WHERE nip = (SELECT nip FROM company_config WHERE id = ?) ORDER BY id",
        [](const db::Row& row) { return row.get_at<std::int64_t>(0); }, id);
}

Result<std::int64_t> count_active_with_nip(db::Connection& connection, std::string_view nip) {
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) AS n FROM company_config WHERE nip = ? AND is_active = 1", nip);
}

std::string_view background_candidates_sql() {
    static const std::string sql =
        fmt::format("SELECT cc.id, cc.nip, cc.last_background_sync_at, ce.company_id IS NOT NULL AS "
                    "has_credential_error FROM company_config cc LEFT JOIN ksef_credential_errors ce ON "
                    "ce.company_id = cc.id WHERE cc.is_active = 1 AND cc.background_enabled = 1 AND {} ORDER BY "
                    "cc.id",
                    has_credentials_sql);
    return sql;
}

Result<std::int64_t> set_last_background_sync_at(db::Connection& connection, std::int64_t id, std::string_view stamp) {
    return connection.execute("UPDATE company_config SET last_background_sync_at = ? WHERE id = ?", stamp, id);
}

} // namespace app_lib::companies
