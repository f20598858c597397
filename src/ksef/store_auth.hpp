// The reads of `ksef_certificates` that an authentication makes: whether the
// company holds an active certificate of a type, and its newest active
// authentication certificate, both still protected as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

Result<bool> has_active_certificate(db::Connection& connection, std::int64_t company_id, std::string_view type);

// The protected DER and private key, each as stored (possibly empty).
struct ProtectedCertificate {
    std::optional<std::string> certificate;
    std::optional<std::string> key;
};
// The newest active authentication certificate; none without one.
Result<std::optional<ProtectedCertificate>> select_active_authentication_certificate(db::Connection& connection,
                                                                                     std::int64_t company_id);

} // namespace app_lib::ksef
