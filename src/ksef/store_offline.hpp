// The company's offline certificates (`ksef_certificates` of type
// "offline"), as the invoice side asks for them: whether one is in force, and
// the one that signs the OFFLINE code of a PDF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// The company's offline certificates enrolled and not yet expired.
Result<std::int64_t> count_active_offline_certificates(db::Connection& connection, std::int64_t company_id);

// Both columns allow NULL.
struct StoredOfflineCertificate {
    std::optional<std::string> serial_number;
    std::optional<std::string> private_key_encrypted;
};
// One of the company's offline certificates enrolled and not yet expired; none without one.
Result<std::optional<StoredOfflineCertificate>> read_active_offline_certificate(db::Connection& connection,
                                                                                std::int64_t company_id);

} // namespace app_lib::ksef
