#include "commands/ksef.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"
#include "crypto/xades.hpp"
#include "util/log.hpp"

namespace app_lib::commands {

namespace {

constexpr std::string_view auth_target = "app_lib::ksef::orchestration::auth";

struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

Result<std::string> certificate_time(const ASN1_TIME* time) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return fail("unreadable validity time");
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<util::SysTime> read_utc(std::string_view text, char separator) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char between = 0;
    char tail = 0;
    if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month, &day, &between, &hour,
                    &minute, &second, &tail) != 7 ||
        between != separator)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

} // namespace

Result<CertificateMetadata> extract_certificate_metadata(std::string_view certificate_der) {
    const auto* data = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &data, static_cast<long>(certificate_der.size())));
    if (!certificate) return fail(fmt::format("Failed to parse X.509 DER: {}", crypto::openssl_error_text()));
    CertificateMetadata metadata;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    const auto* serial_bytes = ASN1_STRING_get0_data(serial);
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        if (i > 0) metadata.serial_number += ':';
        metadata.serial_number += fmt::format("{:02X}", serial_bytes[i]);
    }
    metadata.subject = crypto::distinguished_name_text(X509_get_subject_name(certificate.get()));
    metadata.issuer = crypto::distinguished_name_text(X509_get_issuer_name(certificate.get()));
    metadata.valid_from = TRY(certificate_time(X509_get0_notBefore(certificate.get())));
    metadata.valid_to = TRY(certificate_time(X509_get0_notAfter(certificate.get())));
    return metadata;
}

std::optional<std::int64_t> days_until_certificate_expiry(std::string_view valid_to, util::SysTime now) {
    std::string_view text = valid_to;
    while (text.ends_with('Z')) text.remove_suffix(1);
    auto expiry = read_utc(text, ' ');
    if (!expiry) expiry = read_utc(text, 'T');
    if (!expiry) {
        log::warn(auth_target, "Could not parse certificate valid_to '{}': {}", valid_to,
                  "expected %Y-%m-%d %H:%M:%S or %Y-%m-%dT%H:%M:%S");
        return std::nullopt;
    }
    // Both sides in UTC: the stored time is UTC, so the local wall clock would be off by the zone's offset.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
    return seconds / 86400;
}

} // namespace app_lib::commands
