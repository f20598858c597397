// Credential errors of KSeF: one row of `ksef_credential_errors` per company
// whose stored credentials KSeF refused, seen by every process on the
// database, so background work skips the company instead of being refused
// again and again.
//
// Invariants: a row counts only while its fingerprint equals the fingerprint
// of the credentials stored now (the stored token text, the IDWew and the
// active authentication certificates), so storing new credentials lifts it
// without any clean-up; a successful authentication deletes it. The
// fingerprint never needs the token in the clear. No lock or transaction:
// each statement stands alone and the last write wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "db/connection_pool.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

std::string_view credential_error_kind_name(CredentialErrorKind kind);

// The kind of a credential error, read from the error's KSeF exception code
// and kind; none for any other error, whatever its text says.
std::optional<CredentialErrorKind> classify_credential_error(const Error& error);

// KSeF refused the session again right after a fresh authentication: the
// token may be revoked.
Error refused_after_reauthentication(std::string message);

// SHA-256 over the stored token, the IDWew and the active authentication
// certificates, as 64 lower-case hexadecimal digits.
Result<std::string> compute_credential_fingerprint(const db::Pool& pool, std::int64_t company_id);
// The fingerprint before work begins; none (logged) when it cannot be read,
// and none without a log for a token still stored in the clear.
std::optional<std::string> current_credential_fingerprint(const db::Pool& pool, std::int64_t company_id);

struct CredentialError {
    CredentialErrorKind kind = CredentialErrorKind::TokenRejected;
    std::string message;
    std::string occurred_at;
    friend bool operator==(const CredentialError&, const CredentialError&) = default;
};
const records::RecordDesc& describe(const CredentialError*);

// The company's error while it still applies to the credentials stored now.
Result<std::optional<CredentialError>> load_credential_error(const db::Pool& pool, std::int64_t company_id);

// The company's recorded refusal as its background work's state tells it:
// the kind while the refusal applies to the credentials stored now, and
// whether a failure's text is that refusal. Such a failure says no more than
// the kind while it applies, and no longer holds once other credentials are
// stored; any other failure stands on its own.
struct CredentialStanding {
    std::optional<CredentialErrorKind> in_force;
    std::optional<std::string> recorded_message; // the row's, whether it applies or not
    bool is_refusal(std::string_view failure) const;
};
Result<CredentialStanding> load_credential_standing(const db::Pool& pool, std::int64_t company_id);

// Deletes the company's row; true when there was one.
Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id);

// Stores a classified error under its text (true), emitting
// "ksef:credential-error" when the company had no error of this kind for
// these credentials; false for any other error or when storing failed.
bool record_credential_error(const db::Pool& pool, std::int64_t company_id, const Error& error,
                             std::optional<std::string> fingerprint, core_events::EventSink& sink);

} // namespace app_lib::ksef
