/*
 * Tests the building blocks under the codes: the PNG writer for QR images and the Base64
 * functions. An image is read at two levels, by its header bytes for size and pixel format and by
 * a scanner for its text, so a well-formed picture of the wrong content fails too.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "invoice_pdf/pdf_scan.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "support/temp_dir.hpp"

namespace pdf_qr_test {
namespace {

using namespace app_lib::invoice_pdf;
using std::string;

// Reads the four-byte big-endian numbers of a PNG header: 00 00 00 E8 gives 232. The caller must
// leave four bytes from at onwards. The cast matters for bytes from 0x80 up, which a signed char
// would extend with ones over the higher bits.
std::uint32_t be32(const string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(QrPng, EightBitGreyScansBackToTheText) {
    test_support::TempDir dir;
    const string text = "5260250274|PL|27114020040000300201355387|012345|Dostawca|Faktura FV 1/2025|||";
    for (auto level : {QrErrorLevel::L, QrErrorLevel::M}) {
        auto png = qr_png(text, level);
        ASSERT_TRUE(png) << png.error().text();
        EXPECT_EQ(png->substr(1, 3), "PNG");
        EXPECT_EQ(png->at(24), 8); // bit depth
        EXPECT_EQ(png->at(25), 0); // greyscale
        // The width stands at offset 16 and the height at 20. Each module is 8 pixels wide, so the
        // width has to divide by 8.
        EXPECT_EQ(be32(*png, 16) % 8, 0u);
        EXPECT_EQ(pdf_test::scan_png(dir.path(), *png), std::vector<string>{text});
    }
    // Version 1 has 21 modules: (21 + 8) * 8 pixels.
    auto small = qr_png("1", QrErrorLevel::M);
    ASSERT_TRUE(small);
    EXPECT_EQ(be32(*small, 16), 232u);
    EXPECT_EQ(be32(*small, 20), 232u);
}

TEST(QrPng, TooLongTextIsRefused) {
    auto png = qr_png(string(3000, 'a'), QrErrorLevel::M);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().text().rfind("Błąd generowania kodu QR dla 'aaaa", 0), 0u);
}

TEST(Base64, StandardAndUrlSafeForms) {
    struct Case {
        string bytes;
        const char* standard;
        const char* url;
    };
    // The last row reaches the two symbols in which the alphabets differ: fb ff fe splits into the
    // six-bit values 62, 63, 63, 62, which is +//+ in one and -__- in the other.
    const Case cases[] = {{"", "", ""},
                          {"f", "Zg==", "Zg"},
                          {"fo", "Zm8=", "Zm8"},
                          {"foo", "Zm9v", "Zm9v"},
                          {string("\xfb\xff\xfe", 3), "+//+", "-__-"}};
    for (const auto& c : cases) {
        EXPECT_EQ(app_lib::crypto::base64_encode(c.bytes), c.standard);
        EXPECT_EQ(app_lib::crypto::base64url_encode_unpadded(c.bytes), c.url);
        auto decoded = app_lib::crypto::base64_decode(c.standard);
        ASSERT_TRUE(decoded) << c.standard;
        EXPECT_EQ(*decoded, c.bytes);
    }
    // Padding is required, stray bits and foreign symbols are refused.
    for (const char* bad : {"Zg", "Zh==", "Zg=a", "-__-", "Zm9v\n", "===="})
        EXPECT_FALSE(app_lib::crypto::base64_decode(bad)) << bad;
}

} // namespace
} // namespace pdf_qr_test
