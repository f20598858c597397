/*
 * Checks how certificate metadata is read from DER bytes and how the days left until expiry are
 * counted. The first test issues a certificate through the shared peer keys and reads it back, and
 * the second pairs fixed expiry texts with fixed clock values, so its results do not depend on the
 * day it runs.
 */
#include <gtest/gtest.h>

#include "commands/ksef.hpp"
#include "ksef_peer/crypto.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace std::chrono;

namespace {

TEST(CertificateMetadata, ReadsThePeersCertificate) {
    const auto& keys = ksef_peer::shared_keys();
    const auto issued = keys.issue("VATPL-5265877635", ksef_peer::KeyKind::EcP256, "Jan", "A&B");
    const auto metadata = MUST(commands::extract_certificate_metadata(
        std::string(issued.certificate_der.begin(), issued.certificate_der.end())));
    EXPECT_TRUE(metadata.subject.find("SERIALNUMBER=VATPL-5265877635") != std::string::npos) << metadata.subject;
    EXPECT_FALSE(metadata.serial_number.empty());
    EXPECT_EQ(metadata.serial_number.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
    EXPECT_EQ(metadata.valid_to.size(), 20u);
    EXPECT_TRUE(metadata.valid_to.ends_with("Z"));
    auto broken = commands::extract_certificate_metadata("not DER");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "plik nie jest certyfikatem X.509 w formacie DER");
}

TEST(CertificateMetadata, DaysUntilExpiryCountFromUtcNow) {
    const auto noon = sys_days{2029y / December / 31} + 12h;
    struct Case {
        const char* valid_to;
        util::SysTime now;
        std::optional<std::int64_t> days;
    };
    // The difference is cut to whole 24-hour days toward zero: 36 hours left give 1, 10 hours past
    // give 0, and 30 hours past give -1, where rounding down would give -2.
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", noon, 0},
        {"2030-01-01 00:00:00", noon, 0},
        {"2030-01-02T00:00:00Z", noon, 1},
        {"2030-01-01T00:00:00Z", sys_days{2030y / January / 1} + 10h, 0},
        {"2030-01-01T00:00:00Z", sys_days{2030y / January / 2} + 6h, -1},
        // 23:30 UTC is already the next day in Warsaw; counted from UTC it is still a day ahead.
        {"2030-01-02T23:30:00Z", sys_days{2030y / January / 1} + 23h + 30min, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::days_until_certificate_expiry(c.valid_to, c.now), c.days) << c.valid_to;

    // A date in another format gives no value and exactly one log record.
    test_support::LogCapture logs;
    EXPECT_EQ(commands::days_until_certificate_expiry("31.12.2030", noon), std::nullopt);
    EXPECT_EQ(logs.records().size(), 1u);
}

} // namespace
