// The `ksef_credential_errors` table: at most one row per company, the
// credential error KSeF last gave it with the fingerprint of the credentials
// it was given for. The kind is stored as its record text ("token_rejected").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::coordination {

struct StoredCredentialError {
    std::string kind;
    std::string message;
    std::string occurred_at;
    std::string fingerprint;
};
// The company's row, or none.
Result<std::optional<StoredCredentialError>> select_credential_error(db::Connection& connection,
                                                                     std::int64_t company_id);
// The kind stored for these credentials, or none.
Result<std::optional<std::string>> select_credential_error_kind(db::Connection& connection, std::int64_t company_id,
                                                                std::string_view fingerprint);
// Replaces the company's row.
Result<void> replace_credential_error(db::Connection& connection, std::int64_t company_id,
                                      const StoredCredentialError& row);
// The number of rows deleted: 1 or 0.
Result<std::int64_t> delete_credential_error(db::Connection& connection, std::int64_t company_id);

} // namespace app_lib::coordination
