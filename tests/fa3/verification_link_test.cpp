/*
 * Checks how a KSeF verification link is put together from a base address, a NIP, an issue date
 * and a document hash, and which inputs are refused. The first test passes the NIP and hash
 * directly; the second passes a KSeF number and the document's text, from which both are derived.
 * Each sets the base address through a scoped environment variable for the environment it asks
 * for.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "fa3/verification_link.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using app_lib::db::KsefEnvironment;

namespace {

TEST(VerificationLink, AssemblesFromDateAndHash) {
    test_support::ScopedEnv base("TOLVKA_KSEF_VERIFY_URL_TEST", "http://127.0.0.1:9/client-app/invoice");
    auto link = ksef_verification_link(KsefEnvironment::Test, "5260250274", "2025-03-07", "a+b/c==");
    ASSERT_TRUE(link);
    // The date is reversed to day first, and the Base64 hash becomes URL-safe: '+' turns into '-',
    // '/' into '_', and the '=' padding goes.
    EXPECT_EQ(*link, "http://127.0.0.1:9/client-app/invoice/5260250274/07-03-2025/a-b_c");
    EXPECT_EQ(*ksef_verification_link(KsefEnvironment::Test, "5260250274", "2025-03-07", "abcd"),
              "http://127.0.0.1:9/client-app/invoice/5260250274/07-03-2025/abcd");
    // Only the lengths of the parts are checked.
    EXPECT_EQ(*ksef_verification_link(KsefEnvironment::Test, "1", "abcd-ef-gh", "x"),
              "http://127.0.0.1:9/client-app/invoice/1/gh-ef-abcd/x");
    // Production differs only in its base address.
    auto production = ksef_verification_link(KsefEnvironment::Production, "5260250274", "2025-03-07", "a+b/c==");
    ASSERT_TRUE(production);
    EXPECT_EQ(*production, "https://qr.ksef.mf.gov.pl/invoice/5260250274/07-03-2025/a-b_c");

    // Each date breaks the 4-2-2 split: short parts, an overlong last part, nothing, a fourth
    // part, no dashes.
    for (const char* date : {"2025-3-7", "2025-03-07T10:00:00", "", "2025-03-07-01", "20250307"}) {
        auto refused = ksef_verification_link(KsefEnvironment::Test, "5260250274", date, "x");
        ASSERT_FALSE(refused) << date;
        EXPECT_EQ(refused.error().text(),
                  fmt::format("Invalid issue_date format '{}', expected YYYY-MM-DD with zero-padded values", date));
        // The KSeF number is well formed here, so the date alone causes the empty result; the
        // error text is not passed on.
        EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Test, "5260250274-20250307-ABCDEF-12", date, "x"),
                  std::nullopt);
    }
}

TEST(VerificationLink, ForASentInvoice) {
    test_support::ScopedEnv base("TOLVKA_KSEF_VERIFY_URL_DEMO", "http://127.0.0.1:9/invoice");
    // This digest contains '+', '/' and '=', so the link below exercises every substitution.
    EXPECT_EQ(crypto::sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Demo, "5260250274-20250307-0A1B2C3D4E5F-AB",
                                                 "2025-03-07", "abc"),
              "http://127.0.0.1:9/invoice/5260250274/07-03-2025/ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // A number needs ten digits and then a dash: these have no dash, nine digits, a letter, or
    // nothing in front.
    for (const char* number : {"5260250274", "526025027-20250307-X", "52602502A4-20250307-X", "", "-5260250274"})
        EXPECT_EQ(ksef_verification_link_for_invoice(KsefEnvironment::Demo, number, "2025-03-07", "abc"), std::nullopt)
            << number;
}

} // namespace
