// The company rows as the KSeF side and the background work read them: the
// credentials and context a session needs, the companies of one NIP, the
// companies background work serves and its stamps. Like the rest of the
// company store, these only read and bind; the texts of their failures are the
// callers' to give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

// SQL over the alias `cc` of company_config: true when the company has a
// stored token or an active authentication certificate.
inline constexpr std::string_view has_credentials_sql =
    "(SELECT (own.ksef_token_encrypted IS NOT NULL AND own.ksef_token_encrypted != '') OR EXISTS (SELECT 1 FROM "
    "ksef_certificates kc WHERE kc.company_id = own.id AND kc.enrollment_status = 'active' AND "
    "kc.certificate_type = 'authentication') FROM company_config own WHERE own.id = cc.id)";

// ---- credentials and context

struct StoredCredentials {
    std::string nip;
    std::optional<std::string> token; // protected, or still in the clear
    std::optional<std::string> idwew;
};
// None without the company's row.
Result<std::optional<StoredCredentials>> read_company_credentials(db::Connection& connection, std::int64_t id);
// Replaces the stored token by its protected form, the environment kept.
Result<std::int64_t> set_protected_token(db::Connection& connection, std::int64_t id, std::string_view token);
// What a credential error's fingerprint covers: the stored token and IDWew
// (none without the company's row too) and the active authentication
// certificates, by id, whether the row is there or not.
struct StoredCredentialSet {
    struct Certificate {
        std::int64_t id = 0;
        std::optional<std::string> serial_number;
        std::optional<std::string> valid_to;
    };
    std::optional<std::string> token;
    std::optional<std::string> idwew;
    std::vector<Certificate> certificates;
};
Result<StoredCredentialSet> read_stored_credential_set(db::Connection& connection, std::int64_t id);
// The stored IDWew; the outer none without the company's row.
Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(db::Connection& connection, std::int64_t id);

// Every column of the company's row (removed ones included), read by `reader`; none without one.
template <class Reader> auto select_company_with(db::Connection& connection, std::int64_t id, Reader&& reader);

// ---- companies of one NIP

// The companies, removed ones included, of the NIP of the given one, by id.
Result<std::vector<std::int64_t>> companies_sharing_nip(db::Connection& connection, std::int64_t id);
// The companies in use whose stored NIP is exactly `nip`.
Result<std::int64_t> count_active_with_nip(db::Connection& connection, std::string_view nip);

// ---- background work

// One row per company in use, by id: id, nip, last_background_sync_at and
// whether it has a recorded credential error, of those with the switch on and
// credentials, read by `reader`.
template <class Reader> auto select_background_candidates(db::Connection& connection, Reader&& reader);
// When background work last synchronised the company (RFC 3339).
Result<std::int64_t> set_last_background_sync_at(db::Connection& connection, std::int64_t id, std::string_view stamp);
// Columns id, company_name, nip, last_background_sync_at of the companies in use, by id; read by `reader`.
template <class Reader> auto select_company_sync_stamps(db::Connection& connection, Reader&& reader);

// ---- the statements of the templates above

std::string_view company_row_by_id_sql();
std::string_view background_candidates_sql();

template <class Reader> auto select_company_with(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_optional(company_row_by_id_sql(), std::forward<Reader>(reader), id);
}

template <class Reader> auto select_background_candidates(db::Connection& connection, Reader&& reader) {
    return connection.query_all(background_candidates_sql(), std::forward<Reader>(reader));
}

template <class Reader> auto select_company_sync_stamps(db::Connection& connection, Reader&& reader) {
    return connection.query_all("SELECT id, company_name, nip, last_background_sync_at FROM company_config WHERE "
                                "is_active = 1 ORDER BY id",
                                std::forward<Reader>(reader));
}

} // namespace app_lib::companies
