// KSeF certificates of the active company: the stored metadata of a
// certificate and the days left until it expires.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::commands {

struct CertificateMetadata {
    std::string serial_number; // content bytes as upper-case hex pairs joined by ":"
    std::string subject;       // RFC 4514 text
    std::string issuer;
    std::string valid_from; // "%Y-%m-%dT%H:%M:%SZ", UTC
    std::string valid_to;
    friend bool operator==(const CertificateMetadata&, const CertificateMetadata&) = default;
};

Result<CertificateMetadata> extract_certificate_metadata(std::string_view certificate_der);

// Whole days from `now` to a stored UTC `valid_to`, truncated toward zero;
// none (with a WARN) when the text does not read.
std::optional<std::int64_t> days_until_certificate_expiry(std::string_view valid_to, util::SysTime now);

} // namespace app_lib::commands
