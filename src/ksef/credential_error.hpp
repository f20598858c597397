// Credential errors of KSeF: one row of `ksef_credential_errors` per company
// whose stored credentials KSeF refused, seen by every process on the
// database, so background work skips the company instead of being refused
// again and again.
//
// Invariants: a row counts only while its fingerprint equals the fingerprint
// of the credentials stored now, so storing a new token, certificate or IDWew
// lifts it without any clean-up; a successful authentication deletes it.
#pragma once

#include <cstdint>

#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// Deletes the company's row; true when there was one.
Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id);

} // namespace app_lib::ksef
